// Expansion of # expressions: the text is read token by token; expression tokens are evaluated, everything
// else is rebuilt from its tokens and the white space before them. In SQL mode the pieces then pass through
// the SQL composer, which knows where each value lands.
#include "template/expand.h"

#include <algorithm>

#include "runtime/log.h"
#include "runtime/reply_channel.h"
#include "runtime/request_context.h"
#include "template/error_page.h"
#include "template/evaluate.h"
#include "template/lexer.h"
#include "template/request_scopes.h"
#include "template/sql_compose.h"

namespace vyx {
namespace {

struct Piece {
  std::string text;
  bool is_value = false;
  bool client = false;
  bool redacted = false;
};

// Reads the text into pieces, evaluating its expressions. False when an expression fails.
bool expand_pieces(RequestContext& ctx, int sql_mode, std::string_view text, ReplyChannel& reply, RowView row,
                   std::vector<Piece>& pieces) {
  text = text.substr(0, text.find('\0'));
  Lexer lexer;
  lexer.hash_mode = static_cast<int8_t>(sql_mode ? 1 : 0);
  std::string token;
  for (;;) {
    const auto start = static_cast<std::size_t>(lexer.position);
    const int code = read_token(lexer, text, token);
    if (code == TOKEN_END) {
      if (token.empty()) {
        pieces.push_back({lexer.ws});
      } else {
        // A "#" without its partner: the rest stays as the text has it.
        log_write(ctx.thread_id, LOG_WARNING, "Warning: A # has no partner, the rest of the text is kept\n");
        pieces.push_back({std::string(text.substr(std::min(start, text.size())))});
      }
      return true;
    }
    pieces.push_back({lexer.ws});
    if (code != TOKEN_EXPRESSION) {
      pieces.push_back({token});
      continue;
    }
    if (lexer.token_cut) {  // never a shorter expression than the one written
      log_write(ctx.thread_id, LOG_ERROR,
                "Error: Syntax error with an expression longer than 1023 characters\n");
      write_error_page(ctx, "11010", reply);
      return false;
    }
    Piece value;
    value.is_value = true;
    value.redacted = redaction_active(ctx) || !redacted_call_in(token).empty();
    const int r = compute_exp(ctx, token, value.text, kValueBufferSize, reply, row, &value.client);
    if (r == -1) return false;
    if (r == 0) value.text = token;
    pieces.push_back(std::move(value));
  }
}

int refuse_statement(RequestContext& ctx, ReplyChannel& reply, std::string_view why) {
  std::string line = "Error: SQL statement refused: ";
  line += why;
  line += "\n";
  log_write(ctx.thread_id, LOG_ERROR, line);
  write_error_page(ctx, "10023", reply);
  return 0;
}

int compose_sql(RequestContext& ctx, const std::vector<Piece>& pieces, std::string& text, std::size_t size,
                ReplyChannel& reply, SqlParameters* sql) {
  std::size_t length = 0;
  for (const Piece& p : pieces) length += p.text.size();
  const std::size_t limit = std::min(kExpandLimit, size) - 1;
  if (size == 0 || length > limit) return refuse_statement(ctx, reply, "longer than its limit");
  SqlComposer composer;
  for (const Piece& p : pieces) {
    if (!p.client) {
      composer.add_sql(p.text);
    } else if (!composer.add_client_value(p.text, p.redacted)) {
      return refuse_statement(ctx, reply, "a value from the client cannot stand where it is");
    }
  }
  if (!composer.finish())
    return refuse_statement(ctx, reply, "a literal holding a value from the client is open");
  if (!composer.parameters().empty() && !sql)
    return refuse_statement(ctx, reply, "a value from the client would need a bound parameter");
  text = composer.statement();
  if (sql) {
    sql->values = composer.parameters();
    sql->display = composer.display();
  }
  return 1;
}

}  // namespace

int expand_expressions(RequestContext& ctx, int sql_mode, std::string& text, std::size_t size,
                       ReplyChannel& reply, RowView row, SqlParameters* sql) {
  std::vector<Piece> pieces;
  if (!expand_pieces(ctx, sql_mode, text, reply, row, pieces)) return 0;
  if (sql_mode) return compose_sql(ctx, pieces, text, size, reply, sql);
  std::string result;
  for (const Piece& p : pieces) {
    result += p.text;
    if (result.size() >= kExpandLimit - 1) break;
  }
  const std::size_t limit = std::min(kExpandLimit, size > 0 ? size : 1) - 1;
  if (result.size() > limit) result.resize(limit);
  text = std::move(result);
  return 1;
}

int double_single_quotes(std::string& text, std::size_t size) {
  const std::string source = text.substr(0, text.find('\0'));
  Lexer lexer;
  lexer.hash_mode = 1;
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
