// The CGI relay's reading of a request's form: the length CONTENT_LENGTH announces, and the body
// (URL-encoded or multipart) turned into form variables and uploads as its bytes arrive, so that no more of
// it is held than a part's headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "programs/relay_link.h"

namespace vyx::relay {

// URL decoding: '+' is a blank, %XX a byte; a '%' without two hex digits stays as it is.
std::string url_decode(std::string_view text);

// name=value&name=value, decoded; empty pieces are skipped.
std::vector<std::pair<std::string, std::string>> parse_urlencoded(std::string_view text);

// The value of a parameter (`boundary`, `name`, `filename`) in a header value, quoted or not.
bool header_param(std::string_view header, std::string_view param, std::string& out);

// The forms the relay reads from a body; the body of any other content type is not read.
enum class FormKind { kNone, kUrlEncoded, kMultipart };
// The form of a content type, with the multipart boundary (a multipart type without one is no form).
FormKind form_kind(std::string_view content_type, std::string& boundary);

// What CONTENT_LENGTH says: nothing (no body), a length, text that is no length (only digits are), or a
// length past the limit (also one beyond what a number holds).
enum class LengthKind { kNone, kLength, kNotALength, kTooLarge };
struct Announced {
  LengthKind kind = LengthKind::kNone;
  std::uint64_t bytes = 0;
};
Announced read_content_length(std::string_view text, std::uint64_t limit);

// The announced body, read from a descriptor in pieces as they arrive.
class BodyInput {
 public:
  // piece: the most one read takes (tests make it small to cut the body at every place).
  BodyInput(int fd, std::uint64_t length, std::size_t piece = std::size_t{1} << 16)
      : fd_(fd), length_(length), piece_(piece) {}
  // Appends what arrives next (one piece at most) to `to`; false at the body's end, which came before
  // its length when cut_short().
  bool read_more(std::string& to);
  // Reads the rest and drops it; false when it ends before the length.
  bool drain();
  bool cut_short() const { return cut_short_; }
  std::uint64_t received() const { return received_; }
  std::uint64_t length() const { return length_; }

 private:
  int fd_;
  std::uint64_t length_;
  std::size_t piece_;
  std::uint64_t received_ = 0;
  bool cut_short_ = false;
};

// How reading a form came out.
enum class FormRead {
  kWhole,       // the body was read to its length and every variable went to the sink
  kCut,         // the body ended before its length
  kUploadCut,   // a multipart body ended inside an upload's content
  kTooLarge,    // the sink refused a part for the server's limits
  kSinkFailed,  // the sink failed (the connection)
};

FormRead read_urlencoded(BodyInput& in, FormSink& sink);

// multipart/form-data: fields become form variables, parts with a file name uploads, whose text and content
// go to the sink in pieces. A part's headers are held until their end, within what the sink can take. A body
// that ends inside a field or its headers keeps the parts before it.
FormRead read_multipart(BodyInput& in, std::string_view boundary, FormSink& sink);

}  // namespace vyx::relay
