#include "database/driver_connect.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <cstdlib>

#include "database/data_source.h"
#include "database/test_request.h"

// Counts the process's setlocale calls: the test binary exports it (see CMakeLists.txt), so that the drivers
// the driver manager loads call this one.
namespace {
std::atomic<int> g_setlocale_calls{0};
}  // namespace

extern "C" char* setlocale(int category, const char* locale) {
  using Real = char* (*)(int, const char*);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "setlocale"));
  g_setlocale_calls.fetch_add(1);
  return real(category, locale);
}

namespace vyx {
namespace {

class DriverEnvironment : public test::PostgresSourceTest {
 protected:
  DriverEnvironment() : PostgresSourceTest("id INTEGER") {}
};

// Once the start has settled the drivers' environment, PostgreSQL data sources connect, side by side and
// again after their connections were closed, without a call to setlocale (which frees the name another
// connect is reading).
TEST_F(DriverEnvironment, PostgresConnectsCallNoSetlocale) {
  ::unsetenv("PGCLIENTENCODING");
  settle_driver_environment();
  ASSERT_NE(std::getenv("PGCLIENTENCODING"), nullptr);
  std::vector<DataSourceEntry> sources;
  for (const char* suffix : {"a", "b", "c"}) {
    const std::string name = dsn_ + suffix;
    test::OdbcConfig::instance().add_postgres(name, cluster_->port(), "postgres");
    DataSourceEntry entry = test::data_source(name);
    entry.user_id = user_;
    entry.password = password_;
    sources.push_back(entry);
  }
  test::set_data_sources(sources);
  const int before = g_setlocale_calls.load();
  connect_all_data_sources();
  close_all_data_sources();
  connect_all_data_sources();
  for (const DataSourceEntry& entry : sources) EXPECT_EQ(data_source_status(entry.name).state, DS_CONNECTED);
  EXPECT_EQ(g_setlocale_calls.load(), before);
}

// An encoding the operator set stays.
TEST(DriverEnvironmentSetting, AnEncodingAlreadySetStays) {
  ::setenv("PGCLIENTENCODING", "LATIN1", 1);
  settle_driver_environment();
  EXPECT_STREQ(std::getenv("PGCLIENTENCODING"), "LATIN1");
  ::unsetenv("PGCLIENTENCODING");
}

}  // namespace
}  // namespace vyx
