/*
 * Runs the socket template tags over real loopback connections and checks three things: the result
 * of the run, the variables the tags set, and the process-wide table of open sockets. A helper
 * thread plays the remote end while each test runs short template texts and reads variables back
 * by evaluating expressions. The number of an opened socket stays in the request's variables, so a
 * later text of the same request can name it. Sockets outlive the request that opened them, so the
 * tests close what they open.
 */
#include "services/socket_tags.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/socket.h"
#include "services/template_sockets.h"
#include "template/language_tags.h"
#include "template/lexer.h"
#include "template/runner.h"
#include "template/template_test_support.h"
#include "template/variables.h"

namespace vyx {
namespace {

// A TCP peer on 127.0.0.1 that takes one connection and answers it in one way.
class Peer {
 public:
  // kEcho sends back what it reads, kSilent reads and drops it, and kClosing hangs up right after
  // accepting.
  enum Kind { kEcho, kSilent, kClosing };

  // Port 0 lets the system pick a free port, which is then read back for the client. The thread
  // starts last, when the members that serve() uses are already set.
  explicit Peer(Kind kind) : listener_(tcp_listen("127.0.0.1", 0, 4)) {
    port_ = bound_port(listener_.get());
    thread_ = std::thread([this, kind] { serve(kind); });
  }
  // The flag must be set before the join: a silent peer whose client stays connected would
  // otherwise loop for good. serve() looks at it between its short waits, so the join is brief.
  ~Peer() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return port_; }
  // What the silent peer saw after the client's end: true once its connection reads as ended.
  bool saw_end() const { return saw_end_; }

 private:
  void serve(Kind kind) {
    pollfd waiting{listener_.get(), POLLIN, 0};
    // poll gives 0 after 10 ms without a client, so a peer that nobody connects to still notices
    // stop_.
    while (!stop_ && ::poll(&waiting, 1, 10) == 0) {
    }
    if (stop_) return;
    UniqueFd conn = accept_connection(listener_.get());
    // Returning destroys conn, and that hang-up is the whole behaviour of kClosing. The listener
    // stays open until the Peer is destroyed.
    if (!conn || kind == kClosing) return;
    // A receive that times out gives -1, which matches neither branch below and leads back to the
    // check of stop_.
    set_receive_timeout(conn.get(), 20);
    char buffer[4096];
    while (!stop_) {
      const ssize_t n = ::recv(conn.get(), buffer, sizeof buffer, 0);
      if (n == 0) {
        saw_end_ = true;
        return;
      }
      // MSG_NOSIGNAL turns a send to a departed client into an error return; a SIGPIPE would end
      // the whole test process.
      if (n > 0 && kind == kEcho) ::send(conn.get(), buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL);
    }
  }

  UniqueFd listener_;
  int port_ = 0;
  // Atomic because the test's thread and the serving thread both touch them without a lock.
  std::atomic<bool> stop_{false}, saw_end_{false};
  std::thread thread_;
};

class SocketTagsTest : public test::TemplateTest {
 protected:
  SocketTagsTest() {
    register_language_tags();
    register_socket_tags();
    // The fallback time-out in seconds, seen as 3000 ms where a tag gives no usable Timeout.
    load_config("[Admin]\nSocketTimeout=3\n");
  }

  // Each text gets a fresh Lexer, while variables live on in the request, so consecutive runs
  // share them.
  static int run_in(RequestContext& request, std::string_view text) {
    Lexer lexer;
    return run_template_text(request, lexer, text, true);
  }
  int run(std::string_view text) { return run_in(ctx, text); }

