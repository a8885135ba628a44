// The inside of a data source's pool, shared by the requests' leases and the attempts that connect it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/data_source.h"
#include "runtime/config.h"

namespace vyx {

class DataSourcePool;
// On a cancel's thread, when the count of the pool's cancels out changed: one that returned has freed the
// handles of a connection given up, which leaves room for a new one; the status line shows the count.
void note_cancels_out_changed(DataSourcePool& pool);

// The connections of one data source. Connection state lives here, never in the configuration, so that it
// survives reloads; a pool is never freed while the process runs.
class DataSourcePool {
 public:
  explicit DataSourcePool(std::string_view name) : name(name) {
    cancels_out.changed = [this] { note_cancels_out_changed(*this); };
  }

  const std::string name;
  std::mutex mutex;
  std::condition_variable freed;  // a connection came back, a slot opened, a login ended or it went down
  std::condition_variable tried;  // an attempt to connect it ended
  int32_t state = DS_NOT_TRIED;
  std::chrono::steady_clock::time_point next_try{};  // when the background tries it again
  int32_t retry_wait_ms = 0;                         // the wait before next_try; 0 after a success
  uint32_t generation = 0;                           // raised at each close (the stop, a reload)
  std::shared_ptr<OdbcEnvironment> env;
  std::vector<std::unique_ptr<OdbcConnection>> idle;
  int32_t total = 0;        // idle, leased and being connected
  bool connecting = false;  // an attempt to connect it is claimed or under way
  int32_t opening = 0;      // logins of pages under way while it is connected
  uint64_t logins = 0;      // logins that succeeded
  // A page's login was refused while it had working connections: pages wait for one given back instead of
  // logging in, until one is or a login succeeds.
  bool refused = false;
  std::atomic<int32_t> busy{0};  // requests running a statement on it or waiting for a connection
  // Cancels out on its connections: counted against max_connections beside `total`, as a connection given
  // up stays open until its cancel returns.
  CancelsOut cancels_out;
};

// The pool of a data source, null when it has none yet; made when missing.
DataSourcePool* find_pool(std::string_view name);
DataSourcePool& find_or_make_pool(std::string_view name);
// The configured entry of a data source, null when none has its name.
const DataSourceEntry* find_entry(const ServerConfig& config, std::string_view name);

// The waits of the background's tries (set_pool_limits).
int32_t retry_first_ms();
int32_t retry_most_ms();

// Under the pool's lock: the next try after a failure, its wait half as long again as the last one's, up to
// the most.
void schedule_retry(DataSourcePool& pool);

// Under the pool's lock: the pool is not connected after a failed connection; the failure is logged when the
// state changes, not at each try. True when it changed (the status line says so: note_status_changed once
// the lock is let go).
bool note_failure(DataSourcePool& pool, const OdbcDiag& diag);

// Under the pool's lock: the pool is connected after an attempt that succeeded; logged at the level of the
// failure before it, if any, so that whoever saw the one sees the other. True when it changed.
bool note_connected(DataSourcePool& pool);

// Outside every pool's lock: a data source connected or was marked down, or its cancels out changed.
void note_status_changed();

// A login of the pool, its slot counted in `total` and claimed: its first attempt (`connecting`) or one more
// connection of a connected pool (`opening`).
struct PoolLogin {
  DataSourcePool* pool = nullptr;
  std::string name;  // as configured
  std::optional<std::string> user_id, password;
  uint32_t generation = 0;  // the pool's when claimed: a close meanwhile has its connection closed
  bool first = true;
};

// Opens one more connection of the pool, its slot already counted in `total`, waiting at most
// `login_timeout` seconds for the driver's login (0: as long as the driver takes). On failure `failure`
// (when given) holds the driver's diagnostic.
std::unique_ptr<OdbcConnection> open_connection(DataSourcePool& pool, const std::optional<std::string>& user,
                                                const std::optional<std::string>& password,
                                                int32_t login_timeout, OdbcDiag* failure = nullptr);
// The login time-out of the background's attempts (set_pool_limits).
int32_t login_timeout_seconds();

// Outside every pool's lock: keeps the outcome of a login. Its connection goes idle, unless a reload removed
// its data source or the pool was closed since the claim: then it is closed here. A failed first attempt
// marks the data source down, and so does a failed login of one more connection when the pool has no working
// connection left; otherwise that login answers only the pages that wait (`refused`). The pages waiting are
// told; the status line when the state changed.
void keep_login(const PoolLogin& login, std::unique_ptr<OdbcConnection> connection, const OdbcDiag& diag);

// Closes the connections of the pools whose data source the configuration no longer names: the idle ones on
// a thread of their own (a server may be slow to take the goodbye), the leased ones as they come back, the
// ones being made as their logins end.
void close_removed_data_sources(const ServerConfig& config);

// Rolls back the lease's transaction with a busy place on its data source that is never refused; a
// rollback the watchdog ended breaks the lease.
bool roll_back_counted(ConnectionLease& lease);

}  // namespace vyx
