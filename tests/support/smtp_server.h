// SmtpTestServer: the real SMTP server of the mail tests (python3-aiosmtpd) on a loopback port that it binds
// itself and reports, saving each message it accepts and each connection's bytes into a folder; the process
// is stopped and reaped when the guard goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fd.h"

namespace vyx::test {

class SmtpTestServer {
 public:
  // Starts the server and waits until it serves: it reports its port and process id, and its greeting on
  // that port names the same process, so a test never talks to another test's server. ok() is false when it
  // could not start. With a reply delay, each message is saved at once and accepted that much later.
  explicit SmtpTestServer(std::string mail_dir, int reply_delay_ms = 0);
  ~SmtpTestServer();
  SmtpTestServer(const SmtpTestServer&) = delete;
  SmtpTestServer& operator=(const SmtpTestServer&) = delete;

  bool ok() const { return ready_; }
  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& error() const { return error_; }

  struct Message {
    std::string content;                  // data content with CR LF line ends
    std::vector<std::string> recipients;  // envelope recipients
  };
  // The messages saved so far, in the order received.
  std::vector<Message> messages() const;
  // Every byte that each connection sent so far, as it came (transparency and all), in the order of the
  // connections; the first is the start's own check of the greeting.
  std::vector<std::string> sessions() const;

 private:
  std::vector<std::filesystem::path> files_ending_in(const char* extension) const;  // sorted by name
  bool read_report(int fd);
  bool greets_as_itself() const;
  void fail(const std::string& why);
  void stop();

  std::string mail_dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  bool ready_ = false;
  std::string error_;
};

// A loopback port with a bound socket that does not listen: every connection to it is refused while the
// guard lives, as by an SMTP server that is down.
struct RefusingPort {
  RefusingPort();
  UniqueFd fd;
  uint16_t port = 0;  // 0 when no port could be bound
};

// The greeting's name of the test server with this process id: "vyx-smtp-test-PID".
std::string smtp_test_server_name(pid_t pid);

}  // namespace vyx::test
