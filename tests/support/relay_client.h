// RelayClient: the CGI relay's side of the client link for tests. Sends a request ("__BeginCGI", value
// packets, counts, variables, cookies, uploads, "__EndCGI") or raw packets and bytes, and reads the "__Body"
// reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fd.h"

namespace vyx::test {

// Wire type numbers of the request's value packets.
enum RelayType : int {
  kServerSoftware = 1,
  kServerName = 2,
  kServerPort = 3,
  kRequestProtocal = 4,
  kRequestMethod = 7,
  kQueryString = 11,
  kReferer = 12,
  kRemoteHost = 14,
  kRemoteAddr = 15,
  kContentType = 20,
  kHttpUserAgent = 21,
  kHttpFrom = 23,
  kRemoteUser = 24,
  kRemoteIdent = 25,
  kContentLength = 40,
  kUrlCount = 41,
  kVarCount = 42,
  kCookieCount = 43,
  kUploadCount = 44,
  kFirstVar = 50,
  kFirstCookie = 5000,
  kFirstUpload = 10000,
};

struct RelayUpload {
  std::string field;
  std::string client_file;
  std::string content;  // any bytes
};

// One request as the relay sends it: CGI values in the order given, then the four counts, the URL variables,
// the form variables (numbered after the URL ones), the cookies and the uploads.
struct RelayRequest {
  using Pair = std::pair<std::string, std::string>;
  std::vector<std::pair<int, std::string>> cgi;
  std::vector<Pair> url_vars;
  std::vector<Pair> form_vars;
  std::vector<Pair> cookies;
  std::vector<RelayUpload> uploads;
  bool send_counts = true;
  std::size_t upload_piece_size = 4096;  // content bytes per upload packet, after the marker byte

  RelayRequest& value(int type, std::string text);
  RelayRequest& remote_addr(std::string text) { return value(kRemoteAddr, std::move(text)); }
  RelayRequest& request_method(std::string text) { return value(kRequestMethod, std::move(text)); }
  RelayRequest& query_string(std::string text) { return value(kQueryString, std::move(text)); }
  RelayRequest& content_type(std::string text) { return value(kContentType, std::move(text)); }
  RelayRequest& url_var(std::string name, std::string text);
  RelayRequest& form_var(std::string name, std::string text);
  RelayRequest& cookie(std::string name, std::string text);
  RelayRequest& upload(std::string field, std::string client_file, std::string content);

  // Every packet of the request in order (upload content packets included).
  std::vector<std::string> packets() const;
};

struct RelayReply {
  std::string text;                 // the text packets of the pairs, concatenated
  std::vector<std::string> bodies;  // the text of each "__Body" pair, in order
  bool ended = false;               // "__EndReply" arrived
  bool framing_ok = true;           // on the pipe: every packet came as a 4-byte message and 1024-byte pieces
  std::string error;                // why the reply broke off; empty when it did not
};

class RelayClient {
 public:
  RelayClient(UniqueFd fd, bool is_socket) : fd_(std::move(fd)), is_socket_(is_socket) {}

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
  bool read_packet(std::string& text);
  RelayReply read_reply();
  // True when the server closed the connection with nothing more to read.
  bool at_end();

 private:
  bool read_message(std::string& out, std::size_t expected);

  UniqueFd fd_;
  bool is_socket_;
  bool framing_ok_ = true;
  std::string error_;
};

}  // namespace vyx::test
