/*
 * Wraps blocking IPv4 TCP calls for a client: resolve_host_address() gives the dotted address that
 * socket_connect() needs, and the send and receive functions then work on the connected
 * descriptor. Results are 1 or 0, and waits are bounded by the time-outs set before the connect.
 */
#include "runtime/socket_io.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/socket.h"
#include "runtime/config.h"
#include "runtime/log.h"

namespace vyx {
namespace {

// Longest host name taken from the system for an empty name.
constexpr std::size_t kMaxHostName = 99;

struct AddrInfoList {
  addrinfo* head = nullptr;
  ~AddrInfoList() {
    if (head != nullptr) ::freeaddrinfo(head);
  }
};

}  // namespace

// `address` changes only on success, but an empty `name` may already be filled in when the look-up
// fails.
int resolve_host_address(std::string& name, std::string& address) {
  if (name.empty()) {
    // Zeroed and one byte longer than the limit, so a name that is cut short still ends.
    char host[kMaxHostName + 1] = {};
    if (::gethostname(host, kMaxHostName) != 0) return 0;
    name = host;
  }
  addrinfo hints{};
  // Asking for IPv4 only is what makes the cast to sockaddr_in below valid.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  AddrInfoList list;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &list.head) != 0 || list.head == nullptr) return 0;
  char dotted[INET_ADDRSTRLEN] = {};
  const auto* in = reinterpret_cast<const sockaddr_in*>(list.head->ai_addr);
  if (::inet_ntop(AF_INET, &in->sin_addr, dotted, sizeof dotted) == nullptr) return 0;
  address = dotted;
  return 1;
}

int socket_connect(std::string_view address, uint16_t port, UniqueFd& out, int64_t timeout_ms) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return 0;
  // Widened before the multiplication: 5,000,000 seconds in milliseconds no longer fit in 32 bits.
  if (timeout_ms == 0) timeout_ms = int64_t{config_snapshot()->socket_timeout} * 1000;
  if (!set_send_timeout(fd.get(), timeout_ms) || !set_receive_timeout(fd.get(), timeout_ms)) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // inet_pton() needs a terminated string, which a string_view doesn't promise.
  if (::inet_pton(AF_INET, std::string(address).c_str(), &addr.sin_addr) != 1) return 0;
  // The send time-out bounds the connect too.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return 0;
  set_no_delay(fd.get());
  out = std::move(fd);
  return 1;
}

// After a 0, part of the bytes may already have gone out.
int socket_send_bytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 1;
}

int socket_send_text(int fd, std::string_view text) {
  // Logged before the send, so a text that fails to go out is in the log too.
  log_write(0, LOG_TRACE, text);
  return socket_send_bytes(fd, text);
}

int socket_receive_text(int fd, std::string& out, std::size_t size) {
  // Also keeps size - 1 from wrapping round for a size of 0.
  if (size <= 1) {
    out.clear();
    return 1;
  }
  std::string buffer(size - 1, '\0');
  ssize_t n;
  do n = ::recv(fd, buffer.data(), buffer.size(), 0);
  while (n < 0 && errno == EINTR);
  if (n < 0) return 0;
  buffer.resize(static_cast<std::size_t>(n));
  out = std::move(buffer);
  return 1;
}

}  // namespace vyx
