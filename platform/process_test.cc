#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/proc_stat.h"
#include "tests/support/slow_fifo.h"
#include "tests/support/temp_dir.h"

namespace vyx {
namespace {

using Args = std::vector<std::string>;

// What the tests' programs leave behind is this process's to reap and end, as it is the server's. Made before
// main, so that every thread inherits the block of SIGCHLD.
const bool adopted = adopt_orphaned_programs();

TEST(SplitCommandLine, FollowsTheWindowsRuntimeRules) {
  const struct {
    const char* name;
    const char* line;
    Args args;
  } kCases[] = {
      {"empty", "", {}},
      {"program alone", "prog", {"prog"}},
      {"blanks and tabs separate", "prog  a\tb ", {"prog", "a", "b"}},
      {"quotes group blanks", "prog \"a b\" c", {"prog", "a b", "c"}},
      {"quotes inside a word", "prog a\"b c\"d", {"prog", "ab cd"}},
      {"empty quotes are an argument", "prog \"\" x", {"prog", "", "x"}},
      {"doubled quote inside quotes", "prog \"a\"\"b\"", {"prog", "a\"b"}},
      {"backslashes alone are literal", "prog a\\\\b c\\", {"prog", "a\\\\b", "c\\"}},
      {"escaped quote", "prog a\\\"b", {"prog", "a\"b"}},
      {"even backslashes before a quote", "prog \"a\\\\\" b", {"prog", "a\\", "b"}},
      {"odd backslashes before a quote", "prog \"a\\\\\\\" b\"", {"prog", "a\\\" b"}},
      {"quoted program name keeps backslashes", "\"c:\\my dir\\p\" x", {"c:\\my dir\\p", "x"}},
      {"program name has no escapes", "p\\\"q r", {"p\\\"q", "r"}},
      {"unclosed quote runs to the end", "prog \"a b", {"prog", "a b"}},
      {"shell characters are plain", "prog ; touch x | y", {"prog", ";", "touch", "x", "|", "y"}},
  };
  for (const auto& c : kCases) EXPECT_EQ(split_command_line(c.line), c.args) << c.name;
}

// A line written as pieces: template text, and [values] whose characters stand for themselves.
struct Marked {
  std::string line;
  PlainSpans plain;
};

Marked mark(std::string_view written) {
  Marked m;
  for (const char c : written) {
    if (c == '[') {
      m.plain.emplace_back(m.line.size(), m.line.size());
    } else if (c == ']') {
      m.plain.back().second = m.line.size();
    } else {
      m.line += c;
    }
  }
  return m;
}

TEST(SplitCommandLine, PlainCharactersNeverSplitQuoteOrEscape) {
  const struct {
    const char* name;
    const char* written;  // [...] marks a value's characters
    Args args;
    bool program_has_plain;
  } kCases[] = {
      {"blanks of a value",
       "find . -name [x -exec cat {} ;]",
       {"find", ".", "-name", "x -exec cat {} ;"},
       false},
      {"a value touching text", "prog -name=[a b] c", {"prog", "-name=a b", "c"}, false},
      {"quotes of a value", "prog [a\" b \"c]", {"prog", "a\" b \"c"}, false},
      {"a value's quote inside the template's", "prog \"[a\" -x \"]\" y", {"prog", "a\" -x \"", "y"}, false},
      {"backslashes of a value before its quote", "prog [a\\\\\" b]", {"prog", "a\\\\\" b"}, false},
      {"a value's backslash before the template's quote", "prog \"[a\\]\" b", {"prog", "a\\", "b"}, false},
      {"the template's backslash before a value's quote", "prog x\\[\"y]", {"prog", "x\\\"y"}, false},
      {"a value's blank alone", "prog [ ] x", {"prog", " ", "x"}, false},
      {"a value's tab and quote pair", "prog [\t\"\"]", {"prog", "\t\"\""}, false},
      {"two values with a blank between", "prog [a b] [c]", {"prog", "a b", "c"}, false},
      {"template text splits as before", "prog \"a b\" c\\\"d", {"prog", "a b", "c\"d"}, false},
      {"the program from a value", "[/bin/sh -c id]", {"/bin/sh -c id"}, true},
      {"part of the program from a value", "/bin/[sh] x", {"/bin/sh", "x"}, true},
      {"a quoted program from a value", "\"[sh\" x]\" y", {"sh\" x", "y"}, true},
      {"a value's blank ahead of the program", "[ ]prog", {" prog"}, true},
      {"a value only after the program", "prog [x]", {"prog", "x"}, false},
      {"an empty value alone", "prog a [] b", {"prog", "a", "", "b"}, false},
      {"an empty value last", "prog a []", {"prog", "a", ""}, false},
      {"empty values apart", "prog [] [] x", {"prog", "", "", "x"}, false},
      {"empty values touching are one", "prog [][] x", {"prog", "", "x"}, false},
      {"an empty value touching text", "prog a[] []b -x=[]", {"prog", "a", "b", "-x="}, false},
      {"an empty value inside quotes", "prog \"a [] b\" c", {"prog", "a  b", "c"}, false},
      {"an empty value beside a value", "prog [] [x]", {"prog", "", "x"}, false},
  };
  for (const auto& c : kCases) {
    const Marked m = mark(c.written);
    const SplitCommand split = split_command_line(m.line, m.plain);
    EXPECT_EQ(split.args, c.args) << c.name;
    EXPECT_EQ(split.program_has_plain, c.program_has_plain) << c.name;
  }
}

class SpawnTest : public ::testing::Test {
 protected:
  // Waits (bounded) until every child handed to the reaper is reaped.
  static bool reaped_soon() {
    for (int i = 0; i < 300; ++i) {
      if (children_awaiting_reap() == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  test::TempDir temp_;
};

TEST_F(SpawnTest, OutputGoesToTheGivenDescriptor) {
  const std::string out = temp_.file("out");
  UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ChildProcess child;
  ASSERT_EQ(spawn_program(split_command_line("echo \"a  b\" c"), fd.get(), child), 0);
  EXPECT_TRUE(wait_child(child, kWaitForever));
  EXPECT_EQ(test::read_file(out), "a  b c\n");
}

TEST_F(SpawnTest, AMissingProgramGivesItsErrno) {
  ChildProcess child;
  EXPECT_EQ(spawn_program({"vyx-no-such-program"}, -1, child), ENOENT);
  EXPECT_EQ(spawn_program({}, -1, child), ENOENT);
  EXPECT_EQ(child.pid, -1);
}

// Only 0 to 2 reach the child, even a descriptor the server left inheritable, and the server's blocked and
// ignored signals are not the child's.
TEST_F(SpawnTest, TheChildHoldsOnlyItsStandardDescriptorsInANewSession) {
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);  // without close-on-exec
  sigset_t block, saved;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &saved), 0);
  const auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  ChildProcess child;
  const int rc = spawn_program({"sleep", "5"}, -1, child);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ::signal(SIGPIPE, old_pipe);
  ::close(leaked[0]);
  ::close(leaked[1]);
  ASSERT_EQ(rc, 0);

