// The real VyxService with every layer joined: language, header, database and form tags, queries against a
// SQLite data source, over the pipe as a relay speaks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/e2e/service_process.h"
#include "tests/support/odbc_fixture.h"
#include "tests/support/relay_client.h"

namespace vyx::test {
namespace {

// Each tag feeds a later check: vyxset supplies #greeting#, the cookie tag adds a header line, and
// the query fills items. The plain vyxprint is written once with the row count, while the one with
// query="items" repeats its body for each row, giving two LI items here.
constexpr const char* kPage =
    "<vyxset greeting = \"Hello\">\n"
    "<vyxcookie name=\"seen\" value=\"1\">\n"
    "<vyxdbquery name=\"items\" datasource=\"Shop\" sql=\"SELECT id, name FROM items ORDER BY id\">\n"
    "<vyxprint><P>#greeting#, #items.recordcount# items</P></vyxprint>\n"
    "<vyxprint query=\"items\"><LI>#id#:#name#</LI></vyxprint>\n";

class ServiceLayersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = OdbcConfig::instance().add_sqlite("Shop");
    // Dropping the table first means every test starts from exactly two rows; a row 3 left in the
    // database would break the "2 items" check.
    const std::string sql =
        "DROP TABLE IF EXISTS items; CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT);"
        "INSERT INTO items VALUES (1, 'pen'), (2, 'ink');";
    // The SQL sits in shell double quotes, so it can use single quotes for its strings but must
    // not contain double quotes, $ or backticks.
    ASSERT_EQ(std::system(("sqlite3 '" + db_ + "' \"" + sql + "\"").c_str()), 0);
    std::filesystem::create_directories(site_.file("site"));
    site_.write("site/page.vtp", kPage);
    ServiceSetup setup;
    setup.extra_ini =
        site_template_ini(site_.file("site")) + "[ODBC]\nSQLDataSource1=Shop\nSQLFormTables1=items\n";
    // Started last, once the database, the page and the settings naming them exist.
    ASSERT_TRUE(service_.start(setup)) << service_.errors() << service_.log();
  }

  // Opens a fresh pipe connection per call. A failed send is only an EXPECT because ASSERT cannot
  // be used in a function that returns a value.
  RelayReply request(const RelayRequest& r) {
    RelayClient client = RelayClient::connect_pipe(service_.pipe_path());
    EXPECT_TRUE(client.send_request(r));
    return client.read_reply();
  }

  std::string db_;
  TempDir site_;
  ServiceProcess service_;
};

TEST_F(ServiceLayersTest, APageUsesLanguageHeaderAndDatabaseTags) {
  RelayRequest r;
  r.remote_addr("127.0.0.1").url_var("template", "site/page");
  const RelayReply reply = request(r);
  ASSERT_TRUE(reply.ended) << reply.error;
  // rfind with position 0 matches only at the very start, so the cookie line must come inside the
  // header, before the blank line.
  EXPECT_EQ(reply.text.rfind("Content-type: text/html\nSet-Cookie:seen=1\n\n", 0), 0u) << reply.text;
  EXPECT_NE(reply.text.find("<P>Hello, 2 items</P>"), std::string::npos) << reply.text;
  EXPECT_NE(reply.text.find("<LI>1:pen</LI><LI>2:ink</LI>"), std::string::npos) << reply.text;
  EXPECT_EQ(service_.stop(), 0);
}

TEST_F(ServiceLayersTest, AFormInsertsARow) {
  RelayRequest r;
  // The first four variables select the data source, table, action and reply page; id and name are
  // the column values. The name carries an apostrophe, a # and a |, which must be stored
  // unchanged.
  r.remote_addr("127.0.0.1")
      .form_var("datasource", "Shop")
      .form_var("tablename", "items")
      .form_var("action", "insert")
      .form_var("template", "site/page")
      .form_var("id", "3")
      .form_var("name", "it's #3 | ok");
  const RelayReply reply = request(r);
  ASSERT_TRUE(reply.ended) << reply.error;
  EXPECT_NE(reply.text.find("executed successfully"), std::string::npos) << reply.text;
  // The service has exited before sqlite3 reads the database, so the row is checked as stored, not
  // as reported in the reply.
  EXPECT_EQ(service_.stop(), 0);
  const std::string out = site_.file("out.txt");
  ASSERT_EQ(
      std::system(("sqlite3 '" + db_ + "' \"SELECT name FROM items WHERE id = 3\" > '" + out + "'").c_str()),
      0);
  // The final newline is added by sqlite3 after the row.
  EXPECT_EQ(read_file(out), "it's #3 | ok\n");
}

}  // namespace
}  // namespace vyx::test
