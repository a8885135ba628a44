#include "template/blocks.h"

#include "runtime/log.h"
#include "runtime/request_context.h"
#include "runtime/strings.h"
#include "template/evaluate.h"
#include "template/lexer.h"
#include "template/runner.h"
#include "template/variables.h"

namespace vyx {
namespace {

// Reads tokens of the shared Lexer and remembers the white space before each.
struct Scan {
  Lexer& lexer;
  std::string_view text;
  std::string token;

  bool next() { return read_token(lexer, text, token) != TOKEN_END; }
  const std::string& ws() const { return lexer.ws; }
  bool is(std::string_view name) const { return equals_nocase(token, name); }
};

// Conditions and values are read and evaluated within 1024 bytes.
constexpr std::size_t kValueSize = 1024;

// Evaluates a value in place; false when the evaluation failed (it wrote its own page).
bool evaluate_block_value(RequestContext& ctx, std::string& value) {
  return compute_exp(ctx, value, value, kValueSize) == 1;
}

bool value_is_true(std::string_view value) {
  return is_true(value) != 0;
}

bool values_match(std::string_view select, std::string_view value) {
  return compare_is(select, "is", value) != 0;
}

bool is_plain_counter(std::string_view name) {
  return classify_variable_reference(name) == 0;
}

void set_counter(RequestContext& ctx, std::string_view name, std::string_view value) {
  set_variable(ctx, name, value, 0);
}

void append(std::string& dst, std::string_view ws, std::string_view token) {
  dst += ws;
  dst += token;
}

void log_unbalanced_if(const RequestContext& ctx) {
  log_write(ctx.thread_id, LOG_ERROR, "Error: vyxIFs and /vyxIFs are not balanced\n");
}

// A closing tag after its "<": `text` holds the "/", the name and, for the block's own tag, the token of its
// ">", each with the white space before it, ready to be copied behind the "<".
struct ClosingTag {
  bool own = false;
  std::string text;
};

// Reads on from the "/" (the current token); false when the text ends before the name, or before the ">" of
// the own tag when need_end says so.
bool read_closing_tag(Scan& s, std::string_view own, bool need_end, ClosingTag& tag) {
  tag.text = s.ws() + "/";
  if (!s.next()) return false;
  tag.text += s.ws() + s.token;
  tag.own = s.is(own);
  if (tag.own) {
    if (!s.next() && need_end) return false;
    tag.text += s.ws() + s.token;
  }
  return true;
}

// Reads a condition or value: a leading sign joins the value, quotes are kept.
bool read_condition(Lexer& lexer, std::string_view text, std::string& value) {
  lexer.hash_mode = 0;
  return read_signed_value_token(lexer, text, true, value) != TOKEN_END;
}

// Runs a copied body one level deeper: 1, 0 or -1.
int run_body(RequestContext& ctx, Lexer& lexer, const std::string& body, int output_on) {
  lexer_set_pos(lexer, 0);
  return run_template_text(ctx, lexer, body, output_on);
}

// A vyxfor value as a whole number: optional sign, leading digits (2.5 gives 2).
bool read_whole_number(std::string_view text, int64_t& out) {
  const std::optional<int32_t> n = read_leading_int32(text);
  if (n) out = *n;
  return n.has_value();
}

// Reads, evaluates and converts one vyxfor value.
bool read_for_value(RequestContext& ctx, Lexer& lexer, std::string_view text, int64_t& out) {
  std::string value;
  if (read_signed_value_token(lexer, text, false, value) == TOKEN_END) return false;
  if (!evaluate_block_value(ctx, value)) return false;
  return read_whole_number(value, out);
}

struct ForHeader {
  std::string counter;
  int64_t from = 0;
  int64_t to = 0;
  int64_t step = 1;
  int output_on = 1;
};

int parse_for_header(RequestContext& ctx, Lexer& lexer, std::string_view text, ForHeader& h) {
  lexer.hash_mode = 0;
  std::string token;
  if (read_signed_value_token(lexer, text, false, h.counter) == TOKEN_END) return 0;
  if (!is_plain_counter(h.counter)) return 0;
  if (read_token(lexer, text, token) == TOKEN_END || token != "=") return 0;
  if (!read_for_value(ctx, lexer, text, h.from)) return 0;
  if (read_token(lexer, text, token) == TOKEN_END || !equals_nocase(token, "to")) return 0;
  if (!read_for_value(ctx, lexer, text, h.to)) return 0;
  for (;;) {
    if (read_token(lexer, text, token) == TOKEN_END) return 0;
    if (token == ">") return 1;
    if (equals_nocase(token, "NoOutput")) {
      h.output_on = 0;
    } else if (equals_nocase(token, "step")) {
      std::string value;
      if (read_signed_value_token(lexer, text, false, value) == TOKEN_END) return 0;
      if (!evaluate_block_value(ctx, value)) return 0;
      int64_t step;
      if (read_whole_number(value, step)) h.step = step;  // a step that is no number leaves the step
    } else {
      return 0;
    }
  }
}

// Copies a loop body up to the loop's own closing tag; for vyxfor a word may stand before its ">".
int copy_loop_body(Lexer& lexer, std::string_view text, std::string_view own, bool extra_word,
                   std::string& dst, int32_t& end) {
  Scan s{lexer, text, {}};
  int depth = 0;
  for (;;) {
    if (!s.next()) return 0;
    if (s.token != "<") {
      append(dst, s.ws(), s.token);
      continue;
    }
    const std::string ws_lt = s.ws();
    if (!s.next()) return 0;
    if (s.is(own)) {
      ++depth;
      append(dst, ws_lt, "<");
      append(dst, s.ws(), s.token);
      continue;
    }
    if (s.token != "/") {
      append(dst, ws_lt, "<");
      append(dst, s.ws(), s.token);
      continue;
    }
    std::string closing = ws_lt + "<" + s.ws() + "/";
    if (!s.next()) return 0;
    closing += s.ws() + s.token;
    if (!s.is(own)) {
      dst += closing;
      continue;
    }
    if (!s.next()) return 0;
    closing += s.ws() + s.token;
    if (extra_word && s.token != ">") {
      if (!s.next()) return 0;
      closing += s.ws() + s.token;
    }
    end = lexer_get_pos(lexer);
    if (--depth < 0) {
      dst += ws_lt;
      return 1;
    }
    dst += closing;
  }
}

}  // namespace

int take_if_branch(RequestContext& ctx, Lexer& lexer, std::string_view text, std::string& dst, int32_t& end) {
  Scan s{lexer, text, {}};
  int depth = 0;
  bool cut = false;
  auto add = [&](std::string_view ws, std::string_view token) {
    if (!cut) append(dst, ws, token);
  };
  for (;;) {
    if (!s.next()) {
      log_unbalanced_if(ctx);
      return 0;
    }
    if (s.token != "<") {
      add(s.ws(), s.token);
      continue;
    }
    const std::string ws_lt = s.ws();
    if (!s.next()) {
      log_unbalanced_if(ctx);
      return 0;
    }
    if (s.is("vyxif")) {
      ++depth;
    } else if (depth == 0 && (s.is("vyxelse") || s.is("vyxelseif"))) {
      add(ws_lt, "");
      cut = true;
      continue;
    } else if (s.token == "/") {
      ClosingTag tag;
      if (!read_closing_tag(s, "vyxif", false, tag)) {
        log_unbalanced_if(ctx);
        return 0;
      }
      if (tag.own && --depth < 0) {
        end = lexer_get_pos(lexer);
        add(ws_lt, "");
        return 1;
      }
      add(ws_lt, "<" + tag.text);
      continue;
    }
    add(ws_lt, "<");
    add(s.ws(), s.token);
  }
}

int take_else_branch(RequestContext& ctx, Lexer& lexer, std::string_view text, std::string& dst,
                     int32_t& end) {
  enum { kScanning, kElse, kElseIf } state = kScanning;
  Scan s{lexer, text, {}};
  int depth = 0;
  auto add = [&](std::string_view ws, std::string_view token) {
    if (state != kScanning) append(dst, ws, token);
  };
  auto text_ended = [&] {
    log_unbalanced_if(ctx);
    if (state == kElse && depth == 0) {  // the else part runs up to the end of the text
      end = static_cast<int32_t>(text.size());
      return 1;
    }
    return 0;
  };
  for (;;) {
    if (!s.next()) return text_ended();
    if (s.token != "<") {
      add(s.ws(), s.token);
      continue;
    }
    const std::string ws_lt = s.ws();
    if (!s.next()) return text_ended();
    if (s.is("vyxif")) {
      ++depth;
    } else if (depth == 0 && state == kScanning && s.is("vyxelse")) {
      s.next();  // its ">"
      state = kElse;
      continue;
    } else if (depth == 0 && state == kScanning && s.is("vyxelseif")) {
      state = kElseIf;
      append(dst, ws_lt, "<");
      append(dst, s.ws(), s.token);
      continue;
    } else if (s.token == "/") {
      ClosingTag tag;
      if (!read_closing_tag(s, "vyxif", false, tag)) return text_ended();
      if (tag.own && --depth < 0) {
        end = lexer_get_pos(lexer);
        if (state == kElse) dst += ws_lt;
        if (state == kElseIf) dst += ws_lt + "<" + tag.text;
        return 1;
      }
      add(ws_lt, "<" + tag.text);
      continue;
    }
    add(ws_lt, "<");
    add(s.ws(), s.token);
  }
}

int take_case_branch(RequestContext& ctx, Lexer& lexer, std::string_view select_value, std::string_view text,
                     std::string& dst, int32_t& end) {
  Scan s{lexer, text, {}};
  int depth = 0;
  // Search for the matching case.
  for (bool matched = false; !matched;) {
    if (!s.next()) return 0;
    if (s.token != "<") continue;
    if (!s.next()) return 0;
    if (s.is("vyxcase")) {
      std::string value;
      lexer.hash_mode = 1;
      const int code = read_signed_value_token(lexer, text, true, value);
      lexer.hash_mode = -1;
      if (code == TOKEN_END || !s.next()) return 0;  // the value and the ">"
      if (depth > 0) continue;
      if (!evaluate_block_value(ctx, value)) return 0;
      matched = values_match(select_value, value);
    } else if (s.is("vyxcaseelse")) {
      if (!s.next()) return 0;
      matched = depth == 0;
    } else if (s.is("vyxselectcase")) {
      ++depth;
    } else if (s.token == "/") {
      if (!s.next()) return 0;
      if (!s.is("vyxselectcase")) continue;
      if (!s.next()) return 0;
      if (--depth < 0) {
        end = lexer_get_pos(lexer);
        return 1;  // no case matched
      }
    }
  }
  // Copy the case up to the next case of this block or its closing tag.
  bool copying = true;
  depth = 0;
  auto add = [&](std::string_view ws, std::string_view token) {
    if (copying) append(dst, ws, token);
  };
  for (;;) {
    if (!s.next()) return 0;
    if (s.token != "<") {
      add(s.ws(), s.token);
      continue;
    }
    const std::string ws_lt = s.ws();
    if (!s.next()) return 0;
    if (s.is("vyxselectcase")) {
      ++depth;
    } else if (depth == 0 && (s.is("vyxcase") || s.is("vyxcaseelse"))) {
      copying = false;
      continue;
    } else if (s.token == "/") {
      ClosingTag tag;
      if (!read_closing_tag(s, "vyxselectcase", true, tag)) return 0;
      if (tag.own && --depth < 0) {
        end = lexer_get_pos(lexer);
        return 1;
      }
      add(ws_lt, "<" + tag.text);
      continue;
    }
    add(ws_lt, "<");
    add(s.ws(), s.token);
  }
}

int copy_while_body(Lexer& lexer, std::string_view text, std::string& dst, int32_t& end) {
  return copy_loop_body(lexer, text, "vyxwhile", false, dst, end);
}

int copy_for_body(Lexer& lexer, std::string_view text, std::string& dst, int32_t& end) {
  return copy_loop_body(lexer, text, "vyxfor", true, dst, end);
}

int exec_if(RequestContext& ctx, Lexer& lexer, std::string_view text, int output_on) {
  NestingScope level(ctx);
  if (!level.entered()) return TAG_STOP;
  std::string condition, token;
  if (!read_condition(lexer, text, condition)) return TAG_STOP;
  read_token(lexer, text, token);  // the ">"
  if (!evaluate_block_value(ctx, condition)) return TAG_STOP;
  lexer.hash_mode = -1;
  std::string branch;
  int32_t end = 0;
  const int taken = value_is_true(condition) ? take_if_branch(ctx, lexer, text, branch, end)
                                             : take_else_branch(ctx, lexer, text, branch, end);
  if (!taken) return TAG_STOP;
  const int result = run_body(ctx, lexer, branch, output_on);
  if (result != TAG_CONTINUE) return result;
  lexer_set_pos(lexer, end);
  return TAG_CONTINUE;
}

int exec_while(RequestContext& ctx, Lexer& lexer, std::string_view text, int output_on) {
  NestingScope level(ctx);
  if (!level.entered()) return TAG_STOP;
  std::string condition, token;
  if (!read_condition(lexer, text, condition)) return TAG_STOP;
  read_token(lexer, text, token);
  int body_output = output_on;
  if (equals_nocase(token, "NoOutput")) {
    body_output = 0;
    read_token(lexer, text, token);
  }
  lexer.hash_mode = -1;
  std::string body;
  int32_t end = 0;
  if (!copy_while_body(lexer, text, body, end)) return TAG_STOP;
  for (;;) {
    std::string value = condition;  // the saved condition is evaluated afresh before every pass
    if (!evaluate_block_value(ctx, value)) return TAG_STOP;
    if (!value_is_true(value)) break;
    const int result = run_body(ctx, lexer, body, body_output);
    if (result == TAG_STOP) return TAG_STOP;
    if (result == TAG_EXIT_LOOP) break;
  }
  lexer.hash_mode = -1;
  lexer_set_pos(lexer, end);
  return TAG_CONTINUE;
}

int exec_for(RequestContext& ctx, Lexer& lexer, std::string_view text, int output_on) {
  NestingScope level(ctx);
  if (!level.entered()) return TAG_STOP;
  ForHeader h;
  h.output_on = output_on;
  if (!parse_for_header(ctx, lexer, text, h)) return TAG_STOP;
  lexer.hash_mode = -1;
  std::string body;
  int32_t end = 0;
  if (!copy_for_body(lexer, text, body, end)) return TAG_STOP;
  // 64-bit counting: the loop ends at the 32-bit limit instead of wrapping round.
  for (int64_t i = h.from;; i += h.step) {
    set_counter(ctx, h.counter, std::to_string(i));
    const bool runs = h.step > 0 ? i <= h.to : (h.step < 0 ? i >= h.to : false);
    if (!runs) break;
    const int result = run_body(ctx, lexer, body, h.output_on);
    if (result == TAG_STOP) return TAG_STOP;
    if (result == TAG_EXIT_LOOP) break;
  }
  lexer.hash_mode = -1;
  lexer_set_pos(lexer, end);
  return TAG_CONTINUE;
}

int exec_select_case(RequestContext& ctx, Lexer& lexer, std::string_view text, int output_on) {
  NestingScope level(ctx);
  if (!level.entered()) return TAG_STOP;
  std::string value, token;
  if (!read_condition(lexer, text, value)) return TAG_STOP;
  read_token(lexer, text, token);
  if (!evaluate_block_value(ctx, value)) return TAG_STOP;
  lexer.hash_mode = -1;
  std::string branch;
  int32_t end = 0;
  if (!take_case_branch(ctx, lexer, value, text, branch, end)) return TAG_STOP;
  log_write(ctx.thread_id, LOG_TRACE, "Case Part=");
  log_write(ctx.thread_id, LOG_TRACE, branch);
  log_write(ctx.thread_id, LOG_TRACE, "\n");
  const int result = run_body(ctx, lexer, branch, output_on);
  if (result != TAG_CONTINUE) return result;
  lexer_set_pos(lexer, end);
  return TAG_CONTINUE;
}

}  // namespace vyx
