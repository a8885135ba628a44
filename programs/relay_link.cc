/*
 * Turns a CGI request into length-prefixed packets, sends them over a pipe or TCP, and reads the
 * reply back. RequestSender checks each part against the remaining limits and puts it in a
 * RequestSpool, which keeps packets in memory and upload content in a file. The spool records
 * where each stretch of content belongs, so its send can weave the two back together. Calls must
 * follow the wire order: begin, the values, URL variables before form variables, end, and then the
 * spool's send. Request::packets builds a comparable list in memory without checking limits, and
 * ReplyReader joins the reply from its "__Body" pairs.
 */
#include "programs/relay_link.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "platform/error_text.h"
#include "platform/socket.h"
#include "runtime/reception.h"
#include "runtime/reply_channel.h"

namespace vyx::relay {
namespace {

// Both directions depend on this size: send_parts cuts messages by it and read_packet expects
// messages cut by it.
constexpr std::size_t kPipePiece = 1024;
// Receive room for one pipe message, well above the 1024 bytes read_message is asked for at most.
constexpr std::size_t kLargestMessage = 1 << 16;
// Upload content per packet: the packet fits whole in what the server reads ahead.
constexpr std::size_t kUploadPiece = 16 * 1024;
// Spooled upload content read back per call.
constexpr std::size_t kSpoolRead = 256 * 1024;
// The length field and type prefix ("10127;") of each packet a form can add, over its text.
constexpr std::size_t kPacketFraming = 4 + 6;
// Two packets for each variable, and three for each upload: field name, client file name and end
// marker. Upload content is not counted, because it goes to the spool file and not to the packet
// buffer.
constexpr std::size_t kFormPackets = 2 * kMaxRequestVars + 3 * kMaxUploads + 8;

// Lowest byte first, whatever the machine's byte order: 300 is 0x12c and becomes 2c 01 00 00. The
// length must fit in 32 bits.
std::string length_field(std::size_t n) {
  const auto v = static_cast<uint32_t>(n);
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
          static_cast<char>(v >> 24)};
}

std::string type_prefix(int type) {
  return std::to_string(type) + ";";
}

std::string value_packet(int type, std::string_view text) {
  return type_prefix(type) + std::string(text);
}

// Sends everything even when the socket takes it in parts. On false, errno still tells why, and
// the callers turn it into text.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, a peer that has closed would raise SIGPIPE and by default end the
    // process; with it the send fails with EPIPE.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Makes no attempt to send a remainder: on a message socket a second send would be a new message
// and break the framing, so a short count is a failure.
bool write_message(int fd, std::string_view bytes) {
  ssize_t sent;
  do sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(bytes.size());
}

// One packet of prefix and text, without joining them: on TCP the length field and both in one stream; on
// the pipe the length field as a message of its own and the text in messages of at most 1024 bytes.
bool send_parts(int fd, bool pipe, std::string_view prefix, std::string_view text) {
  // The length covers prefix and text together, but not its own four bytes.
  const std::string field = length_field(prefix.size() + text.size());
  if (!pipe) {
    std::string_view parts[] = {field, prefix, text};
    iovec iov[3];
    for (std::size_t i = 0; i < 3; ++i) iov[i] = {const_cast<char*>(parts[i].data()), parts[i].size()};
    std::size_t first = 0;
    while (first < 3) {
      msghdr msg{};
      msg.msg_iov = iov + first;
      msg.msg_iovlen = 3 - first;
      const ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return false;
      auto left = static_cast<std::size_t>(sent);
      // Skips the parts that went out whole. With parts of 4, 3 and 100 bytes and 50 sent, left
      // falls to 46 and then 43, so the text resumes at its byte 43 with 57 to go. Empty parts are
      // skipped too, since left is never below 0.
      for (; first < 3 && left >= iov[first].iov_len; ++first) left -= iov[first].iov_len;
      if (first < 3) {  // a part went out in part: its rest goes next
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
      }
    }
    return true;
  }
  if (!write_message(fd, field)) return false;
  char joined[kPipePiece];
  const std::size_t total = prefix.size() + text.size();
  // An empty packet sends its length field and no message after it, which matches read_packet,
  // which asks for nothing more at length 0.
  for (std::size_t at = 0; at < total; at += kPipePiece) {
    const std::size_t n = std::min(kPipePiece, total - at);
    std::string_view message;
    // With a 1-byte prefix and 2000 bytes of text, the total is 2001: the first message joins the
    // prefix and 1023 bytes of text, and the second takes the remaining 977 straight from the
    // text, starting at 1023.
    if (at >= prefix.size()) {
      message = text.substr(at - prefix.size(), n);
    } else {
      // The piece that holds the prefix: the prefix is a few bytes, so it is joined here.
      const std::size_t from_prefix = std::min(n, prefix.size() - at);
      prefix.copy(joined, from_prefix, at);
      text.copy(joined + from_prefix, n - from_prefix, 0);
      message = std::string_view(joined, n);
    }
    if (!write_message(fd, message)) return false;
  }
  return true;
}

void add_pairs(std::vector<std::string>& out, int first_type, std::size_t first_index,
               const std::vector<Request::Pair>& pairs) {
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    // Each pair takes two consecutive numbers, the name's and the text's. After two URL variables,
    // the first form variable has index 2 and gets 54 and 55.
    const int type = first_type + 2 * static_cast<int>(first_index + i);
    out.push_back(value_packet(type, pairs[i].first));
    out.push_back(value_packet(type + 1, pairs[i].second));
  }
}

