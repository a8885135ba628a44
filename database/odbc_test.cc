// The SQLite library under the SQLite ODBC driver runs without its process-wide memory statistics, whose
// mutex would queue concurrent requests.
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

}  // namespace
}  // namespace vyx
