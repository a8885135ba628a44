// VyxService answering requests whose data sits at an edge: a value that is absent where a text is written,
// a value that holds a NUL byte, an upload field sent twice. The sanitizer build runs these too, where
// undefined behaviour ends the service.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/http_server.h"
#include "tests/e2e/service_process.h"
#include "tests/support/relay_client.h"
#include "tests/support/temp_dir.h"

namespace vyx::test {
namespace {

TEST(RequestEdgesTest, ARuleFieldWithoutAValueIsAnsweredAndTheServiceGoesOn) {
  TempDir site;
  std::filesystem::create_directories(site.file("site"));
  site.write("site/hello.vtp", "Hello");
  ServiceProcess service;
  ServiceSetup setup;
  setup.extra_ini = site_template_ini(site.file("site"));
  ASSERT_TRUE(service.start(setup)) << service.errors() << service.log();

  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "pipe");
    RelayClient client = tcp ? RelayClient::connect_tcp("127.0.0.1", static_cast<uint16_t>(service.port()))
                             : RelayClient::connect_pipe(service.pipe_path());
    // The rule's message is the field's value, whose packet the client leaves out.
    RelayRequest request;
    request.remote_addr("127.0.0.1").url_var("template", "site/hello").form_var("x_required", "");
    for (const std::string& packet : request.packets()) {
      if (packet == std::to_string(kFirstVar + 3) + ";") continue;
      ASSERT_TRUE(client.send_packet(packet));
    }
    const RelayReply reply = client.read_reply();
    EXPECT_TRUE(reply.ended) << reply.error << service.errors();
    EXPECT_EQ(reply.text.find("Hello"), std::string::npos) << reply.text;  // the validation page instead
  }
  EXPECT_EQ(service.stop(), 0) << service.errors();
}

// Through the relay: a site whose temporary folder is the test's, and the relay posting a body to a page.
class RelayEdgesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(site_.file("site"));
    std::filesystem::create_directories(site_.file("temp"));
    ServiceSetup setup;
    setup.extra_ini = site_template_ini(site_.file("site")) +
                      "[File IO]\nFileIOLogicalPath1=\\temp\nFileIOPhysicalPath1=" + site_.file("temp") +
                      "\nFileRead1=1\nFileWrite1=1\n";
    ASSERT_TRUE(service_.start(setup)) << service_.errors() << service_.log();
  }

  ProgramOutput post(const std::string& page, const std::string& content_type, const std::string& body) {
    site_.write("body", body);
    return run_captured({build_program("VyxCgiRelay")},
                        {"VYX_PIPE=" + service_.pipe_path(), "REQUEST_METHOD=POST",
                         "QUERY_STRING=template=site/" + page, "REMOTE_ADDR=127.0.0.1",
                         "CONTENT_TYPE=" + content_type, "CONTENT_LENGTH=" + std::to_string(body.size())},
                        site_.file("body"));
  }

  std::vector<std::string> temp_files() const {
    std::vector<std::string> contents;
    for (const auto& entry : std::filesystem::directory_iterator(site_.file("temp")))
      contents.push_back(site_.read("temp/" + entry.path().filename().string()));
    return contents;
  }

  TempDir site_;
  ServiceProcess service_;
};

// A form value with %00 would be shown, written or used cut at the NUL: the request is refused (12020) with a
// level-3 line, and its template does not run.
TEST_F(RelayEdgesTest, AFormValueHoldingANulByteIsRefused) {
  site_.write("site/show.vtp", "<vyxprint>[v=#form.v#]</vyxprint>");
  const ProgramOutput refused = post("show", "application/x-www-form-urlencoded", "v=evil.vtp%00.txt");
  EXPECT_NE(refused.out.find("12020"), std::string::npos) << refused.out;
  EXPECT_EQ(refused.out.find("[v="), std::string::npos) << refused.out;
  EXPECT_NE(service_.log().find("Error: A value of the request holds a NUL byte, the request is refused"),
            std::string::npos)
      << service_.log();
  const ProgramOutput whole = post("show", "application/x-www-form-urlencoded", "v=a+b%21");
  EXPECT_NE(whole.out.find("[v=a b!]"), std::string::npos) << whole.out;
  EXPECT_EQ(service_.stop(), 0) << service_.errors();
}

// An upload field sent twice keeps its last file: the earlier one is removed and the page sees the last.
TEST_F(RelayEdgesTest, AnUploadFieldSentTwiceKeepsTheLastFile) {
  site_.write("site/up.vtp", "<vyxprint>[up=#form.up#]</vyxprint>");
  const auto part = [](const std::string& file, const std::string& content) {
    return "--B\r\nContent-Disposition: form-data; name=\"up\"; filename=\"" + file + "\"\r\n\r\n" + content +
           "\r\n";
  };
  const ProgramOutput r = post("up", "multipart/form-data; boundary=B",
                               part("one.txt", "first") + part("two.txt", "second") + "--B--\r\n");
  EXPECT_NE(r.out.find("[up=two.txt]"), std::string::npos) << r.out;
  EXPECT_EQ(temp_files(), std::vector<std::string>{"second"});
  EXPECT_EQ(service_.stop(), 0) << service_.errors();
}

}  // namespace
}  // namespace vyx::test