  // Opens a socket to the peer into #h#; its number.
  int open_to(const Peer& peer, std::string_view more = "") {
    EXPECT_EQ(run("<vyxsocketopen IPAddress=\"127.0.0.1\" PortNumber=" + std::to_string(peer.port()) +
                  " Handle=h RetVar=r " + std::string(more) + ">"),
              1);
    EXPECT_EQ(eval("#r#"), "1");
    return std::stoi(eval("#h#"));
  }
  bool outside(std::string_view name) {
    const TemplateVariable* v = variable_table(ctx).find(name);
    return v != nullptr && v->element(0) != nullptr && v->element(0)->marks.outside;
  }
  // Asks the kernel for the time-out really set on the descriptor. The seconds are widened before
  // multiplying, so large values do not overflow.
  static int64_t receive_timeout_ms(int fd) {
    timeval tv{};
    socklen_t len = sizeof tv;
    ::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
    return int64_t{tv.tv_sec} * 1000 + tv.tv_usec / 1000;
  }
};

TEST_F(SocketTagsTest, EchoRoundTripWithTheHandleUsedByASecondRequest) {
  Peer peer(Peer::kEcho);
  // The table is shared by the whole process, so the count is compared with this starting value,
  // not with zero.
  const std::size_t before = template_socket_count();
  const int handle = open_to(peer);
  EXPECT_EQ(template_socket_count(), before + 1);
  EXPECT_EQ(run("<vyxsocketsendtext Text=\"hello peer\" Handle=#h# RetVar=s>"
                "<vyxsocketrcvtext Text=got Handle=#h# RetVar=t>"),
            1);
  EXPECT_EQ(eval("#s#"), "1");
  EXPECT_EQ(eval("#t#"), "1");
  EXPECT_EQ(eval("#got#"), "hello peer");
  EXPECT_TRUE(outside("got"));  // what a peer sent comes from outside
  EXPECT_NE(log().find("hello peer"), std::string::npos);

  // Another request that was handed the number uses and closes the same socket.
  RequestContext other;
  other.channel.buffering = 1;
  const std::string h = std::to_string(handle);
  // The second request has variables of its own and no h, so the number is written into its text.
  // Receiving into #got[3]# also covers an array element as the target.
  EXPECT_EQ(run_in(other, "<vyxsocketsendtext Text=#\"again\"# Handle=" + h +
                              " RetVar=s><vyxsocketrcvtext Text=#got[3]# Handle=" + h +
                              " RetVar=t><vyxsocketclose Handle=" + h + " RetVar=c>"),
            1);
  std::string value;
  compute_exp(other, "#got[3]#", value, kValueBufferSize);
  EXPECT_EQ(value, "again");
  EXPECT_EQ(template_socket_count(), before);
  // A send that fails reports 0 in its RetVar, yet the text still runs to its end and gives 1.
  EXPECT_EQ(run("<vyxsocketsendtext Text=late Handle=#h# RetVar=s>"), 1);
  EXPECT_EQ(eval("#s#"), "0");  // closed: the number names nothing any more
}

TEST_F(SocketTagsTest, TimeOutsInSecondsOrTheConfiguredOne) {
  Peer peer(Peer::kSilent);
  const int handle = open_to(peer, "Timeout=1");
  EXPECT_EQ(receive_timeout_ms(find_template_socket(handle)->get()), 1000);
  const auto start = std::chrono::steady_clock::now();
  // got is filled first, so that "left alone" can be told from "set to empty".
  EXPECT_EQ(run("<vyxset got = before><vyxsocketrcvtext Text=got Handle=#h# RetVar=t>"), 1);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(900));
  // The upper bound lies below the configured 3 seconds: a tag that ignored Timeout=1 would fail
  // here. The lower bound leaves 100 ms for timer inaccuracy.
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  EXPECT_EQ(eval("#t#"), "0");
  EXPECT_EQ(eval("#got#"), "before");  // untouched on a time-out
  EXPECT_EQ(run("<vyxsocketclose Handle=#h#>"), 1);

  // A negative, zero or absent Timeout falls back to the configured value.
  for (const char* timeout : {"Timeout=-5", "Timeout=0", ""}) {
    Peer next(Peer::kSilent);
    const int n = open_to(next, timeout);
    EXPECT_EQ(receive_timeout_ms(find_template_socket(n)->get()), 3000) << timeout;
    EXPECT_EQ(run("<vyxsocketclose Handle=#h#>"), 1);
  }
  Peer big(Peer::kSilent);
  const int n = open_to(big, "Timeout=5000000");  // past 32 bits of milliseconds
  // 5,000,000 s are 5,000,000,000 ms; cut to 32 bits they would read as 705,032,704.
  EXPECT_EQ(receive_timeout_ms(find_template_socket(n)->get()), int64_t{5'000'000} * 1000);
  EXPECT_EQ(run("<vyxsocketclose Handle=#h#>"), 1);
}

