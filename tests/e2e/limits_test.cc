// VyxService against clients that hold connections: many idle ones on each transport, more stalled requests
// than it has workers, and a value far beyond the request's memory limit.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "runtime/reception.h"
#include "runtime/worker_pool.h"
#include "tests/e2e/service_process.h"
#include "tests/support/proc_stat.h"
#include "tests/support/relay_client.h"
#include "tests/support/temp_dir.h"

namespace vyx::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kConnections = 1100;  // more than the workers allowed
constexpr auto kGuard = std::chrono::seconds(60);

RelayRequest sample_request(const std::string& marker) {
  return RelayRequest().request_method("GET").remote_addr("127.0.0.1").url_var("marker", marker);
}

class LimitsTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    lim.rlim_cur = lim.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_cur < 2 * kConnections + 100) GTEST_SKIP() << "too few descriptors allowed";
    ASSERT_TRUE(service_.start()) << service_.errors();
    baseline_ = threads_of(service_.pid());
    ASSERT_GT(baseline_, 0);
  }

  bool tcp() const { return GetParam(); }
  RelayClient connect() {
    return tcp() ? RelayClient::connect_tcp("127.0.0.1", static_cast<uint16_t>(service_.port()))
                 : RelayClient::connect_pipe(service_.pipe_path());
  }
  std::vector<RelayClient> connect_many() {
    std::vector<RelayClient> clients;
    clients.reserve(kConnections);
    for (int i = 0; i < kConnections; ++i) {
      clients.push_back(connect());
      EXPECT_TRUE(clients.back().valid()) << "connection " << i;
    }
    return clients;
  }
  bool exchange(const std::string& marker) {
    RelayClient client = connect();
    if (!client.valid() || !set_receive_timeout(client.fd(), 30000)) return false;
    if (!client.send_request(sample_request(marker))) return false;
    const RelayReply reply = client.read_reply();
    return reply.ended && reply.text.find("12020") == std::string::npos;
  }

  ServiceProcess service_;
  int baseline_ = 0;
};

TEST_P(LimitsTest, IdleConnectionsCostASocketNotAThread) {
  std::vector<RelayClient> idle = connect_many();
  // Connected after all of them, so answered only once the service took them all from the queue.
  EXPECT_TRUE(exchange("after idle ones"));
  EXPECT_LE(threads_of(service_.pid()), baseline_ + 4);
  idle.clear();
  EXPECT_TRUE(exchange("after they left"));
  EXPECT_EQ(service_.stop(), 0);
}

TEST_P(LimitsTest, StalledRequestsNeverHoldMoreWorkersThanAllowed) {
  std::vector<RelayClient> stalled = connect_many();
  for (RelayClient& c : stalled) ASSERT_TRUE(c.send_packet("__BeginCGI"));  // and nothing more
  // Until the workers are all busy and no more come for a second: the rest of the connections must stay
  // where they are, however long.
  int most = 0;
  auto last_rise = Clock::now();
  for (const auto until = Clock::now() + kGuard; Clock::now() < until;) {
    const int threads = threads_of(service_.pid());
    if (threads > most) {
      most = threads;
      last_rise = Clock::now();
    }
    if (most >= static_cast<int>(kMaxWorkers) && Clock::now() - last_rise > std::chrono::seconds(1)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The threads at start may have held one that ended since; workers are at most the allowed number.
  EXPECT_GE(most, static_cast<int>(kMaxWorkers));
  EXPECT_LE(most, baseline_ + static_cast<int>(kMaxWorkers));
  stalled.clear();  // their receptions fail at once and the workers come free
  EXPECT_TRUE(exchange("after the stalled ones"));
  EXPECT_EQ(service_.stop(), 0);
}

TEST_P(LimitsTest, AValueAnnouncedBeyondTheMemoryLimitIsRefusedAtOnce) {
  RelayClient client = connect();
  ASSERT_TRUE(set_receive_timeout(client.fd(), 10000));
  ASSERT_TRUE(client.send_packet("__BeginCGI"));
  const uint32_t length = 400u * 1000 * 1000;
  std::string field(4, '\0');
  for (int i = 0; i < 4; ++i) field[static_cast<std::size_t>(i)] = static_cast<char>(length >> (8 * i));
  ASSERT_TRUE(client.send_raw(field));
  ASSERT_TRUE(client.send_raw(std::string(1000, 'v')));
  const RelayReply reply = client.read_reply();
  EXPECT_TRUE(reply.ended) << reply.error;
  EXPECT_NE(reply.text.find("12020"), std::string::npos) << reply.text;
  EXPECT_NE(service_.log().find("Error: The request's values pass " + std::to_string(kRequestValueLimit) +
                                " bytes"),
            std::string::npos);
  EXPECT_TRUE(exchange("after"));
  EXPECT_EQ(service_.stop(), 0);
}

// The soft and hard descriptor limits of a process, from /proc ("Max open files  160  160  files").
std::string open_files_limits(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (line.rfind("Max open files", 0) == 0) {
      std::istringstream fields(line.substr(14));
      std::string soft, hard;
      fields >> soft >> hard;
      return soft + " " + hard;
    }
  }
  return "";
}

// A service short of descriptors, with more silent connections held open than it has descriptors: it raises
// its soft limit to the hard one at start, and at the limit the oldest silent connections make room, so a
// client's page is served at once (its template opened too), not when the silent ones time out.
TEST_P(LimitsTest, AtTheDescriptorLimitSilentConnectionsGiveWayToWorkingClients) {
  constexpr int kHardLimit = 160, kSilent = 300;
  const std::string prlimit = "/usr/bin/prlimit";
  if (!std::filesystem::exists(prlimit)) GTEST_SKIP() << "no " << prlimit;
  ASSERT_EQ(service_.stop(), 0);  // the fixture's, started without a limit
  ServiceProcess limited;
  ServiceSetup setup;
  TempDir site;
  site.write("hello.vtp", "<vyxprint>page served</vyxprint>");
  setup.extra_ini = site_template_ini(site.path());
  setup.launcher = {prlimit, "--nofile=64:" + std::to_string(kHardLimit), "--"};
  ASSERT_TRUE(limited.start(setup)) << limited.errors();
  EXPECT_EQ(open_files_limits(limited.pid()), std::to_string(kHardLimit) + " " + std::to_string(kHardLimit));

  const auto connect_limited = [&] {
    return tcp() ? RelayClient::connect_tcp("127.0.0.1", static_cast<uint16_t>(limited.port()))
                 : RelayClient::connect_pipe(limited.pipe_path());
  };
  std::vector<RelayClient> silent;
  for (int i = 0; i < kSilent; ++i) {
    silent.push_back(connect_limited());
    ASSERT_TRUE(silent.back().valid()) << "connection " << i;
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    RelayClient client = connect_limited();
    ASSERT_TRUE(client.valid());
    ASSERT_TRUE(set_receive_timeout(client.fd(), 10000));  // silent ones time out only after 20 s
    ASSERT_TRUE(client.send_request(sample_request("at the limit").url_var("template", "site/hello")));
    const RelayReply reply = client.read_reply();
    EXPECT_TRUE(reply.ended) << reply.error;
    EXPECT_NE(reply.text.find("page served"), std::string::npos) << reply.text;
  }
  ASSERT_TRUE(set_receive_timeout(silent.front().fd(), 10000));
  EXPECT_TRUE(silent.front().at_end());  // the oldest made room, closed without a reply
  EXPECT_EQ(limited.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, LimitsTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Tcp" : "Pipe"; });

}  // namespace
}  // namespace vyx::test