  // The program opens and closes files of its own while it starts (its locale): a leaked descriptor stays.
  const std::set<std::string> only_standard = {"0", "1", "2"};
  std::set<std::string> fds;
  for (int i = 0; i < 100 && fds != only_standard; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    fds.clear();
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(child.pid) + "/fd"))
      fds.insert(e.path().filename().string());
  }
  EXPECT_EQ(fds, only_standard);
  EXPECT_EQ(::getsid(child.pid), child.pid);
  std::ifstream status("/proc/" + std::to_string(child.pid) + "/status");
  std::string line, blocked, ignored;
  while (std::getline(status, line)) {
    if (line.rfind("SigBlk:", 0) == 0) blocked = line;
    if (line.rfind("SigIgn:", 0) == 0) ignored = line;
  }
  // The C library keeps two real-time signals of its own; the standard ones are what count.
  const auto standard = [](const std::string& l) {
    return std::stoull(l.substr(8), nullptr, 16) & 0x7fffffffu;
  };
  EXPECT_EQ(standard(blocked), 0u) << blocked;
  EXPECT_EQ(standard(ignored), 0u) << ignored;
  ::kill(child.pid, SIGKILL);
  EXPECT_TRUE(wait_child(child, kWaitForever));
}

TEST_F(SpawnTest, AChildPastItsTimeOutRunsOnAndIsReapedLater) {
  ChildProcess child;
  ASSERT_EQ(spawn_program({"sleep", "0.3"}, -1, child), 0);
  const pid_t pid = child.pid;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_child(child, 50));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  EXPECT_EQ(::kill(pid, 0), 0);  // still running
  EXPECT_TRUE(reaped_soon());
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));  // no zombie left
}

