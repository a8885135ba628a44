#include "programs/relay_link.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fd.h"
#include "runtime/reception.h"
#include "runtime/reply_channel.h"
#include "tests/support/tmpfs_mount.h"

namespace vyx::relay {
namespace {

TEST(RelayTarget, ALineIsASocketPathOrHostAndPort) {
  const struct {
    const char* text;
    const char* described;  // nullptr: not a target
  } cases[] = {
      {"/run/vyx/vyx_pipe", "pipe /run/vyx/vyx_pipe"},
      {"  /run/vyx/vyx_pipe \t\r", "pipe /run/vyx/vyx_pipe"},
      {"127.0.0.1:6018", "127.0.0.1:6018"},
      {"vyx.example:80", "vyx.example:80"},
      {"[::1]:6018", "[::1]:6018"},
      {"::1:6018", nullptr},  // an IPv6 address needs its brackets
      {"127.0.0.1", nullptr},
      {"127.0.0.1:", nullptr},
      {"127.0.0.1:0", nullptr},
      {"127.0.0.1:65536", nullptr},
      {"127.0.0.1:60x", nullptr},
      {":6018", nullptr},
      {"[]:6018", nullptr},
      {"a host:6018", nullptr},
      {"vyx_pipe", nullptr},  // a relative path would depend on the web server's folder
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const std::optional<Target> target = parse_target(c.text);
    if (c.described == nullptr) {
      EXPECT_FALSE(target.has_value()) << c.text;
    } else {
      ASSERT_TRUE(target.has_value()) << c.text;
      EXPECT_EQ(target->describe(), c.described);
    }
  }
}

TEST(RelayRequest, PacketsComeInTheOrderTheServerReads) {
  Request request;
  request.remote_addr("10.0.0.1")
      .url_var("a", "1")
      .form_var("b", "2")
      .cookie("c", "3")
      .upload("f", "x.bin", std::string("\0\1", 2));
  request.upload_piece_size = 1;
  EXPECT_EQ(request.packets(), (std::vector<std::string>{
                                   "__BeginCGI", "15;10.0.0.1", "41;1", "42;2", "43;1", "44;1", "50;a",
                                   "51;1", "52;b", "53;2", "5000;c", "5001;3", "10000;f", "10001;x.bin",
                                   std::string("\x01\0", 2), "\x01\x01", std::string(1, '\0'), "__EndCGI"}));
}

// A connected pair: the relay's end and the server's, over the pipe (seqpacket) or a stream.
struct Link {
  UniqueFd relay, server;
};
Link link(bool pipe) {
  int fds[2];
  if (::socketpair(AF_UNIX, (pipe ? SOCK_SEQPACKET : SOCK_STREAM) | SOCK_CLOEXEC, 0, fds) != 0) return {};
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::vector<std::string> packets_left(int fd, bool pipe) {
  ::shutdown(fd, SHUT_WR);
  ReplyReader reader(fd, pipe);
  std::vector<std::string> packets;
  std::string text;
  while (reader.read_packet(text)) packets.push_back(text);
  return packets;
}

TEST(RelaySender, PacketsGoOutAsMadeWithTheCountsLast) {
  for (const bool pipe : {true, false}) {
    Link l = link(pipe);
    ASSERT_TRUE(l.relay && l.server);
    RequestSpool spool(::testing::TempDir());
    RequestSender sender(spool);
    const std::string content(40000, '\0');  // pieces of 16384, NULs kept
    EXPECT_EQ(sender.begin(), Sent::kOk);
    EXPECT_EQ(sender.value(kRemoteAddr, "10.0.0.1"), Sent::kOk);
    EXPECT_EQ(sender.url_var("a", "1"), Sent::kOk);
    EXPECT_EQ(sender.cookie("c", "3"), Sent::kOk);
    EXPECT_EQ(sender.form_var("b", std::string(3000, 'x')), Sent::kOk);  // several pipe messages
    EXPECT_EQ(sender.upload_begin("f", "x.bin"), Sent::kOk);
    EXPECT_EQ(sender.upload_content(content), Sent::kOk);
    EXPECT_EQ(sender.upload_end(), Sent::kOk);
    EXPECT_EQ(sender.form_var("d", ""), Sent::kOk);
    EXPECT_EQ(sender.end(), Sent::kOk);
    EXPECT_TRUE(spool.send(l.relay.get(), pipe)) << spool.why();
    l.relay.reset();
    EXPECT_EQ(packets_left(l.server.get(), pipe),
              (std::vector<std::string>{"__BeginCGI",
                                        "15;10.0.0.1",
                                        "50;a",
                                        "51;1",
                                        "5000;c",
                                        "5001;3",
                                        "52;b",
                                        "53;" + std::string(3000, 'x'),
                                        "10000;f",
                                        "10001;x.bin",
                                        "\x01" + content.substr(0, 16384),
                                        "\x01" + content.substr(16384, 16384),
                                        "\x01" + content.substr(32768),
                                        std::string(1, '\0'),
                                        "54;d",
                                        "55;",
                                        "41;1",
                                        "42;3",
                                        "43;1",
                                        "44;1",
                                        "__EndCGI"}))
        << (pipe ? "pipe" : "tcp");
  }
}

TEST(RelaySender, OnThePipeTheLengthIsAMessageOfItsOwnAndTheTextComesIn1024BytePieces) {
  Link l = link(true);
  ASSERT_TRUE(l.relay && l.server);
  RequestSpool spool(::testing::TempDir());
  RequestSender sender(spool);
  ASSERT_EQ(sender.value(kQueryString, std::string(2500, 'q')), Sent::kOk);  // "11;" and 2500 bytes
  ASSERT_TRUE(spool.send(l.relay.get(), true));
  l.relay.reset();
  std::vector<ssize_t> sizes;
  char buf[4096];
  for (ssize_t n; (n = ::recv(l.server.get(), buf, sizeof buf, 0)) > 0;) sizes.push_back(n);
  EXPECT_EQ(sizes, (std::vector<ssize_t>{4, 1024, 1024, 455}));
}

// Every packet is charged as the server charges it: a packet the values left cannot hold, or upload content
// past the uploads left, is not sent, and whatever went out before it the server would have taken.
TEST(RelaySender, APacketTheServerWouldRefuseIsNotSent) {
  const struct {
    const char* name;
    std::size_t values, uploads;
    std::string field_text;
    std::size_t upload_bytes;
    Sent last;
  } cases[] = {
      // "__BeginCGI" 10, "50;a" 4, "51;" + text, "10000;f" 7, "10001;g" 7, ends 1, counts 4 x 4, "__EndCGI" 8
      {"everything fits exactly", 10 + 4 + 3 + 5 + 14 + 16 + 8, 100, "hello", 100, Sent::kOk},
      {"one byte short of the end", 10 + 4 + 3 + 5 + 14 + 16 + 7, 100, "hello", 100, Sent::kTooLarge},
      {"a value past the values", 20, 100, "hello", 0, Sent::kTooLarge},
      {"uploads one byte past their limit", 1000, 99, "", 100, Sent::kTooLarge},
  };
  for (const auto& c : cases) {
    Link l = link(true);
    ASSERT_TRUE(l.relay && l.server);
    RequestSpool spool(::testing::TempDir());
    RequestSender sender(spool, c.values, c.uploads);
    Sent sent = sender.begin();
    if (sent == Sent::kOk) sent = sender.form_var("a", c.field_text);
    if (sent == Sent::kOk) sent = sender.upload_begin("f", "g");
    if (sent == Sent::kOk) sent = sender.upload_content(std::string(c.upload_bytes, 'u'));
    if (sent == Sent::kOk) sent = sender.upload_end();
    if (sent == Sent::kOk) sent = sender.end();
    EXPECT_EQ(sent, c.last) << c.name;
    EXPECT_TRUE(spool.send(l.relay.get(), true));
    l.relay.reset();
    const std::vector<std::string> packets = packets_left(l.server.get(), true);
    EXPECT_EQ(!packets.empty() && packets.back() == "__EndCGI", c.last == Sent::kOk) << c.name;
    if (c.last == Sent::kTooLarge) {
      EXPECT_NE(sender.why().find("bytes the server takes"), std::string::npos) << c.name << sender.why();
    }
  }
}

// The server keeps the variables (URL and form together), the cookies and the uploads in tables of a
// fixed size and refuses a request with one more: the relay refuses it first.
TEST(RelaySender, NoMoreVariablesCookiesOrUploadsThanTheServerTakes) {
  const struct {
    const char* name;
    int capacity;
    Sent (*add)(RequestSender&, int);  // the i-th of its kind
    std::string why;
  } cases[] = {
      {"variables", kMaxRequestVars,
       [](RequestSender& s, int i) { return i < 2 ? s.url_var("u", "1") : s.form_var("f", "2"); },
       "the request's variables pass the " + std::to_string(kMaxRequestVars) + " the server takes"},
      {"variables, a URL one last", kMaxRequestVars,
       [](RequestSender& s, int i) {
         return i < kMaxRequestVars ? s.form_var("f", "2") : s.url_var("u", "1");
       },
       "the request's variables pass the " + std::to_string(kMaxRequestVars) + " the server takes"},
      {"cookies", kMaxCookies, [](RequestSender& s, int) { return s.cookie("c", "3"); },
       "the request's cookies pass the " + std::to_string(kMaxCookies) + " the server takes"},
      {"uploads", kMaxUploads,
       [](RequestSender& s, int) {
         const Sent sent = s.upload_begin("f", "x.bin");
         return sent == Sent::kOk ? s.upload_end() : sent;
       },
       "the request's uploads pass the " + std::to_string(kMaxUploads) + " the server takes"},
  };
  for (const auto& c : cases) {
    RequestSpool spool(::testing::TempDir());
    RequestSender sender(spool);
    ASSERT_EQ(sender.begin(), Sent::kOk);
    for (int i = 0; i < c.capacity; ++i) ASSERT_EQ(c.add(sender, i), Sent::kOk) << c.name << " " << i;
    EXPECT_EQ(c.add(sender, c.capacity), Sent::kTooLarge) << c.name;
    EXPECT_EQ(sender.why(), c.why);
  }
}

// A variable given in pieces makes the same packets as one given whole, and one dropped part way leaves
// nothing of itself: neither its packets, nor its number, nor its bytes against the values.
TEST(RelaySender, AVariableInPiecesOrDroppedPartWay) {
  Link l = link(true);
  ASSERT_TRUE(l.relay && l.server);
  RequestSpool spool(::testing::TempDir());
  RequestSender sender(spool, 10 + 7 + 3 + 4 + 4 + 16 + 8);  // exactly what goes out
  ASSERT_EQ(sender.begin(), Sent::kOk);
  ASSERT_EQ(sender.var_begin(), Sent::kOk);
  ASSERT_EQ(sender.var_bytes("dropped"), Sent::kOk);
  ASSERT_EQ(sender.var_value(), Sent::kOk);
  ASSERT_EQ(sender.var_bytes("xxxx"), Sent::kOk);
  sender.var_drop();
  ASSERT_EQ(sender.var_begin(), Sent::kOk);
  for (const char* piece : {"n", "ame"}) ASSERT_EQ(sender.var_bytes(piece), Sent::kOk);
  ASSERT_EQ(sender.var_value(), Sent::kOk);
  ASSERT_EQ(sender.var_end(), Sent::kOk);
  ASSERT_EQ(sender.form_var("b", "2"), Sent::kOk);
  ASSERT_EQ(sender.end(), Sent::kOk);
  ASSERT_TRUE(spool.send(l.relay.get(), true)) << spool.why();
  l.relay.reset();
  EXPECT_EQ(packets_left(l.server.get(), true),
            (std::vector<std::string>{"__BeginCGI", "50;name", "51;", "52;b", "53;2", "41;0", "42;2", "43;0",
                                      "44;0", "__EndCGI"}));
}

// A server that refuses a request while it comes in answers and closes with the rest unread. On the pipe the
// first read then reports the reset, though the reply waits behind it: the reply is read all the same.
TEST(RelayReply, AReplySentBeforeTheServerClosedOnAnUnreadRequestIsRead) {
  for (const bool pipe : {true, false}) {
    Link l = link(pipe);
    ASSERT_TRUE(l.relay && l.server);
    ASSERT_TRUE(send_packet(l.relay.get(), pipe, "__BeginCGI"));  // never read
    for (const char* packet : {"__Body", "Status: 400 Bad Request\n\nrefused", "__EndReply"})
      ASSERT_TRUE(send_packet(l.server.get(), pipe, packet));
    l.server.reset();
    const Reply reply = ReplyReader(l.relay.get(), pipe).read_reply();
    EXPECT_TRUE(reply.ended) << reply.error << (pipe ? " pipe" : " tcp");
    EXPECT_EQ(reply.text, "Status: 400 Bad Request\n\nrefused");
  }
}

TEST(RelaySender, AClosedServerIsAFailureThatSaysWhy) {
  Link l = link(false);
  ASSERT_TRUE(l.relay && l.server);
  l.server.reset();
  RequestSpool spool(::testing::TempDir());
  RequestSender sender(spool);
  EXPECT_EQ(sender.begin(), Sent::kOk);
  EXPECT_FALSE(spool.send(l.relay.get(), false));
  EXPECT_EQ(spool.why(), "sending the request: Broken pipe");
}

// A folder of the test's own, removed with what is left in it.
class Folder {
 public:
  Folder() {
    char name[] = "/tmp/vyx_spool_XXXXXX";
    if (::mkdtemp(name) != nullptr) path_ = name;
  }
  ~Folder() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  const std::string& path() const { return path_; }
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(path_), {}));
  }