TEST_F(SocketTagsTest, AClosedPeerGivesTheEmptyTextAndOne) {
  Peer peer(Peer::kClosing);
  open_to(peer);
  // An orderly end counts as a successful receive: RetVar is 1 and got is overwritten with the
  // empty text, whereas a time-out gives 0 and keeps the old value.
  EXPECT_EQ(run("<vyxset got = before><vyxsocketrcvtext Text=got Handle=#h# RetVar=t>"), 1);
  EXPECT_EQ(eval("#t#"), "1");
  EXPECT_EQ(eval("#got#"), "");
  EXPECT_EQ(run("<vyxsocketclose Handle=#h#>"), 1);
}

TEST_F(SocketTagsTest, ACloseDuringAnotherRequestsReceiveEndsIt) {
  Peer peer(Peer::kSilent);
  // With 30 seconds to wait, a return within the 2 seconds checked below can only come from the
  // close.
  const int handle = open_to(peer, "Timeout=30");
  std::string got = "(none)";
  // The thread writes got and the test reads it only after join(), so the string needs no lock.
  std::thread waiting([&] {
    RequestContext other;
    other.channel.buffering = 1;
    run_in(other, "<vyxsocketrcvtext Text=got Handle=" + std::to_string(handle) + " RetVar=t>");
    std::string t;
    compute_exp(other, "#t#", t, kValueBufferSize);
    compute_exp(other, "#got#", got, kValueBufferSize);
    got = t + ":" + got;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let it block in its receive
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run("<vyxsocketclose Handle=#h# RetVar=c>"), 1);
  waiting.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(got, "1:");  // the shut-down socket reads as ended
  EXPECT_EQ(find_template_socket(handle), nullptr);
  // The peer learns of the shutdown on its own thread, so this polls for up to 200 times 10 ms, or
  // 2 seconds.
  for (int i = 0; i < 200 && !peer.saw_end(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(peer.saw_end());
}

TEST_F(SocketTagsTest, PortsAndAttributesThatEndTheTag) {
  Peer peer(Peer::kClosing);
  const std::string port = std::to_string(peer.port());
  // The peer really listens, so cases with its port fail for the named reason and not for want of
  // a server. In the "onto a listener" case, a port of 40000 would be written as 105536, which cut
  // to 16 bits is 40000 again and would connect.
  const struct {
    const char* name;
    std::string tag;
  } kCases[] = {
      {"port no number", "<vyxsocketopen IPAddress=\"127.0.0.1\" PortNumber=abc Handle=h>"},
      {"port negative", "<vyxsocketopen IPAddress=\"127.0.0.1\" PortNumber=-1 Handle=h>"},
      {"port beyond 16 bits", "<vyxsocketopen IPAddress=\"127.0.0.1\" PortNumber=70000 Handle=h>"},
      {"port beyond 16 bits onto a listener", "<vyxsocketopen IPAddress=\"127.0.0.1\" PortNumber=" +
                                                  std::to_string(peer.port() + 65536) + " Handle=h>"},
      {"port decimal", "<vyxsocketopen IPAddress=\"127.0.0.1\" PortNumber=80.5 Handle=h>"},
      {"no port", "<vyxsocketopen IPAddress=\"127.0.0.1\" Handle=h>"},
      {"no handle", "<vyxsocketopen IPAddress=\"127.0.0.1\" PortNumber=" + port + ">"},
      {"attribute without =", "<vyxsocketopen IPAddress \"127.0.0.1\" PortNumber=" + port + " Handle=h>"},
      {"timeout no number",
       "<vyxsocketopen IPAddress=\"127.0.0.1\" PortNumber=" + port + " Handle=h Timeout=x>"},
      {"unknown host", "<vyxsocketopen DomainName=no-such-host.invalid PortNumber=" + port + " Handle=h>"},
      {"no end", "<vyxsocketopen IPAddress=\"127.0.0.1\" PortNumber=" + port + " Handle=h"},
      {"close without handle", "<vyxsocketclose RetVar=c>"},
      {"send without handle", "<vyxsocketsendtext Text=x RetVar=c>"},
      {"receive without text", "<vyxsocketrcvtext Handle=5 RetVar=c>"},
  };
  for (const auto& c : kCases) {
    // 0 means the tag ended the run. Neither the handle nor the RetVar variable may exist
    // afterwards, and as all cases share one request, a variable left by one would show up in the
    // later ones too.
    EXPECT_EQ(run(c.tag), 0) << c.name;
    EXPECT_EQ(variable_table(ctx).find("h"), nullptr) << c.name;
    EXPECT_EQ(variable_table(ctx).find("c"), nullptr) << c.name;
  }
}

TEST_F(SocketTagsTest, TheAddressWrittenLastDecides) {
  Peer first(Peer::kClosing);
  const std::string port = std::to_string(first.port());
  EXPECT_EQ(run("<vyxsocketopen DomainName=no-such-host.invalid IPAddress=\"127.0.0.1\" PortNumber=" + port +
                " Handle=h RetVar=r>"),
            1);
  EXPECT_EQ(eval("#r#"), "1");
  EXPECT_EQ(run("<vyxsocketclose Handle=#h#>"), 1);

  // A Peer accepts a single connection, so the second open gets its own.
  Peer second(Peer::kClosing);
  EXPECT_EQ(run("<vyxsocketopen IPAddress=\"not an address\" DomainName=localhost PortNumber=" +
                std::to_string(second.port()) + " Handle=h2 RetVar=r>"),
            1);
  EXPECT_EQ(eval("#r#"), "1");
  EXPECT_EQ(run("<vyxsocketclose Handle=#h2#>"), 1);

  // The first peer's listener is still open on this port, so the 0 comes from the address and not
  // from a refused connection.
  EXPECT_EQ(run("<vyxsocketopen IPAddress=\"localhost\" PortNumber=" + port + " Handle=h3 RetVar=r>"), 1);
  EXPECT_EQ(eval("#r#"), "0");  // an address is used as given, never looked up
  EXPECT_EQ(variable_table(ctx).find("h3"), nullptr);
}

// Numbers that name descriptors of the server, not sockets a template opened: left alone.
TEST_F(SocketTagsTest, CloseSendAndReceiveLeaveTheServersOwnDescriptorsIntact) {
  // The pair is connected but never enters the table of template sockets, so its numbers are
  // unknown to the tags.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd mine(pair[0]), far(pair[1]);
  const std::string n = std::to_string(mine.get());
  EXPECT_EQ(run("<vyxset got = before><vyxsocketclose Handle=" + n +
                " RetVar=c><vyxsocketsendtext Text=x Handle=" + n +
                " RetVar=s><vyxsocketrcvtext Text=got Handle=" + n + " RetVar=t>"),
            1);
  EXPECT_EQ(eval("#c#"), "1");  // as if closed
  EXPECT_EQ(eval("#s#"), "0");
  EXPECT_EQ(eval("#t#"), "0");
  EXPECT_EQ(eval("#got#"), "before");
  EXPECT_NE(::fcntl(mine.get(), F_GETFD), -1);  // still open
  // An open descriptor could still have been shut down; passing two bytes across shows that it was
  // not.
  ASSERT_EQ(::send(far.get(), "ok", 2, 0), 2);  // and still connected
  char buffer[4] = {};
  EXPECT_EQ(::recv(mine.get(), buffer, sizeof buffer, MSG_DONTWAIT), 2);
  // -1 means no data is waiting. A delivered "x" would give 1 and a shut-down connection 0;
  // MSG_DONTWAIT keeps the check from blocking.
  EXPECT_EQ(::recv(far.get(), buffer, sizeof buffer, MSG_DONTWAIT), -1);  // nothing was sent to it

  // A Handle that is no number still counts as closed and the run goes on, unlike a missing
  // Handle, which ends the tag.
  EXPECT_EQ(run("<vyxsocketclose Handle=\"no number\" RetVar=c2>"), 1);
  EXPECT_EQ(eval("#c2#"), "1");
}

}  // namespace
}  // namespace vyx
