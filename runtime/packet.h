// Packets of the client link: a 4-byte little-endian length and the text, sent and received over the
// message-mode pipe (a SOCK_SEQPACKET socket) or over a TCP byte stream.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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

// The result of a receive whose length field passed bounds.max_length.
inline constexpr int kPacketOverLimit = -2;

// As receive_packet_socket (is_socket) or receive_packet_pipe, within the bounds.
int receive_packet_within(int fd, bool is_socket, std::string& text, const ReceiveBounds& bounds);

}  // namespace vyx
