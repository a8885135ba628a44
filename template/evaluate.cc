// Expression evaluation: a postfix walk with a stack of entries; an operand is looked up when the operator
// that takes it reads it, left operand first, which is the order a walk from the head gives.
#include "template/evaluate.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <functional>
#include <memory>
#include <memory_resource>
#include <unordered_map>
#include <vector>

#include "runtime/locked.h"
#include "runtime/log.h"
#include "runtime/message_codes.h"
#include "runtime/request_context.h"
#include "runtime/strings.h"
#include "template/builtins.h"
#include "template/error_page.h"
#include "template/lexer.h"
#include "template/lookup.h"
#include "template/numbers.h"
#include "template/parser.h"
#include "template/request_scopes.h"

namespace vyx {

// What an operator node does, read from its text once.
struct OperatorCode {
  Comparison comparison = kNoComparison;
  bool is_and = false;
  bool is_or = false;
  ArithOp arith = kNoArith;
};

// A parsed expression and, by node index, the parse of each reference among its operands and the code of
// each operator, kept together.
struct KeptExpression {
  ExprList list;
  std::vector<ParsedReference> references;
  std::vector<OperatorCode> operators;
};

namespace {

enum class Num { kInt, kDecimal, kOther };

std::string_view unquoted(std::string_view t) {
  return is_quoted(t) ? t.substr(1, t.size() - 2) : t;
}

double as_double(std::string_view t) {
  return read_leading_double(t).value_or(0.0);
}

constexpr std::size_t kMaxValue = kValueBufferSize - 1;

// Cuts to size - 1 at a character boundary, marking the cut.
void cut_to(std::string& s, std::size_t size, ValueMarks* marks = nullptr) {
  const std::size_t max = size > 0 ? size - 1 : 0;
  if (cut_to_fit(s, max) && marks) marks->mark_cut(max);
}

// The parse of an expression without its "#" marks; null for a syntax error.
std::shared_ptr<const KeptExpression> parse_kept(std::string_view inner) {
  auto kept = std::make_shared<KeptExpression>();
  if (!parse_expression_list(inner, kept->list)) return nullptr;
  kept->references.resize(kept->list.size());
  kept->operators.resize(kept->list.size());
  for (std::size_t i = 0; i < kept->list.size(); ++i) {
    const ExprNode& node = kept->list[i];
    if (node.kind == NODE_BINARY) {
      const std::string& op = node.op;
      kept->operators[i] = {comparison_code(op), equals_nocase(op, "&&"), equals_nocase(op, "||"),
                            arith_code(op)};
    }
    if (node.kind != NODE_OPERAND || !node.lookup) continue;
    kept->references[i] = prepare_reference(node.text);
  }
  return kept;
}

// Parsed expressions by text: the parse of a text never changes, so a walk over a kept list is the walk over
// a fresh one. Per thread, so no lock; emptied when full. Shared, because a nested evaluation may empty the
// cache while an outer one still walks its list.
std::shared_ptr<const KeptExpression> parse_cached(std::string_view inner) {
  constexpr std::size_t kMaxEntries = 1024;
  constexpr std::size_t kMaxCachedText = 1024;
  thread_local std::unordered_map<std::string, std::shared_ptr<const KeptExpression>, TextHash,
                                  std::equal_to<>>
      cache;
  if (const auto it = cache.find(inner); it != cache.end()) return it->second;
  std::shared_ptr<const KeptExpression> kept = parse_kept(inner);
  if (!kept) return nullptr;
  if (inner.size() <= kMaxCachedText) {
    if (cache.size() >= kMaxEntries) cache.clear();
    cache.emplace(std::string(inner), kept);
  }
  return kept;
}

enum class Kind { kValue, kTrue, kFalse };

struct Entry {
  Kind kind = Kind::kValue;
  bool lookup = false;  // a reference still to be looked up: `reference` says which; the text is empty
  ValueMarks marks;     // the value's origin, and whether it was cut
  std::string text;
  const ParsedReference* reference = nullptr;
};

Entry truth(bool value) {
  return Entry{value ? Kind::kTrue : Kind::kFalse, false, {}, {}, nullptr};
}

// The entry of an operand node: a constant's text, or the reference to look up.
Entry operand_entry(const KeptExpression& kept, std::size_t i) {
  const ExprNode& node = kept.list[i];
  if (node.lookup) return Entry{Kind::kValue, true, {}, {}, &kept.references[i]};
  return Entry{Kind::kValue, false, {}, node.text, nullptr};
}

class Walk {
 public:
  Walk(RequestContext& ctx, RowView row) : ctx_(ctx), row_(row) {}

