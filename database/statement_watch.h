// The statement watchdog: a driver call that runs past the statement time-out is ended, by an interrupt of
// its SQLite database, by the driver's cancel on a thread of its own, or by cutting its connection.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace vyx {

// How long one statement may run. The driver is asked to keep to it (SQL_ATTR_QUERY_TIMEOUT, in whole
// seconds), and a watchdog ends a driver call that runs on past it. Tests shorten it.
inline constexpr int32_t kStatementTimeoutMs = 60000;
void set_statement_timeout_ms(int32_t ms);
int32_t statement_timeout_ms();

// When the watched call of this thread runs out of time (steady clock); 0 while none runs.
int64_t watched_call_deadline_ms();

// A driver's cancel that the watchdog started on its own thread: while it runs, the statement and the
// connection it was given stay allocated (their frees wait for it).
struct PendingCancel;
using PendingCancels = std::vector<std::shared_ptr<PendingCancel>>;

// Marks one driver call on a statement as running, for the watchdog. Once the call runs past the time-out
// (and a short grace in which a driver's own time-out ends it), the watchdog ends it: a SQLite statement by
// interrupting its database; any other statement by the driver's cancel first, which asks the server to end
// the work (a true failure, or success when the work ended first); only when the call still runs a short
// while later, or runs on no statement that a cancel could reach, by cutting the connection (shutting the
// socket the call waits on), which leaves unknown what the server did. The cancel runs on a thread of its
// own, so that neither the watchdog nor the caller waits on a cancel that does not return.
class StatementWatch {
 public:
  // `sqlite_database`: the SQLite database under the call's connection, null for another driver.
  StatementWatch(void* sqlite_database, SQLHSTMT statement);
  ~StatementWatch() { end(); }
  StatementWatch(const StatementWatch&) = delete;
  StatementWatch& operator=(const StatementWatch&) = delete;

  // The call has returned. True when the watchdog acted on it: the connection is then in doubt.
  bool end();
  // Whether the watchdog cut the connection under the call (valid after end()).
  bool cut() const { return cut_; }
  // The cancel the watchdog started that has not returned yet, if any (after end()): the statement and its
  // connection must outlive it.
  std::shared_ptr<PendingCancel> pending_cancel() const { return cancel_; }

  struct Slot;  // the watchdog's record of one thread's call

 private:
  Slot* slot_ = nullptr;  // null: not watched (a call inside another of this thread), or ended
  bool acted_ = false;
  bool cut_ = false;
  std::shared_ptr<PendingCancel> cancel_;
};

// Whether the cancel has returned.
bool cancel_returned(const std::shared_ptr<PendingCancel>& cancel);

// Runs `work` once every cancel of the list has returned: now, or on the thread of the last to return.
void run_after_cancels(PendingCancels cancels, std::function<void()> work);

}  // namespace vyx
