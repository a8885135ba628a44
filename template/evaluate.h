// Expression evaluation: the value of one template expression, walked once in postfix order with the
// system's number rules, and the truth rules of the block tags.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "template/row_view.h"

namespace vyx {

struct InterpreterContext;
struct RequestContext;

// Size of the work buffer of one value: values have at most kValueBufferSize - 1 characters.
inline constexpr std::size_t kValueBufferSize = 8192;

// The value of `exp` into `out`, cut to size - 1: 1, -1 on an error (out unchanged), 0 for an operator no
// rule covers. A text not starting with "#" is a constant. `out` may share storage with `exp`. `outside`
// receives whether the value is of outside origin.
int compute_exp(RequestContext& ctx, std::string_view exp, std::string& out, std::size_t size,
                RowView row = {}, bool* outside = nullptr);

// Truth of a block condition: a non-zero integer or decimal.
int is_true(std::string_view value);

// The "is" comparison of vyxcase: 1 when the operator is "is" and the values match.
int compare_is(std::string_view a, std::string_view op, std::string_view b);

// Comparison codes as comparison_code gives them (lexer.h).
int compare_values(std::string_view left, std::string_view right, int code);
int int_compare(int32_t left, int32_t right, int code);
int double_compare(double left, double right, int code);
int text_compare(std::string_view left, std::string_view right, int code);

// Arithmetic operator codes: "+" 1, "-" 2, "*" 3, "/" 4, "||" 5, "&" 6, "%" 8, "^" 10; others 0.
int arith_code(std::string_view op);

// One arithmetic operation on two texts; the result replaces `left`. 1, or 0 when it fails. A division by
// zero writes the page "10240" and gives 0.
int apply_arith(RequestContext& ctx, std::string& left, std::string_view right, int code);

}  // namespace vyx
