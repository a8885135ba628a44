// RelayClient: the CGI relay's side of the client link for tests. Sends a request ("__BeginCGI", value
// packets, counts, variables, cookies, uploads, "__EndCGI") as the relay does, or raw packets and bytes, and
// reads the "__Body" reply, telling how its framing looked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fd.h"
#include "programs/relay_link.h"

namespace vyx::test {

// The relay's own request and wire types, under the names the tests use.
using enum relay::Type;
using RelayUpload = relay::Upload;
using RelayRequest = relay::Request;
using RelayReply = relay::Reply;

class RelayClient {
 public:
  RelayClient(UniqueFd fd, bool is_socket)
      : fd_(std::move(fd)), is_socket_(is_socket), reader_(fd_.get(), !is_socket) {}

  // An invalid client (valid() false) when the connection fails.
  static RelayClient connect_tcp(std::string_view host, uint16_t port);
  static RelayClient connect_pipe(std::string_view path);

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  bool is_socket() const { return is_socket_; }

  bool send_request(const RelayRequest& request);
  // One packet of any bytes: on the pipe the length is a message of its own and the text follows in
  // messages of at most 1024 bytes.
  bool send_packet(std::string_view text);
  // Exactly these bytes in one write (one message on the pipe), for packets that break the rules.
  bool send_raw(std::string_view bytes);
  // No more data from this side; the server sees the end of the connection.
  void shutdown_write();
  void close() { fd_.reset(); }

  // One packet; false when the connection ended or broke the framing rules.
  bool read_packet(std::string& text) { return reader_.read_packet(text); }
  RelayReply read_reply() { return reader_.read_reply(true); }
  // True when the server closed the connection with nothing more to read.
  bool at_end();

 private:
  UniqueFd fd_;
  bool is_socket_;
  relay::ReplyReader reader_;
};

}  // namespace vyx::test
