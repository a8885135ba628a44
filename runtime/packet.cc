#include "runtime/packet.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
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
// Messages per sendmmsg call and packets per sendmsg call (two iovecs each).
constexpr std::size_t kMessageBatch = 64;
constexpr std::size_t kPacketBatch = 64;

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

// A flood of bad lengths would write a line per packet; one a second tells the operator as much.
constexpr int64_t kTooLargeReportGapMs = 1000;
constexpr int64_t kNeverReported = INT64_MIN;
std::atomic<int64_t> last_too_large_report_ms{kNeverReported};

int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

void report_too_large(uint32_t field) {
  const int64_t now = steady_ms();
  int64_t last = last_too_large_report_ms.load(std::memory_order_relaxed);
  if (last != kNeverReported && now - last < kTooLargeReportGapMs) return;
  // Of the threads that find the gap over, the one that moves the mark writes the line.
  if (!last_too_large_report_ms.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  std::fprintf(stderr, "Packet too large (%d)\n", static_cast<int32_t>(field));
}

// ---- pipe send: each message is one mmsghdr; sendmmsg sends a batch per call.

class PipeBatch {
 public:
  explicit PipeBatch(int fd) : fd_(fd) {}

  bool add_packet(std::string_view text) {
    if (!add_message(nullptr, 0, encode_length(text.size()), text.empty())) return false;
    for (std::size_t at = 0; at < text.size(); at += kPipeMessageSize) {
      const std::size_t piece = std::min(kPipeMessageSize, text.size() - at);
      if (!add_message(text.data() + at, piece, {}, at + piece == text.size())) return false;
    }
    return true;
  }

  // Packets whose every message went out.
  std::size_t packets_sent() const { return packets_sent_; }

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
        if (ends_packet_[i]) ++packets_sent_;
      }
      done += static_cast<std::size_t>(sent);
    }
    count_ = 0;
    return true;
  }

 private:
  // A null data sends the length field kept in the batch's own storage.
  bool add_message(const char* data, std::size_t size, LengthField field, bool ends_packet) {
    if (count_ == kMessageBatch && !flush()) return false;
    ends_packet_[count_] = ends_packet;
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
  std::array<bool, kMessageBatch> ends_packet_;
  std::size_t packets_sent_ = 0;
};

// ---- socket send: length fields and texts gathered into one sendmsg.

// Sends the iovecs whole; the bytes that went out, all of them unless it failed.
std::size_t send_all(int fd, iovec* iov, std::size_t count) {
  std::size_t total = 0;
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    const ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return total;  // a socket error: no log line
    }
    if (sent == 0) {
      log_trace(0, "Error: Write Timeout for the TCP/IP\n");
      return total;
    }
    auto left = static_cast<std::size_t>(sent);
    total += left;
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
  return total;
}

// The packets of one batch that went out whole.
std::size_t send_socket_batch(int fd, std::span<const std::string_view> texts) {
  std::array<LengthField, kPacketBatch> fields;
  std::array<iovec, 2 * kPacketBatch> iov;
  std::array<std::size_t, kPacketBatch> ends;  // bytes up to the end of each packet
  std::size_t n = 0, bytes = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string_view text = cut_at_nul(texts[i]);
    fields[i] = encode_length(text.size());
    iov[n++] = {fields[i].data(), kLengthSize};
    if (!text.empty()) iov[n++] = {const_cast<char*>(text.data()), text.size()};
    bytes += kLengthSize + text.size();
    ends[i] = bytes;
  }
  const std::size_t sent = send_all(fd, iov.data(), n);
  if (sent == bytes) return texts.size();
  return static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.begin() + texts.size(), sent) -
                                  ends.begin());
}

// ---- receive

// What one read ahead takes at most: as many bytes of the stream, or kMessageSlots pipe messages.
constexpr std::size_t kMessageSlots = 64;
constexpr std::size_t kArrivedSize = kMessageSlots * kPipeMessageSize;

// The result of a pipe read: a message longer than the read asked for is a failed read, as the message-mode
// pipe reports it; an empty one is the peer's end.
ssize_t pipe_read_result(ssize_t got, bool longer_than_asked) {
  if (got < 0 || longer_than_asked) {
    log_trace(0, kPipeReadFailed);
    return -1;
  }
  return got == 0 ? -1 : got;
}

// One message of at most `want` bytes into dst: its size, or -1 after logging as the pipe requires.
ssize_t read_pipe_piece(int fd, char* dst, std::size_t want) {
  iovec iov{dst, want};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  ssize_t got;
  do got = ::recvmsg(fd, &msg, 0);
  while (got < 0 && errno == EINTR);
  return pipe_read_result(got, (msg.msg_flags & MSG_TRUNC) != 0);
}

// At most `want` bytes of the stream into dst: the count read, or -1 after logging as TCP requires.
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

}  // namespace

void allow_next_too_large_report() {
  last_too_large_report_ms.store(kNeverReported, std::memory_order_relaxed);
}

