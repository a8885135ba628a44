#include "tests/support/relay_client.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "platform/socket.h"

namespace vyx::test {
namespace {

constexpr std::size_t kPipePiece = 1024;
constexpr std::size_t kLargestMessage = 1 << 16;

std::string length_field(std::size_t n) {
  const auto v = static_cast<uint32_t>(n);
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
          static_cast<char>(v >> 24)};
}

uint32_t decode_length(const std::string& field) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(field[static_cast<std::size_t>(i)]);
  return v;
}

std::string value_packet(int type, std::string_view text) {
  return std::to_string(type) + ";" + std::string(text);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

bool write_message(int fd, std::string_view bytes) {
  ssize_t sent;
  do sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(bytes.size());
}

void add_pairs(std::vector<std::string>& out, int first_type, std::size_t first_index,
               const std::vector<RelayRequest::Pair>& pairs) {
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const int type = first_type + 2 * static_cast<int>(first_index + i);
    out.push_back(value_packet(type, pairs[i].first));
    out.push_back(value_packet(type + 1, pairs[i].second));
  }
}

void add_upload(std::vector<std::string>& out, int index, const RelayUpload& upload, std::size_t piece) {
  const int type = kFirstUpload + 2 * index;
  out.push_back(value_packet(type, upload.field));
  out.push_back(value_packet(type + 1, upload.client_file));
  piece = std::max<std::size_t>(piece, 1);
  for (std::size_t at = 0; at < upload.content.size(); at += piece) {
    out.push_back("\x01" + upload.content.substr(at, piece));
  }
  out.push_back(std::string(1, '\0'));
}

}  // namespace

RelayRequest& RelayRequest::value(int type, std::string text) {
  cgi.emplace_back(type, std::move(text));
  return *this;
}

RelayRequest& RelayRequest::url_var(std::string name, std::string text) {
  url_vars.emplace_back(std::move(name), std::move(text));
  return *this;
}

RelayRequest& RelayRequest::form_var(std::string name, std::string text) {
  form_vars.emplace_back(std::move(name), std::move(text));
  return *this;
}

RelayRequest& RelayRequest::cookie(std::string name, std::string text) {
  cookies.emplace_back(std::move(name), std::move(text));
  return *this;
}

RelayRequest& RelayRequest::upload(std::string field, std::string client_file, std::string content) {
  uploads.push_back({std::move(field), std::move(client_file), std::move(content)});
  return *this;
}

std::vector<std::string> RelayRequest::packets() const {
  std::vector<std::string> out{"__BeginCGI"};
  for (const auto& [type, text] : cgi) out.push_back(value_packet(type, text));
  if (send_counts) {
    out.push_back(value_packet(kUrlCount, std::to_string(url_vars.size())));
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

RelayClient RelayClient::connect_tcp(std::string_view host, uint16_t port) {
  return RelayClient(tcp_connect(host, port), true);
}

RelayClient RelayClient::connect_pipe(std::string_view path) {
  return RelayClient(seqpacket_connect(path), false);
}

bool RelayClient::send_request(const RelayRequest& request) {
  for (const std::string& packet : request.packets()) {
    if (!send_packet(packet)) return false;
  }
  return true;
}

bool RelayClient::send_packet(std::string_view text) {
  if (is_socket_) return write_all(fd_.get(), length_field(text.size()) + std::string(text));
  if (!write_message(fd_.get(), length_field(text.size()))) return false;
  for (std::size_t at = 0; at < text.size(); at += kPipePiece) {
    if (!write_message(fd_.get(), text.substr(at, kPipePiece))) return false;
  }
  return true;
}

bool RelayClient::send_raw(std::string_view bytes) {
  return is_socket_ ? write_all(fd_.get(), bytes) : write_message(fd_.get(), bytes);
}

void RelayClient::shutdown_write() {
  ::shutdown(fd_.get(), SHUT_WR);
}

// Appends up to `expected` bytes: on TCP exactly that many; on the pipe one message, which must be exactly
// `expected` bytes long for the framing to hold, and never longer.
bool RelayClient::read_message(std::string& out, std::size_t expected) {
  if (is_socket_) {
    const std::size_t start = out.size();
    out.resize(start + expected);
    std::size_t filled = 0;
    while (filled < expected) {
      const ssize_t got = ::recv(fd_.get(), out.data() + start + filled, expected - filled, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        out.resize(start + filled);
        error_ = "connection ended";
        return false;
      }
      filled += static_cast<std::size_t>(got);
    }
    return true;
  }
  std::string buf(kLargestMessage, '\0');
  ssize_t got;
  do got = ::recv(fd_.get(), buf.data(), buf.size(), MSG_TRUNC);
  while (got < 0 && errno == EINTR);
  if (got <= 0) {
    error_ = "connection ended";
    return false;
  }
  const auto size = static_cast<std::size_t>(got);
  if (size > expected) {
    framing_ok_ = false;
    error_ =
        "a message of " + std::to_string(size) + " bytes where " + std::to_string(expected) + " remained";
    return false;
  }
  if (size != expected) framing_ok_ = false;
  out.append(buf.data(), size);
  return true;
}

bool RelayClient::read_packet(std::string& text) {
  std::string field;
  while (field.size() < 4) {
    if (!read_message(field, 4 - field.size())) return false;
  }
  const uint32_t length = decode_length(field);
  text.clear();
  while (text.size() < length) {
    if (!read_message(text, std::min<std::size_t>(length - text.size(), is_socket_ ? length : kPipePiece)))
      return false;
  }
  return true;
}

RelayReply RelayClient::read_reply() {
  RelayReply reply;
  std::string packet;
  error_.clear();
  while (read_packet(packet)) {
    if (packet == "__EndReply") {
      reply.ended = true;
      break;
    }
    if (packet != "__Body") {
      error_ = "unexpected packet \"" + packet + "\"";
      break;
    }
    if (!read_packet(packet)) break;
    reply.text += packet;
    reply.bodies.push_back(packet);
  }
  reply.framing_ok = framing_ok_;
  reply.error = error_;
  return reply;
}

bool RelayClient::at_end() {
  char byte;
  ssize_t got;
  do got = ::recv(fd_.get(), &byte, 1, 0);
  while (got < 0 && errno == EINTR);
  return got == 0;
}

}  // namespace vyx::test
