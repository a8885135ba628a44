// Expression evaluation: the value of one template expression, walked once in postfix order with the
// system's number rules, and the truth rules of the block tags.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "template/lookup.h"
#include "template/row_view.h"

namespace vyx {

struct InterpreterContext;
struct RequestContext;
enum Comparison : int;  // lexer.h

// Size of the work buffer of one value: values have at most kValueBufferSize - 1 characters.
inline constexpr std::size_t kValueBufferSize = 8192;

// The value of `exp` into `out`, cut to size - 1: 1, -1 on an error (out unchanged), 0 for an operator no
// rule covers. A text not starting with "#" is a constant. `out` may share storage with `exp`. `marks`
// receives whether the value is of outside origin and whether it, or a value it was made of, was cut.
int compute_exp(RequestContext& ctx, std::string_view exp, std::string& out, std::size_t size,
                RowView row = {}, ValueMarks* marks = nullptr);

// The parse of an expression's text, with the parse of each reference among its operands (evaluate.cc).
struct KeptExpression;

// An expression as compute_exp takes it, parsed once so that it is evaluated again and again without reading
// its text (kept with a prepared tag). Self-contained and immutable: shared by all workers.
struct PreparedExpression {
  std::string text;
  std::shared_ptr<const KeptExpression> kept;  // null: a constant, or a text that compute_exp refuses
  std::string constant;                        // a constant's value: the text without its quotes
};

PreparedExpression prepare_expression(std::string_view exp);

// parse_reference of a reference kept for many lookups: its subscript, if any, parsed too.
ParsedReference prepare_reference(std::string_view text);

// compute_exp of exp.text, from its kept parse.
int compute_prepared(RequestContext& ctx, const PreparedExpression& exp, std::string& out, std::size_t size,
                     RowView row = {}, ValueMarks* marks = nullptr);

// The reference an expression ("#...#") consists of alone when it is a bare name (no scope, member,
// subscript or call), as the lookup compares it with the row's columns; empty for any other expression.
std::string bare_reference_of(std::string_view exp);

// compute_exp of an expression that is the bare reference `name` alone (bare_reference_of), when a column of
// the row answers it: the same value into `out`, without the walk. False when no column of the row has that
// name or the log traces: then compute_exp gives the value. `marks`, when given, receives the cut.
bool row_column_value(RequestContext& ctx, std::string_view name, RowView row, std::string& out,
                      std::size_t size, ValueMarks* marks = nullptr);

// Truth of a block condition: a non-zero integer or decimal.
int is_true(std::string_view value);

// The "is" comparison of vyxcase: 1 when the operator is "is" and the values match.
int compare_is(std::string_view a, std::string_view op, std::string_view b);

// Comparisons as comparison_code gives them (lexer.h): 1 when the comparison holds.
int compare_values(std::string_view left, std::string_view right, Comparison code);
int int_compare(int32_t left, int32_t right, Comparison code);
int double_compare(double left, double right, Comparison code);
int text_compare(std::string_view left, std::string_view right, Comparison code);

// The arithmetic operators.
enum ArithOp : int {
  kNoArith = 0,
  kArithAdd = 1,        // "+"
  kArithSubtract = 2,   // "-"
  kArithMultiply = 3,   // "*"
  kArithDivide = 4,     // "/"
  kArithOr = 5,         // "||", taken as the logical or before it is ever applied
  kArithConcat = 6,     // "&"
  kArithRemainder = 8,  // "%"
  kArithPower = 10,     // "^"
};

// The operator an operator token names; kNoArith for others.
ArithOp arith_code(std::string_view op);

// One arithmetic operation on two texts; the result replaces `left`. 1, or 0 when it fails. A division by
// zero writes the page "10240" and gives 0.
int apply_arith(RequestContext& ctx, std::string& left, std::string_view right, ArithOp code);

}  // namespace vyx
