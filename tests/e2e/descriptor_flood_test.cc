// VyxService short of descriptors while a client floods it with silent connections, reopening each one it
// closes, and other clients ask for pages that commit a mail or write a file: every answer is the page's own
// text or an error page with its code, every mail a page reported arrives, and every file it reported exists.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/socket.h"
#include "tests/e2e/service_process.h"
#include "tests/support/relay_client.h"
#include "tests/support/smtp_server.h"
#include "tests/support/temp_dir.h"

namespace vyx::test {
namespace {

using Clock = std::chrono::steady_clock;

// The service runs with at most 256 open descriptors, while the flood below offers 1,000
// connections, almost four times as many, so the service cannot hold them all.
constexpr int kServiceDescriptors = 256;
constexpr int kSilent = 1000;
constexpr int kMailClients = 8;
constexpr auto kFloodTime = std::chrono::seconds(4);
// The upper bound on the wait for acknowledged mails; the test stops waiting as soon as all of
// them have arrived.
constexpr auto kDeliveryGuard = std::chrono::seconds(60);

// A connection opened without waiting: on TCP the handshake goes on in the kernel, on the pipe a full
// queue refuses it at once (invalid), to be tried again later.
UniqueFd connect_without_waiting(bool tcp, uint16_t port, const std::string& pipe_path) {
  if (tcp) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EINPROGRESS counts as success: the socket may not be connected yet when it is returned, and
    // a later failure shows up as an event in the flood's epoll set.
    if (!fd ||
        (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS))
      return UniqueFd();
    return fd;
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // At most one byte less than the array is copied, and the zeroed struct supplies the terminator;
  // a longer path would be cut.
  pipe_path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
  return fd;
}

// Holds kSilent connections that never send a byte and opens a new one for each the service closes, until
// it goes.
class SilentFlood {
 public:
  // The thread starts inside the constructor, so connect must be callable from another thread for
  // as long as this object lives.
  explicit SilentFlood(std::function<UniqueFd()> connect)
      : connect_(std::move(connect)), epoll_(::epoll_create1(EPOLL_CLOEXEC)), thread_([this] { run(); }) {}
  // The flag is seen within about one 20 ms wait. The join comes before the members go, since
  // run() uses them until it returns; the connections still open are dropped with open_
  // afterwards.
  ~SilentFlood() {
    stop_ = true;
    thread_.join();
  }
  SilentFlood(const SilentFlood&) = delete;
  SilentFlood& operator=(const SilentFlood&) = delete;

  int closed_by_service() const { return closed_.load(); }

 private:
  // Runs on the flood's thread alone, as does everything else that touches open_, which is why the
  // map needs no lock.
  void top_up() {
    while (open_.size() < static_cast<std::size_t>(kSilent)) {
      UniqueFd fd = connect_();
      if (!fd) return;  // the queue is full: tried again next round
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.fd = fd.get();
      if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd.get(), &ev) != 0) return;
      // The map is keyed by the same descriptor number that ev.data.fd carries, so run() can find
      // the entry from the event.
      const int key = fd.get();
      open_.emplace(key, std::move(fd));
    }
  }
  void run() {
    epoll_event events[256];
    while (!stop_) {
      top_up();
      // The timeout keeps the loop turning when nothing happens, so that a refused connection is
      // tried again and stop_ is noticed. On an error n is -1 and the loop below does nothing.
      const int n = ::epoll_wait(epoll_.get(), events, 256, 20);
      for (int i = 0; i < n; ++i) {
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, events[i].data.fd, nullptr);
        // Any event is taken as the end of the connection, with nothing read from it. It leaves
        // the epoll set before the entry is erased, because its number may be reused by the next
        // connection opened.
        open_.erase(events[i].data.fd);
        ++closed_;
      }
    }
  }

  std::function<UniqueFd()> connect_;
  UniqueFd epoll_;
  std::unordered_map<int, UniqueFd> open_;
  std::atomic<bool> stop_{false};
  std::atomic<int> closed_{0};
  // Declared last so that the other members are initialized before the thread starts using them.
  std::thread thread_;
};

// Results shared by all client threads and written under the mutex; the test reads them without it
// once the clients are joined. pages equals acknowledged plus error_pages plus the number of
// failures.
struct Tally {
  std::mutex mutex;
  int pages = 0, acknowledged = 0, error_pages = 0;
  std::vector<std::string> failures;  // neither the page's text nor an error page with its code
  // The request numbers whose page reported success, to be compared with the mails received and
  // the files on disk.
  std::vector<int> mailed, filed;