  // The value of the list into `result`: 1, -1 on a failure, 0 for an operator no rule covers.
  int run(const KeptExpression& kept, Entry& result) {
    const ExprList& list = kept.list;
    if (list.size() == 1 && list[0].kind == NODE_OPERAND) {  // a lone operand needs no stack
      result = operand_entry(kept, 0);
      return read(result) ? 1 : -1;
    }
    if (is_lone_binary(list)) return run_lone_binary(kept, result);
    // Short expressions keep their stack in place of an allocation.
    std::array<std::byte, 8 * sizeof(Entry)> room;
    std::pmr::monotonic_buffer_resource arena(room.data(), room.size());
    std::pmr::vector<Entry> stack(&arena);
    stack.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      const ExprNode& node = list[i];
      if (node.kind == NODE_OPERAND) {
        stack.push_back(operand_entry(kept, i));
        continue;
      }
      const std::size_t operands = node.kind == NODE_PREFIX ? 1 : node.kind == NODE_BINARY ? 2 : 0;
      if (operands == 0 || stack.size() < operands) return -1;
      Entry* right = &stack.back();
      Entry* left = operands == 2 ? right - 1 : nullptr;
      const int r =
          operands == 1 ? apply_prefix(node.op, *right) : apply_binary(kept.operators[i], *left, *right);
      if (r != 1) return r;
      if (operands == 2) stack.pop_back();
    }
    if (stack.size() != 1) return -1;
    result = std::move(stack.back());
    return read(result) ? 1 : -1;
  }

 private:
  // Two operands and the binary operator between them (as in a subscript such as "i - 1").
  static bool is_lone_binary(const ExprList& list) {
    return list.size() == 3 && list[0].kind == NODE_OPERAND && list[1].kind == NODE_OPERAND &&
           list[2].kind == NODE_BINARY;
  }

  // The walk over such a list, without a stack: the same steps in the same order.
  int run_lone_binary(const KeptExpression& kept, Entry& result) {
    result = operand_entry(kept, 0);
    Entry right = operand_entry(kept, 1);
    const int r = apply_binary(kept.operators[2], result, right);
    if (r != 1) return r;
    return read(result) ? 1 : -1;
  }

  // Gives the entry its text: "1"/"0" for a truth entry, the looked-up value for a reference.
  bool read(Entry& e) {
    if (e.kind != Kind::kValue) {
      e.text = e.kind == Kind::kTrue ? "1" : "0";
      e.kind = Kind::kValue;
      return true;
    }
    if (!e.lookup) return true;
    ValueMarks marks;
    if (!lookup_parsed(ctx_, *e.reference, e.text, kValueBufferSize, row_, &marks)) return false;
    e.lookup = false;
    e.marks = marks;
    return true;
  }

  // The truth of an operand of "&&" and "||": the empty text counts as true.
  bool logical(Entry& e, bool& value) {
    if (e.kind != Kind::kValue) {
      value = e.kind == Kind::kTrue;
      return true;
    }
    if (!read(e)) return false;
    value = compare_values(e.text, "0", kCompareEqual) == 0;
    return true;
  }

  // The result replaces the operand in place.
  int apply_prefix(std::string_view op, Entry& e) {
    if (op == "!") {
      if (e.kind != Kind::kValue) {
        e = truth(e.kind == Kind::kFalse);
        return 1;
      }
      if (!read(e)) return -1;
      const bool is_false = e.text.empty() || compare_values(e.text, "0", kCompareEqual) == 1;
      e = truth(is_false);
      return 1;
    }
    if (op == "-" || op == "+") {
      if (!read(e)) return -1;
      if (op == "-") {
        std::string zero = "0";
        if (!apply_arith(ctx_, zero, e.text, kArithSubtract)) return -1;
        e.text = std::move(zero);
      }
      return 1;
    }
    return 0;
  }

  // The result replaces the left operand.
  int apply_binary(const OperatorCode& op, Entry& left, Entry& right) {
    if (const Comparison code = op.comparison) {
      if (!read(left) || !read(right)) return -1;
      left = truth(compare_values(left.text, right.text, code) == 1);
      return 1;
    }
    if (op.is_and || op.is_or) {
      bool a = false, b = false;
      if (!logical(left, a) || !logical(right, b)) return -1;
      left = truth(op.is_and ? (a && b) : (a || b));
      return 1;
    }
    const ArithOp code = op.arith;
    if (code == kNoArith) return 0;
    if (!read(left) || !read(right)) return -1;
    // A join longer than a value may be is cut: its result is no whole value.
    const bool cut =
        code == kArithConcat && unquoted(left.text).size() + unquoted(right.text).size() > kMaxValue;
    if (!apply_arith(ctx_, left.text, right.text, code)) return -1;
    left.marks |= right.marks;
    if (cut) left.marks.mark_cut(kMaxValue);
    return 1;
  }

