// The SMTP client of the mail sender: one connection to the server named in doruze.ini, whole replies judged
// by their final line's code, and one spool file sent as one mail (MIME multipart when it has an
// attachment).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/fd.h"

namespace vyx {

class File;
struct SpoolHeader;

// Waits and time-outs of mail delivery; tests shorten them.
struct SmtpOptions {
  int32_t retry_wait_ms = 10000;  // before another try of a mail the server put off (450, 452, 552)
  int32_t io_timeout_ms = 20000;  // send and receive time-out of the SMTP socket
  int32_t reconnect_wait_ms =
      60000;  // before the sender tries again by itself when mails wait for the server
};

// Server used when doruze.ini names none.
constexpr std::string_view kDefaultSmtpServer = "localhost";
constexpr uint16_t kDefaultSmtpPort = 25;

// The fixed boundary of every multipart mail.
constexpr std::string_view kMailBoundary = "gc0p4Jq0M2Yt08jU534c0porbatelquinsvardupeTvOiNcYt----";

// Data content as SMTP carries it: every line end (CR LF, a lone CR, a lone LF) becomes CR LF, then a period
// that starts a line is doubled. State carries across pieces, so a line, or a CR LF, may be split anywhere.
class SmtpDataEncoder {
 public:
  void encode(std::string_view text, std::string& out);

 private:
  bool line_start_ = true;
  bool after_cr_ = false;
};

// Base64 in lines of 76 characters ending in CR LF; state carries across pieces.
class Base64Encoder {
 public:
  void encode(std::string_view bytes, std::string& out);
  void finish(std::string& out);  // the last group and line end

 private:
  void put_group(const unsigned char* group, std::size_t count, std::string& out);
  unsigned char pending_[3] = {};
  std::size_t pending_count_ = 0;
  std::size_t line_length_ = 0;
};

// One SMTP connection, owned by the mail-sender thread. Results follow the dialogue: 1 success, 0 refused
// or failed, -1 (connect and spool file only) see each call.
class SmtpClient {
 public:
  explicit SmtpClient(const SmtpOptions& options) : options_(options) {}

  // Reads SMTP_Server and SMTP_Port from doruze.ini, connects and reads the greeting. 1 greeted, 0 refused
  // (no "220", or a time-out could not be set), -1 no connection (host unknown, connect failed).
  int connect();

  // Sends the spool file at `path` as one mail. 1 sent, 0 refused by the server or the connection failed,
  // -1 the file could not be read or names a recipient with control bytes, kSpoolFileNotNow the file could
  // not be opened for a passing reason (no descriptor or memory left, a signal): nothing was sent.
  static constexpr int kSpoolFileNotNow = 2;
  int send_spool_file(const std::string& path);

  // Reads one whole reply (every line of a multi-line one); 1 when its final line starts with `code`.
  // Otherwise 0, and last_reply_code() takes the final line's number unless the receive itself failed.
  int expect_reply(std::string_view code);

  void reset();  // RSET, reply not used
  void quit();   // QUIT, reply not used
  void close();

  int32_t last_reply_code() const { return last_reply_code_; }
  // A send or receive failed: the dialogue cannot go on over this connection.
  bool connection_lost() const { return lost_; }

 private:
  bool usable() const { return !lost_ && fd_.valid(); }
  bool still_connected(int sent);  // a failed send marks the connection lost
  bool send_raw(std::string_view bytes);
  bool send_text(std::string_view text);     // logged at trace level
  bool send_content(std::string_view text);  // data content, logged at trace level
  bool command(std::string_view text, std::string_view code);
  bool receive_more();
  bool send_recipients(const std::string& to, const std::string& cc);
  bool send_header_lines(const SpoolHeader& header, bool attached);
  bool send_body(File& spool);
  bool send_attachment(const SpoolHeader& header, bool binary);

  SmtpOptions options_;
  UniqueFd fd_;
  std::string input_;  // bytes received and not yet taken as a reply
  int32_t last_reply_code_ = 0;
  bool lost_ = false;
  SmtpDataEncoder data_;
};

}  // namespace vyx