  // Takes the lock itself, so the caller must not hold it: the mutex is not recursive.
  void fail(const std::string& what) {
    std::lock_guard lock(mutex);
    ++pages;
    failures.push_back(what);
  }
};

class DescriptorFloodTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/prlimit")) GTEST_SKIP() << "no /usr/bin/prlimit";
    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    // This process holds the silent connections too, so its own soft limit is raised to the hard
    // one; below 1,200 the test is skipped.
    lim.rlim_cur = lim.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_cur < kSilent + 200) GTEST_SKIP() << "too few descriptors allowed";
    for (const char* sub : {"site", "files", "spool", "sent", "unsent", "received"})
      std::filesystem::create_directories(site_.file(sub));
    site_.write("site/mail.vtp",
                "<vyxmail from=\"vyx@localhost\" to=\"to@example.com\" subject=\"flood #url.n#\">"
                "mail #url.n#</vyxmail><vyxprint>mailed #url.n#</vyxprint>");
    site_.write("site/file.vtp",
                "<vyxfileopen name=\"\\files\\f#url.n#.txt\" mode=\"write\" as=\"out\">"
                "<vyxfileputline file=\"out\" value=\"line #url.n#\"><vyxfileclose file=\"out\">"
                "<vyxprint>filed #url.n#</vyxprint>");
    // Started before the service because its port goes into the service's configuration.
    smtp_ = std::make_unique<SmtpTestServer>(site_.file("received"));
    ASSERT_TRUE(smtp_->ok()) << smtp_->error();
    ServiceSetup setup;
    setup.extra_ini = site_template_ini(site_.file("site")) +
                      "[File IO]\nFileIOLogicalPath1=\\files\nFileIOPhysicalPath1=" + site_.file("files") +
                      "\nFileRead1=1\nFileWrite1=1\n[SMTP]\nSMTP_Server=127.0.0.1\nSMTP_Port=" +
                      std::to_string(smtp_->port()) + "\nMailSpoolPath=" + site_.file("spool") +
                      "\nMailLogPath=" + site_.file("sent") + "\nMailErrorPath=" + site_.file("unsent") +
                      "\n[Log]\nLogLevel=3\n";
    const std::string limit = std::to_string(kServiceDescriptors);
    // The limit is set as both soft and hard, so an unprivileged service cannot raise it again.
    setup.launcher = {"/usr/bin/prlimit", "--nofile=" + limit + ":" + limit, "--"};
    ASSERT_TRUE(service_.start(setup)) << service_.errors();
  }

  bool tcp() const { return GetParam(); }

  RelayClient connect() {
    return tcp() ? RelayClient::connect_tcp("127.0.0.1", static_cast<uint16_t>(service_.port()))
                 : RelayClient::connect_pipe(service_.pipe_path());
  }

  // One page: the client connects again until the service takes the connection.
  RelayReply ask(const std::string& page, int n) {
    for (;;) {
      RelayClient client = connect();
      if (!client.valid()) {
        std::this_thread::yield();
        continue;
      }
      // Bounds the wait for a service that took the connection but stays silent.
      set_receive_timeout(client.fd(), 60000);
      RelayRequest request;
      request.remote_addr("127.0.0.1").url_var("template", "site/" + page).url_var("n", std::to_string(n));
      if (!client.send_request(request)) {
        RelayReply broken;
        broken.error = "request not sent";
        return broken;
      }
      return client.read_reply();
    }
  }

  // Asks for `page` until `until`, numbering the requests from `first` on by `step`.
  void client_loop(const std::string& page, const std::string& done, int first, int step,
                   Clock::time_point until, std::vector<int> Tally::*acknowledged) {
    static const std::regex error_code("Error Code = [0-9]{5}");
    // With a step of 8, mail client 3 asks for 3, 11, 19 and so on, so no two mail clients share a
    // number. The deadline is checked only between requests; one already begun runs to its end.
    for (int n = first; Clock::now() < until; n += step) {
      const RelayReply reply = ask(page, n);
      const bool own = reply.text.find(done + " " + std::to_string(n)) != std::string::npos;
      const bool error_page = std::regex_search(reply.text, error_code);
      // A truthful reply holds exactly one of the two texts. Equal flags mean neither, as in an
      // empty reply, or both, as in a page claiming success and an error at once.
      if (!reply.ended || own == error_page) {
        tally_.fail(page + " " + std::to_string(n) + ": " + reply.error + " [" + reply.text.substr(0, 300) +
                    "]");
        // fail() has already counted this page.
        continue;
      }
      std::lock_guard lock(tally_.mutex);
      ++tally_.pages;
      if (own) {
        ++tally_.acknowledged;
        (tally_.*acknowledged).push_back(n);
      } else {
        ++tally_.error_pages;
      }
    }
  }

  // The numbers of the mails the SMTP server holds, from their subjects.
  std::set<int> delivered() const {
    // A set, so a mail delivered twice counts once, and sorted, as the comparisons in the test
    // require.
    std::set<int> numbers;
    static const std::regex subject("Subject: flood ([0-9]+)\r\n");
    for (const auto& message : smtp_->messages()) {
      std::smatch match;
      if (std::regex_search(message.content, match, subject)) numbers.insert(std::stoi(match[1].str()));
    }
    return numbers;
  }

  TempDir site_;
  std::unique_ptr<SmtpTestServer> smtp_;
  ServiceProcess service_;
  Tally tally_;
};

