// Sockets of the client link: TCP listen/connect/accept and the AF_UNIX SOCK_SEQPACKET socket that carries
// the message-mode link. Every descriptor is close-on-exec; failures return an invalid UniqueFd with errno
// set.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/fd.h"

namespace vyx {

// No group given: a socket file keeps the group it was made with.
inline constexpr gid_t kNoGroup = static_cast<gid_t>(-1);

// Send and receive time-out of every accepted connection.
constexpr int kConnectionTimeoutMs = 20000;

// Listening TCP socket on a numeric address (IPv4 or IPv6) and port, with address reuse. Port 0 takes a free
// port; read it back with bound_port.
UniqueFd tcp_listen(std::string_view address, uint16_t port, int backlog);

// Connected TCP socket to host (a name or a numeric address) and port, with TCP_NODELAY set.
UniqueFd tcp_connect(std::string_view host, uint16_t port);

// The local port a socket is bound to; -1 on failure.
int bound_port(int fd);

// Accepts one connection (close-on-exec); an interrupted accept is retried.
UniqueFd accept_connection(int listen_fd);

// SO_SNDTIMEO / SO_RCVTIMEO in milliseconds (0: none); true on success.
bool set_send_timeout(int fd, int64_t milliseconds);
bool set_receive_timeout(int fd, int64_t milliseconds);

// Whether a read would return at once (data, the peer's end or an error is there), without taking anything.
bool read_would_not_block(int fd);

// Small writes go out at once: replies are already gathered into whole packets.
bool set_no_delay(int fd);

// accept() on a listening socket returns at once when no connection waits (EAGAIN) instead of blocking; the
// connections it accepts stay blocking.
bool set_accept_nonblocking(int listen_fd);

// Listening SOCK_SEQPACKET socket at path (internal or native form), mode 0660, and of the group `group`
// when one is given (so that another user's program, such as a web server's, may connect). A stale socket
// file that no process listens on any more is replaced; a live one, or a file that is not a socket, makes the
// call fail with EADDRINUSE. Any other failure keeps its own errno (a missing or refused folder, say).
UniqueFd seqpacket_listen(std::string_view path, int backlog, gid_t group = kNoGroup);

// Connected SOCK_SEQPACKET socket to path.
UniqueFd seqpacket_connect(std::string_view path);

}  // namespace vyx
