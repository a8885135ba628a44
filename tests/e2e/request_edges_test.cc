// VyxService answering requests whose data sits at an edge: a value that is absent where a text is written.
// The sanitizer build runs these too, where undefined behaviour ends the service.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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

}  // namespace
}  // namespace vyx::test
