// Expression parser: turns the text of one template expression into a postfix list of operands and operators
// (Lexer::output), settling precedence on the Lexer's node stack.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "template/lexer.h"

namespace vyx {

// Operator precedences; equal precedence groups from the left.
constexpr int32_t PRECEDENCE_POWER = 18;    // "^"
constexpr int32_t PRECEDENCE_SIGN = 16;     // prefix "+" and "-"
constexpr int32_t PRECEDENCE_PRODUCT = 14;  // "*", "/", "%"
constexpr int32_t PRECEDENCE_SUM = 12;      // "+", "-", "&"
constexpr int32_t PRECEDENCE_COMPARE = 10;  // every comparison operator
constexpr int32_t PRECEDENCE_NOT = 8;       // "!" and NOT
constexpr int32_t PRECEDENCE_AND = 6;       // "&&" and AND
constexpr int32_t PRECEDENCE_OR = 4;        // "||" and OR
constexpr int32_t PRECEDENCE_MARKER = 100;  // "(" and ")"

// Parses `text` (an expression without its "#" marks) as a text source from its start, in hash mode 0 with
// quotes kept. 1 when it is a well-formed expression: lexer.output then holds its postfix list and the node
// stack is empty. 0 for a syntax error, with the stack and output emptied. Honours lexer.check_names and
// lexer.keep_doubled_quotes.
int parse_expression(Lexer& lexer, std::string_view text);

// Reduces every operator left on the node stack into lexer.output. 1 when exactly one expression results
// (also when the stack is already empty after a successful parse), 0 otherwise.
int finish_parse(Lexer& lexer);

// Puts a node on the stack after the reductions its kind calls for: an operand (its text moves into the
// output), a prefix or binary operator, or a "(" / ")" marker. 0 when the stack is full or the reduction
// finds no operand.
int push_node(Lexer& lexer, std::string text, bool lookup, int32_t kind, std::string_view op,
              int32_t precedence);

// 1 when `name` is a built-in function name the checker knows (ignoring case; see kBuiltinUnknownToChecker);
// else prints "Illegal function name: NAME" on the parser's message stream and gives 0.
int is_known_function(std::string_view name);

// Where is_known_function prints: standard output unless set (null sets it back). Set before checks run.
void set_parser_message_stream(std::FILE* stream);

// Parses into a self-contained postfix list, which may be kept (for instance cached by expression text and
// options) and walked any number of times. False for a syntax error.
bool parse_expression_list(std::string_view text, ExprList& out, bool check_names = false,
                           bool keep_doubled_quotes = false);

}  // namespace vyx
