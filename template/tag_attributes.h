// Reading a vyx tag after its name: the "=" of an attribute, a value token expanded or evaluated, and a token
// taken as read without a look (the tag's ">", an "=" the tag does not check).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "template/row_view.h"
#include "template/value_marks.h"

namespace vyx {

struct Lexer;
struct RequestContext;

// Attribute values are expanded within this many bytes (at most one less characters).
inline constexpr std::size_t kAttributeValueSize = 1024;

// Reads the token after an attribute's name: true when it is "=".
bool read_equals(Lexer& lexer, std::string_view text);

// Reads one token without looking at it; false only when the text ended.
bool skip_token(Lexer& lexer, std::string_view text);

// A value token (its quotes removed) with its expressions expanded in plain mode, cut to size - 1; false
// when the text ended or an expression failed. A tag inside a row template passes its row. `marks`, when
// given, receives the value's marks.
bool read_expanded_value(RequestContext& ctx, Lexer& lexer, std::string_view text, std::string& value,
                         RowView row = {}, std::size_t size = kAttributeValueSize,
                         ValueMarks* marks = nullptr);

// "=" and an expanded value.
bool read_expanded_attribute(RequestContext& ctx, Lexer& lexer, std::string_view text, std::string& value,
                             RowView row = {}, std::size_t size = kAttributeValueSize,
                             ValueMarks* marks = nullptr);

// A value cut to fit a size may be shown on a page, never acted on (stored, sent, written, used as a name,
// path, address or argument). True when the marks say the value is whole; else false, after the level-3 line
// that names the tag and the size, and the page `code` (none when empty).
bool value_is_whole(RequestContext& ctx, const ValueMarks& marks, std::string_view tag,
                    std::string_view code);

// read_expanded_attribute that hands back the value's marks: its origin and whether it was cut.
bool read_expanded_attribute_marks(RequestContext& ctx, Lexer& lexer, std::string_view text,
                                   std::string& value, ValueMarks& marks);

// A signed value token evaluated as an expression; the whole number that leads its value goes to `number`,
// which stays as it was when none does. False when the text ended or the evaluation failed.
bool read_number_value(RequestContext& ctx, Lexer& lexer, std::string_view text, int32_t& number,
                       RowView row = {});

}  // namespace vyx