TEST_P(DescriptorFloodTest, PagesTellTheTruthWhenDescriptorsRunOut) {
  const auto port = static_cast<uint16_t>(service_.port());
  const std::string pipe = service_.pipe_path();
  const bool on_tcp = tcp();
  int closed = 0;
  {
    // The inner block ends the flood before the last mail is asked for. The callback captures
    // copies, so the flood's thread does not touch the fixture.
    SilentFlood flood([=] { return connect_without_waiting(on_tcp, port, pipe); });
    const auto until = Clock::now() + kFloodTime;
    std::vector<std::thread> clients;
    for (int c = 0; c < kMailClients; ++c)
      clients.emplace_back([&, c] { client_loop("mail", "mailed", c, kMailClients, until, &Tally::mailed); });
    clients.emplace_back([&] { client_loop("file", "filed", 0, 1, until, &Tally::filed); });
    // The clients finish while the flood is still running, so every page they asked for was served
    // under it.
    for (std::thread& t : clients) t.join();
    closed = flood.closed_by_service();
  }
  // A last mail once the flood has gone wakes the sender for whatever waits in the spool.
  const RelayReply last = ask("mail", 1 << 30);
  ASSERT_NE(last.text.find("mailed"), std::string::npos) << last.text;
  std::set<int> expected(tally_.mailed.begin(), tally_.mailed.end());
  // 1 << 30 is 1,073,741,824, far beyond what the clients count to in four seconds, so it cannot
  // stand for one of their mails.
  expected.insert(1 << 30);
  std::set<int> arrived;
  for (const auto guard = Clock::now() + kDeliveryGuard; Clock::now() < guard;) {
    arrived = delivered();
    // Tests for a subset, not equality: a mail may arrive although its page was never
    // acknowledged. With 0, 3 and 8 expected and 0, 3 and 5 arrived, 8 is still awaited and 5 is
    // ignored.
    if (std::includes(arrived.begin(), arrived.end(), expected.begin(), expected.end())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::vector<int> lost;
  std::set_difference(expected.begin(), expected.end(), arrived.begin(), arrived.end(),
                      std::back_inserter(lost));
  int files_missing = 0;
  for (int n : tally_.filed)
    files_missing += std::filesystem::exists(site_.file("files/f" + std::to_string(n) + ".txt")) ? 0 : 1;
  int unsent = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(site_.file("unsent")))
    ++unsent;

  std::printf(
      "[ flood    ] %s: %d pages, %d acknowledged (%zu mails, %zu files), %d error pages, %zu failed; "
      "%zu mails lost, %d in MailErrorPath, %d files missing; %d silent connections closed\n",
      on_tcp ? "tcp" : "pipe", tally_.pages, tally_.acknowledged, tally_.mailed.size(), tally_.filed.size(),
      tally_.error_pages, tally_.failures.size(), lost.size(), unsent, files_missing, closed);
  // Without a closed connection the service was never under pressure, and the checks below would
  // prove nothing.
  EXPECT_GT(closed, 0) << "the flood never ran the service out of descriptors";
  EXPECT_GT(tally_.acknowledged, 0);
  // The message is evaluated only when the expectation fails, so failures[0] is not read from an
  // empty vector.
  EXPECT_TRUE(tally_.failures.empty()) << tally_.failures.size() << " failed, first: " << tally_.failures[0];
  EXPECT_TRUE(lost.empty()) << lost.size() << " acknowledged mails never arrived";
  EXPECT_EQ(unsent, 0);
  EXPECT_EQ(files_missing, 0);
  EXPECT_EQ(service_.stop(), 0);
}

// Runs the test once over TCP and once over the pipe, the parameter being what tcp() returns.
INSTANTIATE_TEST_SUITE_P(Transports, DescriptorFloodTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Tcp" : "Pipe"; });

}  // namespace
}  // namespace vyx::test
