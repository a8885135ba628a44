// The CGI relay's side of the client link: where the server is (a socket path or host:port), a request as the
// packets the server reads, sending them over the pipe or TCP, and reading the "__Body" reply back.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fd.h"
#include "runtime/reception.h"

namespace vyx::relay {

// Wire type numbers of the request's value packets.
enum Type : int {
  kServerSoftware = 1,
  kServerName = 2,
  kServerPort = 3,
  kRequestProtocol = 4,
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

struct Upload {
  std::string field;
  std::string client_file;
  std::string content;  // any bytes
};

// One request as the relay sends it: CGI values in the order given, then the four counts, the URL variables,
// the form variables (numbered after the URL ones), the cookies and the uploads.
struct Request {
  using Pair = std::pair<std::string, std::string>;
  std::vector<std::pair<int, std::string>> cgi;
  std::vector<Pair> url_vars;
  std::vector<Pair> form_vars;
  std::vector<Pair> cookies;
  std::vector<Upload> uploads;
  bool send_counts = true;
  std::size_t upload_piece_size = 4096;  // content bytes per upload packet, after the marker byte

  Request& value(int type, std::string text);
  Request& remote_addr(std::string text) { return value(kRemoteAddr, std::move(text)); }
  Request& request_method(std::string text) { return value(kRequestMethod, std::move(text)); }
  Request& query_string(std::string text) { return value(kQueryString, std::move(text)); }
  Request& content_type(std::string text) { return value(kContentType, std::move(text)); }
  Request& url_var(std::string name, std::string text);
  Request& form_var(std::string name, std::string text);
  Request& cookie(std::string name, std::string text);
  Request& upload(std::string field, std::string client_file, std::string content);

  // Every packet of the request in order (upload content packets included).
  std::vector<std::string> packets() const;
};

// Sends one packet of any bytes, NULs included: on the pipe the length is a message of its own and the text
// follows in messages of at most 1024 bytes; on TCP the length and the text as one stream.
bool send_packet(int fd, bool pipe, std::string_view text);

// Sends bytes as they are: one message on the pipe, the whole run on TCP.
bool send_bytes(int fd, bool pipe, std::string_view bytes);

// Where the server is: a socket path (the pipe) or a host and port.
struct Target {
  std::string pipe;  // empty: TCP
  std::string host = "127.0.0.1";
  int port = 6018;

  // "pipe /run/vyx/vyx_pipe" or "127.0.0.1:6018", for messages.
  std::string describe() const;
  // A connected socket, or an invalid one with errno set.
  UniqueFd connect() const;
};

// A target from one line of text: a path that starts with '/', or host:port ("[::1]:6018" for an IPv6
// address). Blanks around it are ignored. nullopt when the text is neither.
std::optional<Target> parse_target(std::string_view text);

// The target in a configuration file: its first line that is not empty and not a comment ('#' or ';').
// Missing file: `fallback`. A file whose line is not a target: nullopt, with `problem` saying why.
std::optional<Target> read_target_file(const std::string& path, const Target& fallback, std::string& problem);

struct Reply {
  std::string text;                 // the text packets of the pairs, concatenated
  std::vector<std::string> bodies;  // the text of each "__Body" pair, in order, when asked for
  bool ended = false;               // "__EndReply" arrived
  bool framing_ok = true;           // on the pipe: every packet came as a 4-byte message and 1024-byte pieces
  std::string error;                // why the reply broke off; empty when it did not
};

// Reads the server's packets from one connection. On the pipe a message shorter than the piece it should be
// is taken but noted (framing_ok); a longer one fails the read.
class ReplyReader {
 public:
  ReplyReader(int fd, bool pipe) : fd_(fd), pipe_(pipe) {}

  // One packet; false when the connection ended or broke the framing rules.
  bool read_packet(std::string& text);
  // "__Body" pairs up to "__EndReply".
  Reply read_reply(bool keep_bodies = false);

 private:
  bool read_message(std::string& out, std::size_t expected);
  ssize_t receive(void* buffer, std::size_t size, int flags);

  int fd_;
  bool pipe_;
  bool framing_ok_ = true;
  bool reset_seen_ = false;
  std::string error_;
  std::string message_;  // room for one pipe message, kept between reads
};

// The longest body the server can take: what it holds of a request's values in memory, and for a body that
// carries uploads (multipart) what it writes of uploads to files as well.
std::uint64_t body_limit(bool carries_uploads);

// How sending one part of a request went.
enum class Sent {
  kOk,
  kTooLarge,  // the server would refuse it for its limits: nothing was sent
  kFailed,    // the sink failed: the spool could not hold it
};

// Where a form read from the body goes, as its variables and uploads are found.
class FormSink {
 public:
  virtual ~FormSink() = default;
  // A variable with its name and its text in pieces of any size, as they arrive: var_begin, the name's
  // pieces, var_value, the text's pieces, then var_end, or var_drop to forget it (a field the body ended
  // inside). By default the pieces are gathered, each part within holdable(), and go whole to form_var.
  virtual Sent var_begin();
  virtual Sent var_bytes(std::string_view bytes);
  virtual Sent var_value();
  virtual Sent var_end();
  virtual void var_drop() {}
  virtual Sent form_var(std::string_view name, std::string_view text) = 0;
  // An upload: its names, its content in pieces of any size, its end.
  virtual Sent upload_begin(std::string_view field, std::string_view client_file) = 0;
  virtual Sent upload_content(std::string_view bytes) = 0;
  virtual Sent upload_end() = 0;
  // The most text of the body that may be held to make one variable: past it the server would refuse the
  // variable's packet.
  virtual std::size_t holdable() const = 0;

