// TCP client sockets of the socket tags and the SMTP client: the look-up of a host's address, a connect whose
// send and receive time-outs are set first, whole sends of a text (logged) or of bytes, and one receive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/fd.h"

namespace vyx {

// The first IPv4 address of a host in dotted form. An empty name is first replaced by this machine's name
// (written back into `name`). 1, or 0 when the name is unknown.
int resolve_host_address(std::string& name, std::string& address);

// Connects a TCP socket to a dotted IPv4 address; its send and receive time-outs are timeout_ms, or the
// configured SocketTimeout seconds when that is 0. 1 with the socket in `out`, else 0 with the socket
// closed (a text that is no dotted address fails).
int socket_connect(std::string_view address, uint16_t port, UniqueFd& out, int64_t timeout_ms);

// Sends every byte, again after a partial or interrupted send, never raising SIGPIPE. 1, or 0 when a send
// fails (its time-out included).
int socket_send_bytes(int fd, std::string_view bytes);

// The same, after logging the text at level 1 without a thread prefix.
int socket_send_text(int fd, std::string_view text);

// One receive of at most size - 1 bytes into `out` (nothing is received for a size of 1 or less; a closed
// connection gives the empty text). 1, or 0 on an error or the time-out (`out` then unchanged).
int socket_receive_text(int fd, std::string& out, std::size_t size);

}  // namespace vyx
