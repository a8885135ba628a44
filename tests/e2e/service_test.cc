// VyxService as a process: readiness and stop through NOTIFY_SOCKET, requests on both transports, many
// clients, pause and continue, clients that leave early, a port already taken, the lines it writes at the
// start and at each change, and the group of its socket.
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "tests/e2e/service_process.h"
#include "tests/support/eventually.h"
#include "tests/support/odbc_fixture.h"
#include "tests/support/proc_stat.h"
#include "tests/support/relay_client.h"
#include "tests/support/temp_dir.h"

namespace vyx::test {
namespace {

RelayRequest sample_request(const std::string& marker) {
  return RelayRequest()
      .request_method("GET")
      .remote_addr("127.0.0.1")
      .query_string("marker=" + marker)
      .url_var("marker", marker);
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.start()) << service_.errors(); }

  RelayClient connect(bool tcp) {
    return tcp ? RelayClient::connect_tcp("127.0.0.1", static_cast<uint16_t>(service_.port()))
               : RelayClient::connect_pipe(service_.pipe_path());
  }

  // A whole exchange; true when the reply ended with "__EndReply" in good order.
  bool exchange(bool tcp, const std::string& marker) {
    RelayClient client = connect(tcp);
    if (!client.valid() || !client.send_request(sample_request(marker))) return false;
    const RelayReply reply = client.read_reply();
    return reply.ended && reply.framing_ok && client.at_end();
  }

  ServiceProcess service_;
};

