// VyxService running programs and talking to a TCP peer for a page: vyxrun with its output in a variable, a
// client's value that stays one argument and never names the program, the bound on programs left running, the
// end of every program at the stop, and a socket round trip whose handle a second request closes.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "tests/e2e/service_process.h"
#include "tests/support/eventually.h"
#include "tests/support/proc_stat.h"
#include "tests/support/relay_client.h"
#include "tests/support/temp_dir.h"

namespace vyx::test {
namespace {

constexpr const char* kRunPage =
    "<vyxrun exe=\"printf\" inpara=\"[%s] #url.arg#\" outvar=\"said\">"
    "<vyxrun exe=\"ls\" inpara=\"/proc/self/fd\" outvar=\"fds\">"
    "<vyxprint>said=#said#;fds=#fds#;</vyxprint>";

constexpr const char* kOpenPage =
    "<vyxsocketopen IPAddress=\"127.0.0.1\" PortNumber=#url.port# Handle=h RetVar=r>"
    "<vyxsocketsendtext Text=\"ping\" Handle=#h# RetVar=s>"
    "<vyxsocketrcvtext Text=got Handle=#h# RetVar=t>"
    "<vyxprint>handle=#h#;#r#-#s#-#t#;got=#got#;</vyxprint>";

constexpr const char* kClosePage =
    "<vyxsocketclose Handle=#url.h# RetVar=c><vyxsocketsendtext Text=late Handle=#url.h# RetVar=s>"
    "<vyxprint>closed=#c#-#s#;</vyxprint>";

// The programs that `parent` started and that still run, by pid.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos || close + 4 > text.size()) continue;
    char state = 0;
    pid_t ppid = -1;
    std::istringstream(text.substr(close + 2)) >> state >> ppid;
    if (ppid == parent) children.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return children;
}

// Programs left running by the service, killed on every way out of a test, while they still run.
class KillOnExit {
 public:
  KillOnExit() = default;
  KillOnExit(const KillOnExit&) = delete;
  KillOnExit& operator=(const KillOnExit&) = delete;
  ~KillOnExit() { kill_all(); }
  void add(const std::vector<pid_t>& pids) { pids_.insert(pids_.end(), pids.begin(), pids.end()); }
  void kill_one() {
    if (pids_.empty()) return;
    ::kill(pids_.back(), SIGKILL);
    pids_.pop_back();
  }
  void kill_all() {
    while (!pids_.empty()) kill_one();
  }

 private:
  std::vector<pid_t> pids_;
};

// Process groups that a test's programs run in, killed on every way out of the test while a process of them
// still runs.
class KillGroupsOnExit {
 public:
  KillGroupsOnExit() = default;
  KillGroupsOnExit(const KillGroupsOnExit&) = delete;
  KillGroupsOnExit& operator=(const KillGroupsOnExit&) = delete;
  ~KillGroupsOnExit() {
    for (const pid_t group : groups_)
      if (running_in_group(group) > 0) ::kill(-group, SIGKILL);
  }
  void add(pid_t group) { groups_.push_back(group); }

 private:
  std::vector<pid_t> groups_;
};

// An echo peer on 127.0.0.1 for one connection; it notes when that connection ends.
class EchoPeer {
 public:
  EchoPeer() : listener_(tcp_listen("127.0.0.1", 0, 4)), thread_([this] { serve(); }) {}
  ~EchoPeer() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return bound_port(listener_.get()); }
  bool ended() const { return ended_; }

 private:
  void serve() {
    pollfd waiting{listener_.get(), POLLIN, 0};
    while (!stop_ && ::poll(&waiting, 1, 10) == 0) {
    }
    if (stop_) return;
    UniqueFd conn = accept_connection(listener_.get());
    set_receive_timeout(conn.get(), 20);
    char buffer[1024];
    while (!stop_) {
      const ssize_t n = ::recv(conn.get(), buffer, sizeof buffer, 0);
      if (n == 0) break;
      if (n > 0) ::send(conn.get(), buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL);
    }
    ended_ = !stop_;
  }

  UniqueFd listener_;
  std::atomic<bool> stop_{false}, ended_{false};
  std::thread thread_;
};

class ProgramsSocketsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(site_.file("site"));
    site_.write("site/run.vtp", kRunPage);
    site_.write("site/open.vtp", kOpenPage);
    site_.write("site/close.vtp", kClosePage);
    site_.write("site/find.vtp", "<vyxrun exe=\"find " + site_.file("site") +
                                     " -name #url.pat#\" outvar=\"o\"><vyxprint>found=#o#;</vyxprint>");
    site_.write("site/doruze.ini", "[Admin]\nAdminPassword=Hidden-77\n");
    site_.write("site/victim.txt", "kept");
    site_.write("site/exe.vtp",
                "<vyxrun exe=\"#url.p#\" outvar=\"o\"><vyxprint>after;exe=#EXEFile#;</vyxprint>");
    ServiceSetup setup;
    setup.extra_ini = site_template_ini(site_.file("site")) + "[VyxRun]\nVyxRunEnabled=1\n";
    ASSERT_TRUE(service_.start(setup)) << service_.errors() << service_.log();
  }

  std::string page(const std::string& name, const std::string& var, const std::string& value) {
    RelayRequest r;
    r.remote_addr("127.0.0.1").url_var("template", "site/" + name).url_var(var, value);
    RelayClient client = RelayClient::connect_pipe(service_.pipe_path());
    EXPECT_TRUE(client.send_request(r));
    const RelayReply reply = client.read_reply();
    EXPECT_TRUE(reply.ended) << reply.error;
    return reply.text;
  }

  TempDir site_;
  ServiceProcess service_;
};

TEST_F(ProgramsSocketsTest, APageRunsAProgramWithoutAShellAndTheChildHoldsOnlyItsStandardDescriptors) {
  const std::string text = page("run", "arg", "a;touch " + site_.file("x"));
  EXPECT_NE(text.find("said=[a;touch " + site_.file("x") + "];"), std::string::npos) << text;  // one argument
  // ls's own listing of the folder is its 3: the service's listeners, pipe and log never reach the child.
  EXPECT_NE(text.find("fds=0\n1\n2\n3\n;"), std::string::npos) << text;
  EXPECT_FALSE(std::filesystem::exists(site_.file("x")));
  EXPECT_EQ(service_.stop(), 0) << service_.errors();
}

// Reproductions of a client that tried to add arguments of its own to a find: its value is one name pattern.
TEST_F(ProgramsSocketsTest, AClientsValueIsOneArgument) {
  const struct {
    const char* pattern;
    const char* found;  // what the page shows of find's output
  } kCases[] = {
      {"doruze.ini", "found=%s/doruze.ini\n;"},
      {"doruze.ini -exec /bin/cat {} ;", "found=;"},
      {"victim.txt -delete", "found=;"},
      {"\"victim.txt\" -o -name \"*\"", "found=;"},
  };
  for (const auto& c : kCases) {
    const std::string text = page("find", "pat", c.pattern);
    std::string found = c.found;
    if (const std::size_t at = found.find("%s"); at != std::string::npos)
      found.replace(at, 2, site_.file("site"));
    EXPECT_NE(text.find(found), std::string::npos) << c.pattern << ": " << text;
    EXPECT_EQ(text.find("Hidden-77"), std::string::npos) << c.pattern << ": " << text;
  }
  EXPECT_EQ(site_.read("site/victim.txt"), "kept");
  EXPECT_EQ(service_.stop(), 0) << service_.errors();
}

TEST_F(ProgramsSocketsTest, AProgramAClientNamesIsNeverStarted) {
  const std::string made = site_.file("made");
  const std::string text = page("exe", "p", "touch " + made);
  EXPECT_NE(text.find("The program could not be started."), std::string::npos) << text;
  EXPECT_NE(text.find("after;exe=touch " + made + ";"), std::string::npos) << text;
  EXPECT_FALSE(std::filesystem::exists(made));
  EXPECT_NE(service_.log().find("Error: VyxRun program named by a value from outside the template\n"),
            std::string::npos)
      << service_.log();
  EXPECT_EQ(service_.log().find("Begin run"), std::string::npos);
  EXPECT_EQ(service_.stop(), 0) << service_.errors();
}

