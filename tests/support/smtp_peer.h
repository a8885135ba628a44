// ScriptedSmtpPeer: a loopback SMTP peer for tests that runs one scripted session per accepted connection,
// so exact bytes, split replies and dropped connections can be shown.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/fd.h"

namespace vyx::test {

// One accepted connection: reads with a time-out, so a session never hangs a test.
class SmtpPeerConnection {
 public:
  explicit SmtpPeerConnection(UniqueFd fd);

  std::string read_line();  // one line with its line end; empty at the end of the stream or a time-out
  std::string read_data();  // the data content up to and including "\r\n.\r\n", as it came
  bool send(std::string_view bytes);
  void close() { fd_.reset(); }
  const std::string& received() const { return received_; }  // every byte read so far

 private:
  bool fill();
  UniqueFd fd_;
  std::string pending_;
  std::string received_;
};

// A session that answers like a willing server: "220" greeting, "354" to DATA, "221" to QUIT and "250" to
// anything else. `answer` may give another reply for a command line (with its line end); each data
// content received is appended to `messages`.
void serve_smtp(SmtpPeerConnection& connection, std::vector<std::string>* messages,
                const std::function<std::optional<std::string>(const std::string& line)>& answer = {});

class ScriptedSmtpPeer {
 public:
  using Session = std::function<void(SmtpPeerConnection&)>;

  // Listens on 127.0.0.1 at a free port and runs sessions[i] for the i-th connection.
  explicit ScriptedSmtpPeer(std::vector<Session> sessions);
  ~ScriptedSmtpPeer();  // stops accepting and waits for the sessions
  ScriptedSmtpPeer(const ScriptedSmtpPeer&) = delete;
  ScriptedSmtpPeer& operator=(const ScriptedSmtpPeer&) = delete;

  uint16_t port() const { return port_; }
  // Waits until every session has run; what each connection received, in order.
  std::vector<std::string> finish();

 private:
  void serve();
  UniqueFd listener_;
  uint16_t port_ = 0;
  std::vector<Session> sessions_;
  std::vector<std::string> transcripts_;
  std::thread thread_;
};

}  // namespace vyx::test
