// Expression parser: recursive descent over value tokens; operands go straight to the postfix output and
// operators wait on the node stack until precedence settles them.
#include "template/parser.h"

#include <atomic>
#include <cstdio>

#include "runtime/strings.h"
#include "template/builtin_table.h"

namespace vyx {
namespace {

// Binary operators by token text, as the or-level accepts them; the and-level has "&&" of its own.
struct BinaryOperator {
  std::string_view text;
  int32_t precedence;
};
constexpr BinaryOperator kSumOperators[] = {
    {"+", PRECEDENCE_SUM}, {"-", PRECEDENCE_SUM}, {"&", PRECEDENCE_SUM}};
constexpr BinaryOperator kTermOperators[] = {
    {"*", PRECEDENCE_PRODUCT}, {"/", PRECEDENCE_PRODUCT}, {"%", PRECEDENCE_PRODUCT}, {"^", PRECEDENCE_POWER}};

template <std::size_t N>
int32_t table_precedence(const BinaryOperator (&table)[N], std::string_view token) {
  for (const BinaryOperator& op : table) {
    if (op.text == token) return op.precedence;
  }
  return 0;
}

// The reading state: the current token is always one ahead.
struct ParseState {
  Lexer& lexer;
  std::string_view text;
  int code = TOKEN_END;
  std::string token;