// Children of this test that are still ours are killed on every way out.
class KillOnExit {
 public:
  KillOnExit() = default;
  KillOnExit(const KillOnExit&) = delete;
  KillOnExit& operator=(const KillOnExit&) = delete;
  ~KillOnExit() { kill_all(); }
  void add(pid_t pid) { pids_.push_back(pid); }
  void kill_all() {
    for (const pid_t pid : pids_)
      if (parent_of(pid) == ::getpid()) ::kill(pid, SIGKILL);
    pids_.clear();
  }

 private:
  static pid_t parent_of(pid_t pid) { return test::read_proc_stat(pid).parent; }
  std::vector<pid_t> pids_;
};

// Past the bound, a child whose wait runs out is not left running: it ends with its wait.
TEST_F(SpawnTest, NoMoreThanTheBoundOfChildrenAreLeftRunning) {
  ASSERT_TRUE(reaped_soon());
  KillOnExit children;
  for (std::size_t i = 0; i < kMaxChildrenLeftRunning; ++i) {
    EXPECT_TRUE(child_may_be_left_running());
    ChildProcess child;
    ASSERT_EQ(spawn_program({"sleep", "60"}, -1, child), 0);
    children.add(child.pid);
    EXPECT_FALSE(wait_child(child, 0));
  }
  EXPECT_FALSE(child_may_be_left_running());
  ChildProcess extra;
  ASSERT_EQ(spawn_program({"sleep", "60"}, -1, extra), 0);
  const pid_t extra_pid = extra.pid;
  children.add(extra_pid);
  EXPECT_FALSE(wait_child(extra, 0));
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(extra_pid)));  // killed and reaped
  EXPECT_EQ(children_awaiting_reap(), kMaxChildrenLeftRunning);
  children.kill_all();
  EXPECT_TRUE(reaped_soon());
  EXPECT_TRUE(child_may_be_left_running());
}

