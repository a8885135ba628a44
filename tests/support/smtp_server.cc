#include "tests/support/smtp_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/socket.h"

extern char** environ;

namespace vyx::test {
namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr auto kStartDeadline = std::chrono::seconds(30);
constexpr auto kPollInterval = std::chrono::milliseconds(20);

// The handler script lies beside this file. A compiler cache may name the file relative to the build folder,
// which the tests are told (and which is not their working directory).
std::string support_dir() {
  const std::filesystem::path here = std::filesystem::path(__FILE__).parent_path();
  const char* build = std::getenv("VYX_BUILD_DIR");
  if (here.is_absolute() || build == nullptr) return here.string();
  return (std::filesystem::path(build) / here).lexically_normal().string();
}

uint16_t free_port() {
  UniqueFd probe = tcp_listen("127.0.0.1", 0, 1);
  return probe ? static_cast<uint16_t>(bound_port(probe.get())) : 0;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

SmtpTestServer::SmtpTestServer(std::string mail_dir) : mail_dir_(std::move(mail_dir)) {
  port_ = free_port();
  if (port_ == 0) {
    error_ = "no free port";
    return;
  }
  const std::string listen = "127.0.0.1:" + std::to_string(port_);
  const std::string log = mail_dir_ + "/server.log";
  std::vector<std::string> args = {
      kPython, "-m", "aiosmtpd", "-n", "-l", listen, "-c", "smtp_save_handler.SaveHandler", mail_dir_};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_text = {"PYTHONPATH=" + support_dir(), "PYTHONDONTWRITEBYTECODE=1"};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).rfind("PYTHON", 0) != 0) env_text.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const int rc = posix_spawn(&pid_, kPython, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    error_ = "cannot start " + std::string(kPython);
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    if (tcp_connect("127.0.0.1", port_)) {
      ready_ = true;
      return;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = "the server ended: " + read_file(log);
      return;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  error_ = "the server did not accept connections: " + read_file(log);
  stop();
}

SmtpTestServer::~SmtpTestServer() {
  stop();
}

void SmtpTestServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

std::vector<SmtpTestServer::Message> SmtpTestServer::messages() const {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(mail_dir_)) {
    if (entry.path().extension() == ".eml") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<Message> out;
  for (const auto& file : files) {
    Message message;
    message.content = read_file(file);
    std::istringstream envelope(read_file(std::filesystem::path(file).replace_extension(".env")));
    std::string line;
    std::getline(envelope, line);  // the sender
    while (std::getline(envelope, line)) message.recipients.push_back(line);
    out.push_back(std::move(message));
  }
  return out;
}

}  // namespace vyx::test
