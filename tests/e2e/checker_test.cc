// The real VyxService runs a page that checks template code with vyxcheck: the report lands in a file of the
// File IO folder and the verdict in a variable, and the page goes on.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/e2e/service_process.h"
#include "tests/support/relay_client.h"

namespace vyx::test {
namespace {

TEST(ServiceChecker, APageChecksACodeFile) {
  TempDir site;
  std::filesystem::create_directories(site.file("site"));
  std::filesystem::create_directories(site.file("data"));
  site.write("data/code.vtp", "<!-- a\ncomment -->\n<vyxif #a b#>\n<vyxfoo>\n");
  site.write("site/page.vtp",
             "<vyxcheck CodeFile=\"\\data\\code.vtp\" RetFile=\"\\data\\report.txt\" RetVar=verdict>"
             "<vyxprint>verdict=#verdict#</vyxprint>");
  ServiceSetup setup;
  setup.extra_ini = site_template_ini(site.file("site")) +
                    "[File IO]\nFileIOLogicalPath1=\\data\nFileIOPhysicalPath1=" + site.file("data") +
                    "\nFileRead1=1\nFileWrite1=1\n";
  ServiceProcess service;
  ASSERT_TRUE(service.start(setup)) << service.errors() << service.log();

  RelayClient client = RelayClient::connect_pipe(service.pipe_path());
  RelayRequest r;
  r.remote_addr("127.0.0.1").url_var("template", "site/page");
  ASSERT_TRUE(client.send_request(r));
  const RelayReply reply = client.read_reply();
  ASSERT_TRUE(reply.ended) << reply.error;
  EXPECT_NE(reply.text.find("verdict=1"), std::string::npos) << reply.text;
  EXPECT_EQ(site.read("data/report.txt"),
            "<vyxif #a b#>\r\n2: Syntax error with the conditional expression in vyxIf\r\n"
            "Error! Wrong vyxTag: vyxfoo\r\nError: vyxIf and /vyxIf are unbalanced\r\n");
  EXPECT_EQ(service.stop(), 0);
}

}  // namespace
}  // namespace vyx::test