// An upload is its two names, content packets that start with byte 1, and a closing packet of a
// single byte 0. Empty content gives no content packets, only the closing one.
void add_upload(std::vector<std::string>& out, int index, const Upload& upload, std::size_t piece) {
  const int type = kFirstUpload + 2 * index;
  out.push_back(value_packet(type, upload.field));
  out.push_back(value_packet(type + 1, upload.client_file));
  // A piece size of 0 would keep the loop below from ever advancing.
  piece = std::max<std::size_t>(piece, 1);
  for (std::size_t at = 0; at < upload.content.size(); at += piece) {
    out.push_back("\x01" + upload.content.substr(at, piece));
  }
  // The count is spelled out because a string made from the literal "\0" would be empty.
  out.push_back(std::string(1, '\0'));
}

// A carriage return is removed only at the end, so lines of a file with CRLF endings parse like
// the others.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The number must use up the whole text, so an empty port and "80x" are both refused. The caller's
// port is written only on success.
bool parse_port(std::string_view text, int& port) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0 || value > 65535) return false;
  port = value;
  return true;
}

// The reverse of length_field; the field must hold at least four bytes. The cast to unsigned char
// keeps bytes from 0x80 up from being sign-extended over the higher ones.
uint32_t decode_length(std::string_view field) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(field[static_cast<std::size_t>(i)]);
  return v;
}

}  // namespace

// This and the other builders return the request itself, so calls can be chained. Only the order
// within each group matters, because packets() gives the groups fixed places.
Request& Request::value(int type, std::string text) {
  cgi.emplace_back(type, std::move(text));
  return *this;
}

Request& Request::url_var(std::string name, std::string text) {
  url_vars.emplace_back(std::move(name), std::move(text));
  return *this;
}

Request& Request::form_var(std::string name, std::string text) {
  form_vars.emplace_back(std::move(name), std::move(text));
  return *this;
}

Request& Request::cookie(std::string name, std::string text) {
  cookies.emplace_back(std::move(name), std::move(text));
  return *this;
}

Request& Request::upload(std::string field, std::string client_file, std::string content) {
  uploads.push_back({std::move(field), std::move(client_file), std::move(content)});
  return *this;
}