  RequestContext& ctx_;
  RowView row_;
};

// What the trace may show of an expression or its value.
std::string_view shown(RequestContext& ctx, std::string_view exp, std::string_view text) {
  if (redaction_active(ctx)) return kRedactedMark;
  const std::string_view name = redacted_call_in(exp);
  return name.empty() ? text : name;
}

// A trace line of a label and what it may show of an expression's text, written as one message.
void write_shown(RequestContext& ctx, std::string_view label, std::string_view exp, std::string_view text) {
  std::string line(label);
  line += shown(ctx, exp, text);
  line += "\n";
  log_write(ctx.thread_id, LOG_TRACE, line);
}

// The test in place, so that an evaluation without a trace makes no call for its lines.
inline void trace_shown(RequestContext& ctx, std::string_view label, std::string_view exp,
                        std::string_view text) {
  if (log_enabled(LOG_TRACE)) write_shown(ctx, label, exp, text);
}

int syntax_error(RequestContext& ctx, std::string_view exp) {
  log_write(ctx.thread_id, LOG_ERROR, "Error: Syntax error with ");
  trace_shown(ctx, "", exp, exp);
  write_error_page(ctx, msg::kExpressionSyntax);
  return -1;
}

int divide_by_zero(RequestContext& ctx) {
  write_error_page(ctx, msg::kDivisionByZero);
  return 1;
}

// The integer path: both operands are 32-bit whole numbers.
bool int_arith(RequestContext& ctx, int32_t a, int32_t b, ArithOp code, std::string& out) {
  int32_t r = 0;
  switch (code) {
    case kArithAdd:
      r = wrap_add(a, b);
      break;
    case kArithSubtract:
      r = wrap_sub(a, b);
      break;
    case kArithMultiply:
      r = wrap_mul(a, b);
      break;
    case kArithRemainder:
      if (b == 0) {
        divide_by_zero(ctx);
      } else {
        r = int_remainder(a, b);
      }
      break;
    default:
      return false;
  }
  out = format_int(r);
  return true;
}

// "%" of decimals: each operand rounded by adding 0.5 and cutting toward zero.
std::optional<int32_t> rounded_int32(double x) {
  const double v = std::trunc(x + 0.5);
  if (!(v >= -2147483648.0 && v <= 2147483647.0)) return std::nullopt;
  return static_cast<int32_t>(v);
}

bool double_arith(RequestContext& ctx, double a, double b, ArithOp code, std::string& out) {
  double r = 0.0;
  switch (code) {
    case kArithAdd:
      r = a + b;
      break;
    case kArithSubtract:
      r = a - b;
      break;
    case kArithMultiply:
      r = a * b;
      break;
    case kArithDivide:
      if (b > -0.0000001 && b < 0.0000001) {
        divide_by_zero(ctx);
      } else {
        r = a / b;
      }
      break;
    case kArithPower:
      r = locked_pow(a, b);
      break;
    case kArithRemainder: {
      const std::optional<int32_t> x = rounded_int32(a), y = rounded_int32(b);
      if (!x || !y) return false;
      int32_t m = 0;
      if (*y == 0) {
        divide_by_zero(ctx);
      } else {
        m = int_remainder(*x, *y);
      }
      out = format_int(m);
      return true;
    }
    default:
      return false;
  }
  out = format_fixed12(r);
  return true;
}

// The walk of compute_exp over a kept parse, and the value it gives.
int walk_kept(RequestContext& ctx, std::string_view text, const KeptExpression& kept, std::string& out,
              std::size_t size, RowView row, ValueMarks* marks) {
  Entry result;
  const int r = Walk(ctx, row).run(kept, result);
  if (r != 1) return r;
  std::string value = std::move(result.text);
  if (is_quoted(value)) strip_delimiters(value, '"');
  cut_to(value, size, &result.marks);
  out = std::move(value);
  if (marks) *marks = result.marks;
  trace_shown(ctx, "the exp's value=", text, out);
  return 1;
}

}  // namespace

ArithOp arith_code(std::string_view op) {
  static constexpr struct {
    std::string_view op;
    ArithOp code;
  } kCodes[] = {{"+", kArithAdd}, {"-", kArithSubtract}, {"*", kArithMultiply},  {"/", kArithDivide},
                {"||", kArithOr}, {"&", kArithConcat},   {"%", kArithRemainder}, {"^", kArithPower}};
  for (const auto& c : kCodes) {
    if (c.op == op) return c.code;
  }
  return kNoArith;
}

