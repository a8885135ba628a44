// The SQLite library under a driver: configured for many threads before its first connection, each
// connection's database learnt so that the watchdog can interrupt it, and its waits for locks kept in time.
#pragma once

#include <cstdint>
#include <string>

namespace vyx {

// Configures the SQLite library (a dlopen handle) before it first initialises, and learns its interrupt and
// busy handler. Once per process.
void configure_sqlite(void* library);

// Forgets the database a connect on this thread opened, before the next connect.
void forget_opened_sqlite();
// The SQLite database the last connect on this thread opened (a sqlite3*), null when none; forgotten then.
void* take_opened_sqlite();

// Interrupts the running statement of a SQLite database (from any thread); false when the library's
// interrupt is not known.
bool interrupt_sqlite(void* database);

// How long a SQLite connection waits for a lock another one holds, and since when it waits.
struct SqliteLockWait {
  int64_t limit_ms = 0;
  int64_t began_ms = 0;
};

// Bounds the waits of a SQLite connection for a lock by its data source's busy time-out and by the running
// call's time. `wait` lives as long as the connection.
void keep_lock_waits_in_time(void* database, const std::string& dsn, SqliteLockWait& wait);

}  // namespace vyx
