// The reading side of one built-in call: a lexer of its own over the call text and its arguments read one by
// one through the shared frame, which also writes the value back over the call (put_value).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "template/builtins.h"
#include "template/lexer.h"
#include "template/row_view.h"

namespace vyx {

struct RequestContext;

// What read_call_argument reports.
enum ArgumentRead : int { kArgumentFailed = 0, kArgumentMore = 1, kArgumentLast = 2 };

class CallReader {
 public:
  CallReader(RequestContext& ctx, std::string_view call, RowView row, HashMode mode = kHashExpressions)
      : ctx_(ctx), call_(call), row_(row) {
    lexer_.hash_mode = mode;
  }

  // The name and a "(" after it; false when the second token is something else.
  bool open() { return read_call_open(lexer_, call_); }
  // The name and the token after it, whatever it is.
  void skip_open() {
    std::string token;
    read_token(lexer_, call_, token);
    read_token(lexer_, call_, token);
  }
  // The next argument into `argument`, cut to size - 1.
  ArgumentRead next(std::string& argument, std::size_t size = 8192) {
    return static_cast<ArgumentRead>(read_call_argument(ctx_, lexer_, call_, argument, size, row_));
  }
  // The next raw token, not evaluated; its code.
  int raw(std::string& token) { return read_token(lexer_, call_, token); }

  RequestContext& ctx() { return ctx_; }
  RowView row() const { return row_; }
  Lexer& lexer() { return lexer_; }
  std::string_view call() const { return call_; }

 private:
  RequestContext& ctx_;
  std::string_view call_;
  RowView row_;
  Lexer lexer_;
};

// The argument unquoted once more (the frame's extra strip for texts).
std::string& unquoted(std::string& value);

// One handler of a family, by the name it serves.
struct HandlerRow {
  std::string_view name;
  BuiltinHandler handler;
};
// Installs each row's handler; a name the table of built-ins lacks stops the program at start.
void register_handlers(std::span<const HandlerRow> rows);

}  // namespace vyx
