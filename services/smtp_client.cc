/*
 * Runs an SMTP dialogue in lockstep: each command goes out and one whole reply is read before the
 * next step. connect() has to come first, since it opens the socket and takes the greeting;
 * send_spool_file() then walks through greeting, sender, recipients and data for one mail.
 * Received bytes gather in input_ until expect_reply() cuts a complete reply off the front. Mail
 * content passes through the one encoder data_, whose state spans header, body and attachment. A
 * failed send or receive sets lost_, after which sends and receives are refused until connect()
 * clears it.
 */
#include "services/smtp_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file.h"
#include "platform/ini.h"
#include "platform/socket.h"
#include "runtime/config.h"
#include "runtime/locked.h"
#include "runtime/log.h"
#include "runtime/socket_io.h"
#include "runtime/strings.h"
#include "services/mail_spool.h"

namespace vyx {
namespace {

// The read loops take a read shorter than this as the end of the file, so the buffer size and the
// size asked for must stay the same.
constexpr std::size_t kPieceSize = 1024;
// A reply this long is no SMTP reply: the dialogue is given up.
constexpr std::size_t kMaxReplyBytes = 64 * 1024;
// A multiple of 4, so a line is full after exactly 19 groups and no group is split across lines.
constexpr std::size_t kBase64LineLength = 76;
constexpr char kBase64Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Header fields and commands never carry a line end that a value brought in.
std::string without_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') out += c;
  }
  return out;
}

bool has_control_bytes(std::string_view text) {
  for (char c : text) {
    // Plain char may be signed; without the cast, bytes from 0x80 up would compare as negative and
    // count as control bytes.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return true;
  }
  return false;
}

std::string local_host_name() {
  char name[256] = {};
  // The last byte is held back so that a truncated name still ends in a zero.
  if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
  return without_line_ends(name);
}

