// HTML and URL formats: a text made safe or presentable in a page or a query string.
#include <string>
#include <string_view>

#include "functions/call_reader.h"
#include "functions/families.h"
#include "runtime/html_escape.h"

namespace vyx {
namespace {

constexpr std::size_t kText = 8192;

bool url_plain(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// A space becomes "+", every byte but ASCII letters and digits "%XX". A result that does not fit fails
// rather than end in half an escape.
int urlencoded_value(RequestContext& ctx, std::string& call, std::size_t size, RowView row, int) {
  CallReader reader(ctx, call, row);
  std::string text;
  if (!reader.open() || reader.next(text, kText) == kArgumentFailed) return 0;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char ch : unquoted(text)) {
    const auto c = static_cast<unsigned char>(ch);
    if (url_plain(ch)) {
      encoded += ch;
    } else if (ch == ' ') {
      encoded += '+';
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  if (encoded.size() >= std::min(size, kText)) return 0;
  return put_value(ctx, call, size, encoded);
}

// CR LF CR LF becomes "<P>" and a line feed, a single CR LF a blank; "<P>" ends the text.
int paragraph_value(RequestContext& ctx, std::string& call, std::size_t size, RowView row, int) {
  CallReader reader(ctx, call, row);
  std::string text;
  if (!reader.open() || reader.next(text, kText) == kArgumentFailed) return 0;
  const std::string_view t = text;
  std::string out;
  for (std::size_t i = 0; i < t.size();) {
    if (t.substr(i, 4) == "\r\n\r\n") {
      out += "<P>\n";
      i += 4;
    } else if (t.substr(i, 2) == "\r\n") {
      out += ' ';
      i += 2;
    } else {
      out += t[i++];
    }
  }
  out += "<P>";
  if (out.size() + 1 > size) return 0;
  return put_value(ctx, call, size, out);
}

// HTMLEditFormat (0) and HTMLCodeFormat (1): a text too long for the buffer gives the part that fitted, whole
// escapes only, marked cut.
int html_value(RequestContext& ctx, std::string& call, std::size_t size, RowView row, int code) {
  CallReader reader(ctx, call, row);
  std::string text;
  if (!reader.open() || reader.next(text, kText) == kArgumentFailed) return 0;
  std::string escaped;
  if (html_escape(escaped, size, text, code != 0)) return put_value(ctx, call, size, escaped);
  return put_fitted_part(ctx, call, size, escaped);
}

}  // namespace

void register_html_formats() {
  static constexpr HandlerRow kHandlers[] = {
      {"URLEncodedFormat", urlencoded_value},
      {"ParagraphFormat", paragraph_value},
      {"HTMLEditFormat", html_value},
      {"HTMLCodeFormat", html_value},
  };
  register_handlers(kHandlers);
}

}  // namespace vyx