bool ended_soon(pid_t pid) {
  for (int i = 0; i < 300; ++i) {
    if (test::process_ended(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The stop ends a program left past its time-out together with what it started in its process group, and
// reaps it at once.
TEST_F(SpawnTest, EndingChildrenLeftRunningKillsTheirGroupsAndReapsThem) {
  ASSERT_TRUE(reaped_soon());
  KillOnExit children;
  const std::string out = temp_.file("pid");
  UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ChildProcess child;
  ASSERT_EQ(spawn_program({"sh", "-c", "sleep 60 & echo $!; wait"}, fd.get(), child), 0);
  const pid_t pid = child.pid;
  children.add(pid);
  std::string written;
  for (int i = 0; i < 300 && written.find('\n') == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    written = test::read_file(out);
  }
  const pid_t sleeper = std::atoi(written.c_str());
  ASSERT_GT(sleeper, 0) << written;
  EXPECT_FALSE(wait_child(child, 0));
  EXPECT_EQ(children_awaiting_reap(), 1u);

  end_children_left_running();
  EXPECT_EQ(children_awaiting_reap(), 0u);
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));  // killed and reaped
  const bool sleeper_ended = ended_soon(sleeper);
  EXPECT_TRUE(sleeper_ended);
  if (!sleeper_ended) ::kill(sleeper, SIGKILL);

  // Children left running later are followed as before.
  ASSERT_EQ(spawn_program({"sleep", "1"}, -1, child), 0);
  EXPECT_FALSE(wait_child(child, 0));
  EXPECT_TRUE(reaped_soon());
}

// The stop also ends a program that a wait still follows, and one that ignores SIGTERM gets SIGKILL after the
// grace; while starts are closed nothing runs.
TEST_F(SpawnTest, EndingChildrenEndsTheOnesAWaitFollowsAndKillsWhatIgnoresTheRequest) {
  ASSERT_TRUE(reaped_soon());
  KillOnExit children;
  const struct {
    const char* script;
    bool ignores_term;
  } kCases[] = {{"sleep 60 & wait", false}, {"trap '' TERM; sleep 60 & wait", true}};
  for (const auto& c : kCases) {
    ChildProcess child;
    ASSERT_EQ(spawn_program({"sh", "-c", c.script}, -1, child), 0);
    const pid_t group = child.pid;
    children.add(group);
    std::thread waiter([&child] { EXPECT_TRUE(wait_child(child, 30000)); });
    bool started = false;
    for (int i = 0; i < 300 && !started; ++i) {
      started = test::running_in_group(group) == 2;
      if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(started) << c.script;
    const auto begin = std::chrono::steady_clock::now();
    end_children_left_running();
    const auto took = std::chrono::steady_clock::now() - begin;
    waiter.join();
    EXPECT_EQ(test::running_in_group(group), 0) << c.script;
    if (c.ignores_term) {
      EXPECT_GE(took, kProgramEndGrace) << c.script;  // SIGKILL only after the grace
    }
    EXPECT_LT(took, kProgramEndGrace * 10) << c.script;
  }

  close_program_starts(true);
  ChildProcess refused;
  EXPECT_EQ(spawn_program({"sleep", "60"}, -1, refused), ECANCELED);
  EXPECT_EQ(refused.pid, -1);
  close_program_starts(false);
  ChildProcess child;
  ASSERT_EQ(spawn_program({"true"}, -1, child), 0);
  EXPECT_TRUE(wait_child(child, kWaitForever));
}

// A program that ends and leaves a process behind, in its own process group or in a session of its own (as a
// program that starts a daemon does): that process becomes ours, is reaped when it ends (no zombie stays),
// and the stop ends what still runs and reaps it at once.
TEST_F(SpawnTest, WhatAProgramLeavesBehindIsReapedAndEndedByTheStopWhateverItsGroup) {
  ASSERT_TRUE(adopted);
  ASSERT_TRUE(reaped_soon());
  const struct {
    const char* name;
    const char* script;
    bool own_session;
  } kCases[] = {
      {"in the program's group", "sleep 60 >/dev/null 2>&1 & echo $!", false},
      {"in a session of its own", "setsid sleep 60 >/dev/null 2>&1 & echo $!", true},
  };
  for (const auto& c : kCases) {
    KillOnExit children;
    pid_t left[2] = {-1, -1};
    for (pid_t& sleeper : left) {
      const std::string out = temp_.file("left");
      UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      ChildProcess child;
      ASSERT_EQ(spawn_program({"sh", "-c", c.script}, fd.get(), child), 0) << c.name;
      const pid_t group = child.pid;
      ASSERT_TRUE(wait_child(child, kWaitForever)) << c.name;
      sleeper = std::atoi(test::read_file(out).c_str());
      ASSERT_GT(sleeper, 0) << c.name;
      children.add(sleeper);
      EXPECT_EQ(test::read_proc_stat(sleeper).parent, ::getpid()) << c.name;
      // setsid runs in the background job's own process; sleep takes its place once it has moved.
      ASSERT_TRUE(test::eventually([&] {
        return c.own_session ? ::getsid(sleeper) == sleeper : test::read_proc_stat(sleeper).group == group;
      })) << c.name;
    }

    // One ends after its program was reaped: it is reaped at once.
    ::kill(left[0], SIGKILL);
    EXPECT_TRUE(test::eventually([&] { return test::read_proc_stat(left[0]).state == 0; })) << c.name;

    const auto begin = std::chrono::steady_clock::now();
    end_children_left_running();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, kProgramEndGrace) << c.name;  // it ended on SIGTERM
    EXPECT_EQ(test::read_proc_stat(left[1]).state, 0) << c.name;                      // ended and reaped
  }
}

// The stop also ends what becomes the server's child while it stops: a daemon that a program left behind in
// a session of its own keeps a child in another session, which is ours only once the daemon ended.
TEST_F(SpawnTest, TheStopEndsWhatBecomesOursWhileItStops) {
  ASSERT_TRUE(adopted);
  ASSERT_TRUE(reaped_soon());
  temp_.write("daemon.sh", "setsid sleep 60 >/dev/null 2>&1 &\necho $! >" + temp_.file("inner") +
                               "\necho $$ >" + temp_.file("daemon") + "\nwait\n");
  ChildProcess child;
  ASSERT_EQ(
      spawn_program({"sh", "-c", "setsid sh " + temp_.file("daemon.sh") + " >/dev/null 2>&1 &"}, -1, child),
      0);
  ASSERT_TRUE(wait_child(child, kWaitForever));
  pid_t daemon = -1, inner = -1;
  ASSERT_TRUE(test::eventually([&] {
    daemon = std::atoi(temp_.read("daemon").c_str());
    inner = std::atoi(temp_.read("inner").c_str());
    return daemon > 0 && inner > 0 && ::getsid(inner) == inner;
  }));
  KillOnExit children;
  children.add(daemon);
  EXPECT_EQ(test::read_proc_stat(daemon).parent, ::getpid());
  EXPECT_EQ(test::read_proc_stat(inner).parent, daemon);

  const auto begin = std::chrono::steady_clock::now();
  end_children_left_running();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, kProgramEndGrace);  // each ended on SIGTERM
  EXPECT_EQ(test::read_proc_stat(daemon).state, 0);
  const bool inner_gone = test::read_proc_stat(inner).state == 0;
  EXPECT_TRUE(inner_gone);
  if (!inner_gone) ::kill(inner, SIGKILL);
}

// The processes whose parent is this one, running or not yet reaped.
std::vector<pid_t> children_of_this_process() {
  std::vector<pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (test::read_proc_stat(pid).parent == ::getpid()) children.push_back(pid);
  }
  return children;
}