// The attachment's name in its part header: what follows the last '\' of its path.
std::string attachment_name(std::string_view path) {
  const std::size_t slash = path.rfind('\\');
  return without_line_ends(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// "250-..." announces another line of the same reply.
bool is_continuation(std::string_view line) {
  // The line still has its LF here, so a bare "250\n" is long enough to index and counts as a
  // final line.
  return line.size() >= 4 && is_digit(line[0]) && is_digit(line[1]) && is_digit(line[2]) && line[3] == '-';
}

int32_t leading_number(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  // Unsigned, so an overlong run of digits wraps instead of overflowing; text without leading
  // digits gives 0.
  uint32_t value = 0;
  for (; i < text.size() && is_digit(text[i]); ++i)
    value = value * 10u + static_cast<uint32_t>(text[i] - '0');
  return static_cast<int32_t>(value);
}

// An open that may well succeed later: the file itself is not at fault.
bool passing_failure(int err) {
  return err == EMFILE || err == ENFILE || err == ENOMEM || err == EINTR;
}

// Closes the spool file on every way out of a mail.
class SpoolFileScope {
 public:
  // Keeps a reference, so the File must be declared before the scope and outlive it.
  explicit SpoolFileScope(File& file) : file_(file) {}
  ~SpoolFileScope() {
    if (file_.is_open()) locked_fclose(file_);
  }
  SpoolFileScope(const SpoolFileScope&) = delete;
  SpoolFileScope& operator=(const SpoolFileScope&) = delete;

 private:
  File& file_;
};

}  // namespace

// A CR goes out as CR LF at once and an LF right after it (even at the start of the next piece) is dropped:
// a server that also ends lines at a lone CR or LF then reads the same lines, and the same end of data, as
// one that ends them at CR LF alone.
void SmtpDataEncoder::encode(std::string_view text, std::string& out) {
  out.reserve(out.size() + text.size() + text.size() / 16 + 2);
  for (char c : text) {
    const bool line_end = c == '\r' || c == '\n';
    if (line_end) {
      // With the pieces "a\r" and "\n.b", the first gives "a\r\n"; in the second the LF is dropped
      // but still leaves line_start_ set, so the period is doubled to "..b".
      if (c == '\r' || !after_cr_) out += "\r\n";
    } else {
      if (line_start_ && c == '.') out += '.';
      out += c;
    }
    line_start_ = line_end;
    after_cr_ = c == '\r';
  }
}

void Base64Encoder::put_group(const unsigned char* group, std::size_t count, std::string& out) {
  // Missing bytes count as zero bits and their digits become '='. The single byte 0x4D gives the
  // indexes 19 and 16, hence "TQ==".
  const uint32_t bits = static_cast<uint32_t>(group[0]) << 16 |
                        static_cast<uint32_t>(count > 1 ? group[1] : 0) << 8 |
                        static_cast<uint32_t>(count > 2 ? group[2] : 0);
  out += kBase64Digits[(bits >> 18) & 63];
  out += kBase64Digits[(bits >> 12) & 63];
  out += count > 1 ? kBase64Digits[(bits >> 6) & 63] : '=';
  out += count > 2 ? kBase64Digits[bits & 63] : '=';
  line_length_ += 4;
  if (line_length_ >= kBase64LineLength) {
    out += "\r\n";
    line_length_ = 0;
  }
}

void Base64Encoder::encode(std::string_view bytes, std::string& out) {
  out.reserve(out.size() + bytes.size() / 3 * 4 + bytes.size() / 38 + 8);
  for (char c : bytes) {
    pending_[pending_count_++] = static_cast<unsigned char>(c);
    // One or two bytes may stay in pending_ until the next call; padding them here would put '='
    // in the middle of the data.
    if (pending_count_ == 3) {
      put_group(pending_, 3, out);
      pending_count_ = 0;
    }
  }
}

void Base64Encoder::finish(std::string& out) {
  if (pending_count_ > 0) put_group(pending_, pending_count_, out);
  pending_count_ = 0;
  // put_group() has already ended a line that came out exactly full and set the length to 0, so no
  // empty line follows; empty input produces nothing at all.
  if (line_length_ > 0) out += "\r\n";
  line_length_ = 0;
}

int SmtpClient::connect() {
  close();
  const IniFile ini = IniFile::load(config_snapshot()->ini_path());
  const std::string host = ini.get("SMTP", "SMTP_Server", kDefaultSmtpServer);
  uint16_t port = kDefaultSmtpPort;
  const std::string port_text = ini.get("SMTP", "SMTP_Port");
  // A missing port, or one that does not parse, leaves the default in place.
  if (!port_text.empty()) {
    if (auto number = parse_config_number(port_text))
      port = static_cast<uint16_t>(static_cast<uint32_t>(*number));
  }
  fd_ = tcp_connect(host, port);
  if (!fd_) return -1;
  // Without these limits a silent server would block the thread in recv() for good.
  if (!set_send_timeout(fd_.get(), options_.io_timeout_ms) ||
      !set_receive_timeout(fd_.get(), options_.io_timeout_ms)) {
    return 0;
  }
  last_reply_code_ = 0;
  // Must be cleared before the greeting is read, because receive_more() refuses to work while it
  // is set and close() does not touch it.
  lost_ = false;
  input_.clear();
  return expect_reply("220");
}

void SmtpClient::close() {
  fd_.reset();
  // Bytes left over from the old connection would otherwise be read as the greeting of the next
  // one.
  input_.clear();
}

bool SmtpClient::send_raw(std::string_view bytes) {
  return usable() && still_connected(socket_send_bytes(fd_.get(), bytes));
}

bool SmtpClient::send_text(std::string_view text) {
  return usable() && still_connected(socket_send_text(fd_.get(), text));
}

bool SmtpClient::still_connected(int sent) {
  if (!sent) lost_ = true;
  return sent != 0;
}

bool SmtpClient::send_content(std::string_view text) {
  std::string encoded;
  data_.encode(text, encoded);
  return send_text(encoded);
}

bool SmtpClient::receive_more() {
  if (!usable()) return false;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    // A signal only interrupts the wait; zero, the server's orderly close, falls through to the
    // loss below.
    if (n < 0 && errno == EINTR) continue;
    // A time-out leaves the reply's place in the dialogue unknown: the connection is of no more use.
    if (n <= 0) {
      lost_ = true;
      return false;
    }
    input_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
}

// Offsets, not pointers, mark the lines, so they stay good when receive_more() grows input_. For
// "250-a\r\n250 b\r\n" the first pass moves line_start to 7 and goes on; the second sets
// final_start to 7 and line_start to 14 and stops.
int SmtpClient::expect_reply(std::string_view code) {
  std::size_t line_start = 0;
  std::size_t final_start = 0;
  for (;;) {
    const std::size_t lf = input_.find('\n', line_start);
    if (lf == std::string::npos) {
      if (input_.size() > kMaxReplyBytes) {
        lost_ = true;
        return 0;
      }
      if (!receive_more()) return 0;
      continue;
    }
    final_start = line_start;
    line_start = lf + 1;
    if (!is_continuation(std::string_view(input_).substr(final_start, line_start - final_start))) break;
  }
  const std::string reply = input_.substr(0, line_start);
  // Only this reply is removed; bytes behind it wait for the next call.
  input_.erase(0, line_start);
  const std::string_view final_line = std::string_view(reply).substr(final_start);
  log_line(0, LOG_TRACE, "Reply message=", reply);
  if (final_line.substr(0, code.size()) == code) return 1;
  // A match leaves the earlier number standing, as does a failed receive, so the number describes
  // a refusal only after a result of 0 with the connection not lost.
  last_reply_code_ = leading_number(final_line);
  return 0;
}

bool SmtpClient::command(std::string_view text, std::string_view code) {
  return send_text(text) && expect_reply(code) == 1;
}

void SmtpClient::reset() {
  if (!lost_) command("RSET\r\n", "250");
}

void SmtpClient::quit() {
  // The socket stays open afterwards; close() releases it.
  if (!lost_) command("QUIT\r\n", "221");
}

// Joins both lists and sends one command per comma-separated piece, so "a@x,b@x," makes two. The
// first refusal gives up the whole mail, not just that recipient.
bool SmtpClient::send_recipients(const std::string& to, const std::string& cc) {
  std::string all = to;
  if (!cc.empty()) all += "," + cc;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = all.find(',', start);
    const std::string_view piece =
        std::string_view(all).substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (comma == std::string::npos && piece.empty()) break;  // a trailing comma names nobody
    if (!command("RCPT TO: " + std::string(piece) + "\r\n", "250")) return false;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return true;
}

bool SmtpClient::send_header_lines(const SpoolHeader& header, bool attached) {
  // Fields go out in this order, and empty ones are left out.
  static constexpr struct {
    const char* name;
    std::string SpoolHeader::*field;
  } kHeaderFields[] = {{"From: ", &SpoolHeader::from},
                       {"To: ", &SpoolHeader::to},
                       {"Cc: ", &SpoolHeader::cc},
                       {"Subject: ", &SpoolHeader::subject}};
  std::string lines;
  for (const auto& field : kHeaderFields) {
    const std::string& value = header.*field.field;
    if (!value.empty()) lines += field.name + without_line_ends(value) + "\r\n";
  }
  if (attached) {
    lines += "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"";
    lines += kMailBoundary;
    lines += "\"\r\n";
  }
  // The empty line ends the mail header; with an attachment, a first part is then opened to hold
  // the body text.
  lines += "\r\n";
  if (attached) {
    lines += "--";
    lines += kMailBoundary;
    lines += "\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n";
  }
  return send_content(lines);
}

// Reads on from where the header reader left the spool file. A body of exactly 2048 bytes takes a
// third read, which returns 0 and ends the loop.
bool SmtpClient::send_body(File& spool) {
  char piece[kPieceSize];
  for (;;) {
    const std::size_t n = spool.read(piece, 1, sizeof piece);
    if (n > 0 && !send_content(std::string_view(piece, n))) return false;
    if (n < sizeof piece) return true;
  }
}

// The attached file: a text file as it reads in text mode, anything else base64-encoded (servers refuse or
// mangle raw binary). A file that cannot be opened leaves its part empty.
bool SmtpClient::send_attachment(const SpoolHeader& header, bool binary) {
  const std::string name = attachment_name(header.attachment);
  // The leading line end puts the boundary on a line of its own even when the body stops in
  // mid-line.
  std::string part = "\r\n--";
  part += kMailBoundary;
  part += binary ? "\r\nContent-Type: application/octet-stream; name=\"" + name +
                       "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                 : "\r\nContent-Type: text/plain; name=\"" + name + "\"\r\n\r\n";
  if (!send_content(part)) return false;
  File file = locked_fopen(header.attachment, binary ? "rb" : "rz");
  if (file) {
    SpoolFileScope scope(file);
    Base64Encoder base64;
    char block[kPieceSize];
    std::string out;
    for (;;) {
      const std::size_t n = locked_fread(block, 1, sizeof block, file);
      out.clear();
      if (binary) {
        base64.encode(std::string_view(block, n), out);
        // Runs on an empty last block too: a 2048-byte file leaves 2 bytes pending after its
        // second block, and they are flushed here.
        if (n < sizeof block) base64.finish(out);
        std::string encoded;
        // Base64 text holds no periods and its line ends pass unchanged, but going through data_
        // keeps the line state right for the closing boundary.
        data_.encode(out, encoded);
        if (!send_raw(encoded)) return false;
      } else {
        data_.encode(std::string_view(block, n), out);
        if (!send_raw(out)) return false;
      }
      if (n < sizeof block) break;
    }
  }
  part = "\r\n--";
  part += kMailBoundary;
  // The two trailing hyphens mark the end of the whole multipart, not the start of another part.
  part += "--\r\n";
  return send_content(part);
}

int SmtpClient::send_spool_file(const std::string& path) {
  File spool = locked_fopen(path, "r");
  // errno is read straight after the open, before another call can overwrite it.
  if (!spool) return passing_failure(errno) ? kSpoolFileNotNow : -1;
  SpoolFileScope scope(spool);
  SpoolHeader header;
  if (!read_spool_header(spool, header)) return -1;
  // A line end or other control byte in a recipient would smuggle a command.
  if (has_control_bytes(header.to) || has_control_bytes(header.cc)) return -1;
  const bool attached = !header.attachment.empty();
  // An empty send mode counts as text.
  const bool binary = !header.send_mode.empty() && !equals_nocase(header.send_mode, "Text");

  if (!command((attached ? "EHLO " : "HELO ") + local_host_name() + "\r\n", "250")) {
    log_write(0, LOG_TRACE, "Error: Can't Say Hello to the SMTP Server\n");
    return 0;
  }
  log_write(0, LOG_TRACE, "Init SMTP\n");
  // The empty sender address is SMTP's null reverse-path, to which servers return no failure
  // notices.
  if (!command("MAIL FROM: <>\r\n", "250")) return 0;
  // Cc recipients alone are not enough: without a To entry the mail ends here with 0, after the
  // server has already accepted the sender.
  if (header.to.empty() || !send_recipients(header.to, header.cc)) return 0;
  if (!command("DATA\r\n", "354")) return 0;
  // Content begins at a line start, and a CR that ended the previous mail must not swallow an LF
  // of this one.
  data_ = SmtpDataEncoder();
  if (!send_header_lines(header, attached) || !send_body(spool)) return 0;
  if (attached && !send_attachment(header, binary)) return 0;
  // Sent past the encoder, which would double the period and leave the server waiting for more
  // data. The leading CR LF closes a last line that has no line end.
  return command("\r\n.\r\n", "250") ? 1 : 0;
}

}  // namespace vyx