std::vector<std::string> Request::packets() const {
  std::vector<std::string> out{"__BeginCGI"};
  for (const auto& [type, text] : cgi) out.push_back(value_packet(type, text));
  if (send_counts) {
    out.push_back(value_packet(kUrlCount, std::to_string(url_vars.size())));
    // The variable count includes the URL variables, because both kinds share one run of type
    // numbers.
    out.push_back(value_packet(kVarCount, std::to_string(url_vars.size() + form_vars.size())));
    out.push_back(value_packet(kCookieCount, std::to_string(cookies.size())));
    out.push_back(value_packet(kUploadCount, std::to_string(uploads.size())));
  }
  add_pairs(out, kFirstVar, 0, url_vars);
  add_pairs(out, kFirstVar, url_vars.size(), form_vars);
  add_pairs(out, kFirstCookie, 0, cookies);
  for (std::size_t i = 0; i < uploads.size(); ++i)
    add_upload(out, static_cast<int>(i), uploads[i], upload_piece_size);
  out.push_back("__EndCGI");
  return out;
}

bool send_bytes(int fd, bool pipe, std::string_view bytes) {
  return pipe ? write_message(fd, bytes) : write_all(fd, bytes);
}

bool send_packet(int fd, bool pipe, std::string_view text) {
  return send_parts(fd, pipe, "", text);
}

std::string Target::describe() const {
  if (!pipe.empty()) return "pipe " + pipe;
  // A colon in the host means an IPv6 address; the brackets let parse_target read the result back,
  // as in "[::1]:6018".
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

UniqueFd Target::connect() const {
  return pipe.empty() ? tcp_connect(host, static_cast<uint16_t>(port)) : seqpacket_connect(pipe);
}

// A leading '/' alone decides for the pipe, so a path may contain colons. Anything else needs a
// port after its last colon; there is no default for a port left out.
std::optional<Target> parse_target(std::string_view text) {
  text = trim(text);
  Target target;
  if (!text.empty() && text.front() == '/') {
    target.pipe = std::string(text);
    return target;
  }
  // The last colon is the separator, which splits "[::1]:6018" into "[::1]" and "6018".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || !parse_port(text.substr(colon + 1), target.port))
    return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // an IPv6 address needs its brackets
  }
  // Catches ":6018" and also "[]:6018", whose host is empty once the brackets are gone.
  if (host.empty() || host.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
  target.host = std::string(host);
  return target;
}

std::optional<Target> read_target_file(const std::string& path, const Target& fallback,
                                       std::string& problem) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // Only a file that does not exist gives the fallback. Other failures to open leave got at -1 and
  // share the error path of a failed read.
  if (!fd && errno == ENOENT) return fallback;
  std::string content;
  char buf[4096];
  ssize_t got = fd ? 0 : -1;
  while (fd && (got = ::read(fd.get(), buf, sizeof buf)) > 0)
    content.append(buf, static_cast<std::size_t>(got));
  if (got < 0) {
    problem = "cannot read " + path + ": " + error_text(errno);
    return std::nullopt;
  }
  for (std::size_t at = 0; at < content.size();) {
    // The last line may lack its newline: find then gives npos, and the end of the content is
    // used.
    const std::size_t eol = std::min(content.find('\n', at), content.size());
    const std::string_view line = trim(std::string_view(content).substr(at, eol - at));
    at = eol + 1;
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    // The first line that counts decides the result, good or bad; lines after it are not looked
    // at.
    if (std::optional<Target> target = parse_target(line)) return target;
    problem = path + ": not a socket path or host:port: " + std::string(line);
    return std::nullopt;
  }
  problem = path + ": no socket path or host:port in it";
  return std::nullopt;
}

// A server that closed with packets of the request unread (it refused the request while it was still coming)
// makes the first read report the reset, even on the pipe where its reply still waits to be read: the read
// is made once more, and gives the reply or the end.
ssize_t ReplyReader::receive(void* buffer, std::size_t size, int flags) {
  for (;;) {
    const ssize_t got = ::recv(fd_, buffer, size, flags);
    // Only one reset is retried in the reader's lifetime, so a connection that keeps reporting it
    // cannot loop here. Interrupted reads are retried without limit.
    if (got >= 0 || (errno != EINTR && (errno != ECONNRESET || reset_seen_))) return got;
    if (errno == ECONNRESET) reset_seen_ = true;
  }
}