 private:
  std::string path_;
};

// Upload content waits in a file that has no name, so the spool's folder stays empty whatever ends the relay,
// and it goes out whole, in packets the values left can hold.
TEST(RelaySpool, UploadContentWaitsInAFileWithoutANameAndGoesOutWhole) {
  Folder folder;
  ASSERT_FALSE(folder.path().empty());
  RequestSpool spool(folder.path());
  RequestSender sender(spool, 10 + 7 + 11 + 1000 + 16 + 8);  // pieces of the values left, less one
  std::string content(300000, 'u');
  for (std::size_t i = 0; i < content.size(); i += 7) content[i] = static_cast<char>(i);
  ASSERT_EQ(sender.begin(), Sent::kOk);
  ASSERT_EQ(sender.upload_begin("f", "a.bin"), Sent::kOk);
  for (std::size_t at = 0; at < content.size(); at += 70000)
    ASSERT_EQ(sender.upload_content(std::string_view(content).substr(at, 70000)), Sent::kOk);
  ASSERT_EQ(sender.upload_end(), Sent::kOk);
  ASSERT_EQ(sender.end(), Sent::kOk);
  EXPECT_EQ(folder.entries(), 0u);
  for (const bool pipe : {true, false}) {
    Link l = link(pipe);
    ASSERT_TRUE(l.relay && l.server);
    std::thread send([&] {
      EXPECT_TRUE(spool.send(l.relay.get(), pipe)) << spool.why();
      l.relay.reset();
    });
    const std::vector<std::string> packets = packets_left(l.server.get(), pipe);
    send.join();
    std::string received;
    for (const std::string& p : packets) {
      if (p.size() > 1 && p[0] == '\x01') {
        EXPECT_LE(p.size(), 1024u) << "a content packet longer than the values left";
        received += p.substr(1);
      }
    }
    EXPECT_EQ(received, content) << (pipe ? "pipe" : "tcp");
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(packets.back(), "__EndCGI");
  }
}

