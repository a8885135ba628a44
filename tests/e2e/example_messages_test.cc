// The example's message file as a visitor meets it: the real VyxService with example/vyx_msg.ini answers a
// page that names an unknown data source and names of templates that cannot be read. Each error page is
// whole (its text names no variable that its code leaves unset) and never shows a path of the server.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/e2e/service_process.h"
#include "tests/support/relay_client.h"
#include "tests/support/temp_dir.h"

namespace vyx::test {
namespace {

constexpr const char* kPageEnd = "that this error has occurred";  // the last line of every error page

class ExampleMessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(site_.file("site"));
    site_.write("site/unknown.vtp",
                "<P>before</P>\n<vyxdbquery name=\"q\" datasource=\"Nowhere\" sql=\"SELECT 1\">\n");
    ServiceSetup setup;
    // A data source is configured (it need not connect): with none, queries are refused without a page.
    setup.extra_ini =
        "[Template]\nTmpExtension=vtp\nTmpLogicalPath1=\\site\nTmpPhysicalPath1=" + site_.file("site") +
        "\n[ODBC]\nSQLDataSource1=VyxNotConnected\nSQL_Select1=1\n";
    ASSERT_TRUE(service_.start(setup)) << service_.errors();
  }

  std::string page(const std::string& name) {
    RelayRequest request;
    request.remote_addr("127.0.0.1").request_method("GET").url_var("template", name);
    RelayClient client = RelayClient::connect_pipe(service_.pipe_path());
    EXPECT_TRUE(client.send_request(request));
    const RelayReply reply = client.read_reply();
    EXPECT_TRUE(reply.ended) << reply.error;
    return reply.text;
  }

  TempDir site_;
  ServiceProcess service_;
};

TEST_F(ExampleMessagesTest, AnUnknownDataSourceGetsAWholePage) {
  const std::string text = page("site/unknown");
  EXPECT_NE(text.find("<P>before</P>"), std::string::npos) << text;
  EXPECT_NE(text.find("Error Code = 10410: "), std::string::npos) << text;
  EXPECT_NE(text.find("reads from a data source that is not in the ODBC section"), std::string::npos) << text;
  EXPECT_NE(text.find(kPageEnd), std::string::npos) << text;
}

TEST_F(ExampleMessagesTest, ATemplateThatCannotBeReadIsNamedAsTheClientSentIt) {
  const struct {
    const char* sent;
    const char* shown;
  } cases[] = {
      {"site/nope", "site/nope"},                  // a template path covers it; no such file
      {"site/nope.txt", "site/nope.txt"},          // the same for a file that is no template
      {"elsewhere/page", "elsewhere/page"},        // no template path covers it
      {"site/<b>x", "site/&lt;b&gt;x"},            // shown as text
      {"site\\..\\..\\etc", "site\\..\\..\\etc"},  // refused
  };
  std::string native_site = site_.file("site"), internal_site = native_site;
  for (char& c : internal_site) c = c == '/' ? '\\' : c;
  for (const auto& c : cases) {
    const std::string text = page(c.sent);
    EXPECT_NE(text.find("Error Code = 10220: "), std::string::npos) << c.sent << "\n" << text;
    EXPECT_NE(text.find(std::string("There is no readable template for the name ") + c.shown + "."),
              std::string::npos)
        << c.sent << "\n"
        << text;
    EXPECT_NE(text.find(kPageEnd), std::string::npos) << c.sent << "\n" << text;
    EXPECT_EQ(text.find(native_site), std::string::npos) << c.sent << "\n" << text;
    EXPECT_EQ(text.find(internal_site), std::string::npos) << c.sent << "\n" << text;
  }
}

}  // namespace
}  // namespace vyx::test
