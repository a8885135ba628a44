// Value lookup: resolves one reference of an expression (a scope member, a query column, a subscripted
// variable, a built-in call or a bare name) to its value, and marks values of outside origin: request data,
// query columns, template variables set from them and built-in results with such an argument.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "template/row_view.h"
#include "template/value_marks.h"

namespace vyx {

struct RequestContext;
struct BuiltinEntry;
struct PreparedExpression;

// What get_value reads from a reference's text before it looks anything up: its form, its first token and
// the member after a ".". It depends on the text alone, so it may be kept with the text and used again.
struct ParsedReference {
  enum class Form { kNone, kMember, kSubscript, kBuiltin, kBare };
  Form form = Form::kNone;  // kNone: the text names nothing (get_value gives 0)
  std::string text;         // the reference without its "#" marks
  std::string name;
  std::string member;
  const BuiltinEntry* builtin = nullptr;
  std::string subscript;  // kSubscript: the subscript's expression, when the text has one
  bool has_subscript = false;
  // The subscript parsed, when the reference is kept with a parsed expression (else it is parsed when used).
  std::shared_ptr<const PreparedExpression> prepared_subscript;
  bool cgi_name = false;  // kBare: a CGI variable's name
};

// The parse of a reference given without its "#" marks.
ParsedReference parse_reference(std::string_view text);

// Replaces the reference in buffer ("#...#") by its value, cut to size - 1: 1, or 0 when it has none (the
// buffer then holds the reference without its marks, or the variable's name after a missing element).
// `marks` receives whether the value is of outside origin and whether it was cut (a value of the request
// or a variable longer than size - 1 is, never inside a UTF-8 character).
int get_value(RequestContext& ctx, int token_code, std::string& buffer, std::size_t size, RowView row = {},
              ValueMarks* marks = nullptr);

// get_value with its log lines; an undefined plain variable raises the page "10810" while var_exist_check is
// on and no ParameterExists runs.
int lookup_value(RequestContext& ctx, int token_code, std::string& buffer, std::size_t size, RowView row = {},
                 ValueMarks* marks = nullptr);

// lookup_value of "#" + parsed.text + "#", from its kept parse: the value goes into buffer.
int lookup_parsed(RequestContext& ctx, const ParsedReference& parsed, std::string& buffer, std::size_t size,
                  RowView row = {}, ValueMarks* marks = nullptr);

}  // namespace vyx