// Appends up to `expected` bytes: on TCP exactly that many; on the pipe one message, which must be exactly
// `expected` bytes long for the framing to hold, and never longer.
bool ReplyReader::read_message(std::string& out, std::size_t expected) {
  if (!pipe_) {
    const std::size_t start = out.size();
    // Grown first so that the bytes land directly in place; on failure the string is cut back to
    // what really arrived.
    out.resize(start + expected);
    std::size_t filled = 0;
    while (filled < expected) {
      const ssize_t got = receive(out.data() + start + filled, expected - filled, 0);
      if (got <= 0) {
        out.resize(start + filled);
        error_ = got == 0 ? "connection ended" : error_text(errno);
        return false;
      }
      filled += static_cast<std::size_t>(got);
    }
    return true;
  }
  message_.resize(kLargestMessage);
  // MSG_TRUNC makes recv return the message's full length even when it exceeds the buffer, so an
  // oversized message is noticed and not taken for a cut one.
  const ssize_t got = receive(message_.data(), message_.size(), MSG_TRUNC);
  if (got <= 0) {
    error_ = got == 0 ? "connection ended" : error_text(errno);
    return false;
  }
  const auto size = static_cast<std::size_t>(got);
  // Refused before anything is appended: the extra bytes would belong to no packet, and the place
  // in the stream would be lost.
  if (size > expected) {
    framing_ok_ = false;
    error_ =
        "a message of " + std::to_string(size) + " bytes where " + std::to_string(expected) + " remained";
    return false;
  }
  // A short message is kept, and the loops in read_packet ask for the rest. The flag stays down
  // for the reader's later replies too.
  if (size != expected) framing_ok_ = false;
  out.append(message_.data(), size);
  return true;
}

bool ReplyReader::read_packet(std::string& text) {
  std::string field;
  while (field.size() < 4) {
    if (!read_message(field, 4 - field.size())) return false;
  }
  const uint32_t length = decode_length(field);
  text.clear();
  while (text.size() < length) {
    // On the pipe, a packet of 1500 bytes is expected as messages of 1024 and 476; on TCP the
    // whole remainder is asked for in one call.
    if (!read_message(text, std::min<std::size_t>(length - text.size(), pipe_ ? kPipePiece : length)))
      return false;
  }
  return true;
}

Reply ReplyReader::read_reply(bool keep_bodies) {
  Reply reply;
  std::string packet;
  error_.clear();
  while (read_packet(packet)) {
    if (packet == "__EndReply") {
      reply.ended = true;
      break;
    }
    if (packet != "__Body") {
      error_ = "unexpected packet \"" + packet.substr(0, 64) + "\"";
      break;
    }
    // The packet after "__Body" is taken as content without looking at it, so a body that reads
    // "__EndReply" does not end the reply.
    if (!read_packet(packet)) break;
    reply.text += packet;
    if (keep_bodies) reply.bodies.push_back(packet);
  }
  reply.framing_ok = framing_ok_;
  reply.error = error_;
  // A reply that broke off still carries the text gathered so far; ended tells whether it is
  // complete.
  return reply;
}

std::uint64_t body_limit(bool carries_uploads) {
  return kRequestValueLimit + (carries_uploads ? kUploadByteLimit : 0);
}

// The default path for sinks that want whole variables: clear both parts, fill the name until
// var_value switches to the text, and let var_end pass both to form_var.
Sent FormSink::var_begin() {
  gathered_name_.clear();
  gathered_text_.clear();
  gathering_text_ = false;
  return Sent::kOk;
}

Sent FormSink::var_bytes(std::string_view bytes) {
  std::string& part = gathering_text_ ? gathered_text_ : gathered_name_;
  // Compares with the room left, so no sum can overflow, and the min keeps the subtraction from
  // wrapping. With 100 holdable and 90 gathered, 11 more bytes are refused and 10 are taken.
  if (bytes.size() > holdable() - std::min(holdable(), part.size())) return Sent::kTooLarge;
  part.append(bytes);
  return Sent::kOk;
}

Sent FormSink::var_value() {
  gathering_text_ = true;
  return Sent::kOk;
}

Sent FormSink::var_end() {
  return form_var(gathered_name_, gathered_text_);
}

void RequestSpool::reserve(std::size_t bytes) {
  packets_.reserve(packets_.size() + bytes);
}