// A program that leaves a process in a session of its own and ends by itself while the stop looks for what
// is left: that process becomes ours only as the program ends, maybe after the look read /proc, and the stop
// ends it all the same. The program ends a little later each round, so that its end meets the looks at
// different points.
TEST_F(SpawnTest, TheStopEndsWhatAProgramEndingMeanwhileLeftBehind) {
  ASSERT_TRUE(adopted);
  ASSERT_TRUE(reaped_soon());
  for (int round = 0; round < 20; ++round) {
    ChildProcess child;
    const std::string script =
        "(trap - TERM; exec setsid sleep 60 >/dev/null 2>&1) & sleep 0.0" + std::to_string(10 + round * 4);
    ASSERT_EQ(spawn_program({"sh", "-c", "trap '' TERM; " + script}, -1, child), 0);
    EXPECT_FALSE(wait_child(child, 0));
    end_children_left_running();
    const std::vector<pid_t> left = children_of_this_process();
    EXPECT_TRUE(left.empty()) << "round " << round;
    for (const pid_t pid : left) ::kill(pid, SIGKILL);
    ASSERT_TRUE(test::eventually([] { return children_of_this_process().empty(); }));
    ASSERT_TRUE(reaped_soon());
  }
}

// Every descriptor this process may open is taken until it goes; the limit is put back then.
class DescriptorsTaken {
 public:
  DescriptorsTaken() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const rlimit lowered{256, saved_.rlim_max};
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0)) >= 0;) taken_.emplace_back(fd);
    full_ = errno == EMFILE;
  }
  ~DescriptorsTaken() {
    taken_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorsTaken(const DescriptorsTaken&) = delete;
  DescriptorsTaken& operator=(const DescriptorsTaken&) = delete;
  bool full() const { return full_; }

 private:
  rlimit saved_{};
  std::vector<UniqueFd> taken_;
  bool full_ = false;
};

