#include "database/driver_connect.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <cstdlib>

#include "database/data_source.h"
#include "database/test_request.h"
#include "tests/support/odbc_fixture.h"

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

// A setting is the data source's own value, else (none or an empty one) its driver's default in odbcinst.ini;
// its value reads as the driver reads an int.
TEST(DataSourceSettings, TheDataSourceBeatsItsDriversSectionAndValuesReadAsTheDriverReadsThem) {
  test::OdbcConfig& config = test::OdbcConfig::instance();
  config.add_postgres_driver("PostgreSQL declaring", "UseDeclareFetch=1\n");
  config.add_postgres_driver("PostgreSQL plain", "");
  const struct {
    const char* name;
    std::string_view driver;
    const char* keys;
    bool declares;
  } sources[] = {
      {"its own", "PostgreSQL plain", "UseDeclareFetch=1\n", true},
      {"its driver's", "PostgreSQL declaring", "", true},
      {"its own 0 over its driver's 1", "PostgreSQL declaring", "UseDeclareFetch=0\n", false},
      {"its own empty one", "PostgreSQL declaring", "UseDeclareFetch=\n", true},
      {"its own in another case", "PostgreSQL plain", "usedeclarefetch=1\n", true},
      {"none", "PostgreSQL plain", "", false},
      {"a driver named by its library", test::kPostgresDriver, "", false},
  };
  int n = 0;
  for (const auto& c : sources) {
    SCOPED_TRACE(c.name);
    const std::string dsn = "settings" + std::to_string(n++);
    config.add_postgres_on_driver(dsn, c.driver, 1, "postgres", c.keys);
    EXPECT_EQ(settings_declare_cursors(dsn), c.declares);
  }
  const struct {
    const char* value;
    bool set;
  } values[] = {{"1", true},     {"2", true},    {"-1", true},  {" 1", true},          {"01", true},
                {"1a", true},    {"0", false},   {"", false},   {" 0", false},         {"yes", false},
                {"true", false}, {"0x1", false}, {"00", false}, {"4294967296", false}, {"4294967297", true}};
  for (const auto& v : values) EXPECT_EQ(driver_flag_set(v.value), v.set) << "'" << v.value << "'";
}

}  // namespace
}  // namespace vyx
