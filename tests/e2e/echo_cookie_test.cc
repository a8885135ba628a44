// What the real VyxService writes of a client's text outside the template's own output: the echo blocks
// after the page, and the Set-Cookie line of a cookie whose expiry a client value gives.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/e2e/service_process.h"
#include "tests/support/odbc_fixture.h"
#include "tests/support/relay_client.h"
#include "tests/support/temp_dir.h"

namespace vyx::test {
namespace {

// Each call opens its own connection, so requests share no connection state. A failed send is
// recorded but does not stop the test, so callers check reply.ended before they trust the text.
RelayReply fetch(const ServiceProcess& service, const RelayRequest& request) {
  RelayClient client = RelayClient::connect_pipe(service.pipe_path());
  EXPECT_TRUE(client.send_request(request));
  return client.read_reply();
}

TEST(EchoCookieServiceTest, EchoBlocksShowClientTextAsText) {
  const std::string db = OdbcConfig::instance().add_sqlite("EchoDs");
  // The table must exist before the page's SELECT runs. It stays empty, so the query yields no row
  // that could put text in the reply.
  ASSERT_EQ(std::system(("sqlite3 '" + db + "' 'CREATE TABLE t (name TEXT);'").c_str()), 0);
  TempDir site;
  std::filesystem::create_directories(site.file("site"));
  // The client's n lands inside the SQL literal and the template prints nothing but "page", so q
  // can reach the reply only through an echo block.
  site.write("site/echo.vtp",
             "<vyxdbquery name=q datasource=EchoDs sql=\"SELECT name FROM t WHERE name = '#url.n#'\">page");
  ServiceSetup setup;
  setup.extra_ini = site_template_ini(site.file("site")) +
                    "[ODBC]\nSQLDataSource1=EchoDs\n[Log]\nEchoForm=1\nEchoCGI=1\nEchoSQL=1\n";
  ServiceProcess service;
  ASSERT_TRUE(service.start(setup)) << service.errors() << service.log();

  RelayRequest request;
  // The letters q, f and c tell which input a failing check is about. The form field carries
  // markup in its name as well as its value, since both are echoed.
  request.remote_addr("127.0.0.1")
      .value(relay::kHttpUserAgent, "<b>agent</b>")
      .url_var("template", "site/echo")
      .url_var("n", "<script>q</script>")
      .form_var("<i>name</i>", "<script>f</script>")
      .cookie("k", "<script>c</script>");
  const RelayReply reply = fetch(service, request);
  ASSERT_TRUE(reply.ended) << reply.error << service.errors();
  // These absences would also hold if nothing were echoed, so the loop below requires the escaped
  // forms too.
  EXPECT_EQ(reply.text.find("<script>"), std::string::npos) << reply.text;
  EXPECT_EQ(reply.text.find("<i>"), std::string::npos) << reply.text;
  EXPECT_EQ(reply.text.find("<b>"), std::string::npos) << reply.text;
  for (const char* shown : {"&lt;script&gt;q&lt;/script&gt;", "&lt;i&gt;name&lt;/i&gt;=&lt;script&gt;f",
                            "k=&lt;script&gt;c&lt;/script&gt;", "Http_User_Agent=&lt;b&gt;agent"}) {
    EXPECT_NE(reply.text.find(shown), std::string::npos) << shown << "\n" << reply.text;
  }
  EXPECT_EQ(service.stop(), 0) << service.errors();
}

TEST(EchoCookieServiceTest, AnExpiryFromTheClientCannotAddCookieAttributes) {
  TempDir site;
  std::filesystem::create_directories(site.file("site"));
  // The template's own ";path=/" follows the client's value, so a semicolon written in the
  // template must still work while one inside #url.e# must not.
  site.write("site/cookie.vtp", "<vyxcookie name=c value=v expires=\"#url.e#;path=/\">set");
  ServiceSetup setup;
  setup.extra_ini = site_template_ini(site.file("site"));
  ServiceProcess service;
  ASSERT_TRUE(service.start(setup)) << service.errors() << service.log();

  struct Case {
    const char* expiry;
    const char* headers;  // what the reply starts with
  };
  // The first value passes whole and gains ";path=/". The second adds ";Domain=", and the blank
  // line straight after Content-type shows that the entire cookie is dropped, not just trimmed.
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
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(reply.text.rfind(c.headers, 0), 0u) << reply.text;
    EXPECT_EQ(reply.text.find("Domain"), std::string::npos) << reply.text;
  }
  // One service answers both cases, so its log is read once after the loop; only the second value
  // holds a semicolon.
  EXPECT_NE(service.log().find("A cookie expiry from outside holds a ';'"), std::string::npos)
      << service.log();
  EXPECT_EQ(service.stop(), 0) << service.errors();
}

}  // namespace
}  // namespace vyx::test