void RequestSpool::hold(std::string_view prefix, std::string_view text) {
  packets_.append(length_field(prefix.size() + text.size())).append(prefix).append(text);
}

// Leaves four zero bytes where the length will go. There is one remembered position, so a packet
// must be closed before the next is opened.
void RequestSpool::open(std::string_view prefix) {
  open_ = packets_.size();
  packets_.append(4, '\0').append(prefix);
}

void RequestSpool::close() {
  // Replaces four bytes with four, so nothing after them moves. For "50;" followed by "name", the
  // length written is 7.
  packets_.replace(open_, 4, length_field(packets_.size() - open_ - 4));
}

void RequestSpool::drop_from(std::size_t mark) {
  // The min means a mark past the end changes nothing; resize alone would pad the buffer with zero
  // bytes.
  packets_.resize(std::min(mark, packets_.size()));
}

bool RequestSpool::hold_content(std::string_view bytes, std::size_t piece) {
  if (bytes.empty()) return true;
  if (!file_) {
    // Made at the first content, so a request without uploads needs no file. O_TMPFILE gives it no
    // name in the folder.
    file_.reset(::open(folder_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!file_) {
      why_ = "no spool file for an upload in " + folder_ + ": " + error_text(errno);
      return false;
    }
  }
  // The qualified name matters: the write_all above uses send, which works only on sockets, and
  // this is a file.
  if (!vyx::write_all(file_.get(), bytes)) {
    why_ = "spooling an upload in " + folder_ + ": " + error_text(errno);
    return false;
  }
  // Content that follows content with the same bound joins its run.
  if (!runs_.empty() && runs_.back().before == packets_.size() && runs_.back().piece == piece) {
    runs_.back().content += bytes.size();
  } else {
    // A run stores no file offset. Sending finds it by adding up the earlier runs, so content must
    // be appended to the file in the same order as the runs.
    runs_.push_back({packets_.size(), bytes.size(), piece});
  }
  return true;
}

// The held packets in [from, to): on a stream as they are held, on the pipe each in its messages.
bool RequestSpool::send_packets(int fd, bool pipe, std::size_t from, std::size_t to) {
  // On the pipe, both offsets must lie on packet boundaries, because the length fields are read
  // back from here to cut the messages. On a stream the held bytes are already in wire form.
  std::string_view held = std::string_view(packets_).substr(from, to - from);
  bool sent = !pipe ? write_all(fd, held) : true;
  while (pipe && sent && !held.empty()) {
    const std::size_t length = decode_length(held.substr(0, 4));
    sent = send_parts(fd, pipe, "", held.substr(4, length));
    held.remove_prefix(4 + length);
  }
  if (!sent) why_ = "sending the request: " + error_text(errno);
  return sent;
}

bool RequestSpool::send_content(int fd, bool pipe, std::uint64_t& at, const Run& run) {
  // Rounded down to whole pieces, so that a full buffer does not end in a short packet: a piece of
  // 1000 gives a buffer of 262000. The piece must lie between 1 and kSpoolRead; upload_content
  // keeps it from 1 to kUploadPiece.
  std::string buffer(kSpoolRead - kSpoolRead % run.piece, '\0');
  for (std::uint64_t left = run.content; left > 0;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    // Reads at an explicit offset, so the file position that the writes left at the end does not
    // matter.
    const ssize_t got = ::pread(file_.get(), buffer.data(), want, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      why_ = "reading the upload spool: " + (got == 0 ? std::string("it ended early") : error_text(errno));
      return false;
    }
    const std::string_view bytes(buffer.data(), static_cast<std::size_t>(got));
    for (std::size_t i = 0; i < bytes.size(); i += run.piece) {
      if (!send_parts(fd, pipe, "\x01", bytes.substr(i, run.piece))) {
        why_ = "sending the request: " + error_text(errno);
        return false;
      }
    }
    at += bytes.size();
    left -= bytes.size();
  }
  return true;
}

// Sends the packets up to each run's place, then the run's content, then goes on from there. An
// upload's names therefore go out before its content and its end marker after it. content_at
// carries the file offset from run to run.
bool RequestSpool::send(int fd, bool pipe) {
  std::uint64_t content_at = 0;
  std::size_t packets_at = 0;
  for (const Run& run : runs_) {
    if (!send_packets(fd, pipe, packets_at, run.before) || !send_content(fd, pipe, content_at, run))
      return false;
    packets_at = run.before;
  }
  // The packets after the last run; with no runs, this sends the whole buffer.
  return send_packets(fd, pipe, packets_at, packets_.size());
}

// The spool is kept by reference and must outlive the sender. The limits stay beside the amounts
// left so that messages can quote them.
RequestSender::RequestSender(RequestSpool& spool, std::size_t value_limit, std::size_t upload_limit)
    : spool_(spool),
      value_limit_(value_limit),
      values_left_(value_limit),
      upload_limit_(upload_limit),
      uploads_left_(upload_limit) {}

Sent RequestSender::fits(std::size_t bytes) {
  if (bytes <= values_left_) return Sent::kOk;
  why_ = "the request's values pass the " + std::to_string(value_limit_) + " bytes the server takes";
  return Sent::kTooLarge;
}

// A refused packet takes nothing from the values left.
Sent RequestSender::charge(std::size_t bytes) {
  const Sent sent = fits(bytes);
  if (sent == Sent::kOk) values_left_ -= bytes;
  return sent;
}

Sent RequestSender::room_for_one_more(int count, int capacity, const char* what) {
  if (count < capacity) return Sent::kOk;
  why_ = "the request's " + std::string(what) + " pass the " + std::to_string(capacity) + " the server takes";
  return Sent::kTooLarge;
}

Sent RequestSender::room_for_variable() {
  return room_for_one_more(url_count_ + form_count_, kMaxRequestVars, "variables");  // URL and form together
}

Sent RequestSender::send(std::string_view prefix, std::string_view text, bool charged) {
  const std::size_t length = prefix.size() + text.size();
  // The type prefix counts but the length field does not: value(7, "GET") charges 5 bytes, for
  // "7;GET".
  const Sent sent = charged ? charge(length) : fits(length);
  if (sent == Sent::kOk) spool_.hold(prefix, text);
  return sent;
}

Sent RequestSender::begin() {
  return send("", "__BeginCGI", true);
}

Sent RequestSender::value(int type, std::string_view text) {
  return send(type_prefix(type), text, true);
}

Sent RequestSender::pair(int type, std::string_view name, std::string_view text) {
  const Sent sent = value(type, name);
  return sent == Sent::kOk ? value(type + 1, text) : sent;
}

// URL variables are numbered by their own count alone, so they must all be added before the first
// form variable; a later one would reuse a form variable's number.
Sent RequestSender::url_var(std::string_view name, std::string_view text) {
  if (const Sent room = room_for_variable(); room != Sent::kOk) return room;
  return pair(kFirstVar + 2 * url_count_++, name, text);
}

Sent RequestSender::cookie(std::string_view name, std::string_view text) {
  if (const Sent room = room_for_one_more(cookie_count_, kMaxCookies, "cookies"); room != Sent::kOk)
    return room;
  return pair(kFirstCookie + 2 * cookie_count_++, name, text);
}

void RequestSender::expect_form(std::uint64_t body_bytes) {
  // What a form holds is its decoded text, never more than the body, within the values left, and the framing
  // of its packets.
  spool_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(body_bytes, values_left_)) +
                 kPacketFraming * kFormPackets);
}

