/*
 * Checks packet sending and receiving over real sockets, once on a local message socket and once
 * on a loopback TCP connection. Apart from the two tests with a 3 MB text, the far end uses plain
 * send and recv, so wrong framing cannot cancel out between sender and receiver. The receive cases
 * stand in shared tables that are replayed through the plain receive, the read-ahead receiver and
 * its view form, and the outcomes must agree. An outcome is the result, the text, the standard
 * error output and the log, so a case needs a fresh log, and allow_next_too_large_report before a
 * refusal whose line is expected.
 */
#include "runtime/packet.h"

#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fd.h"
#include "platform/socket.h"
#include "runtime/log.h"
#include "tests/support/temp_dir.h"

namespace vyx {
namespace {

enum class Transport { kPipe, kTcp };

// Becomes the last part of each parameterised test's name, where gtest accepts letters, digits and
// underscores but no spaces or punctuation.
std::string transport_name(const testing::TestParamInfo<Transport>& info) {
  return info.param == Transport::kPipe ? "Pipe" : "Tcp";
}

// A connected pair: `server` is the side under test, `peer` plays the relay with plain system calls.
struct Link {
  Transport transport;
  UniqueFd server;
  UniqueFd peer;

  bool pipe() const { return transport == Transport::kPipe; }

  int send(std::string_view text) const {
    return pipe() ? send_packet_pipe(server.get(), text) : send_packet_socket(server.get(), text);
  }
  int receive(std::string& text) const {
    return pipe() ? receive_packet_pipe(server.get(), text) : receive_packet_socket(server.get(), text);
  }

  // Each piece is one message on the pipe; on TCP the pieces simply follow each other.
  void peer_write(const std::vector<std::string>& pieces) const {
    // A SOCK_SEQPACKET socket keeps every send as one record, so the vector's cuts become the
    // message boundaries the receiver sees. MSG_NOSIGNAL turns a write to a closed link into a
    // failed assertion instead of a SIGPIPE that ends the test program. A failed ASSERT leaves
    // this function but not the test that called it.
    for (const std::string& p : pieces) {
      ASSERT_EQ(::send(peer.get(), p.data(), p.size(), MSG_NOSIGNAL), static_cast<ssize_t>(p.size()));
    }
  }

  // Reads `total` bytes on the peer side: the messages on the pipe, one piece on TCP.
  std::vector<std::string> peer_read(std::size_t total) const {
    std::vector<std::string> out;
    std::string stream;
    // Far larger than a 1024-byte text message: recv on a message socket drops whatever part of a
    // record does not fit the buffer.
    std::vector<char> buf(1 << 16);
    std::size_t got_total = 0;
    while (got_total < total) {
      const ssize_t got = ::recv(peer.get(), buf.data(), buf.size(), 0);
      // An end or an error returns the shorter result, so the caller's comparison fails and shows
      // what did arrive.
      if (got <= 0) break;
      got_total += static_cast<std::size_t>(got);
      if (pipe()) {
        out.emplace_back(buf.data(), static_cast<std::size_t>(got));
      } else {
        stream.append(buf.data(), static_cast<std::size_t>(got));
      }
    }
    // How TCP cuts the stream into reads is not reproducible, so the caller gets one joined piece,
    // present even when nothing came.
    if (!pipe()) out.push_back(stream);
    return out;
  }
};

// Failure shows as invalid descriptors in the returned link. The fixture's SetUp asserts on them;
// links made inside a test are used without that check.
Link make_link(Transport transport) {
  Link link{transport, {}, {}};
  if (transport == Transport::kPipe) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0) {
      link.server.reset(fds[0]);
      link.peer.reset(fds[1]);
    }
    return link;
  }
  // Port 0 lets the kernel pick a free port, which bound_port then reads back, so tests running
  // side by side do not collide.
  UniqueFd listener = tcp_listen("127.0.0.1", 0, 1);
  // Connecting before accepting works on one thread because the kernel completes the handshake and
  // queues the connection on the listener.
  link.peer = tcp_connect("127.0.0.1", static_cast<uint16_t>(bound_port(listener.get())));
  link.server = accept_connection(listener.get());
  return link;
}

// Lowest byte first: 1500 is 0x5DC and gives DC 05 00 00. The braces build the string from four
// chars, so zero bytes are kept and the size is 4 for every n.
std::string length_field(uint32_t n) {
  return {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
          static_cast<char>(n >> 24)};
}

