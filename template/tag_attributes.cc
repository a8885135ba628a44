/*
 * Steps through a tag's tokens with one lexer shared by the calls, so callers must ask for the
 * parts in the order they stand in the text. Attribute readers check for "=", take the value
 * token, then expand it in place. The marks filled during expansion go to value_is_whole, which a
 * caller asks before acting on the value.
 */
#include "template/tag_attributes.h"

#include "runtime/log.h"
#include "runtime/request_context.h"
#include "runtime/strings.h"
#include "template/error_page.h"
#include "template/evaluate.h"
#include "template/expand.h"
#include "template/lexer.h"

namespace vyx {

bool read_equals(Lexer& lexer, std::string_view text) {
  std::string token;
  // A token other than "=" has been read too, so a caller cannot try it again as something else.
  return read_token(lexer, text, token) != TOKEN_END && token == "=";
}

bool skip_token(Lexer& lexer, std::string_view text) {
  std::string token;
  return read_token(lexer, text, token) != TOKEN_END;
}

bool read_expanded_value(RequestContext& ctx, Lexer& lexer, std::string_view text, std::string& value,
                         RowView row, std::size_t size, ValueMarks* marks) {
  if (read_value_token(lexer, text, false, value) == TOKEN_END) return false;
  // On failure `value` may already hold the unexpanded token, so use it only after true.
  return expand_expressions(ctx, ExpandMode::kPlain, value, size, row, nullptr, marks) == 1;
}

bool read_expanded_attribute(RequestContext& ctx, Lexer& lexer, std::string_view text, std::string& value,
                             RowView row, std::size_t size, ValueMarks* marks) {
  return read_equals(lexer, text) && read_expanded_value(ctx, lexer, text, value, row, size, marks);
}

bool value_is_whole(RequestContext& ctx, const ValueMarks& marks, std::string_view tag,
                    std::string_view code) {
  if (!marks.is_cut()) return true;
  std::string line = "Error: A value cut to fit ";
  line += std::to_string(marks.cut_size);
  line += " characters is not acted on, ";
  line += tag;
  line += " refused\n";
  log_write(ctx.thread_id, LOG_ERROR, line);
  if (!code.empty()) write_error_page(ctx, code);
  return false;
}

bool read_expanded_attribute_marks(RequestContext& ctx, Lexer& lexer, std::string_view text,
                                   std::string& value, ValueMarks& marks) {
  // Cleared first because a missing "=" returns before expansion, which would leave marks from an
  // earlier value.
  marks = {};
  return read_expanded_attribute(ctx, lexer, text, value, {}, kAttributeValueSize, &marks);
}

bool read_number_value(RequestContext& ctx, Lexer& lexer, std::string_view text, int32_t& number,
                       RowView row) {
  std::string value;
  if (read_signed_value_token(lexer, text, true, value) == TOKEN_END) return false;
  if (compute_exp(ctx, value, value, kAttributeValueSize, row) != 1) return false;
  // A result of "12px" sets 12; "px" leaves `number` alone and still returns true, so callers set
  // their default beforehand.
  if (const std::optional<int32_t> n = read_leading_int32(value)) number = *n;
  return true;
}

}  // namespace vyx
