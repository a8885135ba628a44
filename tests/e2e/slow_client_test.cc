// Slow clients against the real VyxService, whose limits for a request are 20 s without a byte and 60 s for
// the whole of it. Through the CGI relay, which takes the whole body before it connects, a client slower than
// those limits is served and holds no worker while it sends; straight over the link, a request the server
// ends at a limit part way through an upload leaves no file behind. These tests take up to 70 s each, as
// the limits they cross are the service's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fd.h"
#include "tests/e2e/http_server.h"
#include "tests/e2e/service_process.h"
#include "tests/support/eventually.h"
#include "tests/support/relay_client.h"
#include "tests/support/temp_dir.h"

namespace vyx::test {
namespace {

using namespace std::chrono_literals;

// A client's body: sent in `pieces` about equal parts, a second apart.
struct SlowBody {
  std::string page;
  std::string content_type;
  std::string bytes;
  int pieces = 1;
};

std::string urlencoded_value(std::size_t size) {
  return "v=" + std::string(size, 'x');
}

std::string multipart_upload(std::size_t size) {
  std::string content(size, '\0');
  for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7 % 251);
  return "--B\r\nContent-Disposition: form-data; name=\"up\"; filename=\"big.bin\"\r\n\r\n" + content +
         "\r\n--B--\r\n";
}

// Writes `bytes` to a FIFO in `pieces` parts, waiting `gap` between them, as a slow client's link would.
void trickle(const std::string& fifo, const std::string& bytes, int pieces, std::chrono::milliseconds gap) {
  const UniqueFd out(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
  if (!out) return;
  const std::size_t piece =
      (bytes.size() + static_cast<std::size_t>(pieces) - 1) / static_cast<std::size_t>(pieces);
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    if (at > 0) std::this_thread::sleep_for(gap);
    if (!write_all(out.get(), std::string_view(bytes).substr(at, piece))) return;
  }
}

class SlowClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);  // a relay that ended early is a failed write of its feeder, not our end
    std::filesystem::create_directories(site_.file("site"));
    std::filesystem::create_directories(site_.file("temp"));
    site_.write("site/slow.vtp", "[served]");
    site_.write("site/upload.vtp", "<vyxprint>[up=#form.up#]</vyxprint>");
    site_.write("site/plain.vtp", "plain page");
  }

  bool start(std::vector<std::string> args = {}) {
    ServiceSetup setup;
    setup.extra_ini = site_template_ini(site_.file("site")) +
                      "[File IO]\nFileIOLogicalPath1=\\temp\nFileIOPhysicalPath1=" + site_.file("temp") +
                      "\nFileRead1=1\nFileWrite1=1\n";
    setup.extra_args = std::move(args);
    return service_.start(setup);
  }

  // The relay for `page`, its body read from a FIFO that `feed` writes on a thread of its own.
  ProgramOutput relay(const std::string& page, const std::string& content_type, std::size_t length,
                      const std::function<void(const std::string& fifo)>& feed) {
    const std::string fifo = site_.file("in" + std::to_string(fifos_++));
    if (::mkfifo(fifo.c_str(), 0600) != 0) return {};
    std::thread feeder([&] { feed(fifo); });
    ProgramOutput out = run_captured(
        {build_program("VyxCgiRelay")},
        {"VYX_PIPE=" + service_.pipe_path(), "REQUEST_METHOD=POST", "QUERY_STRING=template=site/" + page,
         "REMOTE_ADDR=127.0.0.1", "CONTENT_TYPE=" + content_type, "CONTENT_LENGTH=" + std::to_string(length)},
        fifo);
    feeder.join();
    return out;
  }

  ProgramOutput get(const std::string& page) {
    return run_captured({build_program("VyxCgiRelay")},
                        {"VYX_PIPE=" + service_.pipe_path(), "REQUEST_METHOD=GET",
                         "QUERY_STRING=template=site/" + page, "REMOTE_ADDR=127.0.0.1"});
  }

  std::vector<std::uintmax_t> upload_sizes() const {
    std::vector<std::uintmax_t> sizes;
    for (const auto& entry : std::filesystem::directory_iterator(site_.file("temp")))
      sizes.push_back(entry.file_size());
    return sizes;
  }

  TempDir site_;
  ServiceProcess service_;
  std::atomic<int> fifos_{0};
};