std::string concat(const std::vector<std::string>& pieces) {
  std::string all;
  for (const std::string& p : pieces) all += p;
  return all;
}

std::vector<std::size_t> sizes(const std::vector<std::string>& pieces) {
  std::vector<std::size_t> out;
  for (const std::string& p : pieces) out.push_back(p.size());
  return out;
}

class PacketTest : public testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    // Reopened before each test, so the log comparisons see the lines of that test alone.
    log_open(dir_.path(), false, LOG_TRACE);
    link_ = make_link(GetParam());
    ASSERT_TRUE(link_.server.valid() && link_.peer.valid());
  }
  // Returns the whole log file. Tests compare it in full, so an unexpected extra line fails just
  // as a missing one does.
  std::string log_text() const { return dir_.read("vyx.log"); }
  // A new link whose peer has written the pieces, and a fresh log.
  Link link_with(const std::vector<std::string>& pieces) {
    Link link = make_link(GetParam());
    // Comes after the link is made and before the pieces are written, so nothing logged by an
    // earlier case or while connecting enters this case's comparison.
    log_open(dir_.path(), false, LOG_TRACE);
    link.peer_write(pieces);
    return link;
  }

  test::TempDir dir_;
  Link link_;
};

// ---- sending

struct SendCase {
  const char* name;
  std::string text;
  std::string wire;                        // expected bytes on the wire
  // Includes the length field's own message: 1025 bytes of text are expected as 4, 1024 and 1.
  std::vector<std::size_t> pipe_messages;  // expected message sizes on the pipe
};

std::vector<SendCase> send_cases() {
  // 1024 and 1025 stand on either side of the message limit. 300 needs two non-zero length bytes,
  // so a wrong byte order shows.
  const std::string k1024(1024, 'a'), k1025(1025, 'b'), k300(300, 'c');
  return {
      {"empty text is the length field alone", "", length_field(0), {4}},
      {"1024 bytes are one text message", k1024, length_field(1024) + k1024, {4, 1024}},
      {"1025 bytes spill one byte", k1025, length_field(1025) + k1025, {4, 1024, 1}},
      {"300 bytes give 2C 01 00 00", k300, std::string("\x2C\x01\x00\x00", 4) + k300, {4, 300}},
      {"the text ends at its first NUL", std::string("ab\0cd", 5), length_field(2) + "ab", {4, 2}},
  };
}

TEST_P(PacketTest, SendsTheWireFormat) {
  for (const SendCase& c : send_cases()) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(link_.send(c.text), 1);
    // The cases share one link, so exactly this case's bytes must be taken off it; a leftover
    // would appear at the front of the next case.
    const std::vector<std::string> got = link_.peer_read(c.wire.size());
    EXPECT_EQ(concat(got), c.wire);
    if (link_.pipe()) {
      EXPECT_EQ(sizes(got), c.pipe_messages);
    }
  }
  // The expected wires above are built with length_field, so the helper itself is checked here
  // against bytes written by hand.
  EXPECT_EQ(length_field(300), std::string("\x2C\x01\x00\x00", 4));
}

TEST_P(PacketTest, SendsSeveralPacketsAsTheirOwnMessages) {
  // Needs three text messages, 1024 + 1024 + 52, so the batch has to cut a long text in the middle
  // and still keep its neighbours in messages of their own.
  const std::string big(2100, 'x');
  const std::string_view texts[] = {"__Body", big, "__EndReply"};
  ASSERT_EQ(GetParam() == Transport::kPipe ? send_packets_pipe(link_.server.get(), texts)
                                           : send_packets_socket(link_.server.get(), texts),
            1);
  const std::string wire =
      length_field(6) + "__Body" + length_field(2100) + big + length_field(10) + "__EndReply";
  const std::vector<std::string> got = link_.peer_read(wire.size());
  EXPECT_EQ(concat(got), wire);
  if (link_.pipe()) {
    EXPECT_EQ(sizes(got), (std::vector<std::size_t>{4, 6, 4, 1024, 1024, 52, 4, 10}));
  }
}