// Out of descriptors, a program that started cannot be followed by a pidfd: it is ended and reaped at once,
// not waited for while its start holds back the reaping and the stop of every other child.
TEST_F(SpawnTest, AProgramThatCannotBeFollowedIsEndedAtOnce) {
  ASSERT_TRUE(reaped_soon());
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd output(ends[0]);
  const UniqueFd program_output(ends[1]);
  // The program writes until its output's reader goes, which only a fault lets happen: the guard closes it
  // when the start waited for the program so long.
  std::atomic<bool> returned{false}, guard_closed{false};
  std::thread guard([&] {
    if (test::eventually([&] { return returned.load(); }, std::chrono::seconds(30))) return;
    guard_closed = true;
    output.reset();
  });
  ChildProcess child;
  int rc = 0;
  bool full = false;
  {
    const DescriptorsTaken taken;
    full = taken.full();
    if (full) rc = spawn_program({"yes"}, program_output.get(), child);
  }
  returned = true;
  guard.join();
  ASSERT_TRUE(full);
  EXPECT_EQ(rc, EMFILE);
  EXPECT_EQ(child.pid, -1);
  EXPECT_FALSE(guard_closed);  // ended by its start, not by its output's end
  EXPECT_TRUE(children_of_this_process().empty());
}

// The time-out holds however busy the output keeps the wait: a program that writes faster than its file takes
// the output, so that the pipe is never found empty, ends its wait at its time-out.
TEST_F(SpawnTest, AWaitEndsAtItsTimeOutWhileTheOutputOutrunsItsFile) {
  test::SlowFifo file(temp_.file("slow"));
  ASSERT_TRUE(file.made());
  const UniqueFd out(::open(file.path().c_str(), O_WRONLY | O_CLOEXEC));
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const UniqueFd pipe_out(ends[0]);
  UniqueFd pipe_in(ends[1]);
  ASSERT_EQ(::fcntl(pipe_out.get(), F_SETFL, O_NONBLOCK), 0);
  ChildProcess child;
  ASSERT_EQ(spawn_program({"yes"}, pipe_in.get(), child), 0);
  pipe_in.reset();
  const pid_t pid = child.pid;
  // Each pass moves one piece into the file, which takes it slowly: the pipe is full again by the next.
  const OutputDrain drain{pipe_out.get(), [&](std::chrono::steady_clock::time_point) {
                            char buffer[16384];
                            const ssize_t n = ::read(pipe_out.get(), buffer, sizeof buffer);
                            if (n <= 0) return n < 0 && errno == EAGAIN;
                            return write_all(out.get(),
                                             std::string_view(buffer, static_cast<std::size_t>(n)));
                          }};
  // Only a fault lets the wait run this long: the program is then ended, and the wait sees it end.
  std::atomic<bool> waited{false};
  std::thread guard([&] {
    if (!test::eventually([&] { return waited.load(); }, std::chrono::seconds(30))) ::kill(pid, SIGKILL);
  });
  EXPECT_FALSE(wait_child(child, 300, &drain));
  waited = true;
  guard.join();
  EXPECT_GT(file.bytes_read(), 0u);
  EXPECT_EQ(::kill(pid, SIGKILL), 0);  // left running past its time-out, not yet reaped
  EXPECT_TRUE(reaped_soon());
}

}  // namespace
}  // namespace vyx
