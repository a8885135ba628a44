// VyxService reading requests whose bytes arrive cut in different ways: the reply is the same whether the
// relay writes a request at once or a byte (on the pipe, a message) at a time.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/service_process.h"
#include "tests/support/relay_client.h"
#include "tests/support/request_writes.h"
#include "tests/support/temp_dir.h"

namespace vyx::test {
namespace {

// Each way opens a connection of its own and sends the same bytes. The first reply becomes the
// measure for the later ones, so the full text needs checking once, at the end.
TEST(LinkTest, TheReplyIsTheSameHoweverTheRequestIsCut) {
  TempDir site;
  std::filesystem::create_directories(site.file("site"));
  site.write("site/echo.vtp", "<vyxprint><p>#city#</p><pre>#long#</pre></vyxprint>");
  ServiceProcess service;
  ServiceSetup setup;
  setup.extra_ini = site_template_ini(site.file("site"));
  ASSERT_TRUE(service.start(setup)) << service.errors() << service.log();

  RelayRequest request;
  request.request_method("GET").remote_addr("127.0.0.1").url_var("template", "site/echo");
  request.url_var("city", "Oslo").url_var("long", std::string(2500, 'x'));
  const std::vector<std::string> messages = pipe_messages(request);
  const std::string all = joined(messages);
  // Both TCP ways send the joined messages, whole or cut into single bytes; the pipe ways keep the
  // list, since there the message is the smallest piece.
  const std::vector<std::string> bytes = single_bytes(all);

  struct Way {
    const char* name;
    bool tcp;
    std::function<bool(int)> send;
  };
  // The lambdas hold all, bytes and messages by reference, so those must outlive this table.
  const Way ways[] = {
      {"tcp, one send", true, [&](int fd) { return send_each(fd, {all}); }},
      {"tcp, one byte per send", true, [&](int fd) { return send_each(fd, bytes); }},
      {"pipe, one message per send", false, [&](int fd) { return send_each(fd, messages); }},
      {"pipe, the messages batched", false, [&](int fd) { return send_batched(fd, messages); }},
  };
  std::vector<RelayReply> replies;
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    RelayClient client = way.tcp
                             ? RelayClient::connect_tcp("127.0.0.1", static_cast<uint16_t>(service.port()))
                             : RelayClient::connect_pipe(service.pipe_path());
    // A failed ASSERT leaves the test here, so after the loop replies holds an entry for each way
    // and front() is valid.
    ASSERT_TRUE(client.valid());
    ASSERT_TRUE(way.send(client.fd()));
    replies.push_back(client.read_reply());
    EXPECT_TRUE(replies.back().ended && replies.back().framing_ok) << replies.back().error;
    // In the first pass front() and back() are the same element and this holds trivially; from the
    // second pass on it compares with the TCP reply to one send.
    EXPECT_TRUE(replies.back().bodies == replies.front().bodies);
  }
  EXPECT_NE(replies.front().text.find("<p>Oslo</p><pre>" + std::string(2500, 'x') + "</pre>"),
            std::string::npos)
      << replies.front().text;
  EXPECT_EQ(service.stop(), 0) << service.errors();
}

}  // namespace
}  // namespace vyx::test
