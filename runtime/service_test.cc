/*
 * Runs the shell against a real datagram socket that plays the service manager and checks the
 * reports, the event lines and the exit code. Most of the shell tests put run() on a second
 * thread, because it blocks until a stop, and send controls from the test's own thread. Reading
 * each report with next() keeps the two in step: once the ready report has arrived, a control
 * finds the shell running. The last test calls the notify function directly.
 */
#include "runtime/service.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "tests/support/temp_dir.h"

namespace vyx {
namespace {

constexpr int kLongMs = 20000;  // a guard against a hang, never waited out when the code is right

// The service manager's end: a datagram socket that collects the reports.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ok_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }
  // One datagram is one report, so each call gives exactly one. When nothing comes in time it
  // returns a text that matches no report, and the comparison fails instead of the test hanging.
  std::string next() {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, kLongMs) != 1) return "(none)";
    char buf[512];
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    return n < 0 ? "(error)" : std::string(buf, static_cast<std::size_t>(n));
  }
  bool empty() {
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

 private:
  std::string path_;
  UniqueFd fd_;
  bool ok_ = false;
};

// Supplies hooks that count pauses and resumes and collect the event lines in memory, in place of
// syslog and stderr.
class ServiceShellTest : public ::testing::Test {
 protected:
  ServiceHooks hooks(int start_result) {
    ServiceHooks h;
    h.start = [start_result] {
      // Gives a failed start the error code 0, whatever earlier calls left in errno.
      errno = 0;
      return start_result;
    };
    h.pause = [this] { ++pauses_; };
    h.resume = [this] { ++resumes_; };
    h.status = [] { return std::string("pipe /p"); };
    h.notify_socket = notify_.path();
    h.event_log = [this](const std::string& line) {
      // Lines come from the start-up thread and from the thread that calls control(). The tests
      // read the list without the lock, but only after run() has returned.
      std::lock_guard lock(m_);
      events_.push_back(line);
    };
    return h;
  }

  test::TempDir dir_;
  // Declared after dir_, since members are built in that order and the socket's path lies in that
  // directory.
  NotifySocket notify_{dir_.file("notify")};
  std::atomic<int> pauses_{0}, resumes_{0};
  std::mutex m_;
  std::vector<std::string> events_;
};

TEST_F(ServiceShellTest, ReadyPauseContinueAndStopAreReported) {
  ASSERT_TRUE(notify_.ok());
  ServiceShell shell(hooks(1));
  auto exit_code = std::async(std::launch::async, [&] { return shell.run(); });
  EXPECT_EQ(notify_.next(), "READY=1\nSTATUS=Running: pipe /p");
  EXPECT_EQ(shell.state(), ServiceState::kRunning);

  shell.control(ServiceControl::kPause);
  EXPECT_EQ(notify_.next(), "STATUS=Paused");
  shell.control(ServiceControl::kInterrogate);  // reports paused again
  EXPECT_EQ(notify_.next(), "STATUS=Paused");
  shell.control(ServiceControl::kPause);  // a second pause keeps it paused
  EXPECT_EQ(notify_.next(), "STATUS=Paused");
  EXPECT_EQ(pauses_.load(), 1);
  shell.control(ServiceControl::kContinue);
  // After a continue the status is the plain text; what the status hook returned appears only in
  // the ready report and with a detail.
  EXPECT_EQ(notify_.next(), "STATUS=Running");
  shell.control(ServiceControl::kContinue);  // a continue while running changes nothing
  EXPECT_EQ(notify_.next(), "STATUS=Running");
  EXPECT_EQ(resumes_.load(), 1);

  shell.control(ServiceControl::kStop);
  EXPECT_EQ(notify_.next(), "STOPPING=1");
  // Waits for run() to return, so the stopped report has already been sent when it is read next.
  EXPECT_EQ(exit_code.get(), 0);
  EXPECT_EQ(notify_.next(), "STATUS=Stopped");
  EXPECT_EQ(shell.state(), ServiceState::kStopped);
  // One line for each change of state, none for a control that changes nothing.
  EXPECT_EQ(events_, (std::vector<std::string>{"ready: pipe /p", "paused", "continued", "stopping"}));
}

