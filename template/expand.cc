// Expansion of # expressions: the text is read token by token; expression tokens are evaluated, everything
// else is rebuilt from its tokens and the white space before them. In SQL mode the pieces then pass through
// the SQL composer, which knows where each value lands.
#include "template/expand.h"

#include <algorithm>

#include "runtime/log.h"
#include "runtime/message_codes.h"
#include "runtime/request_context.h"
#include "runtime/strings.h"
#include "template/builtins.h"
#include "template/error_page.h"
#include "template/evaluate.h"
#include "template/lexer.h"
#include "template/request_scopes.h"
#include "template/sql_compose.h"

namespace vyx {
namespace {

// One piece of an expansion: template text as it stands, or the value of an expression.
struct Piece {
  std::string_view text;
  ValueMarks marks;             // a value's origin and cut
  std::string_view expression;  // the expression the value came from; empty for template text
};

// Reads the text token by token and hands `take` every piece in order: the white space before a token, then
// the token or, for an expression, its value. Every expression is evaluated, also where the result will be
// cut. False when an expression fails (its page written) or is longer than a token may be (page "11010").
template <typename Take>
bool for_each_piece(RequestContext& ctx, ExpandMode mode, std::string_view text, RowView row,
                    ExpansionPageWriter page, Take& take) {
  text = text.substr(0, text.find('\0'));
  Lexer lexer;
  lexer.hash_mode = mode == ExpandMode::kSql ? kHashUnescaped : kHashExpressions;
  std::string token, value;
  for (;;) {
    const auto start = static_cast<std::size_t>(lexer.position);
    const int code = read_token(lexer, text, token);
    if (code == TOKEN_END) {
      if (token.empty()) {
        take(Piece{lexer.ws, {}, {}});
      } else {
        // A "#" without its partner: the rest stays as the text has it.
        log_write(ctx.thread_id, LOG_WARNING, "Warning: A # has no partner, the rest of the text is kept\n");
        take(Piece{text.substr(std::min(start, text.size())), {}, {}});
      }
      return true;
    }
    take(Piece{lexer.ws, {}, {}});
    if (code != TOKEN_EXPRESSION) {
      take(Piece{token, {}, {}});
      continue;
    }
    if (lexer.token_cut) {  // never a shorter expression than the one written
      log_write(ctx.thread_id, LOG_ERROR,
                "Error: Syntax error with an expression longer than 1023 characters\n");
      page(ctx, msg::kExpressionSyntax);
      return false;
    }
    ValueMarks marks;
    const int r = compute_exp(ctx, token, value, kValueBufferSize, row, &marks);
    if (r == -1) return false;
    take(Piece{r == 0 ? std::string_view(token) : std::string_view(value), marks, token});
  }
}

// Why a statement holding a cut value is refused, naming the size it was cut to.
std::string cut_refusal(std::size_t cut) {
  return "a value is longer than a value may be: cut to fit " + std::to_string(cut) + " characters";
}

int refuse_statement(RequestContext& ctx, ExpansionPageWriter page, std::string_view why) {
  std::string line = "Error: SQL statement refused: ";
  line += why;
  line += "\n";
  log_write(ctx.thread_id, LOG_ERROR, line);
  page(ctx, msg::kStatementFailed);
  return 0;
}

// Hands the pieces of an SQL text to a composer: template text and values of template origin as SQL, values
// of outside origin as data. A refusal is kept until the whole text is read, so every expression is
// evaluated.
struct SqlFeed {
  void operator()(const Piece& p) {
    length += p.text.size();
    if (!refusal.empty() || length > limit) return;  // the statement is refused: no use composing it
    // A cut value would say something else than the value it was cut from. One that fills its buffer may
    // have been cut where no mark was set.
    if (p.marks.is_cut() || (!p.expression.empty() && p.text.size() >= kValueBufferSize - 1)) {
      refusal = cut_refusal(p.marks.is_cut() ? p.marks.cut_size : kValueBufferSize - 1);
      return;
    }
    if (!p.marks.outside) {
      composer.add_sql(p.text);
      return;
    }
    outside = true;
    const bool redacted = redaction_active(ctx) || !redacted_call_in(p.expression).empty();
    if (!composer.add_outside_value(p.text, redacted))
      refusal = "a value from outside the template cannot stand where it is";
  }

