// Built-in functions in a page served by the real VyxService through the relay's pipe: texts, dates,
// numbers, HTML and URL formats, a value list over a SQLite data source and a card number.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "tests/e2e/service_process.h"
#include "tests/support/odbc_fixture.h"
#include "tests/support/relay_client.h"

namespace vyx::test {
namespace {

// The query tag comes first because ValueList and QuotedValueList read its rows. Each printed line
// is label=value with its own newline, so the test can match a value up to its end.
constexpr const char* kPage =
    "<vyxdbquery name=\"items\" datasource=\"Shop\" sql=\"SELECT id, name FROM items ORDER BY id\">"
    "<vyxprint>\n"
    "len=#Len(form.name)#\n"
    "edit=#HTMLEditFormat(form.name)#\n"
    "url=#URLEncodedFormat(form.name)#\n"
    "upper=#UCase(form.name)#\n"
    "replace=#StrReplace(\"a-b-c\", \"-\", \"+\")#\n"
    "mid=#Mid(\"abcdef\", 3, 2)#\n"
    "date=#DateFormat(\"1997-05-03\")#\n"
    "time=#TimeFormat(\"13:05:00\")#\n"
    "today=#DateFormat(CurrentDate())#\n"
    "number=#NumberFormat(1234567)#\n"
    "dollar=#DollarFormat(-10)#\n"
    "format=#Format(0.125, \"0.00%\")#\n"
    "list=#ValueList(items.id)#\n"
    "quoted=#QuotedValueList(items.name)#\n"
    "card=#ValidateCC(4000000000000002)#\n"
    "</vyxprint>";

class ServiceFunctionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = OdbcConfig::instance().add_sqlite("Shop");
    // The DROP lets the script run on a database that already has the table. The doubled quote is
    // SQL's escape, so the second name is stored as it's.
    const std::string sql =
        "DROP TABLE IF EXISTS items; CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT);"
        "INSERT INTO items VALUES (1, 'pen'), (2, 'it''s');";
    // The shell gets the SQL in double quotes so that its single quotes pass through; SQL added
    // here must hold no double quote, dollar sign or backtick.
    ASSERT_EQ(std::system(("sqlite3 '" + db_ + "' \"" + sql + "\"").c_str()), 0);
    std::filesystem::create_directories(site_.file("site"));
    site_.write("site/page.vtp", kPage);
    ServiceSetup setup;
    setup.extra_ini = site_template_ini(site_.file("site")) + "[ODBC]\nSQLDataSource1=Shop\n";
    ASSERT_TRUE(service_.start(setup)) << service_.errors() << service_.log();
  }

  // Members are destroyed in reverse order, so the service goes before the site folder it serves
  // from.
  std::string db_;
  TempDir site_;
  ServiceProcess service_;
};

TEST_F(ServiceFunctionsTest, APageCallsADozenFunctions) {
  RelayRequest r;
  // This value is 18 bytes but 17 characters, since the accented letter takes two bytes in UTF-8;
  // len=18 below therefore pins Len to counting bytes.
  r.remote_addr("127.0.0.1").form_var("template", "site/page").form_var("name", "<b>\"caf\xC3\xA9\"</b> & x");
  RelayClient client = RelayClient::connect_pipe(service_.pipe_path());
  ASSERT_TRUE(client.send_request(r));
  const RelayReply reply = client.read_reply();
  ASSERT_TRUE(reply.ended) << reply.error;
  const std::string& text = reply.text;
  // The expected texts fix the less obvious rules: UCase leaves the accented letter alone, Mid
  // counts from 1 (3, 2 gives cd), DateFormat puts the day before the month, and QuotedValueList
  // doubles an inner quote.
  for (const char* line : {
           "len=18\n",
           "edit=&lt;b&gt;&quot;caf\xC3\xA9&quot;&lt;/b&gt; &amp; x\n",
           "url=%3Cb%3E%22caf%C3%A9%22%3C%2Fb%3E+%26+x\n",
           "upper=<B>\"CAF\xC3\xA9\"</B> & X\n",
           "replace=a+b+c\n",
           "mid=cd\n",
           "date=03/05/97\n",
           "time=01:05 PM\n",
           "number=1,234,567\n",
           "dollar=$(-10.00)\n",
           "format=12.50%\n",
           "list=1,2\n",
           "quoted='pen','it''s'\n",
           "card=2\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  }
  // The current date changes from run to run, so only its shape is checked.
  EXPECT_TRUE(std::regex_search(text, std::regex("today=\\d\\d/\\d\\d/\\d\\d\n"))) << text;
  EXPECT_EQ(service_.stop(), 0);
}

}  // namespace
}  // namespace vyx::test
