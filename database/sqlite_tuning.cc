#include "database/sqlite_tuning.h"

#include <dlfcn.h>
#include <odbcinst.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

#include "database/statement_watch.h"
#include "platform/clock.h"

namespace vyx {
namespace {

// SQLite counts every allocation in process-wide statistics behind one mutex while SQLITE_CONFIG_MEMSTATUS is
// on (its default, which the SQLite ODBC driver keeps): under concurrent requests the workers queue on that
// mutex. Nothing here reads the statistics, so they are switched off. The setting is only accepted before the
// library first initialises, that is before the driver's first connection, and the driver is loaded only by
// that connection: so before a data source's first connection its driver is loaded here, and when that
// brought the SQLite library in, the library is configured through dlsym. No build dependency on SQLite.
// The library is also switched from serialized to multi-thread mode: a pooled connection, and every statement
// of it, serves one request at a time (handed over under the pool's lock), so the mutex the library takes
// around every call on a connection (tens of thousands of instructions on a page of a hundred rows) guards
// nothing.
constexpr int kSqliteConfigMemstatus = 9;    // SQLITE_CONFIG_MEMSTATUS of sqlite3.h
constexpr int kSqliteConfigMultithread = 2;  // SQLITE_CONFIG_MULTITHREAD of sqlite3.h

// The SQLite driver's SQLCancel also closes the statement, from the calling thread, while the executing
// thread still steps it: the watchdog may not call it. It interrupts the statement's database instead
// (sqlite3_interrupt, which another thread may call), and learns each connection's database as SQLite opens
// it: an automatic extension, called on the opening thread inside SQLConnect, notes it for that thread.
using SqliteInterrupt = void (*)(void*);
std::atomic<SqliteInterrupt> g_sqlite_interrupt{nullptr};
thread_local void* t_opened_sqlite = nullptr;

// A SQLite connection waits for a lock another connection holds in a busy handler of ours, kept to the data
// source's busy time-out (the driver's Timeout setting, its default when unset) and to the end of the
// running call's time; the driver's own handler ends at neither an interrupt nor the statement's time-out.
using SqliteBusyHandler = int (*)(void*, int (*)(void*, int), void*);
std::atomic<SqliteBusyHandler> g_sqlite_busy_handler{nullptr};
constexpr const char* kDefaultSqliteBusyMs = "100000";

int note_opened_sqlite(void* db, char** /*error*/, const void* /*api*/) {
  t_opened_sqlite = db;
  return 0;  // SQLITE_OK
}

// The busy handler of a SQLite connection: waits for the lock in short steps, as SQLite's own handler does,
// until the data source's busy time-out or the end of the running call's time, whichever comes first; then
// the statement fails as "database is locked" and the connection stays usable.
int wait_for_lock(void* context, int count) {
  static constexpr int64_t kStepsMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  auto& wait = *static_cast<SqliteLockWait*>(context);
  const int64_t deadline = watched_call_deadline_ms();
  const int64_t now = steady_ms();
  if (count == 0) wait.began_ms = now;
  int64_t until = wait.began_ms + wait.limit_ms;
  if (deadline != 0) until = std::min(until, deadline);
  if (now >= until) return 0;
  const std::size_t step = std::min<std::size_t>(static_cast<std::size_t>(count), std::size(kStepsMs) - 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min(kStepsMs[step], until - now)));
  return 1;
}

}  // namespace

void configure_sqlite(void* sqlite) {
  using Config = int (*)(int, ...);
  if (auto config = reinterpret_cast<Config>(::dlsym(sqlite, "sqlite3_config"))) {
    config(kSqliteConfigMemstatus, 0);  // refused when the library runs already: nothing more to do then
    config(kSqliteConfigMultithread);
  }
  // After the configuration: registering an extension initialises the library.
  using AutoExtension = int (*)(void (*)());
  auto add_extension = reinterpret_cast<AutoExtension>(::dlsym(sqlite, "sqlite3_auto_extension"));
  auto interrupt = reinterpret_cast<SqliteInterrupt>(::dlsym(sqlite, "sqlite3_interrupt"));
  g_sqlite_busy_handler.store(reinterpret_cast<SqliteBusyHandler>(::dlsym(sqlite, "sqlite3_busy_handler")));
  if (add_extension != nullptr && interrupt != nullptr &&
      add_extension(reinterpret_cast<void (*)()>(&note_opened_sqlite)) == 0) {
    g_sqlite_interrupt.store(interrupt);
  }
}

// What a data source's driver runs on, which decides how it is connected and its calls are ended.
enum class DriverBase { kOther, kSqlite, kLibpq };

void forget_opened_sqlite() {
  t_opened_sqlite = nullptr;
}

void* take_opened_sqlite() {
  return std::exchange(t_opened_sqlite, nullptr);
}

bool interrupt_sqlite(void* database) {
  const SqliteInterrupt interrupt = g_sqlite_interrupt.load();
  if (interrupt == nullptr) return false;
  interrupt(database);
  return true;
}

void keep_lock_waits_in_time(void* database, const std::string& dsn, SqliteLockWait& wait) {
  const SqliteBusyHandler set_handler = g_sqlite_busy_handler.load();
  if (set_handler == nullptr) return;
  // Read as the driver reads it: the data source's Timeout in milliseconds, zero or less for no wait.
  char text[32] = {};
  SQLGetPrivateProfileString(dsn.c_str(), "Timeout", kDefaultSqliteBusyMs, text, sizeof text, "odbc.ini");
  const std::string_view value(text, strnlen(text, sizeof text));
  wait.limit_ms = 0;
  std::from_chars(value.data(), value.data() + value.size(), wait.limit_ms);
  set_handler(database, &wait_for_lock, &wait);
}

}  // namespace vyx
