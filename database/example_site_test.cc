// The example site's database pages, run as whole requests against its SQL script loaded into SQLite.
#include <gtest/gtest.h>

#include "database/data_source.h"
#include "database/query_test_support.h"
#include "template/language_tags.h"
#include "tests/support/request_harness.h"
#include "tests/support/temp_dir.h"

namespace vyx {
namespace {

// The first test's SetUp fills the SQLite file from the example's SQL script, and later tests read
// that same data. Each test still gets its own harness, page files and connections, so a test that
// changed rows would affect those after it.
class ExampleSite : public ::testing::Test {
 protected:
  // One database per test program: a data source name names one file for the whole process.
  static void SetUpTestSuite() {
    data_ = new test::TempDir;
    test::OdbcConfig::instance().add_sqlite_file("VyxExample", data_->file("vyx_example.db"));
    loaded_ = false;
  }
  static void TearDownTestSuite() {
    delete data_;
    data_ = nullptr;
  }

  void SetUp() override {
    register_language_tags();
    test::install_database_tags();
    if (!loaded_) load_script();
    // The harness gets the example's settings from "[ODBC]" to the end of the file, without what
    // stands before it. That text must be present: otherwise find gives npos and substr throws.
    harness_ = std::make_unique<test::RequestHarness>(
        test::read_file(source_ + "doruze.ini")
            .substr(test::read_file(source_ + "doruze.ini").find("[ODBC]")));
    connect_all_data_sources();
    for (const char* page : {"staff.vtp", "orders.vtp"})
      harness_->site_file(page, test::read_file(source_ + "site/" + page));
  }
  void load_script() {
    // Set before the connection is tried, so a failed load is reported once and not repeated by
    // each later test. The ASSERT below leaves only this function; SetUp carries on after it.
    loaded_ = true;
    test::DirectConnection direct("VyxExample");
    ASSERT_TRUE(direct.ok()) << direct.error();
    // The script holds one statement per line; comment lines are skipped.
    const std::string script = test::read_file(source_ + "data/example.sql");
    std::size_t start = 0;
    // A line is run only when a newline ends it, so the script's last statement needs one too.
    for (std::size_t end; (end = script.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = script.substr(start, end - start);
      // rfind with position 0 tests only the start of the line: "-- staff" is skipped, while a
      // "--" after a statement or after blanks goes to the driver.
      if (!line.empty() && line.rfind("--", 0) != 0) direct.exec(line);
    }
    harness_ = std::make_unique<test::RequestHarness>(
        test::read_file(source_ + "doruze.ini")
            .substr(test::read_file(source_ + "doruze.ini").find("[ODBC]")));
    connect_all_data_sources();
    for (const char* page : {"staff.vtp", "orders.vtp"})
      harness_->site_file(page, test::read_file(source_ + "site/" + page));
  }
  void TearDown() override { test::close_test_data_sources(); }

  // The name goes without its extension: "staff" requests site/staff, which SetUp stored as
  // site/staff.vtp.
  std::string page(const char* name) { return harness_->get(std::string("site/") + name).text; }

  const std::string source_ = std::string(VYX_SOURCE_DIR) + "/example/";
  // Static because gtest builds a new fixture object for each test, while the file and its loaded
  // state must outlast them.
  static test::TempDir* data_;
  static bool loaded_;
  std::unique_ptr<test::RequestHarness> harness_;
};

test::TempDir* ExampleSite::data_ = nullptr;
bool ExampleSite::loaded_ = false;

TEST_F(ExampleSite, StaffPageGroupsPeopleByDepartment) {
  const std::string text = page("staff");
  EXPECT_NE(text.find("4 people; the first is Ann Archer."), std::string::npos) << text;
  const std::size_t sales = text.find("<H2>Sales</H2>");
  const std::size_t support = text.find("<H2>Support</H2>");
  // Both headings must be found before their order is compared: npos is the largest size_t, so a
  // missing Support would pass the EXPECT_LT.
  ASSERT_NE(sales, std::string::npos) << text;
  ASSERT_NE(support, std::string::npos) << text;
  EXPECT_LT(sales, support);
  EXPECT_NE(text.find("<LI>Ann Archer (2 orders)</LI>"), std::string::npos) << text;
  EXPECT_NE(text.find("<LI>Di Dunn (no orders)</LI>"), std::string::npos) << text;
  EXPECT_EQ(text.find("Error"), std::string::npos) << text;
  EXPECT_NE(text.find("</HTML>"), std::string::npos);
}

TEST_F(ExampleSite, OrdersPageListsEachPersonsOrders) {
  const std::string text = page("orders");
  EXPECT_NE(text.find("<H2>Ann Archer</H2>"), std::string::npos) << text;
  EXPECT_NE(text.find("<TD>Desk</TD><TD>240.5</TD>"), std::string::npos) << text;
  EXPECT_NE(text.find("<TD>Lamp</TD>"), std::string::npos) << text;
  // Someone without orders is left off this page, though the staff page lists her with "(no
  // orders)".
  EXPECT_EQ(text.find("Di Dunn"), std::string::npos) << text;
  EXPECT_EQ(text.find("Error"), std::string::npos) << text;
}

}  // namespace
}  // namespace vyx
