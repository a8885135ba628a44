// The SQLite library under the SQLite ODBC driver runs without its process-wide memory statistics, whose
// mutex would queue concurrent requests, and without a mutex per connection, as a connection serves one
// request at a time.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>

#include "database/test_request.h"

namespace vyx {
namespace {

class SqliteLibrary : public test::SqliteSourceTest {};

TEST_F(SqliteLibrary, MemoryStatisticsAreOff) {
  direct_->exec("INSERT INTO t (id, name) VALUES (1, 'a')");
  ASSERT_EQ(direct_->rows("SELECT name FROM t"), std::vector<std::string>{"a"});
  void* sqlite = ::dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(sqlite, nullptr) << "the driver runs on the SQLite library";
  using MemoryUsed = int64_t (*)();
  const auto memory_used = reinterpret_cast<MemoryUsed>(::dlsym(sqlite, "sqlite3_memory_used"));
  ASSERT_NE(memory_used, nullptr);
  // With the statistics on, an open connection holds memory that they count.
  EXPECT_EQ(memory_used(), 0);
  ::dlclose(sqlite);
}

TEST_F(SqliteLibrary, ConnectionsHaveNoMutexOfTheirOwn) {
  direct_->exec("INSERT INTO t (id, name) VALUES (1, 'a')");  // the library runs under the driver
  void* sqlite = ::dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(sqlite, nullptr) << "the driver runs on the SQLite library";
  using Open = int (*)(const char*, void**, int, const char*);
  using DbMutex = void* (*)(void*);
  using Close = int (*)(void*);
  const auto open = reinterpret_cast<Open>(::dlsym(sqlite, "sqlite3_open_v2"));
  const auto db_mutex = reinterpret_cast<DbMutex>(::dlsym(sqlite, "sqlite3_db_mutex"));
  const auto close = reinterpret_cast<Close>(::dlsym(sqlite, "sqlite3_close"));
  ASSERT_TRUE(open != nullptr && db_mutex != nullptr && close != nullptr);
  constexpr int kReadWriteCreate = 0x02 | 0x04;  // SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE
  void* db = nullptr;
  ASSERT_EQ(open(":memory:", &db, kReadWriteCreate, nullptr), 0);
  // In serialized mode every connection is made with a mutex; in multi-thread mode with none.
  EXPECT_EQ(db_mutex(db), nullptr);
  close(db);
  ::dlclose(sqlite);
}

}  // namespace
}  // namespace vyx