  // Reads the next value token; an expression token cut at its length limit is a syntax error.
  bool advance() {
    code = read_value_token(lexer, text, true, token);
    return !(code == TOKEN_EXPRESSION && lexer.token_cut);
  }
  bool at(std::string_view t) const { return token == t; }
  bool push_binary(std::string_view op, int32_t precedence) {
    return push_node(lexer, {}, false, NODE_BINARY, op, precedence) && advance();
  }
  bool push_prefix(std::string_view op, int32_t precedence) {
    return push_node(lexer, {}, false, NODE_PREFIX, op, precedence) && advance();
  }
};

bool is_value(const StackEntry& e) {
  return e.kind == NODE_GROUP;
}

// Index of the topmost operator or marker, or -1 when the stack holds only values.
std::ptrdiff_t topmost_operator(const std::vector<StackEntry>& stack) {
  std::ptrdiff_t i = static_cast<std::ptrdiff_t>(stack.size()) - 1;
  while (i >= 0 && is_value(stack[static_cast<std::size_t>(i)])) --i;
  return i;
}

// Reduces the operator at index i with the value(s) around it into one value: its node goes to the output,
// after its operands' nodes. False when the operands are not where a well-formed expression has them.
bool reduce_at(Lexer& lexer, std::size_t i) {
  auto& stack = lexer.node_stack;
  auto& out = lexer.output;
  if (i + 2 != stack.size() || !is_value(stack[i + 1]) || stack[i + 1].end != out.size()) return false;
  StackEntry& op = stack[i];
  std::size_t first = i;  // the entry the new value takes the place of
  uint32_t begin = stack[i + 1].begin;
  if (op.kind == NODE_BINARY) {
    if (i == 0 || !is_value(stack[i - 1]) || stack[i - 1].end != begin) return false;
    first = i - 1;
    begin = stack[i - 1].begin;
  } else if (op.kind != NODE_PREFIX) {
    return false;
  }
  out.push_back(ExprNode{op.kind, op.precedence, false, std::move(op.op), {}});
  stack[first] = StackEntry{NODE_GROUP, -1, {}, begin, static_cast<uint32_t>(out.size())};
  stack.resize(first + 1);
  return true;
}

bool stack_full(const Lexer& lexer) {
  return lexer.node_stack.size() >= kMaxNodeStack;
}

bool push_operand(Lexer& lexer, std::string text, bool lookup) {
  if (stack_full(lexer)) return false;
  const auto begin = static_cast<uint32_t>(lexer.output.size());
  lexer.output.push_back(ExprNode{NODE_OPERAND, -1, lookup, {}, std::move(text)});
  lexer.node_stack.push_back(StackEntry{NODE_GROUP, -1, {}, begin, begin + 1});
  return true;
}

// A binary operator first reduces the operators above it, down to the first one of lower precedence (prefix
// operators included) or the nearest "(" marker.
bool push_binary_operator(Lexer& lexer, std::string_view op, int32_t precedence) {
  for (;;) {
    const std::ptrdiff_t i = topmost_operator(lexer.node_stack);
    if (i < 0) break;
    const StackEntry& e = lexer.node_stack[static_cast<std::size_t>(i)];
    if (e.kind == NODE_OPEN || e.precedence < precedence) break;
    if (!reduce_at(lexer, static_cast<std::size_t>(i))) return false;
  }
  if (stack_full(lexer)) return false;
  lexer.node_stack.push_back(StackEntry{NODE_BINARY, precedence, std::string(op), 0, 0});
  return true;
}

// ")" reduces everything above the nearest "(" and puts the one value that results in the marker's place.
bool push_close_marker(Lexer& lexer) {
  for (;;) {
    const std::ptrdiff_t i = topmost_operator(lexer.node_stack);
    if (i < 0) return false;
    const auto at = static_cast<std::size_t>(i);
    if (lexer.node_stack[at].kind == NODE_OPEN) {
      if (at + 2 != lexer.node_stack.size()) return false;
      lexer.node_stack[at] = lexer.node_stack[at + 1];
      lexer.node_stack.pop_back();
      return true;
    }
    if (!reduce_at(lexer, at)) return false;
  }
}

bool parse_or(ParseState& s);

// "(" or-level ")", the parenthesised case of the group-level and the primary.
bool parse_parenthesised(ParseState& s) {
  if (!push_node(s.lexer, {}, false, NODE_OPEN, "(", PRECEDENCE_MARKER) || !s.advance()) return false;
  if (!parse_or(s) || !s.at(")")) return false;
  return push_node(s.lexer, {}, false, NODE_CLOSE, ")", PRECEDENCE_MARKER) && s.advance();
}

// Reads up to the `close` that matches an opening bracket just read and appends the raw source between them,
// the closing bracket included. False when the text ends first.
bool append_bracketed(ParseState& s, std::string_view open, std::string_view close, std::string& out) {
  const int32_t start = s.lexer.position;
  for (int depth = 1; depth > 0;) {
    if (!s.advance() || s.code == TOKEN_END) return false;
    if (s.at(open)) {
      ++depth;
    } else if (s.at(close)) {
      --depth;
    }
  }
  out.append(
      s.text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(s.lexer.position - start)));
  return true;
}

// The current token names the operand, whatever it is; a call, member reference or subscript continues it.
bool parse_operand(ParseState& s, std::string& text) {
  text = std::move(s.token);
  if (!s.advance()) return false;
  if (s.at("(")) {
    if (s.lexer.check_names && (!is_identifier(text) || !is_known_function(text))) return false;
    text.push_back('(');
    if (!append_bracketed(s, "(", ")", text)) return false;
  } else if (s.at(".")) {
    if (!s.advance()) return false;
    text.push_back('.');
    text.append(s.token);
  } else if (s.at("[")) {
    if (s.lexer.check_names && !is_identifier(text)) return false;
    text.push_back('[');
    if (!append_bracketed(s, "[", "]", text)) return false;
  } else {
    return true;
  }
  // A composite operand longer than a token may be is refused rather than cut.
  return text.size() <= kMaxTokenLength && s.advance();
}

bool parse_primary(ParseState& s) {
  if (s.at("(")) return parse_parenthesised(s);
  std::string text;
  if (!parse_operand(s, text)) return false;
  const bool lookup = !is_constant(text);
  return push_node(s.lexer, std::move(text), lookup, NODE_OPERAND, {}, -1);
}

bool parse_sign(ParseState& s) {
  if ((s.at("+") || s.at("-")) && !s.push_prefix(s.token, PRECEDENCE_SIGN)) return false;
  return parse_primary(s);
}

bool parse_term(ParseState& s) {
  if (!parse_sign(s)) return false;
  for (int32_t p; (p = table_precedence(kTermOperators, s.token)) != 0;) {
    if (!s.push_binary(s.token, p) || !parse_sign(s)) return false;
  }
  return true;
}

bool parse_sum(ParseState& s) {
  if (!parse_term(s)) return false;
  for (int32_t p; (p = table_precedence(kSumOperators, s.token)) != 0;) {
    if (!s.push_binary(s.token, p) || !parse_term(s)) return false;
  }
  return true;
}

// The optional comparison after the first sum of a condition.
bool parse_comparison(ParseState& s) {
  if (s.code == TOKEN_END || comparison_code(s.token) == kNoComparison) return true;
  return s.push_binary(s.token, PRECEDENCE_COMPARE) && parse_sum(s);
}

bool parse_condition(ParseState& s) {
  return parse_sum(s) && parse_comparison(s);
}

bool parse_group(ParseState& s) {
  return s.at("(") ? parse_parenthesised(s) : parse_condition(s);
}

bool parse_not(ParseState& s) {
  if ((s.at("!") || s.code == TOKEN_NOT) && !s.push_prefix("!", PRECEDENCE_NOT)) return false;
  return parse_group(s);
}

bool parse_and(ParseState& s) {
  if (!parse_not(s)) return false;
  while (s.code == TOKEN_AND) {
    if (!s.push_binary("&&", PRECEDENCE_AND) || !parse_not(s)) return false;
  }
  return true;
}

// Any binary operator continues an or-level; its text and precedence, or precedence 0 when the level ends.
int32_t or_level_operator(const ParseState& s, std::string_view& op) {
  op = s.token;
  if (s.code == TOKEN_OR) {
    op = "||";
    return PRECEDENCE_OR;
  }
  if (int32_t p = table_precedence(kSumOperators, s.token)) return p;
  if (int32_t p = table_precedence(kTermOperators, s.token)) return p;
  return comparison_code(s.token) != kNoComparison ? PRECEDENCE_COMPARE : 0;
}

// and-level, then any number of binary operators each followed by a further and-level (a loop, so that a long
// chain does not deepen the call stack).
bool parse_or(ParseState& s) {
  for (;;) {
    if (!parse_and(s)) return false;
    std::string_view op;
    const int32_t p = or_level_operator(s, op);
    if (p == 0) return true;
    if (!s.push_binary(op, p)) return false;
  }
}

int fail_parse(Lexer& lexer) {
  lexer.node_stack.clear();
  lexer.output.clear();
  return 0;
}

}  // namespace