Sent RequestSender::var_begin() {
  if (const Sent room = room_for_variable(); room != Sent::kOk) return room;
  // Saved before anything is charged or held, because a refusal in var_packet already rolls back
  // to this state.
  open_var_ = {spool_.mark(), values_left_, true};
  // The count goes up before var_packet runs, so var_drop can take it back in every case. With two
  // URL variables and one form variable present, the name gets 50 + 2 * 3 = 56.
  return var_packet(kFirstVar + 2 * (url_count_ + form_count_++));
}

Sent RequestSender::var_bytes(std::string_view bytes) {
  const Sent sent = charge(bytes.size());
  if (sent != Sent::kOk) return dropped(sent);
  spool_.append(bytes);
  return sent;
}

Sent RequestSender::var_value() {
  spool_.close();
  // var_begin has already counted this variable, hence the - 1; in the same example the text gets
  // 57.
  return var_packet(kFirstVar + 2 * (url_count_ + form_count_ - 1) + 1);
}

Sent RequestSender::var_end() {
  spool_.close();
  // From here on var_drop does nothing, so a finished variable can no longer be taken back.
  open_var_.open = false;
  return Sent::kOk;
}

// Undoes everything since var_begin: the bytes of name and text, their charge and the count, so
// that the next variable reuses the same numbers. With no variable open, it changes nothing.
void RequestSender::var_drop() {
  if (!open_var_.open) return;
  spool_.drop_from(open_var_.mark);
  values_left_ = open_var_.values_left;
  --form_count_;
  open_var_.open = false;
}

