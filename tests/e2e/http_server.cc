/*
 * Runs lighttpd on a free loopback port for end-to-end tests, and runs other programs, curl among
 * them, to collect their results. A constructor prepares the site part of the configuration,
 * start() binds the port, writes the full file and spawns the server, and the destructor ends it.
 * Servers and one-shot programs go through the same spawn helper, which differs per call only in
 * its redirections and extra environment. Output is passed through files in a temporary folder and
 * read once the child has ended.
 */
#include "tests/e2e/http_server.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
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

// The result borrows the strings' buffers and ends with the null that exec-style arrays need, so v
// must outlive it and stay unchanged.
std::vector<char*> pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (std::string& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// A file that can't be opened reads as an empty string.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Where a spawned program's standard descriptors go; empty paths leave them as they are.
struct Redirects {
  std::string out, err;
  bool null_input = false;
  std::string in;  // read as stdin when not empty
  int fd3 = -1;    // handed over as descriptor 3 when valid
};

// Spawns with the redirections and a clear signal mask.
pid_t spawn(std::vector<std::string> argv, const std::vector<std::string>& extra_env, const Redirects& io) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  // Pointers are taken only after env is complete, since a later insert could move the strings.
  std::vector<char*> args = pointers(argv), envp = pointers(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // An input path wins over null_input; with neither, the child shares the caller's stdin.
  if (io.null_input || !io.in.empty())
    posix_spawn_file_actions_addopen(&actions, 0, io.in.empty() ? "/dev/null" : io.in.c_str(), O_RDONLY, 0);
  if (!io.out.empty())
    posix_spawn_file_actions_addopen(&actions, 1, io.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!io.err.empty())
    posix_spawn_file_actions_addopen(&actions, 2, io.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (io.fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, io.fd3, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A child inherits the caller's blocked signals. With SIGTERM blocked, the destructor's kill
  // would stay pending and its wait would not end.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself, and searches PATH when args[0] has no slash.
  const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Gives the exit code, or 128 plus the signal number (SIGTERM, 15, gives 143), or -1 when the wait
// fails. It reaps the child, so a pid can be waited for once.
int wait_status(pid_t pid, rusage* usage = nullptr) {
  int status = 0;
  if (::wait4(pid, &status, 0, usage) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

HttpServer::HttpServer(std::vector<std::pair<std::string, std::string>> relay_env) {
  std::filesystem::create_directories(dir_.file("htdocs"));
  const std::string relay = build_program("VyxCgiRelay");
  std::filesystem::create_symlink(relay, dir_.file("htdocs/vyx.cgi"));
  std::string env_lines;
  // Joins the pairs into lighttpd's list syntax: A=1 and B=2 become "A" => "1", "B" => "2".
  // Nothing is escaped, so names and values must hold no double quote.
  for (const auto& [name, value] : relay_env)
    env_lines += (env_lines.empty() ? "" : ", ") + ("\"" + name + "\" => \"" + value + "\"");
  // The empty interpreter in cgi.assign makes lighttpd execute the .cgi file itself, here the
  // symlink to the relay.
  site_config_ =
      "server.modules = (\"mod_cgi\", \"mod_setenv\")\ncgi.assign = (\".cgi\" => \"\")\n"
      "setenv.add-environment = (" +
      env_lines + ")\n";
}

// Nothing is added to htdocs here; the given configuration must load whatever modules it uses.
HttpServer::HttpServer(std::string site_config, std::string user)
    : site_config_(std::move(site_config)), user_(std::move(user)) {
  std::filesystem::create_directories(dir_.file("htdocs"));
}

HttpServer::~HttpServer() {
  // The check matters because a failed spawn leaves -1, and kill(-1) would signal every process
  // the caller may signal. Waiting here ends the server before dir_ is destroyed.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    wait_status(pid_);
  }
}

bool HttpServer::start() {
  // Port 0 lets the kernel pick a free one. As the socket listens before lighttpd runs, a request
  // sent right after start() waits in the queue instead of being refused.
  listen_ = tcp_listen("127.0.0.1", 0, 64);
  if (!listen_) return false;
  port_ = bound_port(listen_.get());
  std::filesystem::create_directories(dir_.file("uploads"));
  std::string config = "server.document-root = \"" + dir_.file("htdocs") +
                       "\"\nserver.bind = \"127.0.0.1\"\n" + "server.port = " + std::to_string(port_) +
                       "\nserver.systemd-socket-activation = \"enable\"\n" + "server.errorlog = \"" +
                       dir_.file("error.log") + "\"\nserver.upload-dirs = (\"" + dir_.file("uploads") +
                       "\")\n";
  // Only root can switch users, so otherwise the server runs as the caller and user_ is ignored.
  if (!user_.empty() && ::geteuid() == 0) {
    // lighttpd drops to the user as it starts; what it uses after that must be the user's.
    const passwd* pw = ::getpwnam(user_.c_str());
    if (pw == nullptr) return false;
    // The log must exist before it can be given to the user.
    dir_.write("error.log", "");
    for (const char* name : {"error.log", "uploads"})
      if (::chown(dir_.file(name).c_str(), pw->pw_uid, pw->pw_gid) != 0) return false;
    ::chmod(dir_.path().c_str(), 0755);
    const group* gr = ::getgrgid(pw->pw_gid);
    config += "server.username = \"" + user_ + "\"\nserver.groupname = \"" +
              std::string(gr != nullptr ? gr->gr_name : user_) + "\"\n";
  }
  dir_.write("lighttpd.conf", config + site_config_);
  // The listening socket goes over as descriptor 3; LISTEN_PID must name lighttpd itself, which the shell
  // becomes by exec.
  pid_ = spawn({"/bin/sh", "-c", "LISTEN_PID=$$ exec lighttpd -D -f \"$0\"", dir_.file("lighttpd.conf")},
               {"LISTEN_FDS=1"}, Redirects{"", "", false, "", listen_.get()});
  // A copy kept here would hold the port open after lighttpd ended, leaving clients waiting
  // instead of refused.
  listen_.reset();  // lighttpd holds it now
  // True means the shell was spawned; a configuration lighttpd rejects shows only later, in failed
  // requests.
  return pid_ > 0;
}

std::string HttpServer::url(const std::string& path_and_query) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path_and_query;
}

// Stdin and stderr stay the caller's, and so does stdout when the path is empty.
int run_program(const std::vector<std::string>& argv, const std::string& stdout_path) {
  const pid_t pid = spawn(argv, {}, Redirects{stdout_path, "", false, "", -1});
  return pid > 0 ? wait_status(pid) : -1;
}

// The input is the path of a file to read as stdin, not its text; when empty, stdin is /dev/null.
ProgramOutput run_captured(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                           const std::string& input) {
  TempDir dir;
  ProgramOutput result;
  const pid_t pid = spawn(argv, extra_env, Redirects{dir.file("out"), dir.file("err"), true, input, -1});
  if (pid <= 0) return result;
  rusage usage{};
  result.status = wait_status(pid, &usage);
  // Linux reports ru_maxrss in kilobytes; it is taken only when the wait filled usage.
  if (result.status >= 0) result.peak_resident_kb = usage.ru_maxrss;
  result.out = read_all(dir.file("out"));
  result.err = read_all(dir.file("err"));
  return result;
}

HttpResponse curl(const std::vector<std::string>& args) {
  TempDir dir;
  std::vector<std::string> argv = {"curl", "-s", "-i", "--max-time", "30"};
  argv.insert(argv.end(), args.begin(), args.end());
  HttpResponse response;
  // Without --fail curl exits with 0 for a 404 too, so this return means that no complete response
  // came, and the caller gets a default HttpResponse.
  if (run_program(argv, dir.file("out")) != 0) return response;
  const std::string out = read_all(dir.file("out"));
  const std::size_t end = out.find("\r\n\r\n");
  if (end == std::string::npos || out.size() < 12) return response;
  // Adding 2 keeps the last header's line end, so each header line ends in CRLF; the body starts
  // after all 4 bytes of the separator.
  response.headers = out.substr(0, end + 2);
  response.body = out.substr(end + 4);
  // The status is read from bytes 9 to 11, which fits an HTTP/1.x status line; the size check
  // above keeps them in range.
  std::from_chars(out.data() + 9, out.data() + 12, response.status);  // "HTTP/1.1 200"
  return response;
}

}  // namespace vyx::test
