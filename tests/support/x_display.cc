#include "tests/support/x_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace vyx::test {
namespace {

constexpr int kXvfbStartMs = 15000;

using Clock = std::chrono::steady_clock;

int ms_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Reads what the descriptor gives until its end, `until` is seen or the deadline passes.
std::string read_until(int fd, Clock::time_point deadline, char until) {
  std::string text;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms_left(deadline)) <= 0) return text;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
    if (until != '\0' && text.find(until) != std::string::npos) return text;
  }
}

// The private Xvfb of this process; killed with the process, also when it dies.
class PrivateXvfb {
 public:
  ~PrivateXvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // A display number of its own from a wide range, so that test processes side by side seldom try the same
  // one; a taken number (a lock held) makes Xvfb end at once, and the next is tried.
  bool start() {
    const unsigned seed = static_cast<unsigned>(::getpid()) * 7919u;
    for (unsigned attempt = 0; attempt < 20; ++attempt) {
      const std::string number = std::to_string(100 + (seed + attempt * 104729u) % 20000);
      if (start_on(number)) {
        ::setenv("DISPLAY", (":" + number).c_str(), 1);
        return true;
      }
    }
    return false;
  }

 private:
  // Starts Xvfb on display `number`; true once it says it is ready.
  bool start_on(const std::string& number) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    const std::string display = ":" + number;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(fds[1], 3);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      // Only the abstract socket: a socket file could be removed by the exit of another test's server that
      // had the same number a moment before. The screen is the smallest the windows must fit. No reset when
      // the last client leaves: a tool's short visit would otherwise make the server reset while the program
      // under test connects, which then fails to open the display.
      const char* const argv[] = {"Xvfb", display.c_str(), "-displayfd", "3",        "-nolisten",
                                  "tcp",  "-nolisten",     "unix",       "-noreset", "-screen",
                                  "0",    "800x600x24",    nullptr};
      ::execvp("Xvfb", const_cast<char* const*>(argv));
      ::_exit(127);
    }
    ::close(fds[1]);
    if (pid < 0) {
      ::close(fds[0]);
      return false;
    }
    const std::string said = read_until(fds[0], Clock::now() + std::chrono::milliseconds(kXvfbStartMs), '\n');
    ::close(fds[0]);
    if (said.substr(0, said.find('\n')) != number) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      return false;
    }
    pid_ = pid;
    return true;
  }

  pid_t pid_ = -1;
};

}  // namespace

bool ensure_display() {
  // A private display even where one is set: tests side by side would otherwise share the pointer, the
  // focus and the window names, and a desktop's user would see them.
  static const bool ready = [] {
    static PrivateXvfb xvfb;
    if (have_tool("Xvfb") && xvfb.start()) return true;
    const char* display = std::getenv("DISPLAY");
    return display != nullptr && *display != '\0';
  }();
  return ready;
}

bool have_tool(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string file = dirs.substr(start, end - start) + "/" + name;
    if (end > start && ::access(file.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

ToolRun run_tool(const std::vector<std::string>& args, int timeout_ms) {
  ToolRun run;
  int fds[2];
  if (args.empty() || ::pipe2(fds, O_CLOEXEC) != 0) return run;
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return run;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  run.out = read_until(fds[0], deadline, '\0');
  ::close(fds[0]);
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (ms_left(deadline) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return run;
    }
    ::usleep(2000);
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace vyx::test
