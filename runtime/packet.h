// Packets of the client link: a 4-byte little-endian length and the text, sent and received over the
// message-mode pipe (a SOCK_SEQPACKET socket) or over a TCP byte stream.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace vyx {

// Largest text piece of one pipe message.
constexpr std::size_t kPipeMessageSize = 1024;

// Sends one packet; the text ends at its first NUL, so a sent packet never holds one. On the pipe the length
// is a message of its own and the text follows in messages of 1024 bytes, the last holding the rest.
// 1 when the whole packet went out, -1 on failure.
int send_packet_pipe(int fd, std::string_view text);
int send_packet_socket(int fd, std::string_view text);

// Several packets in as few system calls as possible; the bytes, messages and results are those of sending
// them one by one, stopping at the first failure.
int send_packets_pipe(int fd, std::span<const std::string_view> texts);
int send_packets_socket(int fd, std::span<const std::string_view> texts);

// Receives one packet into text (all N bytes, NULs kept) and returns N; -1 on failure with text left empty.
// On the pipe each read asks for at most the bytes still missing (1024 at most for the text) and a longer
// message fails the receive.
int receive_packet_pipe(int fd, std::string& text);
int receive_packet_socket(int fd, std::string& text);

// Bounds of one receive: a length field above max_length is refused before any of the text is read or
// held, and the whole packet must be in by the deadline (a later read fails as a timed-out one).
struct ReceiveBounds {
  std::size_t max_length = SIZE_MAX;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

// A refused length field writes "Packet too large (N)" on stderr at most once a second; this lets the next
// refusal write its line at once (tests).
void allow_next_too_large_report();

// The result of a receive whose length field passed bounds.max_length.
inline constexpr int kPacketOverLimit = -2;

// As receive_packet_socket (is_socket) or receive_packet_pipe, within the bounds.
int receive_packet_within(int fd, bool is_socket, std::string& text, const ReceiveBounds& bounds);

// The packets of one connection, read through a buffer so that one system call takes whatever has arrived:
// on TCP the bytes that are there, on the pipe the messages that are queued. The rules, results and log
// lines are those of receive_packet_within, each pipe message checked against what a read of its own would
// have asked for; what was read past a packet stays for the next receive. The deadline is checked before
// each system call.
class PacketReceiver {
 public:
  // read_ahead false: each read asks for exactly what the packet still lacks, so nothing of a later packet
  // leaves the connection (what receive_packet_within does).
  PacketReceiver(int fd, bool is_socket, bool read_ahead = true);
  ~PacketReceiver();
  PacketReceiver(const PacketReceiver&) = delete;
  PacketReceiver& operator=(const PacketReceiver&) = delete;

  // Receives one packet into text (its capacity is reused); as receive_packet_within.
  int receive(std::string& text, const ReceiveBounds& bounds = {});
  // The same, but the text is left where it lies when the packet arrived whole in one read ahead (else in a
  // buffer the receiver keeps): view is valid until the next receive or the receiver's end.
  int receive_view(std::string_view& view, const ReceiveBounds& bounds = {});

 private:
  struct Arrived;

  // The length field, checked against the bounds: 1 with length set, or the failed receive's result.
  int read_length(uint32_t& length, const ReceiveBounds& bounds);
  // The text of a packet whose length passed, into text (emptied on failure); the receive's result.
  int read_text(std::string& text, uint32_t length, const ReceiveBounds& bounds);
  // The text of a packet that lies whole in what was read ahead, taken without a copy; false when it does
  // not (nothing is taken then).
  bool take_buffered(std::string_view& view, uint32_t length);

  ssize_t read_piece(char* dst, std::size_t want, std::chrono::steady_clock::time_point deadline);
  bool read_exactly(char* dst, std::size_t size, std::chrono::steady_clock::time_point deadline);
  ssize_t read_stream(char* dst, std::size_t want, std::chrono::steady_clock::time_point deadline);
  ssize_t read_message(char* dst, std::size_t want, std::chrono::steady_clock::time_point deadline);
  Arrived& arrived();

  int fd_;
  bool is_socket_;
  bool read_ahead_;
  std::unique_ptr<Arrived> arrived_;  // allocated (or taken from the thread's spare) by the first read ahead
  std::string spill_;                 // receive_view's text when it did not lie whole in arrived_
  // A worker's connections follow one another on its thread: the buffer of the last receiver is kept for the
  // next one, so that it is neither allocated nor set up per connection.
  static thread_local std::unique_ptr<Arrived> spare_;
};

// Sends several packets as send_packets_pipe (is_socket false) or send_packets_socket do; the result is the
// number of packets that went out whole before a failure, texts.size() when all did.
std::size_t send_packets_counted(int fd, bool is_socket, std::span<const std::string_view> texts);

}  // namespace vyx
