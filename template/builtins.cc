// Built-in functions: the argument reader and the writer of the value that all handlers share, and Len.
#include "template/builtins.h"

#include "runtime/request_context.h"
#include "runtime/strings.h"
#include "template/evaluate.h"
#include "template/lexer.h"
#include "template/numbers.h"
#include "template/request_scopes.h"

namespace vyx {

bool read_call_open(Lexer& lexer, std::string_view call) {
  std::string token;
  read_token(lexer, call, token);
  read_token(lexer, call, token);
  return token == "(";
}

int put_value(RequestContext& ctx, std::string& call, std::size_t size, std::string_view value) {
  const std::size_t max = size > 0 ? size - 1 : 0;
  if (value.size() <= max) {
    call.assign(value);
    return 1;
  }
  return put_fitted_part(ctx, call, size, value.substr(0, cut_length(value, max)));
}

int put_fitted_part(RequestContext& ctx, std::string& call, std::size_t size, std::string_view part) {
  const std::size_t max = size > 0 ? size - 1 : 0;
  call.assign(part.substr(0, cut_length(part, max)));
  ValueMarks cut;
  cut.mark_cut(max);
  note_argument_marks(ctx, cut);  // the innermost open call is this one: its frame marks the result
  return 1;
}

void strip_outer_quotes(std::string& value) {
  if (is_quoted(value)) strip_delimiters(value, '"');
}

int read_call_argument(RequestContext& ctx, Lexer& lexer, std::string_view call, std::string& argument,
                       std::size_t size, RowView row) {
  std::string collected = "#";
  std::string token;
  int result = 0;
  for (int depth = 0; result == 0;) {
    if (read_value_token(lexer, call, true, token) == TOKEN_END) return 0;
    if (token == "," && depth == 0) {
      result = 1;
    } else if (token == ")" && --depth < 0) {
      result = 2;
    } else {
      if (token == "(") ++depth;
      collected += token;
    }
  }
  const std::string_view body = std::string_view(collected).substr(1);
  const std::size_t max = size > 0 ? size - 1 : 0;
  if (is_constant(body)) {
    argument.assign(is_quoted(body) ? body.substr(1, body.size() - 2) : body);
    if (cut_to_fit(argument, max)) note_argument_marks(ctx, ValueMarks{false, static_cast<uint32_t>(max)});
    return result;
  }
  collected.push_back('#');
  ValueMarks marks;
  const int computed = compute_exp(ctx, collected, argument, size, row, &marks);
  if (computed == -1) return 0;
  if (computed == 0) {
    argument = collected;
    if (cut_to_fit(argument, max)) marks.mark_cut(max);
  }
  note_argument_marks(ctx, marks);
  return result;
}

int builtin_len(RequestContext& ctx, std::string& call, std::size_t size, RowView row, int /*variant*/) {
  Lexer lexer;
  if (!read_call_open(lexer, call)) return 0;
  std::string text;
  if (read_call_argument(ctx, lexer, call, text, 8192, row) == 0) return 0;
  strip_outer_quotes(text);
  return put_value(ctx, call, size, format_int(static_cast<int32_t>(text.size())));
}

void register_core_builtins() {
  install_builtin("Len", builtin_len);
}

}  // namespace vyx