// Read ahead but not yet taken: bytes of the stream, or whole messages of the pipe, one per slot.
struct PacketReceiver::Arrived {
  // Not zero-filled: only what a read put there is ever taken.
  Arrived() {
    for (std::size_t i = 0; i < kMessageSlots; ++i) {
      iovs[i] = {data.data() + i * kPipeMessageSize, kPipeMessageSize};
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
  }

  std::size_t take_bytes(char* dst, std::size_t want) {
    const std::size_t n = std::min(want, end - begin);
    std::memcpy(dst, data.data() + begin, n);
    begin += n;
    return n;
  }

  // The messages that are queued, waiting only for the first; false when none came.
  bool receive_messages(int fd) {
    int got;
    do got = ::recvmmsg(fd, msgs.data(), kMessageSlots, MSG_WAITFORONE, nullptr);
    while (got < 0 && errno == EINTR);
    next = 0;
    count = got < 0 ? 0 : static_cast<std::size_t>(got);
    return got > 0;
  }

  // The next message, as a read asking for `want` bytes would have had it.
  ssize_t take_message(char* dst, std::size_t want) {
    const mmsghdr& m = msgs[next];
    const char* from = data.data() + next * kPipeMessageSize;
    ++next;
    const bool longer = (m.msg_hdr.msg_flags & MSG_TRUNC) != 0 || m.msg_len > want;
    const ssize_t n = pipe_read_result(static_cast<ssize_t>(m.msg_len), longer);
    if (n > 0) std::memcpy(dst, from, static_cast<std::size_t>(n));
    return n;
  }

  // Forgets what a previous connection left, before the buffer serves another.
  void reset() { begin = end = next = count = 0; }

  std::array<char, kArrivedSize> data;
  std::size_t begin = 0, end = 0;   // the stream's bytes not yet taken
  std::size_t next = 0, count = 0;  // the pipe's messages not yet taken
  std::array<iovec, kMessageSlots> iovs;
  std::array<mmsghdr, kMessageSlots> msgs;
};

PacketReceiver::PacketReceiver(int fd, bool is_socket, bool read_ahead)
    : fd_(fd), is_socket_(is_socket), read_ahead_(read_ahead) {}

thread_local std::unique_ptr<PacketReceiver::Arrived> PacketReceiver::spare_;

PacketReceiver::~PacketReceiver() {
  if (arrived_ && !spare_) {
    arrived_->reset();
    spare_ = std::move(arrived_);
  }
}

PacketReceiver::Arrived& PacketReceiver::arrived() {
  if (!arrived_) arrived_ = spare_ ? std::move(spare_) : std::make_unique<Arrived>();
  return *arrived_;
}

ssize_t PacketReceiver::read_stream(char* dst, std::size_t want, Clock::time_point deadline) {
  if (arrived_ && arrived_->begin < arrived_->end)
    return static_cast<ssize_t>(arrived_->take_bytes(dst, want));
  if (!within_deadline(fd_, deadline)) return -1;
  // A piece as big as the buffer goes straight to its place.
  if (!read_ahead_ || want >= kArrivedSize) return read_socket_piece(fd_, dst, want);
  Arrived& a = arrived();
  const ssize_t got = read_socket_piece(fd_, a.data.data(), a.data.size());
  if (got < 0) return -1;
  a.begin = 0;
  a.end = static_cast<std::size_t>(got);
  return static_cast<ssize_t>(a.take_bytes(dst, want));
}

ssize_t PacketReceiver::read_message(char* dst, std::size_t want, Clock::time_point deadline) {
  if (!arrived_ || arrived_->next == arrived_->count) {
    if (!within_deadline(fd_, deadline)) {
      log_trace(0, kPipeReadFailed);
      return -1;
    }
    if (!read_ahead_) return read_pipe_piece(fd_, dst, want);
    if (!arrived().receive_messages(fd_)) return pipe_read_result(-1, false);
  }
  return arrived_->take_message(dst, want);
}

ssize_t PacketReceiver::read_piece(char* dst, std::size_t want, Clock::time_point deadline) {
  return is_socket_ ? read_stream(dst, want, deadline) : read_message(dst, want, deadline);
}

// Fills dst[0, size), each read asking for what is still missing.
bool PacketReceiver::read_exactly(char* dst, std::size_t size, Clock::time_point deadline) {
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t got = read_piece(dst + filled, size - filled, deadline);
    if (got < 0) return false;
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

int PacketReceiver::read_length(uint32_t& length, const ReceiveBounds& bounds) {
  LengthField field;
  if (is_socket_ && arrived_ && arrived_->end - arrived_->begin >= kLengthSize) {
    arrived_->take_bytes(reinterpret_cast<char*>(field.data()), kLengthSize);  // no read to wait for
  } else if (!read_exactly(reinterpret_cast<char*>(field.data()), kLengthSize, bounds.deadline)) {
    return -1;
  }
  length = decode_length(field.data());
  if (length > kLargestLength) {
    report_too_large(length);
    return -1;
  }
  if (length > bounds.max_length) return kPacketOverLimit;
  return 1;
}

int PacketReceiver::read_text(std::string& text, uint32_t length, const ReceiveBounds& bounds) {
  // A pipe read asks for one message of at most 1024 bytes, which the buffer must hold whole; a stream read
  // asks for all the room the buffer has.
  const std::size_t max_piece = is_socket_ ? SIZE_MAX : kPipeMessageSize;
  text.clear();  // its capacity stays: a kept buffer grows only past what earlier packets needed
  std::size_t filled = 0;
  while (filled < length) {
    const std::size_t want = std::min<std::size_t>(length - filled, max_piece);
    const std::size_t needed = is_socket_ ? 1 : want;
    if (text.size() - filled < needed && !grow_text(text, filled, needed, length)) {
      text.clear();
      report_too_large(length);
      return -1;
    }
    const ssize_t got =
        read_piece(text.data() + filled, std::min(want, text.size() - filled), bounds.deadline);
    if (got < 0) {
      text.clear();
      return -1;
    }
    filled += static_cast<std::size_t>(got);
  }
  text.resize(length);
  return static_cast<int>(length);
}

bool PacketReceiver::take_buffered(std::string_view& view, uint32_t length) {
  if (!arrived_) return false;
  Arrived& a = *arrived_;
  if (is_socket_) {
    if (a.end - a.begin < length) return false;
    view = std::string_view(a.data.data() + a.begin, length);
    a.begin += length;
    return true;
  }
  // One message that is the whole text, as a read asking for the text would have had it; anything else
  // (several messages, a longer or failed one) goes the way of a read of its own.
  if (length == 0 || length > kPipeMessageSize || a.next == a.count) return false;
  const mmsghdr& m = a.msgs[a.next];
  if ((m.msg_hdr.msg_flags & MSG_TRUNC) != 0 || m.msg_len != length) return false;
  view = std::string_view(a.data.data() + a.next * kPipeMessageSize, length);
  ++a.next;
  return true;
}

int PacketReceiver::receive(std::string& out, const ReceiveBounds& bounds) {
  out.clear();
  uint32_t length = 0;
  const int status = read_length(length, bounds);
  if (status != 1) return status;
  return read_text(out, length, bounds);
}

int PacketReceiver::receive_view(std::string_view& view, const ReceiveBounds& bounds) {
  // The usual case on TCP, whole in what was read ahead with a length that passes: no more to check.
  if (is_socket_ && arrived_ && arrived_->end - arrived_->begin >= kLengthSize) {
    Arrived& a = *arrived_;
    const char* at = a.data.data() + a.begin;
    const uint32_t length = decode_length(reinterpret_cast<const unsigned char*>(at));
    if (length <= kLargestLength && length <= bounds.max_length && a.end - a.begin - kLengthSize >= length) {
      view = std::string_view(at + kLengthSize, length);
      a.begin += kLengthSize + length;
      return static_cast<int>(length);
    }
  }
  view = {};
  uint32_t length = 0;
  const int status = read_length(length, bounds);
  if (status != 1) return status;
  if (take_buffered(view, length)) return static_cast<int>(length);
  const int n = read_text(spill_, length, bounds);
  if (n >= 0) view = spill_;
  return n;
}

int send_packet_pipe(int fd, std::string_view text) {
  const std::string_view one[] = {text};
  return send_packets_pipe(fd, one);
}

int send_packet_socket(int fd, std::string_view text) {
  const std::string_view one[] = {text};
  return send_packets_socket(fd, one);
}

int send_packets_pipe(int fd, std::span<const std::string_view> texts) {
  return send_packets_counted(fd, false, texts) == texts.size() ? 1 : -1;
}

int send_packets_socket(int fd, std::span<const std::string_view> texts) {
  return send_packets_counted(fd, true, texts) == texts.size() ? 1 : -1;
}

std::size_t send_packets_counted(int fd, bool is_socket, std::span<const std::string_view> texts) {
  if (!is_socket) {
    PipeBatch batch(fd);
    for (const std::string_view text : texts) {
      if (!batch.add_packet(cut_at_nul(text))) return batch.packets_sent();
    }
    batch.flush();
    return batch.packets_sent();
  }
  std::size_t sent = 0;
  for (std::size_t at = 0; at < texts.size(); at += kPacketBatch) {
    const std::size_t n = std::min(kPacketBatch, texts.size() - at);
    const std::size_t whole = send_socket_batch(fd, texts.subspan(at, n));
    sent += whole;
    if (whole < n) break;
  }
  return sent;
}

int receive_packet_pipe(int fd, std::string& text) {
  return PacketReceiver(fd, false, false).receive(text);
}

int receive_packet_socket(int fd, std::string& text) {
  return PacketReceiver(fd, true, false).receive(text);
}

int receive_packet_within(int fd, bool is_socket, std::string& text, const ReceiveBounds& bounds) {
  return PacketReceiver(fd, is_socket, false).receive(text, bounds);
}

}  // namespace vyx
