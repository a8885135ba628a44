// Tables of a query's rows from the real VyxService: a page with an HTML and a preformatted vyxprinttable
// over a SQLite data source, fetched with curl through lighttpd and the CGI relay, over the pipe and over
// TCP.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/e2e/http_server.h"
#include "tests/e2e/service_process.h"
#include "tests/support/odbc_fixture.h"

namespace vyx::test {
namespace {

constexpr const char* kPage =
    "<vyxdbquery name=\"items\" datasource=\"Stock\" "
    "sql=\"SELECT name, qty FROM items WHERE qty >= #url.min# ORDER BY name\">\n"
    "<vyxprinttable query=\"items\" htmltable border>\n"
    "  <vyxprinttablecol header=\"Item\" text=\"<b>#name#</b>\">\n"
    "  <vyxprinttablecol width=20 align=right header=\"Qty\" text=\"#qty#\">\n"
    "</vyxprinttable>\n"
    "<vyxprinttable query=\"items\"><vyxprinttablecol width=6 header=\"Item\" text=\"<b>#name#</b>\">"
    "<vyxprinttablecol width=4 align=right text=\"#qty#\"></vyxprinttable>\n"
    "end\n";

TEST(TableOutputServiceTest, APageOfTablesThroughTheRelay) {
  const std::string db = OdbcConfig::instance().add_sqlite("Stock");
  const std::string sql =
      "DROP TABLE IF EXISTS items; CREATE TABLE items (name VARCHAR(10), qty INTEGER);"
      "INSERT INTO items VALUES ('pen', 5), ('ink', 2), ('cap', 9);";
  ASSERT_EQ(std::system(("sqlite3 '" + db + "' \"" + sql + "\"").c_str()), 0);
  TempDir site;
  std::filesystem::create_directories(site.file("site"));
  site.write("site/table.vtp", kPage);
  ServiceSetup setup;
  setup.extra_ini = site_template_ini(site.file("site")) + "[ODBC]\nSQLDataSource1=Stock\n";
  ServiceProcess service;
  ASSERT_TRUE(service.start(setup)) << service.errors() << service.log();

  const std::string html =
      "<TABLE CELLSPACING=\"2\"  BORDER><TR><TH ALIGN=LEFT>Item</TH><TH WIDTH=20% ALIGN=RIGHT>Qty</TH></TR>\n"
      "<TR><TD ALIGN=LEFT><b>cap</b></TD><TD WIDTH=20% ALIGN=RIGHT>9</TD></TR>\n"
      "<TR><TD ALIGN=LEFT><b>pen</b></TD><TD WIDTH=20% ALIGN=RIGHT>5</TD></TR>\n"
      "</TABLE>\n";
  // Bold tags take no room in a column; the url value chose the rows. The page ends at its last word.
  const std::string preformatted = "<PRE><TT>\nItem    \n\n<b>cap</b>" + std::string(8, ' ') +
                                   "9  \n<b>pen</b>" + std::string(8, ' ') + "5  \n</TT></PRE>\nend";
  for (const auto& env : std::vector<std::pair<std::string, std::string>>{
           {"VYX_PIPE", service.pipe_path()}, {"VYX_PORT", std::to_string(service.port())}}) {
    SCOPED_TRACE(env.first);
    HttpServer http({env});
    ASSERT_TRUE(http.start());
    const HttpResponse page = curl({http.url("/vyx.cgi?template=site/table&min=3")});
    EXPECT_EQ(page.status, 200) << http.error_log();
    const std::size_t at = page.body.find("<TABLE");
    EXPECT_EQ(page.body.substr(at == std::string::npos ? 0 : at), html + preformatted);
  }
  EXPECT_EQ(service.stop(), 0);
}

}  // namespace
}  // namespace vyx::test