namespace {

// parse_int32, answered in place for the common operand of up to nine plain digits (which can never
// overflow).
std::optional<int32_t> quick_int32(std::string_view text) {
  if (text.empty() || text.size() > 9) return parse_int32(text);
  int32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return parse_int32(text);
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

int apply_arith(RequestContext& ctx, std::string& left, std::string_view right, ArithOp code) {
  if ((left.empty() || right.empty()) && code != kArithConcat) return 0;
  if (code == kArithConcat) {
    std::string joined(unquoted(left));
    joined += unquoted(right);
    cut_to_fit(joined, kMaxValue);
    left = std::move(joined);
    return 1;
  }
  if (code == kNoArith || code == kArithOr) return 0;
  const std::optional<int32_t> a = quick_int32(left), b = quick_int32(right);
  std::string out;
  if (a && b && code != kArithDivide && code != kArithPower) {
    if (!int_arith(ctx, *a, *b, code, out)) return 0;
  } else {
    if (!(a && b) && (is_quoted(left) || is_quoted(right))) return 0;
    const std::optional<double> x = read_leading_double(left), y = read_leading_double(right);
    if (!x || !y || !double_arith(ctx, *x, *y, code, out)) return 0;
  }
  left = std::move(out);
  return 1;
}

namespace {

// The comparison codes of comparison_code over any ordered type.
template <class T>
int compare_ordered(T left, T right, Comparison code) {
  switch (code) {
    case kCompareEqual:
    case kCompareSameText:
      return left == right;
    case kCompareGreater:
      return left > right;
    case kCompareLess:
      return left < right;
    case kCompareNotEqual:
    case kCompareOtherText:
      return left != right;
    case kCompareAtLeast:
      return left >= right;
    case kCompareAtMost:
      return left <= right;
    default:
      return 0;
  }
}

}  // namespace

int int_compare(int32_t left, int32_t right, Comparison code) {
  return compare_ordered(left, right, code);
}

int double_compare(double left, double right, Comparison code) {
  return compare_ordered(left, right, code);
}

int text_compare(std::string_view left, std::string_view right, Comparison code) {
  // std::string_view compares bytes as unsigned characters.
  const int order = left.compare(right);
  switch (code) {
    case kCompareEqual:
      return order == 0;
    case kCompareGreater:
      return order > 0;
    case kCompareLess:
      return order < 0;
    case kCompareNotEqual:
      return order != 0;
    case kCompareAtLeast:
      return order >= 0;
    case kCompareAtMost:
      return order <= 0;
    case kCompareContains:
      return left.find(right) != std::string_view::npos;
    case kCompareLacks:
      return left.find(right) == std::string_view::npos;
    case kCompareSameText:
      return equals_nocase(left, right);
    case kCompareOtherText:
      return !equals_nocase(left, right);
    default:
      return 0;
  }
}

int compare_values(std::string_view left, std::string_view right, Comparison code) {
  const std::optional<int32_t> left_int = quick_int32(left);
  const std::optional<int32_t> right_int = quick_int32(right);
  if (left_int && right_int) return int_compare(*left_int, *right_int, code);
  // Integer-shaped texts beyond 32 bits count as decimals.
  const Num l = left_int ? Num::kInt : is_decimal(left) ? Num::kDecimal : Num::kOther;
  const Num r = right_int ? Num::kInt : is_decimal(right) ? Num::kDecimal : Num::kOther;
  if (l != Num::kOther) {
    if (r != Num::kOther) return double_compare(as_double(left), as_double(right), code);
    return text_compare(left, unquoted(right), code);
  }
  return text_compare(unquoted(left), unquoted(right), code);
}

int is_true(std::string_view value) {
  if (!is_integer(value) && !is_decimal(value)) return 0;
  return value.find_first_of("123456789") != std::string_view::npos ? 1 : 0;
}

int compare_is(std::string_view a, std::string_view op, std::string_view b) {
  if (!equals_nocase(op, "is")) return 0;
  const std::optional<int32_t> x = parse_int32(a), y = parse_int32(b);
  if (x && y) return *x == *y;
  if (is_decimal(a) || is_decimal(b)) {
    const std::optional<double> p = read_leading_double(a), q = read_leading_double(b);
    return p && q && *p == *q;
  }
  return equals_nocase(a, b);
}

std::string bare_reference_of(std::string_view exp) {
  if (exp.size() < 2 || exp.front() != '#' || exp.back() != '#') return {};
  const std::shared_ptr<const KeptExpression> kept = parse_cached(exp.substr(1, exp.size() - 2));
  if (!kept || kept->list.size() != 1 || kept->list[0].kind != NODE_OPERAND || !kept->list[0].lookup)
    return {};
  const ParsedReference& reference = kept->references[0];
  return reference.form == ParsedReference::Form::kBare ? reference.text : std::string();
}

bool row_column_value(RequestContext& ctx, std::string_view name, RowView row, std::string& out,
                      std::size_t size, ValueMarks* marks) {
  if (log_enabled(LOG_TRACE)) return false;
  const std::string* value = nullptr;
  for (uint16_t i = 0; i < row.count && row.names && row.values; ++i) {
    if (equals_nocase(row.names[i], name)) {
      value = &row.values[i];
      break;
    }
  }
  if (value == nullptr) return false;
  const NestingScope level(ctx);
  if (!level.entered()) return false;  // compute_exp reports it
  if (marks) *marks = ValueMarks{true};
  out = *value;
  cut_to(out, kValueBufferSize, marks);  // as the lookup cuts it
  if (is_quoted(out)) strip_delimiters(out, '"');
  cut_to(out, size, marks);
  return true;
}

namespace {

// compute_exp of a text that is no expression: the text itself, without its quotes. `out` never shares
// storage with `text`.
int constant_value(RequestContext& ctx, std::string_view text, std::string& out, std::size_t size,
                   ValueMarks* marks) {
  if (marks) *marks = {};
  trace_shown(ctx, "In compute_exp, exp=", text, text);
  out.assign(text);
  cut_to(out, size, marks);
  if (is_quoted(out)) strip_delimiters(out, '"');
  trace_shown(ctx, "the exp's value=", text, out);
  return 1;
}

}  // namespace

int compute_exp(RequestContext& ctx, std::string_view exp, std::string& out, std::size_t size, RowView row,
                ValueMarks* marks) {
  const std::string text(exp);  // out may be the expression's own storage
  if (text.empty() || text.front() != '#') return constant_value(ctx, text, out, size, marks);
  if (marks) *marks = {};
  trace_shown(ctx, "In compute_exp, exp=", text, text);
  // A text without its closing mark is an expression token cut at its length limit: never a shorter one.
  if (text.size() < 2 || text.back() != '#') return syntax_error(ctx, text);
  const NestingScope level(ctx);
  if (!level.entered()) return syntax_error(ctx, text);
  const std::shared_ptr<const KeptExpression> kept =
      parse_cached(std::string_view(text).substr(1, text.size() - 2));
  if (!kept) return syntax_error(ctx, text);
  return walk_kept(ctx, text, *kept, out, size, row, marks);
}

PreparedExpression prepare_expression(std::string_view exp) {
  PreparedExpression prepared{std::string(exp), nullptr, {}};
  if (exp.size() >= 2 && exp.front() == '#' && exp.back() == '#')
    prepared.kept = parse_kept(exp.substr(1, exp.size() - 2));
  if (exp.empty() || exp.front() != '#') prepared.constant = unquoted(exp);
  return prepared;
}

ParsedReference prepare_reference(std::string_view text) {
  ParsedReference reference = parse_reference(text);
  // A subscript within a subscript is parsed when used, so that parsing never nests deeper than one level.
  if (reference.has_subscript && reference.subscript.find('[') == std::string::npos)
    reference.prepared_subscript =
        std::make_shared<PreparedExpression>(prepare_expression(reference.subscript));
  return reference;
}

int compute_prepared(RequestContext& ctx, const PreparedExpression& exp, std::string& out, std::size_t size,
                     RowView row, ValueMarks* marks) {
  if (!exp.kept && !exp.text.empty() && exp.text.front() == '#')
    return compute_exp(ctx, exp.text, out, size, row, marks);  // refused as compute_exp refuses it
  if (!exp.kept && exp.text.size() >= size) return constant_value(ctx, exp.text, out, size, marks);
  if (!exp.kept) {  // constant_value without the cut, which takes nothing off
    if (marks) *marks = {};
    trace_shown(ctx, "In compute_exp, exp=", exp.text, exp.text);
    out.assign(exp.constant);
    trace_shown(ctx, "the exp's value=", exp.text, out);
    return 1;
  }
  if (marks) *marks = {};
  trace_shown(ctx, "In compute_exp, exp=", exp.text, exp.text);
  const NestingScope level(ctx);
  if (!level.entered()) return syntax_error(ctx, exp.text);
  return walk_kept(ctx, exp.text, *exp.kept, out, size, row, marks);
}

}  // namespace vyx
