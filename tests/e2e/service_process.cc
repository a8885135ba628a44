/*
 * Runs a service as a child process for the tests and follows it through datagrams it sends to a
 * Unix socket bound in the test's temporary directory. The constructor binds that socket, start
 * writes the configuration and builds the command line, and start_command spawns it and reads
 * reports until one says READY=1. The waiting methods share next_report, which watches the socket
 * and the child's pidfd together, so a child that dies ends the wait early. Each report is
 * consumed once, so waits must follow the order in which the service sends them.
 */
#include "tests/e2e/service_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

extern char** environ;

namespace vyx::test {
namespace {

constexpr int kGuardMs = 30000;  // a guard against a hang, never waited out when the service is right

// The port of a way in of the ready status ("..., tcp 127.0.0.1:6018, presets [::1]:6028"); -1 when that way
// does not listen.
int port_of(const std::string& status, std::string_view way) {
  const std::size_t at = status.find(", " + std::string(way) + " ");
  if (at == std::string::npos) return -1;
  const std::size_t end = std::min(status.find(',', at + 1), status.size());
  const std::size_t colon = status.rfind(':', end);
  int value = -1;
  if (colon != std::string::npos && colon > at)
    std::from_chars(status.data() + colon + 1, status.data() + end, value);
  return value;
}

const char* build_dir() {
  const char* build = std::getenv("VYX_BUILD_DIR");
  return build != nullptr && *build != '\0' ? build : nullptr;
}

// Every end-to-end test runs programs of the build: without its folder the binary says so and skips every
// test, rather than fail each on a program that is not there.
class BuildDirCheck : public ::testing::Environment {
 public:
  void SetUp() override {
    if (build_dir() == nullptr)
      GTEST_FAIL()
          << "VYX_BUILD_DIR is not set: run these tests through ctest, or set it to the build folder";
  }
};

// Registered during static initialization, before the tests run; GoogleTest takes ownership of the
// object.
[[maybe_unused]] ::testing::Environment* const kBuildDirCheck =
    ::testing::AddGlobalTestEnvironment(new BuildDirCheck);

}  // namespace

std::string build_program(std::string_view name) {
  const char* build = build_dir();
  return build != nullptr ? std::string(build) + "/programs/" + std::string(name) : std::string();
}

std::string build_folder() {
  const char* build = build_dir();
  return build != nullptr ? std::string(build) : std::string();
}

std::string service_binary() {
  return build_program("VyxService");
}

std::string source_file(std::string_view relative) {
  return std::string(VYX_SOURCE_DIR) + "/" + std::string(relative);
}

ServiceProcess::ServiceProcess() {
  // Bound before any child exists, so a report sent right after the spawn is queued. A failed bind
  // leaves notify_ empty, which both start methods check.
  notify_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = dir_.file("notify");
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(notify_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) notify_.reset();
}

ServiceProcess::~ServiceProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    // Reaps the killed child, so no zombie stays and dir_ is destroyed only afterwards.
    wait_exit();
  }
}

bool ServiceProcess::start(const ServiceSetup& setup) {
  if (!notify_) return false;
  const std::string log_folder = setup.log_folder.empty() ? dir_.file("log") : setup.log_folder;
  std::filesystem::create_directories(dir_.file("log"));
  if (setup.write_config)
    dir_.write("doruze.ini", "[Log]\nLogLevel=1\nLogFilePath=" + log_folder + "\n" + setup.extra_ini);
  if (setup.write_messages)
    std::filesystem::copy_file(source_file("example/vyx_msg.ini"), dir_.file("vyx_msg.ini"),
                               std::filesystem::copy_options::overwrite_existing);
  ::chmod(dir_.file("doruze.ini").c_str(), 0600);

  std::vector<std::string> args = {service_binary(),
                                   "--program-dir",
                                   dir_.path(),
                                   "--pipe",
                                   pipe_path(),
                                   "--port",
                                   std::to_string(setup.port),
                                   "--preset-port",
                                   std::to_string(setup.preset_port)};
  args.insert(args.end(), setup.extra_args.begin(), setup.extra_args.end());
  // Inserted last so that it leads the command: a launcher {"prlimit", "--nofile=64"} makes
  // prlimit args[0], followed by the service and its options.
  args.insert(args.begin(), setup.launcher.begin(), setup.launcher.end());
  const bool data_sources =
      setup.wait_for_data_sources && setup.extra_ini.find("SQLDataSource") != std::string::npos;
  return start_command(args, setup.extra_env, data_sources);
}

