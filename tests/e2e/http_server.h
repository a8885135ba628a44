// The HTTP side of the end-to-end suites: lighttpd on a loopback socket that the test makes and hands over
// (so it is ready as soon as it runs), with the build's CGI relay at /vyx.cgi or a site configuration of its
// own; curl as the client; and programs run to their end with their output kept.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/fd.h"
#include "tests/support/temp_dir.h"

namespace vyx::test {

class HttpServer {
 public:
  // The build's relay at /vyx.cgi; relay_env: the environment it gets (VYX_PIPE, or VYX_HOST and VYX_PORT).
  explicit HttpServer(std::vector<std::pair<std::string, std::string>> relay_env);
  // A site of its own: lighttpd lines (modules, aliases, CGI; a file may be included) after the server's own
  // settings (port, document root, error log, upload folder). Started as root, lighttpd runs as `user` and
  // its group; an empty user: as we are.
  HttpServer(std::string site_config, std::string user);
  ~HttpServer();  // stops lighttpd and waits for it
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  bool start();
  int port() const { return port_; }
  std::string url(const std::string& path_and_query) const;
  std::string error_log() const { return dir_.read("error.log"); }

 private:
  TempDir dir_;
  std::string site_config_, user_;
  UniqueFd listen_;
  int port_ = -1;
  pid_t pid_ = -1;
};

struct HttpResponse {
  int status = 0;
  std::string headers;  // the header block, lines ended by CR LF
  std::string body;
};

// Runs curl with these arguments (plus -s -i) and parses its output; status 0 when curl failed.
HttpResponse curl(const std::vector<std::string>& args);

// Runs a program to its end with stdout into a file; the exit status, or -1.
int run_program(const std::vector<std::string>& argv, const std::string& stdout_path);

struct ProgramOutput {
  int status = -1;  // the exit status, 128 + the signal, or -1 when it could not run
  std::string out, err;
  long peak_resident_kb = -1;  // the most memory it held resident (VmHWM)
};

// Runs a program to its end with more environment variables ("NAME=value") and stdin from the file `input`
// (empty: /dev/null).
ProgramOutput run_captured(const std::vector<std::string>& argv,
                           const std::vector<std::string>& extra_env = {}, const std::string& input = "");

}  // namespace vyx::test