TEST_P(PacketTest, LargePacketRoundTrips) {
  // Too much to count on the socket buffers holding it, hence the sending thread. The size is no
  // multiple of 1024: on the pipe 2929 full messages are followed by one of 711 bytes.
  std::string text(3 * 1000 * 1000 + 7, '\0');
  // The letters repeat every 26 bytes and 1024 leaves a remainder of 10 when divided by 26, so a
  // lost, doubled or swapped message breaks the pattern.
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  int sent = 0;
  std::thread sender([&] { sent = link_.send(text); });
  // The server's own receive reads what its own send wrote: both sides of one link are under test here.
  std::string got;
  const int n = link_.pipe() ? receive_packet_pipe(link_.peer.get(), got)
                             : receive_packet_socket(link_.peer.get(), got);
  // sent is written by the other thread and may be read only after the join.
  sender.join();
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(n, static_cast<int>(text.size()));
  // EXPECT_TRUE keeps a failure from printing both 3 MB texts.
  EXPECT_TRUE(got == text);
}

TEST_P(PacketTest, SendFailureIsReported) {
  ::shutdown(link_.server.get(), SHUT_WR);
  // With its own write side shut down, the server's send fails at once with EPIPE, so no full
  // buffer or time-out has to be waited for.
  EXPECT_EQ(link_.send("hello"), -1);
  if (link_.pipe()) {
    EXPECT_EQ(log_text(), "Error: Write Timeout for the named pipe\n");
  } else {
    EXPECT_EQ(log_text(), "");  // a socket error writes no log line
  }
}

// ---- receiving

struct ReceiveCase {
  const char* name;
  std::vector<std::string> pieces;  // messages on the pipe, a byte stream on TCP
  bool close_after;                 // the peer closes once the pieces are written
  // They differ where message boundaries matter: a message that is too long fails on the pipe,
  // while TCP sees the same bytes as an ordinary stream.
  int pipe_result, tcp_result;
  std::string text;    // expected text when the result is not -1
  std::string stderr;  // expected on the standard error stream
  std::string pipe_log, tcp_log;
};

// In the 1100-byte case the pipe's first text read asks for 1024, so a single 1100-byte message is
// too long and gives -1, while TCP returns 1100. Likewise the 6-byte message holding a length and
// "hi" exceeds the 4 bytes asked for. Refused lengths are reported as signed 32-bit numbers, so FF
// FF FF FF reads -1.
std::vector<ReceiveCase> receive_cases() {
  const std::string k1500(1500, 'q');
  // The explicit size keeps both NULs, the last one included; built from the bare literal the
  // string would stop at "ab".
  const std::string with_nul("ab\0cd\0", 6);
  // The two transports do not log the same events: a peer that closes early leaves this line on
  // TCP and nothing on the pipe, whereas a passed deadline is logged on the pipe and not on TCP.
  const std::string timeout_tcp = "Error: Read Timeout for the TCP/IP\n";
  const std::string timeout_pipe = "Error: Read Timeout for the named pipe\n";
  return {
      {"empty packet", {length_field(0)}, false, 0, 0, "", "", "", ""},
      {"NUL bytes are kept", {length_field(6), with_nul}, false, 6, 6, with_nul, "", "", ""},
      {"text in pieces of 1024 and less",
       {length_field(1500), k1500.substr(0, 1024), k1500.substr(1024)},
       false,
       1500,
       1500,
       k1500,
       "",
       "",
       ""},
      {"short messages are taken and the rest asked for",
       {length_field(5).substr(0, 2), length_field(5).substr(2), "abc", "de"},
       false,
       5,
       5,
       "abcde",
       "",
       "",
       ""},
      {"peer closes in the text", {length_field(10), "abc"}, true, -1, -1, "", "", "", timeout_tcp},
      {"peer closes in the length", {std::string("\x05\x00", 2)}, true, -1, -1, "", "", "", timeout_tcp},
      {"length FF FF FF FF is refused",
       {std::string("\xFF\xFF\xFF\xFF", 4)},
       false,
       -1,
       -1,
       "",
       "Packet too large (-1)\n",
       "",
       ""},
      {"length 2^31 is refused",
       {length_field(0x80000000u)},
       false,
       -1,
       -1,
       "",
       "Packet too large (-2147483648)\n",
       "",
       ""},
      {"a pipe message longer than asked fails",
       {length_field(1100), std::string(1100, 'z')},
       false,
       -1,
       1100,
       std::string(1100, 'z'),
       "",
       timeout_pipe,
       ""},
      {"a length message longer than 4 bytes fails",
       {length_field(2) + "hi"},
       false,
       -1,
       2,
       "hi",
       "",
       timeout_pipe,
       ""},
  };
}