// A form value sent more slowly than the server waits for a byte, and an upload sent over longer than the
// server gives a request, are served: the server sees each request only once it is whole.
TEST_F(SlowClientTest, ClientsSlowerThanTheServersLimitsAreServedThroughTheRelay) {
  ASSERT_TRUE(start()) << service_.errors();
  const std::size_t upload = std::size_t{4} << 20;
  const struct {
    const char* name;
    SlowBody body;
    std::string answer;
  } cases[] = {
      {"24 KiB at 1 KiB/s",
       {"slow", "application/x-www-form-urlencoded", urlencoded_value(24 * 1024 - 2), 24},
       "[served]"},
      {"64 KiB at 2 KiB/s",
       {"slow", "application/x-www-form-urlencoded", urlencoded_value(64 * 1024 - 2), 32},
       "[served]"},
      {"4 MiB over 70 s",
       {"upload", "multipart/form-data; boundary=B", multipart_upload(upload), 71},
       "[up=big.bin]"},
  };
  std::vector<ProgramOutput> outputs(std::size(cases));
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    clients.emplace_back([&, i] {
      const SlowBody& body = cases[i].body;
      outputs[i] = relay(body.page, body.content_type, body.bytes.size(),
                         [&](const std::string& fifo) { trickle(fifo, body.bytes, body.pieces, 1s); });
    });
  }
  for (std::thread& client : clients) client.join();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_NE(outputs[i].out.find(cases[i].answer), std::string::npos) << outputs[i].out;
    EXPECT_EQ(outputs[i].err, "");
  }
  EXPECT_EQ(upload_sizes(), std::vector<std::uintmax_t>{upload});
  EXPECT_EQ(service_.stop(), 0);
}

// With more slow clients than the server has workers, a plain page is served while they still send, and
// each of them is served once its body is whole.
TEST_F(SlowClientTest, SlowClientsHoldNoWorker) {
  ASSERT_TRUE(start({"--test-max-workers", "4"})) << service_.errors();
  const std::string body = urlencoded_value(2000);
  std::mutex mutex;
  std::condition_variable changed;
  bool plain_served = false;
  std::atomic<int> half_taken{0};
  // Half the body, taken by the relay; the rest once the plain page was served.
  const auto feed = [&](const std::string& fifo) {
    const UniqueFd out(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
    if (!out || !write_all(out.get(), std::string_view(body).substr(0, body.size() / 2))) return;
    eventually([&] {
      int unread = 0;
      return ::ioctl(out.get(), FIONREAD, &unread) == 0 && unread == 0;
    });
    ++half_taken;
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return plain_served; });
    write_all(out.get(), std::string_view(body).substr(body.size() / 2));
  };
  constexpr int kSlow = 6;
  std::vector<ProgramOutput> slow(kSlow);
  std::vector<std::thread> clients;
  for (int i = 0; i < kSlow; ++i)
    clients.emplace_back(
        [&, i] { slow[i] = relay("slow", "application/x-www-form-urlencoded", body.size(), feed); });
  ASSERT_TRUE(eventually([&] { return half_taken == kSlow; }));
  const ProgramOutput plain = get("plain");
  {
    std::lock_guard lock(mutex);
    plain_served = true;
  }
  changed.notify_all();
  for (std::thread& client : clients) client.join();
  EXPECT_NE(plain.out.find("plain page"), std::string::npos) << plain.out;
  for (const ProgramOutput& out : slow) EXPECT_NE(out.out.find("[served]"), std::string::npos) << out.out;
  EXPECT_EQ(service_.stop(), 0);
}

// Straight over the link, a request the server ends part way through an upload, at its deadline for the
// whole request (the client still sends) or at its limit for a silent link (the client stops), is answered
// 12020 and leaves none of its upload files: neither the one it was in nor one it had sent whole.
TEST_F(SlowClientTest, ARequestEndedAtALimitInsideAnUploadLeavesNoFile) {
  ASSERT_TRUE(start()) << service_.errors();
  const auto client = [&](bool keeps_sending, bool tcp) {
    RelayClient c = tcp ? RelayClient::connect_tcp("127.0.0.1", static_cast<uint16_t>(service_.port()))
                        : RelayClient::connect_pipe(service_.pipe_path());
    for (const std::string& p :
         {std::string("__BeginCGI"), std::string("15;127.0.0.1"), std::string("50;template"),
          std::string("51;site/slow"), std::string("10000;done"), std::string("10001;done.bin"),
          "\x01" + std::string(100000, 'd'), std::string(1, '\0'), std::string("10002;up"),
          std::string("10003;big.bin"), "\x01" + std::string(100000, 'u')})
      if (!c.send_packet(p)) return std::string("could not send");
    // A piece a second (within the limit for a silent link) until the server answers.
    pollfd answer{c.fd(), POLLIN, 0};
    while (keeps_sending && ::poll(&answer, 1, 1000) == 0)
      if (!c.send_packet("\x01" + std::string(1000, 'u'))) break;
    return c.read_reply().text;
  };
  std::string at_deadline, when_silent;
  std::thread deadline([&] { at_deadline = client(true, false); });
  std::thread silent([&] { when_silent = client(false, true); });
  deadline.join();
  silent.join();
  EXPECT_NE(at_deadline.find("12020"), std::string::npos) << at_deadline;
  EXPECT_NE(when_silent.find("12020"), std::string::npos) << when_silent;
  EXPECT_TRUE(eventually([&] { return upload_sizes().empty(); })) << upload_sizes().size();
  EXPECT_EQ(service_.stop(), 0);
}

}  // namespace
}  // namespace vyx::test
