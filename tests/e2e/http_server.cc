#include "tests/e2e/http_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/socket.h"
#include "tests/e2e/service_process.h"

extern char** environ;

namespace vyx::test {
namespace {

std::vector<char*> pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (std::string& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Spawns with stdout into a file (when given), `fd3` as descriptor 3 (when valid) and a clear signal mask.
pid_t spawn(std::vector<std::string> argv, const std::vector<std::string>& extra_env, const std::string& out,
            int fd3) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> args = pointers(argv), envp = pointers(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!out.empty())
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, fd3, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int wait_status(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

HttpServer::HttpServer(std::vector<std::pair<std::string, std::string>> relay_env)
    : relay_env_(std::move(relay_env)) {}

HttpServer::~HttpServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    wait_status(pid_);
  }
}

bool HttpServer::start() {
  listen_ = tcp_listen("127.0.0.1", 0, 64);
  if (!listen_) return false;
  port_ = bound_port(listen_.get());
  std::filesystem::create_directories(dir_.file("htdocs"));
  const std::string relay = std::string(std::getenv("VYX_BUILD_DIR")) + "/tests/support/cgi_relay";
  std::filesystem::create_symlink(relay, dir_.file("htdocs/vyx.cgi"));
  std::string env_lines;
  for (const auto& [name, value] : relay_env_)
    env_lines += (env_lines.empty() ? "" : ", ") + ("\"" + name + "\" => \"" + value + "\"");
  dir_.write("lighttpd.conf", "server.document-root = \"" + dir_.file("htdocs") +
                                  "\"\n"
                                  "server.bind = \"127.0.0.1\"\n"
                                  "server.port = " +
                                  std::to_string(port_) +
                                  "\n"
                                  "server.systemd-socket-activation = \"enable\"\n"
                                  "server.modules = (\"mod_cgi\", \"mod_setenv\")\n"
                                  "server.errorlog = \"" +
                                  dir_.file("error.log") +
                                  "\"\n"
                                  "server.upload-dirs = (\"" +
                                  dir_.path() +
                                  "\")\n"
                                  "cgi.assign = (\".cgi\" => \"\")\n"
                                  "setenv.add-environment = (" +
                                  env_lines + ")\n");
  // The listening socket goes over as descriptor 3; LISTEN_PID must name lighttpd itself, which the shell
  // becomes by exec.
  pid_ = spawn({"/bin/sh", "-c", "LISTEN_PID=$$ exec lighttpd -D -f \"$0\"", dir_.file("lighttpd.conf")},
               {"LISTEN_FDS=1"}, "", listen_.get());
  listen_.reset();  // lighttpd holds it now
  return pid_ > 0;
}

std::string HttpServer::url(const std::string& path_and_query) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path_and_query;
}

int run_program(const std::vector<std::string>& argv, const std::string& stdout_path) {
  const pid_t pid = spawn(argv, {}, stdout_path, -1);
  return pid > 0 ? wait_status(pid) : -1;
}

HttpResponse curl(const std::vector<std::string>& args) {
  TempDir dir;
  std::vector<std::string> argv = {"curl", "-s", "-i", "--max-time", "30"};
  argv.insert(argv.end(), args.begin(), args.end());
  HttpResponse response;
  if (run_program(argv, dir.file("out")) != 0) return response;
  const std::string out = read_all(dir.file("out"));
  const std::size_t end = out.find("\r\n\r\n");
  if (end == std::string::npos || out.size() < 12) return response;
  response.headers = out.substr(0, end + 2);
  response.body = out.substr(end + 4);
  std::from_chars(out.data() + 9, out.data() + 12, response.status);  // "HTTP/1.1 200"
  return response;
}

}  // namespace vyx::test