// The stop hook (where the server lets its requests finish) runs once the stop is reported and before the
// service reports itself stopped.
TEST_F(ServiceShellTest, TheStopHookRunsBetweenStoppingAndStopped) {
  ServiceHooks h = hooks(1);
  // The hooks are made before the shell, so the stop hook reaches it through this pointer, which
  // is set before run() starts.
  ServiceShell* shell_seen = nullptr;
  std::vector<ServiceState> states;
  h.stop = [&] { states.push_back(shell_seen->state()); };
  ServiceShell shell(std::move(h));
  shell_seen = &shell;
  auto exit_code = std::async(std::launch::async, [&] { return shell.run(); });
  EXPECT_EQ(notify_.next(), "READY=1\nSTATUS=Running: pipe /p");
  shell.control(ServiceControl::kStop);
  EXPECT_EQ(notify_.next(), "STOPPING=1");
  EXPECT_EQ(exit_code.get(), 0);
  EXPECT_EQ(notify_.next(), "STATUS=Stopped");
  // control() changes the state before it sets the stop event, so the hook must find the stop
  // pending. That the hook can call state() at all shows that run() doesn't hold the lock around
  // it.
  EXPECT_EQ(states, std::vector<ServiceState>{ServiceState::kStopPending});
}

TEST_F(ServiceShellTest, AFailedStartIsAnEventAndANonZeroExitEvenWithErrorCodeZero) {
  ServiceShell shell(hooks(0));
  // Can run on the test's own thread: the failed start sets the stop event itself, so run()
  // returns without a control. The saved code is 0, which would read as success, so the exit code
  // is 1.
  EXPECT_EQ(shell.run(), 1);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0], "VyxService error: 0 INitialization failed.");
  EXPECT_EQ(notify_.next(), "STATUS=Stopped");  // never ready
}

TEST_F(ServiceShellTest, TheSavedErrorCodeIsTheExitCode) {
  ServiceHooks h = hooks(0);
  h.start = [] {
    // A code that fits in the low byte passes through run() unchanged.
    errno = EAGAIN;
    return 0;
  };
  ServiceShell shell(std::move(h));
  EXPECT_EQ(shell.run(), EAGAIN);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0], "VyxService error: " + std::to_string(EAGAIN) + " INitialization failed.");
}

TEST_F(ServiceShellTest, AStopDuringTheStartIsNeverFollowedByReady) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ServiceHooks h = hooks(1);
  // Holds the start open until the test releases it. The stop finds the start still pending,
  // whether it comes before the hook is entered or while it waits.
  h.start = [released] {
    released.wait();
    return 1;
  };
  ServiceShell shell(std::move(h));
  auto exit_code = std::async(std::launch::async, [&] { return shell.run(); });
  shell.control(ServiceControl::kStop);
  EXPECT_EQ(notify_.next(), "STOPPING=1");
  // Must come before the wait for the exit code: run() joins the start-up thread, which can't
  // finish while the hook is held.
  release.set_value();
  EXPECT_EQ(exit_code.get(), 0);
  EXPECT_EQ(notify_.next(), "STATUS=Stopped");
  // The start returned 1, yet there is no ready line, because startup_thread() sees that the state
  // has moved on and returns.
  EXPECT_EQ(events_, std::vector<std::string>{"stopping"});
}

// A detail (the data sources tried) that comes during the start is held until the ready line; one that comes
// later is reported at once. Each is an event line and a running status with the detail added.
TEST_F(ServiceShellTest, ADetailFollowsTheReadyLineAndJoinsTheRunningStatus) {
  ServiceHooks h = hooks(1);
  ServiceShell* shell_seen = nullptr;
  h.start = [&shell_seen] {
    // Called from inside the start hook, when the state is still start pending, so the line is
    // stored and not written yet.
    shell_seen->report_detail("data sources: 0 of 1 connected");
    return 1;
  };
  ServiceShell shell(std::move(h));
  shell_seen = &shell;
  auto exit_code = std::async(std::launch::async, [&] { return shell.run(); });
  EXPECT_EQ(notify_.next(), "READY=1\nSTATUS=Running: pipe /p");
  EXPECT_EQ(notify_.next(), "STATUS=Running: pipe /p; data sources: 0 of 1 connected");
  // The shell is running now, so this line goes out at once and replaces the first one in the
  // status.
  shell.report_detail("data sources: 1 of 1 connected");
  EXPECT_EQ(notify_.next(), "STATUS=Running: pipe /p; data sources: 1 of 1 connected");
  shell.control(ServiceControl::kStop);
  EXPECT_EQ(notify_.next(), "STOPPING=1");
  EXPECT_EQ(exit_code.get(), 0);
  EXPECT_EQ(events_, (std::vector<std::string>{"ready: pipe /p", "data sources: 0 of 1 connected",
                                               "data sources: 1 of 1 connected", "stopping"}));
}

TEST(NotifyTest, AnUnnamedSocketIsNoFailureAndAMissingOneIs) {
  EXPECT_TRUE(notify_service_manager("", "READY=1"));
  test::TempDir dir;
  // Nothing is bound to that path, so the datagram has no receiver and the send fails.
  EXPECT_FALSE(notify_service_manager(dir.file("nobody"), "READY=1"));
}

}  // namespace
}  // namespace vyx
