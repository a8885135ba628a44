// Data sources: a pool of connections per configured data source, and the request's leases on them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/odbc.h"
#include "database/statement_kind.h"
#include "runtime/worker_pool.h"

// The parts of the data sources that users of this header reach through it; both are built on this one,
// which calls neither.
#include "database/data_source_retries.h"
#include "database/data_source_rights.h"
#include "database/transactions.h"

namespace vyx {

struct RequestContext;
struct InterpreterContext;
class DataSourcePool;

enum DataSourceState : int32_t { DS_NOT_TRIED = 0, DS_CONNECTED = 1, DS_FAILED = -1 };

// One pooled connection while a request holds it.
struct ConnectionLease {
  DataSourcePool* pool = nullptr;
  std::unique_ptr<OdbcConnection> connection;
  bool broken = false;      // failed at the connection level: discarded on return
  bool enlisted = false;    // in the transaction list (manual commit)
  uint32_t generation = 0;  // the pool's generation when leased; an older one is not taken back
};

// The database state of one request: one lease per data source used, kept to the end of the request.
struct DatabaseSession {
  DatabaseSession() = default;
  ~DatabaseSession();  // returns every lease to its pool
  DatabaseSession(const DatabaseSession&) = delete;
  DatabaseSession& operator=(const DatabaseSession&) = delete;

  std::vector<std::unique_ptr<ConnectionLease>> leases;
  ConnectionLease* current = nullptr;         // the data source in use (use_data_source)
  std::vector<ConnectionLease*> transaction;  // connections in manual commit, in the order first used
  std::string last_error_code;                // message code of the last database error page, "" none
};

// The request's session, made on first use.
DatabaseSession& database_session(InterpreterContext& ctx);
// The connection in use, or null before use_data_source succeeded.
OdbcConnection* current_connection(InterpreterContext& ctx);
// Its lease, or null.
ConnectionLease* lease_in_use(InterpreterContext& ctx);
// After a failure: marks the connection in use as failed at the connection level when the handle shows a
// class 08 state or the driver reports the connection dead, so that it is discarded on return.
void note_connection_failure(InterpreterContext& ctx, SQLSMALLINT handle_type, SQLHANDLE handle);
// Marks the connection in use for discarding on return (a statement of it was ended by the watchdog).
void discard_connection_in_use(InterpreterContext& ctx);

// Makes a lease the connection in use while it lives, so that a place, a page and a discard go to it; then
// the one in use before is in use again. Null: nothing changes.
class LeaseInUse {
 public:
  LeaseInUse(InterpreterContext& ctx, ConnectionLease* lease);
  ~LeaseInUse();
  LeaseInUse(const LeaseInUse&) = delete;
  LeaseInUse& operator=(const LeaseInUse&) = delete;

 private:
  DatabaseSession* session_ = nullptr;
  ConnectionLease* saved_ = nullptr;
};

// A request's place among those busy with the data source in use while it runs a statement there; a request
// waiting for one of its connections holds one too. When the limit is reached the place is refused at once.
class DataSourceBusy {
 public:
  // Takes a place on the data source in use; when none is free, logs why and writes page "10020".
  explicit DataSourceBusy(RequestContext& ctx);
  // A place on the lease's data source that is never refused, for a call that leaves the connection clean
  // (a rollback, a cursor's close). Null: no place.
  explicit DataSourceBusy(const ConnectionLease* lease);
  ~DataSourceBusy();
  DataSourceBusy(const DataSourceBusy&) = delete;
  DataSourceBusy& operator=(const DataSourceBusy&) = delete;
  bool held() const { return pool_ != nullptr; }

 private:
  DataSourcePool* pool_ = nullptr;
};

// ---- pools

// Pool limits: connections per data source, how long a request waits for a free one, how many requests may be
// busy with one data source at once (half the worker limit, so that a data source that hangs never takes the
// workers other pages need), and how long a statement may run; how long the background waits before it
// tries again a data source that is not connected, growing by half at each failure up to the most; how many
// cancels of timed-out statements may be out at once on one data source (past it, the connection is cut at
// once). Tests shorten them.
struct PoolLimits {
  int32_t max_connections = 16;
  int32_t wait_ms = 30000;
  int32_t login_timeout_seconds = 30;
  int32_t busy_limit = static_cast<int32_t>(kMaxWorkers / 2);
  int32_t statement_timeout_ms = kStatementTimeoutMs;
  int32_t retry_first_ms = 2000;
  int32_t retry_most_ms = 60000;
  int32_t max_cancels_out = 4;
};
void set_pool_limits(const PoolLimits& limits);

// Closes every idle connection and marks every pool not connected; leased connections are closed when
// they come back. For orderly shutdown and tests.
void close_all_data_sources();
// Threads of the pools still running: pages' logins and closes of connections, each on a thread of its own
// that nobody waits for. A test waits for none before it ends.
int32_t data_source_threads_running();
// The state of a data source's pool (DS_NOT_TRIED when there is none); idle and total connections, busy
// requests, cancels out.
struct PoolStatus {
  int32_t state = DS_NOT_TRIED;
  int32_t idle = 0;
  int32_t total = 0;
  int32_t busy = 0;         // requests running a statement on it or waiting for one of its connections
  int32_t cancels_out = 0;  // cancels of timed-out statements not yet returned, counted against the limit
};
PoolStatus data_source_status(std::string_view name);
// The cancels out on every data source.
int32_t cancels_out_everywhere();
// Runs `hook` whenever a data source connects or is marked down, or the count of cancels out on one changes
// (the status line shows them), on the thread that saw it and under no lock of the data sources. Set at the
// start.
void on_data_source_status_changed(void (*hook)());

// ---- use

// Makes the named data source the one in use: leases one of its connections on the request's first use and
// enlists it in an open transaction block. 0 refused, its page ("10020") and line written. `name_outside`:
// the name holds a value of outside origin, which CurDataSource__ then carries.
int use_data_source(RequestContext& ctx, std::string_view name, bool name_outside = false);

}  // namespace vyx