// Programs past their time-out (here one of 0 seconds) run on; beyond the bound no more are started, until
// some of them end.
TEST_F(ProgramsSocketsTest, AtMost64ProgramsAreLeftRunningPastTheirTimeOut) {
  std::string linger;
  for (int i = 0; i < 64; ++i) linger += "<vyxrun exe=\"sleep 60\" timeout=\"0\">";
  site_.write("site/linger.vtp", linger + "<vyxprint>left;</vyxprint>");
  site_.write("site/more.vtp", "<vyxrun exe=\"touch " + site_.file("more") +
                                   "\" timeout=\"5\"><vyxprint>after;exe=#EXEFile#;</vyxprint>");
  KillOnExit lingering;
  const std::string left = page("linger", "x", "1");
  lingering.add(children_of(service_.pid()));
  EXPECT_NE(left.find("left;"), std::string::npos) << left;
  EXPECT_EQ(children_of(service_.pid()).size(), 64u);

  const std::string refused = page("more", "x", "1");
  EXPECT_NE(refused.find("The program could not be started."), std::string::npos) << refused;
  EXPECT_NE(refused.find("after;exe=touch " + site_.file("more") + ";"), std::string::npos) << refused;
  EXPECT_FALSE(std::filesystem::exists(site_.file("more")));
  EXPECT_NE(service_.log().find("Error: VyxRun refused: too many programs still run past their time-out\n"),
            std::string::npos)
      << service_.log();

  // One ends: its place is free again once the service has reaped it.
  lingering.kill_one();
  bool ran = false;
  for (int i = 0; i < 200 && !ran; ++i) {
    page("more", "x", "1");
    ran = std::filesystem::exists(site_.file("more"));
    if (!ran) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ran);
  lingering.kill_all();
  EXPECT_EQ(service_.stop(), 0) << service_.errors();
}

// The stop ends a program that a page still waits for within its time-out (the stop cuts the page off), and
// one left running past its time-out, each with the program it started in its process group.
TEST_F(ProgramsSocketsTest, TheStopEndsEveryProgramWithItsProcessGroup) {
  const std::string run = "<vyxrun exe=\"/bin/sh\" inpara=\"-c \"\"sleep 300 & sleep 300\"\"\" timeout=";
  site_.write("site/left.vtp", run + "\"0\"><vyxprint>left;</vyxprint>");
  site_.write("site/waits.vtp", run + "\"600\"><vyxprint>waited;</vyxprint>");
  KillGroupsOnExit groups;
  const std::string left = page("left", "x", "1");
  EXPECT_NE(left.find("left;"), std::string::npos) << left;
  const std::vector<pid_t> first = children_of(service_.pid());
  ASSERT_EQ(first.size(), 1u);
  groups.add(first[0]);

  RelayRequest r;
  r.remote_addr("127.0.0.1").url_var("template", "site/waits");
  RelayClient waiting = RelayClient::connect_pipe(service_.pipe_path());
  ASSERT_TRUE(waiting.send_request(r));
  pid_t waited = -1;
  ASSERT_TRUE(eventually([&] {
    for (const pid_t pid : children_of(service_.pid()))
      if (pid != first[0]) waited = pid;
    return waited > 0;
  }));
  groups.add(waited);
  // Each shell, its sleep and the sleep it left in the background.
  for (const pid_t group : {first[0], waited})
    ASSERT_TRUE(eventually([group] { return running_in_group(group) == 3; })) << group;

  EXPECT_EQ(service_.stop(), 0) << service_.errors();
  for (const pid_t group : {first[0], waited})
    EXPECT_TRUE(eventually([group] { return running_in_group(group) == 0; })) << group;
}

// A program that ends at once and leaves a process running in the background, in its process group or in a
// session of its own (as a program that starts a daemon does): the service, its parent now, ends both at the
// stop.
TEST_F(ProgramsSocketsTest, TheStopEndsWhatAProgramLeftRunningWhateverItsGroup) {
  const struct {
    const char* name;
    const char* start;  // what the program starts in the background
    bool own_session;
  } kCases[] = {{"group", "sleep 3171", false}, {"session", "setsid sleep 3171", true}};
  KillOnExit lingering;
  std::vector<UniqueFd> follow;
  for (const auto& c : kCases) {
    const std::string pid_file = site_.file(std::string(c.name) + ".pid");
    site_.write(std::string(c.name) + ".sh",
                std::string(c.start) + " >/dev/null 2>&1 &\necho $! >" + pid_file + "\n");
    site_.write("site/" + std::string(c.name) + ".vtp", "<vyxrun exe=\"/bin/sh " +
                                                            site_.file(std::string(c.name) + ".sh") +
                                                            "\" timeout=\"10\"><vyxprint>ran;</vyxprint>");
    const std::string text = page(c.name, "x", "1");
    EXPECT_NE(text.find("ran;"), std::string::npos) << c.name << ": " << text;
    const pid_t sleeper = std::atoi(site_.read(std::string(c.name) + ".pid").c_str());
    ASSERT_GT(sleeper, 0) << c.name;
    lingering.add({sleeper});
    follow.emplace_back(static_cast<int>(::syscall(SYS_pidfd_open, sleeper, 0)));
    ASSERT_TRUE(follow.back()) << c.name;
    EXPECT_EQ(read_proc_stat(sleeper).parent, service_.pid()) << c.name;
    if (c.own_session) {
      EXPECT_TRUE(eventually([&] { return ::getsid(sleeper) == sleeper; })) << c.name;
    }
  }

  EXPECT_EQ(service_.stop(), 0) << service_.errors();
  for (std::size_t i = 0; i < follow.size(); ++i) {
    pollfd ended{follow[i].get(), POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, 20000), 1) << kCases[i].name;  // a bound that only a fault reaches
  }
}