TEST_F(ServiceTest, ReportsReadyWithWhatServesAndStopsOnSigterm) {
  EXPECT_GT(service_.port(), 0);
  EXPECT_GT(service_.preset_port(), 0);
  EXPECT_EQ(service_.status(), "Running: " + service_.dir().path() + ", pipe " + service_.pipe_path() +
                                   ", tcp 127.0.0.1:" + std::to_string(service_.port()) +
                                   ", presets 127.0.0.1:" + std::to_string(service_.preset_port()));
  struct stat st {};
  ASSERT_EQ(::stat(service_.pipe_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(service_.stop(), 0);
  EXPECT_NE(::stat(service_.pipe_path().c_str(), &st), 0);  // the socket file goes with the service
}

TEST_F(ServiceTest, SigintStopsToo) {
  ASSERT_TRUE(service_.signal(SIGINT));
  EXPECT_TRUE(service_.wait_report("STOPPING=1"));
  EXPECT_EQ(service_.wait_exit(), 0);
}

TEST_F(ServiceTest, ARequestOnEachTransportIsAnsweredToItsEnd) {
  EXPECT_TRUE(exchange(true, "tcp"));
  EXPECT_TRUE(exchange(false, "pipe"));
  // A request that cannot be received is answered too (the 12020 path).
  for (bool tcp : {true, false}) {
    RelayClient client = connect(tcp);
    ASSERT_TRUE(client.send_packet("__BeginCGI"));
    ASSERT_TRUE(client.send_packet("not a value packet"));
    EXPECT_TRUE(client.read_reply().ended);
  }
  const std::string log = service_.log();
  EXPECT_NE(log.find("A named pipe created successfully\n"), std::string::npos);
  EXPECT_NE(log.find("Received a request from the client to connect\n"), std::string::npos);
  EXPECT_EQ(service_.stop(), 0);
}

TEST_F(ServiceTest, TwoAndFiftyClientsAtOnce) {
  for (int clients : {2, 50}) {
    std::vector<std::thread> threads;
    std::vector<int> ok(static_cast<std::size_t>(clients), 0);
    for (int i = 0; i < clients; ++i)
      threads.emplace_back(
          [&, i] { ok[static_cast<std::size_t>(i)] = exchange(i % 2 == 0, std::to_string(i)); });
    for (auto& t : threads) t.join();
    for (int i = 0; i < clients; ++i) EXPECT_TRUE(ok[static_cast<std::size_t>(i)]) << "client " << i;
  }
  EXPECT_EQ(service_.stop(), 0);
}

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST_F(ServiceTest, PauseHoldsRequestsWhileThePresetPortServesAndContinueReleasesThem) {
  ASSERT_TRUE(service_.signal(SIGUSR1));
  ASSERT_TRUE(service_.wait_report("STATUS=Paused"));
  RelayClient tcp = connect(true);
  RelayClient pipe = connect(false);
  ASSERT_TRUE(tcp.valid() && pipe.valid());
  ASSERT_TRUE(tcp.send_request(sample_request("held")));
  ASSERT_TRUE(pipe.send_request(sample_request("held")));

  RelayClient preset = RelayClient::connect_tcp("127.0.0.1", static_cast<uint16_t>(service_.preset_port()));
  ASSERT_TRUE(preset.send_packet("10.1.2.3"));
  ASSERT_TRUE(preset.send_packet("city"));
  ASSERT_TRUE(preset.send_packet("Oslo"));
  EXPECT_TRUE(preset.at_end());  // taken and closed while paused
  EXPECT_FALSE(readable(tcp.fd()));
  EXPECT_FALSE(readable(pipe.fd()));

  ASSERT_TRUE(service_.signal(SIGUSR2));
  ASSERT_TRUE(service_.wait_report("STATUS=Running"));
  EXPECT_TRUE(tcp.read_reply().ended);
  EXPECT_TRUE(pipe.read_reply().ended);
  EXPECT_EQ(service_.stop(), 0);
}

TEST_F(ServiceTest, ClientsThatLeaveEarlyDoNotHarmTheService) {
  for (bool tcp : {true, false}) {
    {
      RelayClient client = connect(tcp);  // leaves mid-request
      ASSERT_TRUE(client.send_packet("__BeginCGI"));
      ASSERT_TRUE(client.send_raw(std::string("\x10\x00\x00\x00", 4)));
    }
    {
      RelayClient client = connect(tcp);  // leaves before its reply is read
      ASSERT_TRUE(client.send_request(sample_request("gone")));
    }
    {
      RelayClient client = connect(tcp);  // connects and leaves at once
    }
  }
  EXPECT_TRUE(exchange(true, "after"));
  EXPECT_TRUE(exchange(false, "after"));
  EXPECT_EQ(service_.stop(), 0);
}

TEST(ServiceStartTest, APortInUseIsLoggedAndThePipeServes) {
  UniqueFd taken = tcp_listen("127.0.0.1", 0, 1);
  ServiceSetup setup;
  setup.port = bound_port(taken.get());
  ServiceProcess service;
  ASSERT_TRUE(service.start(setup)) << service.errors();
  EXPECT_EQ(service.port(), -1);
  EXPECT_EQ(service.status().find(", tcp "), std::string::npos) << service.status();
  EXPECT_NE(service.log().find("Can't bind socket to the port\n"), std::string::npos);
  EXPECT_NE(service.errors().find("cannot listen on tcp 127.0.0.1:" + std::to_string(setup.port) +
                                  ": Address already in use\n"),
            std::string::npos)
      << service.errors();
  RelayClient client = RelayClient::connect_pipe(service.pipe_path());
  ASSERT_TRUE(client.send_request(sample_request("pipe")));
  EXPECT_TRUE(client.read_reply().ended);
  EXPECT_EQ(service.stop(), 0);
}

TEST(ServiceStartTest, WithoutAConfigurationFileItServesWithTheDefaults) {
  ServiceSetup setup;
  setup.write_config = false;
  ServiceProcess service;
  ASSERT_TRUE(service.start(setup)) << service.errors();
  EXPECT_EQ(service.errors().substr(0, service.errors().find("ready: ")),
            "cannot read " + service.dir().file("doruze.ini") +
                ": No such file or directory; starting with the defaults\n");
  RelayClient client = RelayClient::connect_tcp("127.0.0.1", static_cast<uint16_t>(service.port()));
  ASSERT_TRUE(client.send_request(sample_request("defaults")));
  EXPECT_TRUE(client.read_reply().ended);
  EXPECT_EQ(service.stop(), 0);
}

TEST(ServiceStartTest, WhatCannotBeUsedAtTheStartIsOneLineNamingItAndTheServiceRuns) {
  TempDir elsewhere;
  elsewhere.write("plain", "");
  const struct {
    const char* name;
    bool messages;
    std::string log_folder;
    std::string line;  // the line before the ready line
  } cases[] = {
      {"no message file", false, "",
       "cannot read {dir}/vyx_msg.ini: No such file or directory; error pages are left out"},
      {"a log folder that cannot be made", true, elsewhere.file("plain/log"),
       "log folder " + elsewhere.file("plain/log") + " cannot be created: Not a directory"},
      {"a log file that cannot be written", true, elsewhere.path(),
       "log file " + elsewhere.file("vyx.log") + " cannot be written: Is a directory"},
  };
  std::filesystem::create_directories(elsewhere.file("vyx.log"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceSetup setup;
    setup.write_messages = c.messages;
    setup.log_folder = c.log_folder;
    ServiceProcess service;
    ASSERT_TRUE(service.start(setup)) << service.errors();
    std::string line = c.line;
    if (const std::size_t at = line.find("{dir}"); at != std::string::npos)
      line.replace(at, 5, service.dir().path());
    EXPECT_EQ(service.errors().substr(0, service.errors().find("ready: ")), line + "\n");
    EXPECT_EQ(service.stop(), 0);
  }
}

TEST(ServiceStartTest, AMissingLogFolderIsMade) {
  ServiceSetup setup;
  TempDir elsewhere;
  setup.log_folder = elsewhere.file("var/log/vyx");
  ServiceProcess service;
  ASSERT_TRUE(service.start(setup)) << service.errors();
  EXPECT_EQ(service.errors().find("log "), std::string::npos) << service.errors();
  EXPECT_NE(read_file(elsewhere.file("var/log/vyx/vyx.log")).find("Finish reading doruze.ini"),
            std::string::npos);
  EXPECT_EQ(service.stop(), 0);
}

TEST_F(ServiceTest, ReadyPauseContinueAndStopAreLinesOnStderr) {
  ASSERT_TRUE(service_.signal(SIGUSR1));
  ASSERT_TRUE(service_.wait_report("STATUS=Paused"));
  ASSERT_TRUE(service_.signal(SIGUSR2));
  ASSERT_TRUE(service_.wait_report("STATUS=Running"));
  EXPECT_EQ(service_.stop(), 0);
  EXPECT_EQ(service_.errors(), "ready: " + service_.status().substr(9) + "\npaused\ncontinued\nstopping\n");
}

// A stop takes no more connections at once but lets a request in flight finish: a page that takes a second,
// begun before SIGTERM, arrives whole with its end marker. A hang-up (a closed terminal) stops the same way.
TEST(ServiceStopTest, ARequestInFlightFinishesWhileNewConnectionsAreRefused) {
  TempDir site;
  std::filesystem::create_directories(site.file("site"));
  std::string body;
  for (int i = 0; i < 3000; ++i) body += std::string(99, 'b') + "\n";  // 300 KB in lines of text
  const std::string begun = site.file("begun");                        // made once the page is under way
  site.write("site/slow.vtp", "<vyxprint>begun;</vyxprint><vyxrun exe=\"sh\" inpara=\"-c \"\"touch " + begun +
                                  "; sleep 1\"\"\" outvar=\"s\">" + body + "<vyxprint>;done</vyxprint>");
  ServiceSetup setup;
  setup.extra_ini = site_template_ini(site.file("site")) + "[VyxRun]\nVyxRunEnabled=1\n";
  const struct {
    bool tcp;
    int sig;
  } kCases[] = {{true, SIGTERM}, {false, SIGTERM}, {true, SIGHUP}, {false, SIGHUP}};
  for (const auto& [tcp, sig] : kCases) {
    SCOPED_TRACE(std::string(tcp ? "tcp " : "pipe ") + ::strsignal(sig));
    std::filesystem::remove(begun);
    ServiceProcess service;
    ASSERT_TRUE(service.start(setup)) << service.errors();
    RelayClient client = tcp ? RelayClient::connect_tcp("127.0.0.1", static_cast<uint16_t>(service.port()))
                             : RelayClient::connect_pipe(service.pipe_path());
    ASSERT_TRUE(
        client.send_request(RelayRequest().remote_addr("127.0.0.1").url_var("template", "site/slow")));
    for (int waited = 0; waited < 3000 && !std::filesystem::exists(begun); ++waited)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(begun));
    ASSERT_TRUE(service.signal(sig));
    ASSERT_TRUE(service.wait_report("STOPPING=1"));
    // The listeners end soon after the report; the page in flight takes a second more.
    for (int waited = 0;
         waited < 500 && RelayClient::connect_tcp("127.0.0.1", static_cast<uint16_t>(service.port())).valid();
         ++waited)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(RelayClient::connect_tcp("127.0.0.1", static_cast<uint16_t>(service.port())).valid());
    EXPECT_FALSE(RelayClient::connect_pipe(service.pipe_path()).valid());
    const RelayReply reply = client.read_reply();
    EXPECT_TRUE(reply.ended) << reply.error;
    EXPECT_TRUE(reply.framing_ok);
    EXPECT_NE(reply.text.find("begun;" + body + ";done"), std::string::npos) << reply.text.size();
    EXPECT_EQ(service.wait_exit(), 0);
    EXPECT_EQ(service.errors().find("cut off"), std::string::npos) << service.errors();
    EXPECT_FALSE(std::filesystem::exists(service.pipe_path()));
  }
}

// Workers that ended while idle leave nothing behind them at the stop: the service exits with 0, which a
// ThreadSanitizer build turns into 66 when a thread that ended was neither joined nor let go.
TEST(ServiceStopTest, WorkersThatEndedWhileIdleLeaveACleanExit) {
  ServiceSetup setup;
  setup.extra_args = {"--test-idle-linger-ms", "1"};
  ServiceProcess service;
  ASSERT_TRUE(service.start(setup)) << service.errors();
  const int baseline = threads_of(service.pid());
  constexpr int kStalled = 12;  // more workers than the idle ones kept
  constexpr int kKept = 8;
  {
    std::vector<RelayClient> stalled;
    for (int i = 0; i < kStalled; ++i) {
      stalled.push_back(RelayClient::connect_tcp("127.0.0.1", static_cast<uint16_t>(service.port())));
      ASSERT_TRUE(stalled.back().send_packet("__BeginCGI"));  // and nothing more: a worker waits for it
    }
    // The thread that ran the start and the one that connects the data sources after it may have ended
    // meanwhile.
    ASSERT_TRUE(eventually([&] { return threads_of(service.pid()) >= baseline - 2 + kStalled; }));
  }  // their receptions fail at once and the workers go idle
  ASSERT_TRUE(eventually([&] { return threads_of(service.pid()) <= baseline + kKept; }));
  EXPECT_EQ(service.stop(), 0) << service.errors();
}

// A program left running past its time-out, and what it started in its process group, end with the stop.
TEST(ServiceStopTest, ProgramsLeftPastTheirTimeOutEndWithTheService) {
  TempDir site;
  std::filesystem::create_directories(site.file("site"));
  site.write(
      "site/left.vtp",
      "<vyxrun exe=\"sh\" inpara=\"-c \"\"sleep 60 & echo $$ $!; wait\"\"\" timeout=\"1\" outvar=\"p\">"
      "<vyxprint>pids #p#;</vyxprint>");
  ServiceSetup setup;
  setup.extra_ini = site_template_ini(site.file("site")) + "[VyxRun]\nVyxRunEnabled=1\n";
  ServiceProcess service;
  ASSERT_TRUE(service.start(setup)) << service.errors();
  RelayClient client = RelayClient::connect_pipe(service.pipe_path());
  ASSERT_TRUE(client.send_request(RelayRequest().remote_addr("127.0.0.1").url_var("template", "site/left")));
  const RelayReply reply = client.read_reply();
  ASSERT_TRUE(reply.ended) << reply.error;
  const std::size_t at = reply.text.find("pids ");
  ASSERT_NE(at, std::string::npos) << reply.text;
  std::istringstream numbers(reply.text.substr(at + 5));
  pid_t shell = -1, sleeper = -1;
  numbers >> shell >> sleeper;
  ASSERT_GT(shell, 0) << reply.text;
  ASSERT_GT(sleeper, 0) << reply.text;
  EXPECT_FALSE(process_ended(shell));
  EXPECT_FALSE(process_ended(sleeper));

  EXPECT_EQ(service.stop(), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!(process_ended(shell) && process_ended(sleeper)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (const pid_t pid : {shell, sleeper}) {
    EXPECT_TRUE(process_ended(pid)) << pid;
    if (read_proc_stat(pid).state != 0 && !process_ended(pid)) ::kill(pid, SIGKILL);
  }
}

// A group the test may give the socket: any group for root, one of its own otherwise.
std::string a_group_of_ours() {
  const gid_t gid = ::geteuid() == 0 ? 65534 : ::getegid();
  const group* g = ::getgrgid(gid);
  return g != nullptr ? g->gr_name : std::to_string(gid);
}

TEST(ServiceStartTest, ThePipeGroupIsTheSocketsGroup) {
  const std::string name = a_group_of_ours();
  ServiceSetup setup;
  setup.extra_args = {"--pipe-group", name};
  ServiceProcess service;
  ASSERT_TRUE(service.start(setup)) << service.errors();
  struct stat st {};
  ASSERT_EQ(::stat(service.pipe_path().c_str(), &st), 0);
  const group* g = ::getgrgid(st.st_gid);
  EXPECT_EQ(g != nullptr ? g->gr_name : std::to_string(st.st_gid), name);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(service.stop(), 0);

  ServiceProcess unknown;
  setup.extra_args = {"--pipe-group", "no-such-group-here"};
  EXPECT_FALSE(unknown.start(setup));
  EXPECT_EQ(unknown.wait_exit(), 2);
  EXPECT_EQ(unknown.errors(), "VyxService: no such group: no-such-group-here\n");
}

// A port of 127.0.0.1 where nothing listens, held for as long as the socket lives.
UniqueFd closed_port() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd.reset();
  return fd;
}

// A data source that cannot connect at the start is logged with the driver's reason after its line; the
// example's data source reports its database missing rather than make an empty one.
TEST(ServiceStartTest, ADataSourceThatCannotConnectIsLoggedWithTheDriversReason) {
  TempDir data;
  const UniqueFd refused = closed_port();
  ASSERT_TRUE(refused);
  OdbcConfig::instance().add_postgres("RefusedPg", bound_port(refused.get()), "postgres");
  std::string example = read_file(source_file("example/odbc.ini"));
  example = std::regex_replace(example.substr(example.find("[VyxExample]")), std::regex("VyxExample"),
                               "MissingExample");
  example =
      std::regex_replace(example, std::regex("\nDatabase=[^\n]*"), "\nDatabase=" + data.file("gone.db"));
  OdbcConfig::instance().add_section(example);
  const struct {
    const char* name;
    std::string reason;  // the start of the driver's line
  } cases[] = {
      {"RefusedPg", "Error: SQLSTATE 08001: "},
      {"MissingExample", "Error: SQLSTATE HY000: "},
  };
  ServiceSetup setup;
  setup.extra_ini = "[ODBC]\n";
  for (std::size_t i = 0; i < std::size(cases); ++i)
    setup.extra_ini += "SQLDataSource" + std::to_string(i + 1) + "=" + cases[i].name + "\n";
  ServiceProcess service;
  ASSERT_TRUE(service.start(setup)) << service.errors() << service.log();
  EXPECT_EQ(service.data_sources(),
            "data sources: 0 of 2 connected (RefusedPg, MissingExample not connected)");
  const std::string log = service.log();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string failed = "Error:PreConnection failed for datasource: " + std::string(c.name) + "\n";
    const std::size_t at = log.find(failed);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.compare(at + failed.size(), c.reason.size(), c.reason), 0) << log;
  }
  EXPECT_FALSE(std::filesystem::exists(data.file("gone.db")));
  EXPECT_EQ(service.stop(), 0);
}

}  // namespace
}  // namespace vyx::test