 private:
  std::string gathered_name_, gathered_text_;
  bool gathering_text_ = false;
};

// A request held whole before the relay connects, so that a slow client never holds the server: its packets
// in one buffer as they go on a stream (the server's limits bound them), upload content in an unlinked file
// of the relay's (O_TMPFILE in `folder`), which nothing can leave behind however the relay ends. Sent
// afterwards at local speed.
class RequestSpool {
 public:
  explicit RequestSpool(std::string folder) : folder_(std::move(folder)) {}

  // Room for `bytes` more of packets, taken at once: a buffer that grew step by step would be copied, and
  // a large form held twice for a moment.
  void reserve(std::size_t bytes);
  // One packet of prefix and text.
  void hold(std::string_view prefix, std::string_view text);
  // One packet whose text comes in pieces: open with its prefix, append, close.
  void open(std::string_view prefix);
  void append(std::string_view bytes) { packets_.append(bytes); }
  void close();
  // Where the next packet goes; drop_from forgets the packets held since (no upload content among them).
  std::size_t mark() const { return packets_.size(); }
  void drop_from(std::size_t mark);
  // The content of upload packets, to go out in packets of at most `piece` bytes after the marker byte;
  // false, with why(), when the file could not be made or the disk refused it.
  bool hold_content(std::string_view bytes, std::size_t piece);
  // Every packet held, in order; false, with why(), when the connection failed.
  bool send(int fd, bool pipe);

  const std::string& why() const { return why_; }

 private:
  // Upload content of the file, which goes before the packet held at `before`.
  struct Run {
    std::size_t before;
    std::uint64_t content;
    std::size_t piece;
  };
  bool send_packets(int fd, bool pipe, std::size_t from, std::size_t to);
  bool send_content(int fd, bool pipe, std::uint64_t& at, const Run& run);

  std::string folder_;
  UniqueFd file_;
  std::string packets_;   // each packet its length field and text, as on a stream
  std::size_t open_ = 0;  // the length field of the packet being appended to
  std::vector<Run> runs_;
  std::string why_;
};

// Makes a request's packets into a spool. Each packet is first charged as the server charges it (every
// packet against the request's values, upload content against the uploads, and no packet longer than the
// values left), and no variable, cookie or upload is held past the number the server's tables take: one the
// server would refuse is not held, so what the spool holds whole is what the server takes. URL variables come
// before form variables; the counts go last, as the server reconciles them at the end.
class RequestSender : public FormSink {
 public:
  explicit RequestSender(RequestSpool& spool, std::size_t value_limit = kRequestValueLimit,
                         std::size_t upload_limit = kUploadByteLimit);

  Sent begin();  // "__BeginCGI"
  Sent value(int type, std::string_view text);
  Sent url_var(std::string_view name, std::string_view text);
  Sent cookie(std::string_view name, std::string_view text);
  // Room in the spool for the form of a body of this many bytes, before it is read.
  void expect_form(std::uint64_t body_bytes);
  Sent var_begin() override;
  Sent var_bytes(std::string_view bytes) override;
  Sent var_value() override;
  Sent var_end() override;
  void var_drop() override;
  Sent form_var(std::string_view name, std::string_view text) override;
  Sent upload_begin(std::string_view field, std::string_view client_file) override;
  Sent upload_content(std::string_view bytes) override;
  Sent upload_end() override;
  Sent end();  // the four counts and "__EndCGI"
  std::size_t holdable() const override { return values_left_; }

  // Why the last part was not held, for the log.
  const std::string& why() const { return why_; }

 private:
  Sent pair(int type, std::string_view name, std::string_view text);
  // One packet of prefix and text; charged: against the values, else only bounded by them.
  Sent send(std::string_view prefix, std::string_view text, bool charged);
  // kTooLarge, with why(), when a packet of so many bytes passes the values left; charge also takes them.
  Sent fits(std::size_t bytes);
  Sent charge(std::size_t bytes);
  // kTooLarge, with why(), when one more of what a table holds `count` of passes its `capacity`.
  Sent room_for_one_more(int count, int capacity, const char* what);
  Sent room_for_variable();

  // Opens the packet of a form variable's name or text.
  Sent var_packet(int type);
  // A refusal inside a form variable: the variable is dropped with it.
  Sent dropped(Sent refusal);

  // The form variable being made: where its packets begin and the values left before them.
  struct OpenVar {
    std::size_t mark = 0;
    std::size_t values_left = 0;
    bool open = false;
  };

  RequestSpool& spool_;
  std::size_t value_limit_, values_left_;
  std::size_t upload_limit_, uploads_left_;
  int url_count_ = 0, form_count_ = 0, cookie_count_ = 0, upload_count_ = 0;
  OpenVar open_var_;
  std::string why_;
};

// A line for the web server's error log: control bytes and DEL as \xHH and the backslash doubled, so that
// nothing a client sent can break the line or forge another.
std::string log_escaped(std::string_view text);

}  // namespace vyx::relay