  RequestContext& ctx;
  SqlComposer& composer;
  std::size_t limit;
  std::size_t length = 0;
  bool outside = false;
  std::string refusal;  // empty: none
};

int feed_sql(RequestContext& ctx, std::string_view text, std::size_t limit, SqlComposer& composer,
             RowView row, ExpansionPageWriter page, bool& outside) {
  SqlFeed feed{ctx, composer, limit, 0, false, {}};
  if (!for_each_piece(ctx, ExpandMode::kSql, text, row, page, feed)) return 0;
  if (feed.length > limit) return refuse_statement(ctx, page, "longer than its limit");
  if (!feed.refusal.empty()) return refuse_statement(ctx, page, feed.refusal);
  outside = feed.outside;
  return 1;
}

int expand_sql(RequestContext& ctx, std::string& text, std::size_t size, RowView row, SqlParameters* sql,
               ValueMarks* marks) {
  SqlComposer composer;
  bool from_outside = false;
  const std::size_t limit = size == 0 ? 0 : std::min(kExpandLimit, size) - 1;
  if (!feed_sql(ctx, text, limit, composer, row, write_error_page, from_outside)) return 0;
  if (size == 0) return refuse_statement(ctx, write_error_page, "longer than its limit");
  if (!composer.finish())
    return refuse_statement(ctx, write_error_page,
                            "a literal holding a value from outside the template is open");
  if (!composer.parameters().empty() && !sql)
    return refuse_statement(ctx, write_error_page,
                            "a value from outside the template would need a bound parameter");
  text = composer.statement();
  if (sql) {
    sql->values = composer.parameters();
    sql->display = composer.display();
  }
  if (marks) *marks = ValueMarks{from_outside};  // a cut value was refused
  return 1;
}

// A short text without "#" comes back as it stands: it holds no expression, and no white space or token in it
// reaches the length at which reading would cut it. The length of that text, or npos.
std::size_t standing_length(std::string_view text) {
  const std::size_t whole = std::min(text.find('\0'), text.size());
  if (whole <= kMaxWhiteSpace && text.substr(0, whole).find('#') == std::string_view::npos) return whole;
  return std::string_view::npos;
}

std::size_t plain_limit(std::size_t size) {
  return std::min(kExpandLimit, size > 0 ? size : 1) - 1;
}

// The parts of a text as for_each_piece reads it in plain mode: runs of template text, and expressions.
// False for a text whose reading logs or fails on its own (a "#" without its partner, an expression cut).
bool read_parts(std::string_view text, std::vector<PreparedExpansion::Part>& parts) {
  text = text.substr(0, text.find('\0'));
  Lexer lexer;
  lexer.hash_mode = kHashExpressions;
  std::string token;
  auto add_text = [&](std::string_view piece) {
    if (parts.empty() || parts.back().is_expression) parts.emplace_back();
    parts.back().text += piece;
  };
  for (;;) {
    const int code = read_token(lexer, text, token);
    if (code == TOKEN_END) {
      if (!token.empty()) return false;
      add_text(lexer.ws);
      return true;
    }
    add_text(lexer.ws);
    if (code != TOKEN_EXPRESSION) {
      add_text(token);
      continue;
    }
    if (lexer.token_cut) return false;
    PreparedExpansion::Part& part = parts.emplace_back();
    part.text = token;
    part.expression = prepare_expression(token);
    part.is_expression = true;
  }
}

// The span of a value of outside origin that starts at `at`, cut at the limit; an empty one is kept where it
// stands within the limit, since a place of its own may give it meaning (an argument of a command line).
void record_span(OutsideSpans& spans, std::size_t at, std::size_t length, std::size_t limit) {
  const std::size_t end = std::min(at + length, limit);
  if (end > at || (length == 0 && at < limit)) spans.emplace_back(at, end);
}

// The result of a plain expansion cut to its limit, the cut marked.
void cut_result(std::string& result, std::size_t limit, ValueMarks& marks) {
  if (cut_to_fit(result, limit)) marks.mark_cut(limit);
}

int expand_plain(RequestContext& ctx, std::string& text, std::size_t size, RowView row, ValueMarks* marks,
                 OutsideSpans* spans) {
  const std::size_t limit = plain_limit(size);
  const std::size_t standing = standing_length(text);
  if (standing != std::string_view::npos) {
    text.resize(standing);
    ValueMarks made;
    cut_result(text, limit, made);
    if (marks) *marks = made;
    return 1;
  }
  std::string result;
  bool full = false;
  ValueMarks made;
  auto append = [&](const Piece& p) {
    if (full) {
      if (!p.text.empty()) made.mark_cut(limit);
      return;
    }
    if (spans && p.marks.outside) record_span(*spans, result.size(), p.text.size(), limit);
    result += p.text;
    made |= p.marks;
    full = result.size() >= kExpandLimit - 1;
  };
  if (!for_each_piece(ctx, ExpandMode::kPlain, text, row, write_error_page, append)) return 0;
  cut_result(result, limit, made);
  if (spans) {  // a cut that kept a character whole ends before the limit
    for (auto& [first, second] : *spans) {
      first = std::min(first, result.size());
      second = std::min(second, result.size());
    }
  }
  text = std::move(result);
  if (marks) *marks = made;
  return 1;
}

}  // namespace

PreparedExpansion prepare_expansion(std::string_view text) {
  PreparedExpansion expansion;
  expansion.text.assign(text);
  const std::size_t standing = standing_length(text);
  if (standing != std::string_view::npos) {
    expansion.text.resize(standing);
    expansion.stands = expansion.parsed = true;
    return expansion;
  }
  expansion.parsed = read_parts(text, expansion.parts);
  if (!expansion.parsed) expansion.parts.clear();
  return expansion;
}

int expand_prepared(RequestContext& ctx, const PreparedExpansion& expansion, std::string& out,
                    std::size_t size, RowView row, ValueMarks* marks) {
  const std::size_t limit = plain_limit(size);
  ValueMarks made;
  if (expansion.stands) {
    out = expansion.text;
    cut_result(out, limit, made);
    if (marks) *marks = made;
    return 1;
  }
  if (!expansion.parsed) {
    std::string text = expansion.text;
    if (!expand_expressions(ctx, ExpandMode::kPlain, text, size, row, nullptr, marks)) return 0;
    out = std::move(text);
    return 1;
  }
  // As expand_expressions: every expression is evaluated, also where the result is cut.
  std::string result, value;
  for (const PreparedExpansion::Part& part : expansion.parts) {
    const bool full = result.size() >= kExpandLimit - 1;
    if (!part.is_expression) {
      if (!full) {
        result += part.text;
      } else if (!part.text.empty()) {
        made.mark_cut(limit);
      }
      continue;
    }
    ValueMarks part_marks;
    const int r = compute_prepared(ctx, part.expression, value, kValueBufferSize, row, &part_marks);
    if (r == -1) return 0;
    const std::string_view text = r == 0 ? std::string_view(part.text) : std::string_view(value);
    if (full) {
      if (!text.empty()) made.mark_cut(limit);
      continue;
    }
    result += text;
    made |= part_marks;
  }
  cut_result(result, limit, made);
  out = std::move(result);
  if (marks) *marks = made;
  return 1;
}

int expand_expressions(RequestContext& ctx, ExpandMode mode, std::string& text, std::size_t size, RowView row,
                       SqlParameters* sql, ValueMarks* marks) {
  if (mode == ExpandMode::kSql) return expand_sql(ctx, text, size, row, sql, marks);
  return expand_plain(ctx, text, size, row, marks, nullptr);
}

int expand_marking_outside(RequestContext& ctx, std::string& text, std::size_t size, OutsideSpans& spans,
                           ValueMarks* marks) {
  spans.clear();
  return expand_plain(ctx, text, size, {}, marks, &spans);
}

int expand_expressions_as_text(RequestContext& ctx, std::string& text, std::size_t size) {
  std::string result;
  auto append = [&](const Piece& p) {
    if (result.size() >= kExpandLimit - 1) return;
    if (p.expression.empty()) {
      result += p.text;
    } else {
      append_html_escaped(result, p.text);
    }
  };
  if (!for_each_piece(ctx, ExpandMode::kPlain, text, {}, write_error_page, append)) return 0;
  cut_to_fit(result, std::min(kExpandLimit, size > 0 ? size : 1) - 1);
  text = std::move(result);
  return 1;
}

int expand_sql_piece(RequestContext& ctx, std::string_view text, std::size_t limit, SqlComposer& composer,
                     RowView row, ExpansionPageWriter page) {
  bool outside = false;
  return feed_sql(ctx, text, limit, composer, row, page != nullptr ? page : write_error_page, outside);
}

int double_single_quotes(std::string& text, std::size_t size) {
  const std::string source = text.substr(0, text.find('\0'));
  Lexer lexer;
  lexer.hash_mode = kHashUnescaped;
  std::string out;
  std::string token;
  while (read_token(lexer, source, token) != TOKEN_END) {
    out += lexer.ws;
    if (token == "'") {
      out += "''";
    } else if (token == "|") {
      out += "'|'";
    } else {
      out += token;
    }
  }
  out += lexer.ws;
  const std::size_t limit = std::min(kValueBufferSize, size > 0 ? size : 1) - 1;
  if (out.size() > limit) out.resize(limit);
  text = std::move(out);
  return 1;
}

void collapse_doubled_chars(std::string& text) {
  if (std::none_of(text.begin(), text.end(), [](char c) { return c == '#' || c == '"'; })) return;
  for (const char c : {'#', '"'}) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      text[out++] = text[i];
      if (text[i] == c && i + 1 < text.size() && text[i + 1] == c) ++i;
    }
    text.resize(out);
  }
}

}  // namespace vyx