// What a program leaves behind in a session of its own is reaped when it ends, whether it ends before its
// program or after: no zombie stays under the service.
TEST_F(ProgramsSocketsTest, WhatAProgramLeavesInASessionOfItsOwnLeavesNoZombie) {
  const std::string go = site_.file("go");
  site_.write("at_once.sh", "setsid true >/dev/null 2>&1 &\n");
  site_.write("later.sh",
              "setsid sh -c 'while [ ! -e " + go + " ]; do sleep 0.01; done' >/dev/null 2>&1 &\n");
  for (const char* name : {"at_once", "later"})
    site_.write("site/" + std::string(name) + ".vtp", "<vyxrun exe=\"/bin/sh " +
                                                          site_.file(std::string(name) + ".sh") +
                                                          "\" timeout=\"10\"><vyxprint>ran;</vyxprint>");
  constexpr int kPages = 20;
  for (int i = 0; i < kPages; ++i) {
    EXPECT_NE(page("at_once", "x", "1").find("ran;"), std::string::npos);
    EXPECT_NE(page("later", "x", "1").find("ran;"), std::string::npos);
  }
  // Those that wait for the word run on, the service's children now; the others are gone.
  EXPECT_TRUE(eventually([&] {
    const std::vector<pid_t> children = children_of(service_.pid());
    return children.size() == kPages && std::all_of(children.begin(), children.end(), [](pid_t pid) {
             return read_proc_stat(pid).state != 'Z';
           });
  })) << children_of(service_.pid()).size();
  site_.write("go", "");
  EXPECT_TRUE(eventually([&] { return children_of(service_.pid()).empty(); }))
      << children_of(service_.pid()).size() << " children left";
  EXPECT_EQ(service_.stop(), 0) << service_.errors();
}

// A client's value after a ">" that the template wrote would name the output file: nothing runs, with outvar
// (where the ">" only ends the command line) as without.
TEST_F(ProgramsSocketsTest, AnOutputFileAClientNamesRunsNothingWithOrWithoutOutvar) {
  const std::string ran = site_.file("ran");
  for (const char* outvar : {"", " outvar=\"o\""}) {
    site_.write("site/out.vtp", "<vyxrun exe=\"touch\" inpara=\"" + ran + " >" + site_.file("#url.n#") +
                                    "\"" + outvar + "><vyxprint>after;</vyxprint>");
    const std::string text = page("out", "n", "client.txt");
    EXPECT_NE(text.find("The program could not be started."), std::string::npos) << outvar << ": " << text;
    EXPECT_NE(text.find("after;"), std::string::npos) << outvar << ": " << text;
  }
  EXPECT_FALSE(std::filesystem::exists(ran));
  EXPECT_FALSE(std::filesystem::exists(site_.file("client.txt")));
  EXPECT_EQ(service_.log().find("Begin run"), std::string::npos) << service_.log();
  EXPECT_EQ(service_.stop(), 0) << service_.errors();
}

TEST_F(ProgramsSocketsTest, ASocketOpenedByOneRequestIsClosedByAnother) {
  EchoPeer peer;
  const std::string opened = page("open", "port", std::to_string(peer.port()));
  EXPECT_NE(opened.find(";1-1-1;got=ping;"), std::string::npos) << opened;
  const std::size_t at = opened.find("handle=");
  ASSERT_NE(at, std::string::npos) << opened;
  const std::string handle = opened.substr(at + 7, opened.find(';', at) - at - 7);

  const std::string closed = page("close", "h", handle);
  EXPECT_NE(closed.find("closed=1-0;"), std::string::npos) << closed;
  for (int i = 0; i < 200 && !peer.ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(peer.ended());
  EXPECT_EQ(service_.stop(), 0) << service_.errors();
}

}  // namespace
}  // namespace vyx::test
