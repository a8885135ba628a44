#include "template/tag_attributes.h"

#include "runtime/request_context.h"
#include "runtime/strings.h"
#include "template/evaluate.h"
#include "template/expand.h"
#include "template/lexer.h"

namespace vyx {

bool read_equals(Lexer& lexer, std::string_view text) {
  std::string token;
  return read_token(lexer, text, token) != TOKEN_END && token == "=";
}

bool skip_token(Lexer& lexer, std::string_view text) {
  std::string token;
  return read_token(lexer, text, token) != TOKEN_END;
}

bool read_expanded_value(RequestContext& ctx, Lexer& lexer, std::string_view text, std::string& value,
                         RowView row, std::size_t size) {
  if (read_value_token(lexer, text, false, value) == TOKEN_END) return false;
  return expand_expressions(ctx, ExpandMode::kPlain, value, size, row) == 1;
}

bool read_expanded_attribute(RequestContext& ctx, Lexer& lexer, std::string_view text, std::string& value,
                             RowView row, std::size_t size) {
  return read_equals(lexer, text) && read_expanded_value(ctx, lexer, text, value, row, size);
}

bool read_expanded_attribute_origin(RequestContext& ctx, Lexer& lexer, std::string_view text,
                                    std::string& value, bool& outside) {
  outside = false;
  if (!read_equals(lexer, text) || read_value_token(lexer, text, false, value) == TOKEN_END) return false;
  return expand_expressions(ctx, ExpandMode::kPlain, value, kAttributeValueSize, {}, nullptr, &outside) == 1;
}

bool read_number_value(RequestContext& ctx, Lexer& lexer, std::string_view text, int32_t& number,
                       RowView row) {
  std::string value;
  if (read_signed_value_token(lexer, text, true, value) == TOKEN_END) return false;
  if (compute_exp(ctx, value, value, kAttributeValueSize, row) != 1) return false;
  if (const std::optional<int32_t> n = read_leading_int32(value)) number = *n;
  return true;
}

}  // namespace vyx
