#include "runtime/packet.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <new>
#include <stdexcept>

#include "platform/socket.h"
#include "runtime/log.h"

namespace vyx {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kLengthSize = 4;
constexpr uint32_t kLargestLength = 0x7FFFFFFFu;
// The text buffer grows with what arrives, so a length field alone never claims much memory.
constexpr std::size_t kFirstAllocation = 64 * 1024;
// Messages per sendmmsg call and packets per sendmsg call.
constexpr std::size_t kMessageBatch = 64;
constexpr std::size_t kPacketBatch = 8;

using LengthField = std::array<unsigned char, kLengthSize>;

LengthField encode_length(std::size_t n) {
  const auto v = static_cast<uint32_t>(n);
  return {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
          static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
}

uint32_t decode_length(const unsigned char* b) {
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

std::string_view cut_at_nul(std::string_view text) {
  return text.substr(0, text.find('\0'));
}

constexpr const char* kPipeReadFailed = "Error: Read Timeout for the named pipe\n";

void report_too_large(uint32_t field) {
  std::fprintf(stderr, "Packet too large (%d)\n", static_cast<int32_t>(field));
}

// ---- pipe send: each message is one mmsghdr; sendmmsg sends a batch per call.

class PipeBatch {
 public:
  explicit PipeBatch(int fd) : fd_(fd) {}

  bool add_packet(std::string_view text) {
    if (!add_message(nullptr, 0, encode_length(text.size()))) return false;
    for (std::size_t at = 0; at < text.size(); at += kPipeMessageSize) {
      const std::size_t piece = std::min(kPipeMessageSize, text.size() - at);
      if (!add_message(text.data() + at, piece, {})) return false;
    }
    return true;
  }

  bool flush() {
    std::size_t done = 0;
    while (done < count_) {
      const int sent =
          ::sendmmsg(fd_, msgs_.data() + done, static_cast<unsigned>(count_ - done), MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        log_trace(0, "Error: Write Timeout for the named pipe\n");
        return false;
      }
      for (std::size_t i = done; i < done + static_cast<std::size_t>(sent); ++i) {
        if (msgs_[i].msg_len != iovs_[i].iov_len) return false;  // short write: no log line
      }
      done += static_cast<std::size_t>(sent);
    }
    count_ = 0;
    return true;
  }

 private:
  // A null data sends the length field kept in the batch's own storage.
  bool add_message(const char* data, std::size_t size, LengthField field) {
    if (count_ == kMessageBatch && !flush()) return false;
    iovec& iov = iovs_[count_];
    if (data == nullptr) {
      fields_[count_] = field;
      iov = {fields_[count_].data(), kLengthSize};
    } else {
      iov = {const_cast<char*>(data), size};
    }
    msgs_[count_] = mmsghdr{};
    msgs_[count_].msg_hdr.msg_iov = &iov;
    msgs_[count_].msg_hdr.msg_iovlen = 1;
    ++count_;
    return true;
  }

  int fd_;
  std::size_t count_ = 0;
  std::array<mmsghdr, kMessageBatch> msgs_;
  std::array<iovec, kMessageBatch> iovs_;
  std::array<LengthField, kMessageBatch> fields_;
};

// ---- socket send: length fields and texts gathered into one sendmsg.

bool send_all(int fd, iovec* iov, std::size_t count) {
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    const ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;  // a socket error: no log line
    }
    if (sent == 0) {
      log_trace(0, "Error: Write Timeout for the TCP/IP\n");
      return false;
    }
    auto left = static_cast<std::size_t>(sent);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

bool send_socket_batch(int fd, std::span<const std::string_view> texts) {
  std::array<LengthField, kPacketBatch> fields;
  std::array<iovec, 2 * kPacketBatch> iov;
  std::size_t n = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string_view text = cut_at_nul(texts[i]);
    fields[i] = encode_length(text.size());
    iov[n++] = {fields[i].data(), kLengthSize};
    if (!text.empty()) iov[n++] = {const_cast<char*>(text.data()), text.size()};
  }
  return send_all(fd, iov.data(), n);
}

// ---- receive

// One read of at most `want` bytes into dst: the count read, or -1 after logging as the transport requires.
using ReadPiece = ssize_t (*)(int fd, char* dst, std::size_t want);

ssize_t read_pipe_piece(int fd, char* dst, std::size_t want) {
  iovec iov{dst, want};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  ssize_t got;
  do got = ::recvmsg(fd, &msg, 0);
  while (got < 0 && errno == EINTR);
  // A message longer than asked is a failed read, as the message-mode pipe reports it.
  if (got < 0 || (msg.msg_flags & MSG_TRUNC) != 0) {
    log_trace(0, kPipeReadFailed);
    return -1;
  }
  return got == 0 ? -1 : got;  // 0: the peer closed
}

ssize_t read_socket_piece(int fd, char* dst, std::size_t want) {
  ssize_t got;
  do got = ::recv(fd, dst, want, 0);
  while (got < 0 && errno == EINTR);
  if (got == 0) {
    log_trace(0, "Error: Read Timeout for the TCP/IP\n");
    return -1;
  }
  return got < 0 ? -1 : got;
}

// How a transport is read: max_piece bounds each read of the text, a stream asks for all the room the
// buffer has, and a read past the deadline fails as a timed-out read of that transport does.
struct Reading {
  ReadPiece read;
  std::size_t max_piece;
  bool stream;
  const char* timed_out_line;  // nullptr: none
};

constexpr Reading kPipeReading{read_pipe_piece, kPipeMessageSize, false, kPipeReadFailed};
constexpr Reading kSocketReading{read_socket_piece, SIZE_MAX, true, nullptr};

// The connection's receive time-out is shortened to what is left before the deadline, so that no read
// waits past it; false when it has passed. No clock is read when there is no deadline.
bool within_deadline(int fd, Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return true;
  const auto left = deadline - Clock::now();
  if (left <= left.zero()) return false;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  if (ms < kConnectionTimeoutMs) set_receive_timeout(fd, static_cast<int>(ms));
  return true;
}

class PacketReader {
 public:
  PacketReader(int fd, const Reading& how, Clock::time_point deadline)
      : fd_(fd), how_(how), deadline_(deadline) {}

  ssize_t piece(char* dst, std::size_t want) const {
    if (!within_deadline(fd_, deadline_)) {
      if (how_.timed_out_line != nullptr) log_trace(0, how_.timed_out_line);
      return -1;
    }
    return how_.read(fd_, dst, want);
  }

  // Fills dst[0, size), each read asking for what is still missing.
  bool exactly(char* dst, std::size_t size) const {
    std::size_t filled = 0;
    while (filled < size) {
      const ssize_t got = piece(dst + filled, size - filled);
      if (got < 0) return false;
      filled += static_cast<std::size_t>(got);
    }
    return true;
  }

 private:
  int fd_;
  const Reading& how_;
  Clock::time_point deadline_;
};

// Makes room for at least `needed` more bytes after `filled`: the buffer doubles up to the packet's length.
// False when memory runs out.
bool grow_text(std::string& text, std::size_t filled, std::size_t needed, std::size_t total) {
  try {
    text.resize(std::min(total, std::max({kFirstAllocation, 2 * text.size(), filled + needed})));
    return true;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return false;
}

int receive_packet(int fd, std::string& out, const Reading& how, const ReceiveBounds& bounds) {
  out = std::string();
  const PacketReader reader(fd, how, bounds.deadline);
  LengthField field;
  if (!reader.exactly(reinterpret_cast<char*>(field.data()), kLengthSize)) return -1;
  const uint32_t length = decode_length(field.data());
  if (length > kLargestLength) {
    report_too_large(length);
    return -1;
  }
  if (length > bounds.max_length) return kPacketOverLimit;
  std::string text;
  std::size_t filled = 0;
  while (filled < length) {
    const std::size_t want = std::min<std::size_t>(length - filled, how.max_piece);
    const std::size_t needed = how.stream ? 1 : want;  // a message read must never be cut by the buffer's end
    if (text.size() - filled < needed && !grow_text(text, filled, needed, length)) {
      report_too_large(length);
      return -1;
    }
    const ssize_t got = reader.piece(text.data() + filled, std::min(want, text.size() - filled));
    if (got < 0) return -1;
    filled += static_cast<std::size_t>(got);
  }
  out = std::move(text);
  return static_cast<int>(length);
}

}  // namespace

int send_packet_pipe(int fd, std::string_view text) {
  const std::string_view one[] = {text};
  return send_packets_pipe(fd, one);
}

int send_packet_socket(int fd, std::string_view text) {
  const std::string_view one[] = {text};
  return send_packets_socket(fd, one);
}

int send_packets_pipe(int fd, std::span<const std::string_view> texts) {
  PipeBatch batch(fd);
  for (const std::string_view text : texts) {
    if (!batch.add_packet(cut_at_nul(text))) return -1;
  }
  return batch.flush() ? 1 : -1;
}

int send_packets_socket(int fd, std::span<const std::string_view> texts) {
  for (std::size_t at = 0; at < texts.size(); at += kPacketBatch) {
    if (!send_socket_batch(fd, texts.subspan(at, std::min(kPacketBatch, texts.size() - at)))) return -1;
  }
  return 1;
}

int receive_packet_pipe(int fd, std::string& text) {
  return receive_packet(fd, text, kPipeReading, {});
}

int receive_packet_socket(int fd, std::string& text) {
  return receive_packet(fd, text, kSocketReading, {});
}

int receive_packet_within(int fd, bool is_socket, std::string& text, const ReceiveBounds& bounds) {
  return receive_packet(fd, text, is_socket ? kSocketReading : kPipeReading, bounds);
}

}  // namespace vyx
