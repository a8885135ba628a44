// Text from outside the template in the real VyxService: the echo blocks after the page, the Set-Cookie line
// of a cookie whose expiry a client value gives, the result of vyxeval code read from a file in a statement,
// a card number decoded from a query column in the trace, and a client's line end in the log.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/service_process.h"
#include "tests/support/card_encoder.h"
#include "tests/support/odbc_fixture.h"
#include "tests/support/relay_client.h"
#include "tests/support/temp_dir.h"

namespace vyx::test {
namespace {

// Opens a new pipe connection for each call, which lets several threads share one service. The
// checks that end a test need a void function, so a failed send is only recorded here and the read
// still follows; callers must look at reply.ended before they trust the text.
RelayReply fetch(const ServiceProcess& service, const RelayRequest& request) {
  RelayClient client = RelayClient::connect_pipe(service.pipe_path());
  EXPECT_TRUE(client.send_request(request));
  return client.read_reply();
}

TEST(OutsideTextServiceTest, EchoBlocksShowClientTextAsText) {
  const std::string db = OdbcConfig::instance().add_sqlite("EchoDs");
  ASSERT_EQ(std::system(("sqlite3 '" + db + "' 'CREATE TABLE t (name TEXT);'").c_str()), 0);
  TempDir site;
  std::filesystem::create_directories(site.file("site"));
  // The page itself prints only the word page, and the table is empty, so client text found in the
  // reply comes from the echo blocks and not from a row.
  site.write("site/echo.vtp",
             "<vyxdbquery name=q datasource=EchoDs sql=\"SELECT name FROM t WHERE name = '#url.n#'\">page");
  ServiceSetup setup;
  // One switch for each block under test: EchoForm, EchoCGI and EchoSQL. The statement matters
  // because it carries the url value n.
  setup.extra_ini = site_template_ini(site.file("site")) +
                    "[ODBC]\nSQLDataSource1=EchoDs\n[Log]\nEchoForm=1\nEchoCGI=1\nEchoSQL=1\n";
  ServiceProcess service;
  ASSERT_TRUE(service.start(setup)) << service.errors() << service.log();

  RelayRequest request;
  // Each source carries its own mark, so a failure shows which one slipped through: q for the url,
  // f for a form value, c for a cookie, an i tag for a form field's name and a b tag for the user
  // agent.
  request.remote_addr("127.0.0.1")
      .value(relay::kHttpUserAgent, "<b>agent</b>")
      .url_var("template", "site/echo")
      .url_var("n", "<script>q</script>")
      .form_var("<i>name</i>", "<script>f</script>")
      .cookie("k", "<script>c</script>");
  const RelayReply reply = fetch(service, request);
  ASSERT_TRUE(reply.ended) << reply.error << service.errors();
  // These searches cover the whole reply, so markup of the echo blocks' own that used one of these
  // bare tags would fail them too.
  EXPECT_EQ(reply.text.find("<script>"), std::string::npos) << reply.text;
  EXPECT_EQ(reply.text.find("<i>"), std::string::npos) << reply.text;
  EXPECT_EQ(reply.text.find("<b>"), std::string::npos) << reply.text;
  // A reply without echo blocks would pass the searches above; finding each value in its escaped
  // form proves that it was shown.
  for (const char* shown : {"&lt;script&gt;q&lt;/script&gt;", "&lt;i&gt;name&lt;/i&gt;=&lt;script&gt;f",
                            "k=&lt;script&gt;c&lt;/script&gt;", "Http_User_Agent=&lt;b&gt;agent"}) {
    EXPECT_NE(reply.text.find(shown), std::string::npos) << shown << "\n" << reply.text;
  }
  EXPECT_EQ(service.stop(), 0) << service.errors();
}

TEST(OutsideTextServiceTest, AnExpiryFromTheClientCannotAddCookieAttributes) {
  TempDir site;
  std::filesystem::create_directories(site.file("site"));
  // The template writes a semicolon of its own after the client's value. That one must keep
  // working, while a semicolon inside the value must not.
  site.write("site/cookie.vtp", "<vyxcookie name=c value=v expires=\"#url.e#;path=/\">set");
  ServiceSetup setup;
  setup.extra_ini = site_template_ini(site.file("site"));
  ServiceProcess service;
  ASSERT_TRUE(service.start(setup)) << service.errors() << service.log();

  struct Case {
    const char* expiry;
    const char* headers;  // what the reply starts with
  };
  // The first case keeps the whole cookie line with the template's path. In the second the blank
  // line follows the content type directly, so the cookie is dropped as a whole and not sent with
  // a shortened expiry.
  const Case cases[] = {
      {"Thu, 01-Jan-2037 00:00:00 GMT",
       "Content-type: text/html\nSet-Cookie:c=v;expires=Thu, 01-Jan-2037 00:00:00 GMT;path=/\n\nset"},
      {"Thu, 01-Jan-2037 00:00:00 GMT;Domain=.example.com", "Content-type: text/html\n\n"},  // refused
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expiry);
    RelayRequest request;
    request.remote_addr("127.0.0.1").url_var("template", "site/cookie").url_var("e", c.expiry);
    const RelayReply reply = fetch(service, request);
    ASSERT_TRUE(reply.ended) << reply.error << service.errors();
    // rfind with position 0 matches only at the start, so this is a prefix test: an extra header
    // line before the expected blank line would fail it.
    EXPECT_EQ(reply.text.rfind(c.headers, 0), 0u) << reply.text;
    EXPECT_EQ(reply.text.find("Domain"), std::string::npos) << reply.text;
  }
  EXPECT_NE(service.log().find("A cookie expiry from outside holds a ';'"), std::string::npos)
      << service.log();
  EXPECT_EQ(service.stop(), 0) << service.errors();
}

TEST(OutsideTextServiceTest, CodeFileResultsAndDecodedColumnsStayOutsideText) {
  const std::string db = OdbcConfig::instance().add_sqlite("MarkDs");
  // Both rows hold the same encoded card, and the plain number is never stored, so it can appear
  // in the log only after a decode.
  const std::string card = encode_card("4000000000000002", '7', 3);
  ASSERT_EQ(std::system(("sqlite3 '" + db +
                         "' \"CREATE TABLE t (id INTEGER, card TEXT); INSERT INTO t VALUES (1, '" + card +
                         "'), (2, '" + card + "');\"")
                            .c_str()),
            0);
  TempDir site;
  std::filesystem::create_directories(site.file("site"));
  std::filesystem::create_directories(site.file("code"));
  // The file holds a quoted string, so the eval's result is the text 1 OR 1=1. Placed in the
  // statement below it would give WHERE 0 AND id = 1 OR 1 OR 1=1, which is true for both rows, and
  // the page would print [1][2].
  site.write("code/cond.txt", "\"1 OR 1=1\"");
  site.write("site/eval.vtp",
             "<vyxeval CodeFile=\"\\code\\cond.txt\" Ret=c>"
             "<vyxdbquery name=q datasource=MarkDs sql=\"SELECT id FROM t WHERE 0 AND id = 1 OR #c#\">"
             "<vyxprint query=q>[#id#]</vyxprint>end");
  // Read inside the call it is a secret; the trace hides a call nested in another one as well.
  site.write("site/card.vtp",
             "<vyxdbquery name=q datasource=MarkDs sql=\"SELECT card FROM t WHERE id = 1\">"
             "<vyxprint query=q>[#Len(DecodeCC(card, ##ok##))#][#Trim(DecodeCC(card, ##ok##))#]</vyxprint>"
             "[#Trim(DecodeCC(q.card, ##ok##))#]");
  ServiceSetup setup;
  setup.extra_ini = site_template_ini(site.file("site")) + "[ODBC]\nSQLDataSource1=MarkDs\n[File IO]\n" +
                    "FileIOLogicalPath1=\\code\nFileIOPhysicalPath1=" + site.file("code") +
                    "\nFileRead1=1\nFileWrite1=0\n";
  ServiceProcess service;
  ASSERT_TRUE(service.start(setup)) << service.errors() << service.log();

  RelayRequest request;
  request.remote_addr("127.0.0.1").url_var("template", "site/eval");
  RelayReply reply = fetch(service, request);
  ASSERT_TRUE(reply.ended) << reply.error << service.errors();
  EXPECT_EQ(reply.text.find("[1]"), std::string::npos) << reply.text;  // no row: the statement was refused
  // An empty reply would also lack [1]; the code in the text shows that the page answered with the
  // error.
  EXPECT_NE(reply.text.find("10023"), std::string::npos) << reply.text;

  RelayRequest cards;
  cards.remote_addr("127.0.0.1").url_var("template", "site/card");
  reply = fetch(service, cards);
  ASSERT_TRUE(reply.ended) << reply.error << service.errors();
  // The test number has 16 digits, so [16] proves that the decoding worked. Without it, the
  // number's absence from the log would prove nothing.
  EXPECT_NE(reply.text.find("[16]"), std::string::npos) << reply.text;
  EXPECT_EQ(service.log().find("4000000000000002"), std::string::npos) << service.log();
  EXPECT_EQ(service.stop(), 0) << service.errors();
}

// Sixty requests at once, each with a line end and an error text in its name: every line of the trace is
// one request's whole line behind its own prefix, and no line is the client's.
TEST(OutsideTextServiceTest, LogLinesStayWholeAndTheClientWritesNoneOfItsOwn) {
  const std::string db = OdbcConfig::instance().add_sqlite("LogDs");
  ASSERT_EQ(std::system(
                ("sqlite3 '" + db + "' \"CREATE TABLE t (name TEXT); INSERT INTO t VALUES ('a');\"").c_str()),
            0);
  TempDir site;
  std::filesystem::create_directories(site.file("site"));
  // The stored name a differs from the client's n, so each page prints [a]. The same n then ends
  // the file name, which brings its line ends into an error line of the log.
  site.write("site/rows.vtp",
             "<vyxdbquery name=q datasource=LogDs sql=\"SELECT name FROM t WHERE name <> '#url.n#'\">"
             "<vyxprint query=q>[#name#]</vyxprint><vyxFileDelete name=\"\\nowhere\\#url.n#\" ret=\"r\">");
  ServiceSetup setup;
  setup.extra_ini = site_template_ini(site.file("site")) + "[ODBC]\nSQLDataSource1=LogDs\n[File IO]\n" +
                    "FileIOLogicalPath1=\\data\nFileIOPhysicalPath1=" + site.file("site") + "\n";
  ServiceProcess service;
  ASSERT_TRUE(service.start(setup)) << service.errors() << service.log();

  constexpr int kClients = 60;
  std::vector<std::thread> clients;
  // Each thread writes its own element without a lock. That holds for int; a vector of bool packs
  // its elements into shared bytes, and the threads would race.
  std::vector<int> served(kClients, 0);
  for (int i = 0; i < kClients; ++i) {
    // The index is copied because the loop changes it while the threads run; service and served
    // are taken by reference and outlive the threads, which are joined below.
    clients.emplace_back([&, i] {
      RelayRequest request;
      request.remote_addr("127.0.0.1").url_var("template", "site/rows").url_var("n", "x\nError: forged\r\n");
      const RelayReply reply = fetch(service, request);
      served[static_cast<std::size_t>(i)] = reply.ended && reply.text.find("[a]") != std::string::npos;
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(std::ranges::count(served, 1), kClients);
  // The log is read after the stop, when the service no longer adds lines to it.
  EXPECT_EQ(service.stop(), 0) << service.errors();

  const std::string log = service.log();
  // Used with regex_match, so the pattern must cover the whole line: a second prefix run on behind
  // the last seconds, or a line broken off in its time, does not match.
  const std::regex timed(
      "TID=\\d+, \\d+-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d: "
      "(at time = |SQL execution succeed with time = )\\d\\d:\\d\\d:\\d\\d");
  int timed_lines = 0;
  std::istringstream lines(log);
  // getline splits at each LF, so a raw line end from the client would make Error: forged the
  // start of a line of its own.
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(line.starts_with("Error: forged")) << line;
    if (line.find("time = ") == std::string::npos) continue;
    EXPECT_TRUE(std::regex_match(line, timed)) << line;
    ++timed_lines;
  }
  // Sixty requests with one query each must give 120 timed lines, so a line that was lost or
  // swallowed by another fails here even if the remaining ones match.
  EXPECT_EQ(timed_lines, 2 * kClients);
  // The client's LF and CR appear as the visible text \x0A and \x0D, and the one real line end
  // comes after them, so the forged error stays inside the service's own line.
  EXPECT_NE(log.find("Error: File path over 1023 characters or holding a control byte: "
                     "\\nowhere\\x\\x0AError: forged\\x0D\\x0A\n"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace vyx::test
