// The statement watchdog: a driver call that runs past the statement time-out is ended, by an interrupt of
// its SQLite database, by the driver's cancel on a thread of its own, or by cutting its connection.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace vyx {

// How long one statement may run. The driver is asked to keep to it (SQL_ATTR_QUERY_TIMEOUT, in whole
// seconds), and a watchdog ends a driver call that runs on past it. Tests shorten it.
inline constexpr int32_t kStatementTimeoutMs = 60000;
void set_statement_timeout_ms(int32_t ms);
int32_t statement_timeout_ms();

// When the watched call of this thread runs out of time (steady clock); 0 while none runs.
int64_t watched_call_deadline_ms();

// A driver's cancel that the watchdog started on its own thread. The thread holds shared ownership of the
// statement and connection handles it was given, so that none is freed under it: whichever of the worker
// and the cancel lets go last frees them, on its own thread.
struct PendingCancel;

// The cancels out on one data source's connections (their threads not yet returned), bounded: past the
// bound the watchdog cuts a connection at once instead of starting one more. `changed` runs on a cancel's
// thread once it is counted, and once it is no longer counted (the pool then has room for a new connection).
struct CancelsOut {
  std::atomic<int32_t> count{0};
  std::atomic<int32_t> bound{4};
  std::function<void()> changed;  // set once, before any connection of the data source exists
  // Counts one more cancel; false when the bound is reached.
  bool take();
  // Counts one less: a cancel returned, or its thread could not be started.
  void uncount();
};

// What a watched call runs on, for the watchdog.
struct WatchedCall {
  void* sqlite_database = nullptr;  // the SQLite database under the connection, null for another driver
  SQLHSTMT statement = SQL_NULL_HSTMT;
  std::shared_ptr<const void> handles;  // held by a cancel's thread while it runs
  CancelsOut* cancels = nullptr;        // the data source's count, null: none (no bound)
};

// A call on a connection, on no statement a cancel could reach (a commit, a rollback).
inline WatchedCall connection_call(void* sqlite_database) {
  WatchedCall call;
  call.sqlite_database = sqlite_database;
  return call;
}

// Marks one driver call on a statement as running, for the watchdog. Once the call runs past the time-out
// (and a short grace in which a driver's own time-out ends it), the watchdog ends it: a SQLite statement by
// interrupting its database; any other statement by the driver's cancel first, which asks the server to end
// the work; only when the call still runs a short while later, or runs on no statement that a cancel could
// reach, or the data source has its bound of cancels out, by cutting the connection (shutting the socket the
// call waits on), which leaves unknown what the server did. The cancel runs on a thread of its own, so that
// the watchdog never waits on it, and the caller only until the connection would be cut (end()).
class StatementWatch {
 public:
  explicit StatementWatch(WatchedCall call);
  ~StatementWatch() { end(); }
  StatementWatch(const StatementWatch&) = delete;
  StatementWatch& operator=(const StatementWatch&) = delete;

  // The call has returned. True when the watchdog acted on it: the connection is then in doubt. A cancel
  // the watchdog started is waited for, up to the time at which the watchdog would cut the connection, so
  // that no call goes to the statement or its connection beside it.
  bool end();
  // Whether the watchdog cut the connection under the call (valid after end()).
  bool cut() const { return cut_; }
  // Whether the cancel had not returned by then (valid after end()): the connection is given up, and no
  // call may go to its handles again; the cancel's thread frees them when it returns.
  bool given_up() const { return given_up_; }

  struct Slot;  // the watchdog's record of one thread's call

 private:
  Slot* slot_ = nullptr;  // null: not watched (a call inside another of this thread), or ended
  bool acted_ = false;
  bool cut_ = false;
  bool given_up_ = false;
};

// For tests: the call that cancels a statement on the cancel's thread (SQLCancel; null restores it).
void set_cancel_call_for_tests(SQLRETURN (*call)(SQLHSTMT));

}  // namespace vyx
