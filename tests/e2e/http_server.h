// The HTTP side of the end-to-end suites: lighttpd with mod_cgi on a loopback socket that the test makes and
// hands over (so it is ready as soon as it runs), with the CGI relay at /vyx.cgi; and curl as the client.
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
  // relay_env: the environment the relay gets (VYX_PIPE, or VYX_HOST and VYX_PORT).
  explicit HttpServer(std::vector<std::pair<std::string, std::string>> relay_env);
  ~HttpServer();  // stops lighttpd and waits for it
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  bool start();
  int port() const { return port_; }
  std::string url(const std::string& path_and_query) const;
  std::string error_log() const { return dir_.read("error.log"); }

 private:
  TempDir dir_;
  std::vector<std::pair<std::string, std::string>> relay_env_;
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

}  // namespace vyx::test
