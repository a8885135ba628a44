/*
 * Checks RelayClient against the server's packet functions over real connections, once for TCP and
 * once for the SEQPACKET pipe. The fixture connects both ends first; a test then plays the server
 * itself or lets serve do it on a second thread. The round trip compares the packets and the
 * parsed reply, and the other tests check how a reply that is cut off, unexpected or badly framed
 * is reported.
 */
#include "tests/support/relay_client.h"

#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/socket.h"
#include "runtime/packet.h"
#include "tests/support/temp_dir.h"

namespace vyx::test {
namespace {

// A connected relay and the server end of its connection, over a real listener of either transport.
struct Connection {
  // An invalid client fills the place until SetUp moves a connected one in.
  RelayClient relay{UniqueFd(), true};
  UniqueFd server;
  bool is_socket = true;

  int receive(std::string& text) const {
    return is_socket ? receive_packet_socket(server.get(), text) : receive_packet_pipe(server.get(), text);
  }
  int send(std::vector<std::string_view> texts) const {
    return is_socket ? send_packets_socket(server.get(), texts) : send_packets_pipe(server.get(), texts);
  }
};

class RelayClientTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    c_.is_socket = GetParam();
    if (c_.is_socket) {
      // The kernel completes the connection into the listener's queue, so connect and accept can
      // run one after the other on this thread. The accepted connection outlives the listener,
      // which closes at the end of the block.
      UniqueFd listener = tcp_listen("127.0.0.1", 0, 1);
      c_.relay = RelayClient::connect_tcp("127.0.0.1", static_cast<uint16_t>(bound_port(listener.get())));
      c_.server = accept_connection(listener.get());
    } else {
      UniqueFd listener = seqpacket_listen(dir_.file("vyx_pipe"), 1);
      c_.relay = RelayClient::connect_pipe(dir_.file("vyx_pipe"));
      c_.server = accept_connection(listener.get());
    }
    ASSERT_TRUE(c_.relay.valid() && c_.server.valid());
  }

  // The echo peer: records the request's packets up to "__EndCGI", then answers with `bodies`.
  std::vector<std::string> serve(const std::vector<std::string>& bodies) const {
    std::vector<std::string> got;
    std::string packet;
    while (c_.receive(packet) >= 0) {
      got.push_back(packet);
      if (packet == "__EndCGI") break;
    }
    std::vector<std::string_view> reply;
    for (const std::string& b : bodies) {
      reply.push_back("__Body");
      reply.push_back(b);
    }
    reply.push_back("__EndReply");
    c_.send(reply);
    return got;
  }

  // Declared before the connection, so the connection is destroyed first and the folder holding
  // the pipe's path outlasts it.
  TempDir dir_;
  Connection c_;
};

TEST_P(RelayClientTest, RequestAndReplyRoundTrip) {
  // The length given keeps the zero byte, which would otherwise end the literal. The 5003 bytes
  // exceed one content packet of 4096, so 907 go into a second.
  const std::string content = std::string("A\0B", 3) + std::string(5000, 'c');
  RelayRequest request;
  request.remote_addr("127.0.0.1")
      .request_method("GET")
      .query_string("a=1;b=2")
      .url_var("a", "1")
      .form_var("b", "2")
      .cookie("c", "3")
      .upload("file", "x.txt", content);
  // Larger than the 1024 bytes of one pipe message, so on the pipe this body must be put together
  // from 1024 and 476 bytes.
  const std::string big(1500, 'x');
  std::vector<std::string> recorded;
  // The peer needs its own thread because it reads the request while this one sends it, then
  // answers. recorded may be read only after the join.
  std::thread peer([&] { recorded = serve({"Content-type: text/html\n\n", "", big}); });
  ASSERT_TRUE(c_.relay.send_request(request));
  const RelayReply reply = c_.relay.read_reply();
  peer.join();

  const std::vector<std::string> expected = {"__BeginCGI",
                                             "15;127.0.0.1",
                                             "7;GET",
                                             "11;a=1;b=2",
                                             "41;1",
                                             "42;2",
                                             "43;1",
                                             "44;1",
                                             "50;a",
                                             "51;1",
                                             "52;b",
                                             "53;2",
                                             "5000;c",
                                             "5001;3",
                                             "10000;file",
                                             "10001;x.txt",
                                             "\x01" + content.substr(0, 4096),
                                             "\x01" + content.substr(4096),
                                             std::string(1, '\0'),
                                             "__EndCGI"};
  EXPECT_EQ(recorded, expected);
  EXPECT_EQ(request.packets(), expected);

  EXPECT_TRUE(reply.ended);
  EXPECT_TRUE(reply.framing_ok);
  EXPECT_EQ(reply.error, "");
  EXPECT_EQ(reply.bodies, (std::vector<std::string>{"Content-type: text/html\n\n", "", big}));
  EXPECT_EQ(reply.text, "Content-type: text/html\n\n" + big);
}

TEST_P(RelayClientTest, ReplyWithoutEndIsReported) {
  ASSERT_EQ(c_.send({"__Body", "partial"}), 1);
  // What was sent before the close can still be read, so the one body is kept and only the missing
  // end is reported.
  c_.server.reset();
  const RelayReply reply = c_.relay.read_reply();
  EXPECT_FALSE(reply.ended);
  EXPECT_EQ(reply.bodies, std::vector<std::string>{"partial"});
  EXPECT_EQ(reply.error, "connection ended");
}

TEST_P(RelayClientTest, UnexpectedPacketEndsTheReply) {
  ASSERT_EQ(c_.send({"Hello", "__EndReply"}), 1);
  const RelayReply reply = c_.relay.read_reply();
  EXPECT_FALSE(reply.ended);
  EXPECT_EQ(reply.error, "unexpected packet \"Hello\"");
}

TEST(RelayClientPipeTest, MisframedReplyIsDetected) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  UniqueFd server(fds[0]);
  RelayClient relay(UniqueFd(fds[1]), false);
  // The text of a 6-byte packet in two messages: readable, but not as the server must cut it.
  ASSERT_EQ(::send(server.get(), "\x06\0\0\0", 4, 0), 4);
  // SEQPACKET keeps each send as its own message, so the reader meets the six bytes in two pieces,
  // 4 and 2.
  ASSERT_EQ(::send(server.get(), "__Bo", 4, 0), 4);
  ASSERT_EQ(::send(server.get(), "dy", 2, 0), 2);
  // A 2000-byte text in one message runs past the 1024 bytes a read may take.
  ASSERT_EQ(::send(server.get(), "\xD0\x07\0\0", 4, 0), 4);
  // The length bytes D0 07 read lowest first: 208 + 7 * 256 = 2000.
  const std::string big(2000, 'x');
  ASSERT_EQ(::send(server.get(), big.data(), big.size(), 0), 2000);
  const RelayReply reply = relay.read_reply();
  EXPECT_FALSE(reply.framing_ok);
  EXPECT_FALSE(reply.ended);
  EXPECT_EQ(reply.error, "a message of 2000 bytes where 1024 remained");
}

// The value false names a case Pipe and true Tcp, as in
// BothTransports/RelayClientTest.ReplyWithoutEndIsReported/Pipe.
INSTANTIATE_TEST_SUITE_P(BothTransports, RelayClientTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Tcp" : "Pipe";
                         });

}  // namespace
}  // namespace vyx::test