TEST_P(PacketTest, ReceivesByTheRules) {
  for (const ReceiveCase& c : receive_cases()) {
    SCOPED_TRACE(c.name);
    // Each case gets its own link, because a failed receive can leave unread bytes or a closed
    // peer behind.
    Link link = make_link(GetParam());
    log_open(dir_.path(), false, LOG_TRACE);
    link.peer_write(c.pieces);
    // What was written before the close is still delivered, so the receive first gets the partial
    // packet and then meets the end.
    if (c.close_after) link.peer.reset();
    // Starts non-empty to prove that a failed or empty receive clears the text.
    std::string text = "left over";
    // Two cases are refused one shortly after the other; without this the once-a-second limit
    // would swallow the second one's line.
    allow_next_too_large_report();
    testing::internal::CaptureStderr();
    const int n = link.receive(text);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderr);
    const int expected = link.pipe() ? c.pipe_result : c.tcp_result;
    EXPECT_EQ(n, expected);
    // c.text holds for a transport that succeeds. In the 1100-byte case TCP must return it and the
    // pipe must return an empty text.
    EXPECT_EQ(text, expected < 0 ? "" : c.text);
    EXPECT_EQ(log_text(), link.pipe() ? c.pipe_log : c.tcp_log);
  }
}

// A flood of bad lengths writes one line, not one per packet.
TEST_P(PacketTest, TooLargeIsReportedOnceForAFlood) {
  // Called once, outside the loop: the first refusal writes its line and the 49 that follow within
  // the same second add none.
  allow_next_too_large_report();
  testing::internal::CaptureStderr();
  for (int i = 0; i < 50; ++i) {
    Link link = make_link(GetParam());
    link.peer_write({std::string("\xFF\xFF\xFF\xFF", 4)});
    std::string text;
    EXPECT_EQ(link.receive(text), -1);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Packet too large (-1)\n");
}

TEST_P(PacketTest, PacketsFollowEachOther) {
  // Everything is queued before the first receive, and these calls share no buffer, so each must
  // stop exactly at its packet's end. The empty packet has no text message; the read after its
  // length must already ask for the next length.
  link_.peer_write({length_field(3), "one", length_field(0), length_field(3), "two"});
  std::string text;
  EXPECT_EQ(link_.receive(text), 3);
  EXPECT_EQ(text, "one");
  EXPECT_EQ(link_.receive(text), 0);
  EXPECT_EQ(text, "");
  EXPECT_EQ(link_.receive(text), 3);
  EXPECT_EQ(text, "two");
}

// ---- receiving within bounds

TEST_P(PacketTest, ALengthAboveTheBoundIsRefusedBeforeItsTextIsRead) {
  link_.peer_write({length_field(11), "hello world"});
  std::string text = "left over";
  ReceiveBounds bounds;
  bounds.max_length = 10;
  EXPECT_EQ(receive_packet_within(link_.server.get(), !link_.pipe(), text, bounds), kPacketOverLimit);
  EXPECT_EQ(text, "");
  char rest[32];
  // 11 is the full length of "hello world", so nothing but the length field was taken. This read
  // also clears the link, which lets the second half of the test start at a packet boundary.
  EXPECT_EQ(::recv(link_.server.get(), rest, sizeof rest, MSG_DONTWAIT), 11);  // still in the link
  EXPECT_EQ(log_text(), "");

  link_.peer_write({length_field(10), "0123456789"});
  EXPECT_EQ(receive_packet_within(link_.server.get(), !link_.pipe(), text, bounds), 10);  // at the bound
  EXPECT_EQ(text, "0123456789");
}

TEST_P(PacketTest, NoReadWaitsPastTheDeadline) {
  using Clock = std::chrono::steady_clock;
  // Sets a socket time-out far longer than the deadline, so that an early return can be put down
  // to the deadline.
  ASSERT_TRUE(set_receive_timeout(link_.server.get(), kConnectionTimeoutMs));
  // Promises five bytes and delivers two, which leaves the receive waiting for the other three.
  link_.peer_write({length_field(5), "ab"});  // then nothing more
  ReceiveBounds bounds;
  bounds.deadline = Clock::now() + std::chrono::milliseconds(300);
  std::string text;
  const auto start = Clock::now();
  EXPECT_EQ(receive_packet_within(link_.server.get(), !link_.pipe(), text, bounds), -1);
  const auto waited = Clock::now() - start;
  // Slightly below 300 ms because the deadline was fixed before start was taken.
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  EXPECT_LT(waited, std::chrono::seconds(10));  // not the connection's 20-second time-out
  EXPECT_EQ(text, "");
  EXPECT_EQ(log_text(), link_.pipe() ? "Error: Read Timeout for the named pipe\n" : "");

  // A deadline already passed reads nothing at all.
  link_.peer_write({length_field(1), "x"});
  bounds.deadline = Clock::now();
  EXPECT_EQ(receive_packet_within(link_.server.get(), !link_.pipe(), text, bounds), -1);
  char rest[32];
  // Checks for more than zero because the amount differs: the pipe hands over the 4-byte length
  // message alone, while TCP may return up to 5 bytes.
  EXPECT_GT(::recv(link_.server.get(), rest, sizeof rest, MSG_DONTWAIT), 0);
}

// A pipe peer that writes its text in 1000-byte messages never lines up with the buffer's growth steps.
TEST(PacketPipeTest, LargePacketInUnevenMessages) {
  Link link = make_link(Transport::kPipe);
  // Gives 300 messages of 1000 bytes and a last one of 123. Full messages stay below the 1024 a
  // read may ask for, so the receiver has to go on from the count it really got.
  const std::size_t total = 300 * 1000 + 123;
  std::thread writer([&] {
    link.peer_write({length_field(total)});
    for (std::size_t at = 0; at < total; at += 1000) {
      link.peer_write(
          {std::string(std::min<std::size_t>(1000, total - at), static_cast<char>('0' + at / 1000 % 10))});
    }
  });
  std::string text;
  const int n = link.receive(text);
  writer.join();
  ASSERT_EQ(n, static_cast<int>(total));
  EXPECT_EQ(text[0], '0');
  // Every message repeats one digit, its number modulo 10. Byte 299999 ends message 299 and byte
  // 300000 begins message 300, so a shift of a single byte at this seam is noticed.
  EXPECT_EQ(text[299999], '9');
  EXPECT_EQ(text[300000], '0');
}

// ---- receiving through a receiver that reads ahead

// Whatever the pieces, reading ahead gives the result, text, standard error and log of reading exactly.
TEST_P(PacketTest, AReceiverReadingAheadGivesWhatReadingExactlyGives) {
  for (const ReceiveCase& c : receive_cases()) {
    SCOPED_TRACE(c.name);
    // Joins everything observable into one string, so a single comparison covers the result, text,
    // standard error and log.
    auto outcome = [&](bool read_ahead) {
      Link link = link_with(c.pieces);
      if (c.close_after) link.peer.reset();
      std::string text = "left over";
      allow_next_too_large_report();
      testing::internal::CaptureStderr();
      // The temporary receiver is gone at the end of this statement, while the link still holds
      // the descriptor it was given.
      const int n = PacketReceiver(link.server.get(), !link.pipe(), read_ahead).receive(text);
      return std::to_string(n) + "|" + text + "|" + testing::internal::GetCapturedStderr() + "|" + log_text();
    };
    EXPECT_EQ(outcome(true), outcome(false));
  }
}

// Pieces that are all there before the first receive, and what each receive then gives.
struct SequenceCase {
  const char* name;
  std::vector<std::string> pieces;  // messages on the pipe, a byte stream on TCP
  std::size_t max_length;
  // The number of entries is also the number of receives made, so a list ends where the connection
  // can no longer give a packet.
  std::vector<std::pair<int, std::string>> pipe_results, tcp_results;
  std::string pipe_log;
};

// Reading ahead may pick up a bad message or length together with the good packets before it. The
// good ones must still be handed out first, and the failure must come at its own turn.
std::vector<SequenceCase> sequence_cases() {
  // Travels as messages of 1024 and 476. In the case where "abc" follows a length of 2, the pipe
  // refuses the message, while TCP gives "ab" and leaves the c behind.
  const std::string k1500(1500, 'q');
  return {
      {"packets that came together are taken one by one",
       {length_field(3), "one", length_field(0), length_field(3), "two"},
       SIZE_MAX,
       {{3, "one"}, {0, ""}, {3, "two"}},
       {{3, "one"}, {0, ""}, {3, "two"}},
       ""},
      {"a message longer than asked still fails behind good packets",
       {length_field(3), "one", length_field(2) + "hi"},
       SIZE_MAX,
       {{3, "one"}, {-1, ""}},
       {{3, "one"}, {2, "hi"}},
       "Error: Read Timeout for the named pipe\n"},
      {"a text message longer than its packet fails behind good packets",
       {length_field(1500), k1500.substr(0, 1024), k1500.substr(1024), length_field(2), "abc"},
       SIZE_MAX,
       {{1500, k1500}, {-1, ""}},
       {{1500, k1500}, {2, "ab"}},
       "Error: Read Timeout for the named pipe\n"},
      {"a length above the bound is refused though its text is there",
       {length_field(3), "one", length_field(11), "hello world"},
       10,
       {{3, "one"}, {kPacketOverLimit, ""}},
       {{3, "one"}, {kPacketOverLimit, ""}},
       ""},
      {"the peer's end behind the last packet",
       {length_field(3), "one"},
       SIZE_MAX,
       {{3, "one"}, {-1, ""}},
       {{3, "one"}, {-1, ""}},
       ""},
  };
}

TEST_P(PacketTest, AReceiverTakesPacketsThatCameTogether) {
  for (const SequenceCase& c : sequence_cases()) {
    SCOPED_TRACE(c.name);
    Link link = link_with(c.pieces);
    ::shutdown(link.peer.get(), SHUT_WR);
    PacketReceiver receiver(link.server.get(), !link.pipe());
    ReceiveBounds bounds;
    bounds.max_length = c.max_length;
    for (const auto& [result, expected_text] : link.pipe() ? c.pipe_results : c.tcp_results) {
      std::string text = "left over";
      EXPECT_EQ(receiver.receive(text, bounds), result);
      EXPECT_EQ(text, expected_text);
    }
    // On TCP the log line depends on the last result: -1 is the peer's end and is logged, while
    // kPacketOverLimit (-2) leaves the log empty.
    const std::string tcp_end =
        c.tcp_results.back().first == -1 ? "Error: Read Timeout for the TCP/IP\n" : "";
    EXPECT_EQ(log_text(), link.pipe() ? c.pipe_log : tcp_end);
  }
}

// The same packets arrive a byte (or a message) at a time, or all at once: the receiver gives the same.
TEST_P(PacketTest, AReceiverTakesWhatArrivesHoweverItIsCut) {
  // 2500 bytes make messages of 1024, 1024 and 452, and the empty text in the middle puts two
  // length fields next to each other.
  const std::vector<std::string> texts = {"__BeginCGI", std::string(2500, 'v'), "", "15;127.0.0.1",
                                          "__EndCGI"};
  std::vector<std::string> messages;  // the pipe's messages of all the packets; on TCP their bytes
  for (const std::string& t : texts) {
    messages.push_back(length_field(static_cast<uint32_t>(t.size())));
    // An empty text adds no message here, as the loop does not run; substr shortens the last piece
    // to what is left.
    for (std::size_t at = 0; at < t.size(); at += kPipeMessageSize) messages.push_back(t.substr(at, 1024));
  }
  std::vector<std::string> bytes;
  // One string per byte makes peer_write send each byte in a call of its own, so length fields and
  // texts can be split at any point.
  for (const char c : concat(messages)) bytes.emplace_back(1, c);
  for (const auto* pieces : {&messages, &bytes}) {
    if (link_.pipe() && pieces == &bytes) continue;  // a message cut in bytes is not the same request
    Link link = make_link(GetParam());
    std::thread writer([&] { link.peer_write(*pieces); });
    PacketReceiver receiver(link.server.get(), !link.pipe());
    for (const std::string& expected : texts) {
      std::string text;
      EXPECT_EQ(receiver.receive(text), static_cast<int>(expected.size()));
      EXPECT_TRUE(text == expected);
    }
    // The writer uses link by reference and must end before link goes out of scope.
    writer.join();
  }
}

// ---- receiving without a copy

// What a number of receives give as one comparable text: results, packet texts and standard error.
template <class Receive>
std::string receive_outcome(Receive receive, std::size_t times) {
  std::string all;
  // Called for each outcome, so that the copying run can report a refusal even right after the
  // view run has reported the same one.
  allow_next_too_large_report();
  testing::internal::CaptureStderr();
  for (std::size_t i = 0; i < times; ++i) {
    std::string text;
    const int n = receive(text);
    all += std::to_string(n) + "|" + text + "|";
  }
  // Standard error is captured across all the receives and appended once, so it shows what was
  // written but not during which receive.
  return all + testing::internal::GetCapturedStderr() + "|";
}

// A view, taken from the read-ahead buffer when the packet lies there whole, gives what a copy gives: for one
// packet however it came, and for packets that came together (the buffer then holds several).
TEST_P(PacketTest, AViewGivesWhatACopyGives) {
  auto compare = [&](const std::vector<std::string>& pieces, bool close_after, std::size_t max_length,
                     std::size_t times) {
    auto outcome = [&](bool view) {
      Link link = link_with(pieces);
      // Shuts down just the sending side: the receiver meets the end after the queued data, and a
      // receive beyond the last packet returns instead of waiting.
      if (close_after) ::shutdown(link.peer.get(), SHUT_WR);
      PacketReceiver receiver(link.server.get(), !link.pipe());
      ReceiveBounds bounds;
      bounds.max_length = max_length;
      auto receive = [&](std::string& text) {
        if (!view) return receiver.receive(text, bounds);
        // Starts non-empty, so a failed receive_view that left the view alone would differ from
        // the emptied text of the copying run.
        std::string_view got = "left over";
        const int n = receiver.receive_view(got, bounds);
        // Copied out at once, since the next receive makes the view invalid.
        text = got;
        return n;
      };
      // A statement of its own, so that the receives have finished before the log is read.
      const std::string outcome = receive_outcome(receive, times);
      return outcome + log_text();
    };
    EXPECT_EQ(outcome(true), outcome(false));
  };
  for (const ReceiveCase& c : receive_cases()) {
    SCOPED_TRACE(c.name);
    compare(c.pieces, c.close_after, SIZE_MAX, 1);
  }
  for (const SequenceCase& c : sequence_cases()) {
    SCOPED_TRACE(c.name);
    // The peer's end is set for each sequence, and as many receives are made as the transport has
    // expected results, so the failing last one is compared too.
    compare(c.pieces, true, c.max_length, (link_.pipe() ? c.pipe_results : c.tcp_results).size());
  }
}

// Packets short and long, one longer than the read-ahead buffer and some cut across two reads, each come
// whole as views.
TEST_P(PacketTest, AViewTakesPacketsOfEverySize) {
  // On the pipe this is 68 messages of 1024 bytes and one of 368. The short packets behind it show
  // that the receiver finds the next boundary after a text it had to gather in several reads.
  const std::string big(70 * 1000, 'b');
  const std::vector<std::string> texts = {"__BeginCGI", std::string(1500, 'v'), big,
                                          "",           "15;127.0.0.1",         "__EndCGI"};
  std::vector<std::string> messages;
  for (const std::string& t : texts) {
    messages.push_back(length_field(static_cast<uint32_t>(t.size())));
    for (std::size_t at = 0; at < t.size(); at += kPipeMessageSize) messages.push_back(t.substr(at, 1024));
  }
  Link link = make_link(GetParam());
  std::thread writer([&] { link.peer_write(messages); });
  PacketReceiver receiver(link.server.get(), !link.pipe());
  for (const std::string& expected : texts) {
    std::string_view view;
    EXPECT_EQ(receiver.receive_view(view), static_cast<int>(expected.size()));
    // Compared before the next receive, while the view is still valid. A failure prints the size
    // rather than up to 70,000 characters.
    EXPECT_TRUE(view == expected) << expected.size();
  }
  writer.join();
}

// The read-ahead buffer of a receiver is kept for the next receiver of its thread: what one connection left
// unread never reaches another, and receivers alive together on one thread each have their own.
TEST_P(PacketTest, AKeptBufferCarriesNothingToTheNextConnection) {
  {
    Link first = link_with({length_field(3), "one", length_field(5), "extra", length_field(2000),
                            std::string(1024, 'x'), std::string(976, 'y')});
    // The inner scope matters: this receiver must be destroyed, and its buffer kept, before the
    // next two receivers start reading.
    PacketReceiver receiver(first.server.get(), !first.pipe());
    std::string_view view;
    EXPECT_EQ(receiver.receive_view(view), 3);  // the rest stays unread in the buffer
  }
  Link second = link_with({length_field(2), "hi"});
  Link third = link_with({length_field(5), "three", length_field(4), "more"});
  ::shutdown(second.peer.get(), SHUT_WR);
  // Both receivers live at once, and b reads first, so b is the one to take over the kept buffer
  // while a needs another.
  PacketReceiver a(second.server.get(), !second.pipe());
  PacketReceiver b(third.server.get(), !third.pipe());
  const struct {
    PacketReceiver* receiver;
    int result;
    std::string_view text;
  } steps[] = {{&b, 5, "three"}, {&a, 2, "hi"}, {&b, 4, "more"}, {&a, -1, ""}};
  for (const auto& step : steps) {
    std::string_view view;
    EXPECT_EQ(step.receiver->receive_view(view), step.result);
    EXPECT_EQ(view, step.text);
  }
}

TEST_P(PacketTest, AReceiverTakesALargePacket) {
  std::string text(3 * 1000 * 1000 + 7, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  int sent = 0;
  std::thread sender([&] {
    // Sent in the same call as the large text, so a read that fetches the large text's tail may
    // also fetch the start of this packet, which must be kept for the next receive.
    const std::string_view two[] = {text, "after"};
    sent =
        link_.pipe() ? send_packets_pipe(link_.peer.get(), two) : send_packets_socket(link_.peer.get(), two);
  });
  PacketReceiver receiver(link_.server.get(), !link_.pipe());
  std::string got;
  EXPECT_EQ(receiver.receive(got), static_cast<int>(text.size()));
  EXPECT_TRUE(got == text);
  // Reuses the string that held 3 MB; the text must shrink to these five bytes.
  EXPECT_EQ(receiver.receive(got), 5);
  EXPECT_EQ(got, "after");
  sender.join();
  EXPECT_EQ(sent, 1);
}

TEST_P(PacketTest, AReceiverWaitsNoLongerThanTheDeadline) {
  using Clock = std::chrono::steady_clock;
  ASSERT_TRUE(set_receive_timeout(link_.server.get(), kConnectionTimeoutMs));
  // One whole packet and one cut short: the first must succeed under the very deadline that later
  // ends the second.
  link_.peer_write({length_field(1), "x", length_field(5), "ab"});  // then nothing more
  PacketReceiver receiver(link_.server.get(), !link_.pipe());
  ReceiveBounds bounds;
  bounds.deadline = Clock::now() + std::chrono::milliseconds(300);
  std::string text;
  EXPECT_EQ(receiver.receive(text, bounds), 1);
  const auto start = Clock::now();
  EXPECT_EQ(receiver.receive(text, bounds), -1);
  const auto waited = Clock::now() - start;
  // Allows 100 ms for the first receive, which runs after the deadline is fixed but before start
  // is taken.
  EXPECT_GE(waited, std::chrono::milliseconds(200));
  EXPECT_LT(waited, std::chrono::seconds(10));  // not the connection's 20-second time-out
  EXPECT_EQ(text, "");
  EXPECT_EQ(log_text(), link_.pipe() ? "Error: Read Timeout for the named pipe\n" : "");
}

// ---- sending, counted

TEST_P(PacketTest, CountedSendTellsThePacketsThatWentOutWhole) {
  const std::string big(2100, 'x');
  const std::string_view texts[] = {"__Body", big, "__EndReply"};
  // Success is the number of packets here, 3, where send_packets_pipe and send_packets_socket
  // return 1 for the same batch.
  EXPECT_EQ(send_packets_counted(link_.server.get(), !link_.pipe(), texts), 3u);
  const std::string wire =
      length_field(6) + "__Body" + length_field(2100) + big + length_field(10) + "__EndReply";
  EXPECT_EQ(concat(link_.peer_read(wire.size())), wire);
  ::shutdown(link_.server.get(), SHUT_WR);
  // The first packet already fails, so the count is 0; this function does not report failure as
  // -1.
  EXPECT_EQ(send_packets_counted(link_.server.get(), !link_.pipe(), texts), 0u);
}

// Runs every TEST_P above once per transport, with names ending in /Pipe or /Tcp. PacketPipeTest
// is a plain TEST and runs once, on the pipe.
INSTANTIATE_TEST_SUITE_P(BothTransports, PacketTest, testing::Values(Transport::kPipe, Transport::kTcp),
                         transport_name);

}  // namespace
}  // namespace vyx
