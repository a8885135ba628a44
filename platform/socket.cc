/*
 * Opens listening and connected sockets for TCP and for AF_UNIX message sockets, and sets options
 * on descriptors that callers pass in. The openers share one path: build an address, create a
 * close-on-exec socket, then bind and listen or connect. Ownership stays in a UniqueFd throughout,
 * so an early return closes the socket, and fail() keeps that close from hiding the errno of the
 * step that went wrong. No state is held between calls.
 */
#include "platform/socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/path.h"

namespace vyx {
namespace {

constexpr mode_t kPipeMode = 0660;

// Closes fd but keeps the errno of the failure that led here.
UniqueFd fail(UniqueFd& fd) {
  const int saved = errno;
  fd.reset();
  errno = saved;
  return UniqueFd();
}

// Owns the getaddrinfo result on each return path; the ai_addr pointers handed to bind and connect
// point into it.
struct AddrInfoList {
  addrinfo* head = nullptr;
  ~AddrInfoList() {
    if (head != nullptr) ::freeaddrinfo(head);
  }
};

// Resolves host:port; numeric_only for listen addresses, which are never looked up by name.
int resolve(std::string_view host, uint16_t port, bool numeric_only, AddrInfoList& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = numeric_only ? (AI_NUMERICHOST | AI_PASSIVE) : AI_ADDRCONFIG;
  hints.ai_flags |= AI_NUMERICSERV;
  const std::string host_text(host);
  const std::string port_text = std::to_string(port);
  const int rc = ::getaddrinfo(host_text.c_str(), port_text.c_str(), &hints, &out.head);
  // getaddrinfo reports through its return value and sets errno only for EAI_SYSTEM; other codes
  // become EADDRNOTAVAIL so that callers can rely on errno.
  if (rc != 0) errno = (rc == EAI_SYSTEM) ? errno : EADDRNOTAVAIL;
  return rc;
}

// 1500 ms becomes tv_sec 1 and tv_usec 500000. The remainder stays below 1000, which keeps tv_usec
// under a full second.
bool set_timeout(int fd, int option, int64_t milliseconds) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(milliseconds / 1000);
  tv.tv_usec = static_cast<suseconds_t>(milliseconds % 1000) * 1000;
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// Fills a sockaddr_un; false (ENAMETOOLONG) when the path does not fit.
bool unix_address(std::string_view path, sockaddr_un& addr) {
  const std::string native = native_path(path);
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  // The size must be strictly smaller than sun_path: the zeroed byte left over ends the string
  // that lstat, chmod and unlink read. An embedded NUL would make those calls see a shorter path.
  // An empty path gets the same errno as one that is too long.
  if (native.empty() || native.size() >= sizeof addr.sun_path || native.find('\0') != std::string::npos) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(addr.sun_path, native.data(), native.size());
  return true;
}

UniqueFd seqpacket_socket() {
  return UniqueFd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
}

// A socket file left by a process that ended: nobody accepts on it any more.
bool is_stale_socket(const sockaddr_un& addr) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link to a socket is not taken for a stale one.
  if (::lstat(addr.sun_path, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  UniqueFd probe = seqpacket_socket();
  if (!probe) return false;
  // Only a refused connection counts as stale. Success means someone listens, and another error,
  // such as lacking permission, proves nothing, so the file is kept.
  return ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
         errno == ECONNREFUSED;
}

}  // namespace

UniqueFd tcp_listen(std::string_view address, uint16_t port, int backlog) {
  AddrInfoList list;
  if (resolve(address, port, true, list) != 0 || list.head == nullptr) return UniqueFd();
  const addrinfo* ai = list.head;
  UniqueFd fd(::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  // Has to be set before bind; it lets a restarted server take its port again while old
  // connections linger in TIME_WAIT.
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) return fail(fd);
  if (::listen(fd.get(), backlog) != 0) return fail(fd);
  return fd;
}

UniqueFd tcp_connect(std::string_view host, uint16_t port) {
  AddrInfoList list;
  if (resolve(host, port, false, list) != 0) return UniqueFd();
  // Tries the addresses in the resolver's order and returns the first that connects. The errno of
  // the latest failure is kept aside because closing that attempt's socket may change it.
  int last_errno = ECONNREFUSED;
  for (const addrinfo* ai = list.head; ai != nullptr; ai = ai->ai_next) {
    UniqueFd fd(::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
      last_errno = errno;
      continue;
    }
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0) {
      // The result is not checked: without the option the connection still works, though small
      // writes may be delayed.
      set_no_delay(fd.get());
      return fd;
    }
    last_errno = errno;
  }
  errno = last_errno;
  return UniqueFd();
}

// Port fields are in network byte order, hence ntohs. A socket of another family, such as AF_UNIX,
// gives -1.
int bound_port(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  return -1;
}

UniqueFd accept_connection(int listen_fd) {
  int fd;
  // Only EINTR repeats the call; EAGAIN from a non-blocking listener goes back to the caller.
  do fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

bool set_send_timeout(int fd, int64_t milliseconds) {
  return set_timeout(fd, SO_SNDTIMEO, milliseconds);
}
// On Linux a receive time-out on a listening socket also limits a blocking accept, which then
// fails with EAGAIN.
bool set_receive_timeout(int fd, int64_t milliseconds) {
  return set_timeout(fd, SO_RCVTIMEO, milliseconds);
}

bool read_would_not_block(int fd) {
  char byte;
  ssize_t n;
  do n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  // A result of 0 is the peer's end, and an error other than "no data yet" would also make a read
  // return at once.
  return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

bool set_accept_nonblocking(int listen_fd) {
  const int flags = ::fcntl(listen_fd, F_GETFL);
  // F_SETFL replaces the whole set of status flags, so the current ones are read first and kept.
  return flags >= 0 && ::fcntl(listen_fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool set_no_delay(int fd) {
  const int on = 1;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

UniqueFd seqpacket_listen(std::string_view path, int backlog, gid_t group) {
  sockaddr_un addr;
  if (!unix_address(path, addr)) return UniqueFd();
  UniqueFd fd = seqpacket_socket();
  if (!fd) return fd;
  const auto* sa = reinterpret_cast<const sockaddr*>(&addr);
  if (::bind(fd.get(), sa, sizeof addr) != 0) {
    // Only a stale socket file is taken over; any other failure keeps the cause that bind or unlink named.
    if (errno != EADDRINUSE) return fail(fd);
    if (!is_stale_socket(addr)) {
      // The probe in is_stale_socket may have changed errno, so bind's cause is put back.
      errno = EADDRINUSE;
      return fail(fd);
    }
    if (::unlink(addr.sun_path) != 0 || ::bind(fd.get(), sa, sizeof addr) != 0) return fail(fd);
  }
  // No client can connect before listen(), so setting the mode and group here leaves no window.
  if (::chmod(addr.sun_path, kPipeMode) != 0 ||
      (group != kNoGroup && ::chown(addr.sun_path, -1, group) != 0) || ::listen(fd.get(), backlog) != 0) {
    // Closing a bound socket does not remove its file, so the one made by this call is unlinked
    // here; errno is saved because unlink may overwrite it.
    const int saved = errno;
    ::unlink(addr.sun_path);
    errno = saved;
    return fail(fd);
  }
  return fd;
}

// Converts the path just as seqpacket_listen does, so either end may use either path form.
UniqueFd seqpacket_connect(std::string_view path) {
  sockaddr_un addr;
  if (!unix_address(path, addr)) return UniqueFd();
  UniqueFd fd = seqpacket_socket();
  if (!fd) return fd;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail(fd);
  return fd;
}

}  // namespace vyx
