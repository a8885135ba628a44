// The real VyxService with the file and profile tags: a page reads, writes and copies files and keeps a
// value in an INI file, all through the File IO paths of its doruze.ini.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "tests/e2e/service_process.h"
#include "tests/support/relay_client.h"

namespace vyx::test {
namespace {

constexpr const char* kPage =
    "<vyxfileopen name=\"\\data\\lines.txt\" as=\"in\" ret=\"st\">"
    "<vyxfilegetline file=\"in\" result=\"a\"><vyxfilegetline file=\"in\" result=\"b\">"
    "<vyxprint>[#a#|#b#|#st#]</vyxprint>"
    "<vyxfileopen name=\"\\data\\out.txt\" mode=\"write\" as=\"out\">"
    "<vyxfileputline file=\"out\" value=\"got #a#\"><vyxfileclose file=\"out\">"
    "<vyxFileCopy from=\"\\data\\out.txt\" to=\"\\data\\copy.txt\" ret=\"c\">"
    "<vyxputprofile file=\"\\data\\p.ini\" section=\"S\" key=\"k\" value=\"#url.v#\">"
    "<vyxgetprofile file=\"\\data\\p.ini\" section=\"S\" key=\"k\" result=\"pv\">"
    "<vyxprint>(#c#,#pv#)</vyxprint>"
    "<vyxFileRename from=\"\\readonly\\keep.txt\" to=\"\\data\\keep.txt\" ret=\"r\">not reached";

TEST(ServiceFileTags, APageWorksOnFilesAndProfiles) {
  TempDir site;
  for (const char* sub : {"site", "data", "readonly"}) std::filesystem::create_directories(site.file(sub));
  site.write("site/page.vtp", kPage);
  site.write("data/lines.txt", "one\r\ntwo");
  site.write("readonly/keep.txt", "kept");
  ServiceSetup setup;
  setup.extra_ini = site_template_ini(site.file("site")) +
                    "[File IO]\nFileIOLogicalPath1=\\data\nFileIOPhysicalPath1=" + site.file("data") +
                    "\nFileRead1=1\nFileWrite1=1\nFileIOLogicalPath2=\\readonly\nFileIOPhysicalPath2=" +
                    site.file("readonly") + "\nFileRead2=1\nFileWrite2=0\n";
  ServiceProcess service;
  ASSERT_TRUE(service.start(setup)) << service.errors() << service.log();

  RelayRequest request;
  request.remote_addr("127.0.0.1").url_var("template", "site/page").url_var("v", "hello");
  RelayClient client = RelayClient::connect_pipe(service.pipe_path());
  ASSERT_TRUE(client.send_request(request));
  const RelayReply reply = client.read_reply();
  ASSERT_TRUE(reply.ended) << reply.error;
  EXPECT_NE(reply.text.find("[one|two|EOF]"), std::string::npos) << reply.text;
  EXPECT_NE(reply.text.find("(1,hello)"), std::string::npos) << reply.text;
  // Moving a file out of a read-only entry stops the page.
  EXPECT_EQ(reply.text.find("not reached"), std::string::npos) << reply.text;
  EXPECT_EQ(service.stop(), 0);

  EXPECT_EQ(site.read("data/out.txt"), "got one\r\n");
  EXPECT_EQ(site.read("data/copy.txt"), "got one\r\n");
  EXPECT_EQ(site.read("data/p.ini"), "[S]\nk=hello\n");
  EXPECT_EQ(site.read("readonly/keep.txt"), "kept");
  EXPECT_NE(service.log().find("Error: You should have Read and Write permission on file: "),
            std::string::npos);
}

}  // namespace
}  // namespace vyx::test