// A spool the disk refuses, or one that cannot be made, fails the upload with the reason.
TEST(RelaySpool, ASpoolTheDiskRefusesSaysWhy) {
  {
    RequestSpool spool("/nonexistent/vyx");
    RequestSender sender(spool);
    EXPECT_EQ(sender.upload_content("abc"), Sent::kFailed);
    EXPECT_EQ(sender.why(), "no spool file for an upload in /nonexistent/vyx: No such file or directory");
  }
  test::TmpfsMount small(64 * 1024);
  if (!small.mounted()) GTEST_SKIP() << small.why_not();
  RequestSpool spool(small.path());
  RequestSender sender(spool);
  EXPECT_EQ(sender.upload_content(std::string(200 * 1024, 'u')), Sent::kFailed);
  EXPECT_EQ(sender.why(), "spooling an upload in " + small.path() + ": No space left on device");
}

TEST(RelayLog, ControlBytesAndBackslashesAreEscaped) {
  EXPECT_EQ(log_escaped("plain text: 100"), "plain text: 100");
  const char raw[] = "a\r\nVyxCgiRelay: forged\0\x1b[2J\x7f\\";
  EXPECT_EQ(log_escaped(std::string(raw, sizeof raw - 1)),
            "a\\x0d\\x0aVyxCgiRelay: forged\\x00\\x1b[2J\\x7f\\\\");
}

TEST(RelayBody, AMultipartBodyMayAlsoHoldTheUploadsTheServerWritesToFiles) {
  EXPECT_EQ(body_limit(false), kRequestValueLimit);
  EXPECT_EQ(body_limit(true), kRequestValueLimit + kUploadByteLimit);
}

}  // namespace
}  // namespace vyx::relay
