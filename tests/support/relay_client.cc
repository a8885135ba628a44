/*
 * Opens the relay's end of a TCP or SEQPACKET link and sends over it through the relay's own
 * packet functions, which are told the transport as the opposite of is_socket_.
 */
#include "tests/support/relay_client.h"

#include <sys/socket.h>

#include <cerrno>

#include "platform/socket.h"

namespace vyx::test {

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
  return relay::send_packet(fd_.get(), !is_socket_, text);
}

bool RelayClient::send_raw(std::string_view bytes) {
  return relay::send_bytes(fd_.get(), !is_socket_, bytes);
}

void RelayClient::shutdown_write() {
  ::shutdown(fd_.get(), SHUT_WR);
}

bool RelayClient::at_end() {
  char byte;
  ssize_t got;
  // A byte that does arrive is consumed, so this belongs after the last read; a receive error also
  // gives false.
  do got = ::recv(fd_.get(), &byte, 1, 0);
  while (got < 0 && errno == EINTR);
  return got == 0;
}

}  // namespace vyx::test