bool ServiceProcess::start_command(const std::vector<std::string>& command,
                                   const std::vector<std::string>& extra_env, bool data_sources) {
  if (!notify_ || command.empty()) return false;
  std::vector<std::string> args = command, env;
  // An inherited NOTIFY_SOCKET is left out so that the child does not find it ahead of the one
  // added below.
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0) env.emplace_back(*e);
  env.push_back("NOTIFY_SOCKET=" + dir_.file("notify"));
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  // The pointers borrow the strings' own buffers, so args and env must stay alive and unchanged
  // until the spawn returns.
  auto pointers = [](std::vector<std::string>& v) {
    std::vector<char*> p;
    for (std::string& s : v) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
  };
  std::vector<char*> argv = pointers(args), envp = pointers(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, dir_.file("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // The service must see the control signals, whatever this process blocks.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  const int rc = ::posix_spawnp(&pid_, args[0].c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // The spawn may leave pid_ unspecified on failure; -1 keeps signal and the destructor from
    // acting on it.
    pid_ = -1;
    return false;
  }
  // A pidfd becomes readable when the process ends, which lets poll wait for an exit and a report
  // at once.
  pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  for (;;) {
    const std::string report = next_report();
    if (report.rfind("READY=1", 0) == 0) {
      const std::size_t at = report.find("STATUS=");
      status_ = at == std::string::npos ? "" : report.substr(at + 7);
      port_ = port_of(status_, "tcp");
      preset_port_ = port_of(status_, "presets");
      return !data_sources || wait_data_sources();
    }
    // pid_ is kept here, so after a failed start the caller can still get the exit status from
    // wait_exit.
    if (report == "(none)" || report == "(ended)") return false;
  }
}

std::string ServiceProcess::next_report() {
  pollfd fds[2] = {{notify_.get(), POLLIN, 0}, {pidfd_.get(), POLLIN, 0}};
  if (::poll(fds, 2, kGuardMs) <= 0) return "(none)";
  // The socket is looked at first: a report queued just before the exit is still delivered, and
  // "(ended)" comes once none is left.
  if ((fds[0].revents & POLLIN) == 0) return "(ended)";
  char buf[1024];
  const ssize_t n = ::recv(notify_.get(), buf, sizeof buf, 0);
  return n < 0 ? "(none)" : std::string(buf, static_cast<std::size_t>(n));
}

bool ServiceProcess::wait_report(std::string_view prefix) {
  for (;;) {
    const std::string report = next_report();
    if (report.rfind(prefix, 0) == 0) return true;
    if (report == "(none)" || report == "(ended)") return false;
  }
}

bool ServiceProcess::wait_data_sources() {
  constexpr std::string_view kMark = "; data sources: ";
  for (;;) {
    const std::string report = next_report();
    if (const std::size_t at = report.find(kMark); at != std::string::npos) {
      // Skips the "; " of the mark, so the kept text begins with "data sources: ".
      data_sources_ = report.substr(at + 2);
      return true;
    }
    if (report == "(none)" || report == "(ended)") return false;
  }
}

bool ServiceProcess::signal(int sig) {
  return pid_ > 0 && ::kill(pid_, sig) == 0;
}

int ServiceProcess::stop() {
  if (!signal(SIGTERM)) return -1;
  // If the child ends without this report the result is -1 and it is not reaped here; a later
  // wait_exit or the destructor does that.
  if (!wait_report("STOPPING=1")) return -1;
  return wait_exit();
}

int ServiceProcess::wait_exit() {
  if (pid_ <= 0) return -1;
  pollfd p{pidfd_.get(), POLLIN, 0};
  // Bounds the wait, since waitpid alone would block for as long as the child runs.
  if (pidfd_ && ::poll(&p, 1, kGuardMs) != 1) return -1;
  int status = 0;
  if (::waitpid(pid_, &status, 0) != pid_) return -1;
  // Once reaped, the number may be given to another process, so it is forgotten; a second call
  // returns -1.
  pid_ = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGKILL (9) gives 137, as a shell would report it.
  return 128 + WTERMSIG(status);
}

}  // namespace vyx::test