int push_node(Lexer& lexer, std::string text, bool lookup, int32_t kind, std::string_view op,
              int32_t precedence) {
  switch (kind) {
    case NODE_OPERAND:
      return push_operand(lexer, std::move(text), lookup);
    case NODE_OPEN:
    case NODE_PREFIX:
      if (stack_full(lexer)) return 0;
      lexer.node_stack.push_back(StackEntry{kind, precedence, std::string(op), 0, 0});
      return 1;
    case NODE_BINARY:
      return push_binary_operator(lexer, op, precedence);
    case NODE_CLOSE:
      return push_close_marker(lexer);
    default:
      return 0;
  }
}

int finish_parse(Lexer& lexer) {
  auto& stack = lexer.node_stack;
  if (stack.empty()) return lexer.output.empty() ? 0 : 1;
  for (std::ptrdiff_t i; (i = topmost_operator(stack)) >= 0;) {
    if (!reduce_at(lexer, static_cast<std::size_t>(i))) return fail_parse(lexer);
  }
  if (stack.size() != 1 || stack[0].begin != 0 || stack[0].end != lexer.output.size())
    return fail_parse(lexer);
  stack.clear();
  return 1;
}

int parse_expression(Lexer& lexer, std::string_view text) {
  lexer.position = 0;
  lexer.hash_mode = kHashExpressions;
  lexer.node_stack.clear();
  lexer.output.clear();
  ParseState s{lexer, text, TOKEN_END, {}};
  if (!s.advance() || !parse_or(s)) return fail_parse(lexer);
  // The closing mark a caller may have left on the text is accepted.
  if (s.code != TOKEN_END && !s.at("#")) return fail_parse(lexer);
  return finish_parse(lexer);
}

namespace {
std::atomic<std::FILE*> name_message_stream{nullptr};
}  // namespace

void set_parser_message_stream(std::FILE* stream) {
  name_message_stream.store(stream, std::memory_order_relaxed);
}

int is_known_function(std::string_view name) {
  const BuiltinEntry* entry = find_builtin(name);
  if (entry != nullptr && (entry->flags & kBuiltinUnknownToChecker) == 0) return 1;
  std::FILE* out = name_message_stream.load(std::memory_order_relaxed);
  std::fprintf(out != nullptr ? out : stdout, "Illegal function name: %.*s\n", static_cast<int>(name.size()),
               name.data());
  return 0;
}

bool parse_expression_list(std::string_view text, ExprList& out, bool check_names, bool keep_doubled_quotes) {
  Lexer lexer;
  lexer.check_names = check_names;
  lexer.keep_doubled_quotes = keep_doubled_quotes;
  if (!parse_expression(lexer, text)) return false;
  out = std::move(lexer.output);
  return true;
}

}  // namespace vyx