Sent RequestSender::var_packet(int type) {
  const std::string prefix = type_prefix(type);
  // Only the prefix is charged here; var_bytes charges the text as it arrives, and the two add up
  // to what a whole packet costs.
  const Sent sent = charge(prefix.size());
  if (sent != Sent::kOk) return dropped(sent);
  spool_.open(prefix);
  return sent;
}

Sent RequestSender::dropped(Sent refusal) {
  var_drop();  // the spool holds whole packets only
  return refusal;
}

Sent RequestSender::form_var(std::string_view name, std::string_view text) {
  Sent sent = var_begin();
  if (sent == Sent::kOk) sent = var_bytes(name);
  if (sent == Sent::kOk) sent = var_value();
  if (sent == Sent::kOk) sent = var_bytes(text);
  return sent == Sent::kOk ? var_end() : sent;
}

Sent RequestSender::upload_begin(std::string_view field, std::string_view client_file) {
  if (const Sent room = room_for_one_more(upload_count_, kMaxUploads, "uploads"); room != Sent::kOk)
    return room;
  return pair(kFirstUpload + 2 * upload_count_++, field, client_file);
}

Sent RequestSender::upload_content(std::string_view bytes) {
  // The server takes no packet longer than the values left, though it does not charge content to them: the
  // pieces shrink to fit.
  if (bytes.empty()) return Sent::kOk;
  // The marker and one byte need 2, so this send is certain to be refused; it is made for its
  // kTooLarge and the reason it leaves in why().
  if (values_left_ < 2) return send("\x01", bytes.substr(0, 1), false);  // not even one byte fits
  // One byte is kept for the marker: 5001 values left give pieces of 5000, and 100000 give the
  // full 16384.
  const std::size_t piece = std::min(kUploadPiece, values_left_ - 1);
  // Checked before subtracting, as the amount left is unsigned and would wrap around.
  if (bytes.size() > uploads_left_) {
    why_ = "the request's uploads pass the " + std::to_string(upload_limit_) + " bytes the server takes";
    return Sent::kTooLarge;
  }
  uploads_left_ -= bytes.size();
  if (spool_.hold_content(bytes, piece)) return Sent::kOk;
  why_ = spool_.why();
  return Sent::kFailed;
}

Sent RequestSender::upload_end() {
  // The length is given explicitly, since a view made from the literal alone would stop at the NUL
  // and be empty. The packet is bounded by the values left but not charged.
  return send("", std::string_view("\0", 1), false);
}

// The counts are known only now that all parts have been added. They are charged like other
// values, so a nearly full request can still be refused here.
Sent RequestSender::end() {
  const std::pair<int, int> counts[] = {{kUrlCount, url_count_},
                                        {kVarCount, url_count_ + form_count_},
                                        {kCookieCount, cookie_count_},
                                        {kUploadCount, upload_count_}};
  for (const auto& [type, count] : counts)
    if (const Sent sent = value(type, std::to_string(count)); sent != Sent::kOk) return sent;
  return send("", "__EndCGI", true);
}

// Doubling the backslash keeps the result unambiguous: a newline becomes \x0a, while a client that
// typed those four characters appears as \\x0a.
std::string log_escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // As unsigned, bytes from 0x80 up are not below 0x20, so UTF-8 text passes through unchanged.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace vyx::relay
