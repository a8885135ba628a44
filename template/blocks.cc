#include "template/blocks.h"

#include <cstring>
#include <memory>

#include "runtime/bounded_cache.h"
#include "runtime/log.h"
#include "runtime/request_context.h"
#include "runtime/strings.h"
#include "template/evaluate.h"
#include "template/lexer.h"
#include "template/runner.h"
#include "template/template_cache.h"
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
  lexer.hash_mode = kHashExpressions;
  return read_signed_value_token(lexer, text, true, value) != TOKEN_END;
}

// Runs a copied body one level deeper on its kept tokens: 1, 0 or -1.
int run_body(RequestContext& ctx, Lexer& lexer, const std::string& body, const KeptTokens& tokens,
             bool output_on) {
  const KeptTokensScope kept(lexer, &tokens, body);
  lexer_set_pos(lexer, 0);
  return run_template_text(ctx, lexer, body, output_on);
}

int run_body(RequestContext& ctx, Lexer& lexer, const std::string& body, bool output_on) {
  return run_body(ctx, lexer, body, *kept_tokens_of(body), output_on);
}

// ---- block copies kept by their place in a kept text

// A block's body as copied by the scan of a kept text from one place, with its kept tokens and where the scan
// ended. The same text, place and kind of block always give the same copy, so it is kept for every request.
struct BlockCopy {
  std::string body;
  int32_t end = 0;
  std::shared_ptr<const KeptTokens> tokens;
  std::size_t memory_size() const { return sizeof(*this) + body.capacity() + tokens->memory_size(); }
};

enum BlockKind : char {
  kIfBranch = 'i',
  kElseBranch = 'e',
  kWhileBody = 'w',
  kForBody = 'f',
  kCaseBranch = 'c'
};

// Names the copy that a scan from the lexer's place in its kept text makes; none for a text without them.
class BlockKey {
 public:
  BlockKey(const Lexer& lexer, std::string_view text, BlockKind kind) {
    if (lexer.kept == nullptr || lexer.kept_text != text.data() || lexer.kept->text_size != text.size())
      return;
    std::memcpy(bytes_, &lexer.kept->id, sizeof lexer.kept->id);
    std::memcpy(bytes_ + 8, &lexer.position, sizeof lexer.position);
    bytes_[12] = kind;
    size_ = sizeof bytes_;
  }
  bool valid() const { return size_ != 0; }
  std::string_view view() const { return {bytes_, size_}; }

 private:
  char bytes_[13] = {};
  std::size_t size_ = 0;
};

BoundedCache<BlockCopy>& block_copies() {
  static auto* cache = new BoundedCache<BlockCopy>(kBodyCacheBytes);  // never destroyed, as the other caches
  return *cache;
}

std::shared_ptr<const BlockCopy> kept_block(const BlockKey& key) {
  return key.valid() ? block_copies().find(key.view()) : nullptr;
}

// The copy a scan just made; kept under its key when the scan wrote no log line, which a kept copy could not
// write again.
std::shared_ptr<const BlockCopy> make_block(const BlockKey& key, std::string body, int32_t end, bool clean) {
  auto copy = std::make_shared<BlockCopy>();
  copy->body = std::move(body);
  copy->end = end;
  if (!key.valid() || !clean) {
    copy->tokens = kept_tokens_of(copy->body);
    return copy;
  }
  auto tokens = std::make_shared<KeptTokens>();
  keep_tokens(copy->body, *tokens);
  copy->tokens = std::move(tokens);
  block_copies().put(key.view(), copy, copy->memory_size());
  return copy;
}

// Runs a branch's copy and goes on behind the block.
int run_branch(RequestContext& ctx, Lexer& lexer, const BlockCopy& copy, bool output_on) {
  const int result = run_body(ctx, lexer, copy.body, *copy.tokens, output_on);
  if (result != TAG_CONTINUE) return result;
  lexer_set_pos(lexer, copy.end);
  return TAG_CONTINUE;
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
  bool output_on = true;
};

int parse_for_header(RequestContext& ctx, Lexer& lexer, std::string_view text, ForHeader& h) {
  lexer.hash_mode = kHashExpressions;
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
      h.output_on = false;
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

namespace {

// take_else_branch; `text_ended` tells whether the text ended first (logged, the else part taken up to it).
int take_else_part(RequestContext& ctx, Lexer& lexer, std::string_view text, std::string& dst, int32_t& end,
                   bool& ended) {
  ended = false;
  enum { kScanning, kElse, kElseIf } state = kScanning;
  Scan s{lexer, text, {}};
  int depth = 0;
  auto add = [&](std::string_view ws, std::string_view token) {
    if (state != kScanning) append(dst, ws, token);
  };
  auto text_ended = [&] {
    ended = true;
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

// A loop's body copied from the lexer's place, or kept from an earlier copy; null when the text ends first.
std::shared_ptr<const BlockCopy> loop_body(Lexer& lexer, std::string_view text, BlockKind kind) {
  const BlockKey key(lexer, text, kind);
  if (std::shared_ptr<const BlockCopy> kept = kept_block(key)) return kept;
  std::string body;
  int32_t end = 0;
  const bool copied = kind == kWhileBody ? copy_while_body(lexer, text, body, end) != 0
                                         : copy_for_body(lexer, text, body, end) != 0;
  if (!copied) return nullptr;
  return make_block(key, std::move(body), end, true);
}

}  // namespace

int take_else_branch(RequestContext& ctx, Lexer& lexer, std::string_view text, std::string& dst,
                     int32_t& end) {
  bool ended = false;
  return take_else_part(ctx, lexer, text, dst, end, ended);
}

namespace {

// Searches the case of the block that matches the selected value: the Lexer then stands behind it (matched),
// or behind the block's closing tag, which end gives (no case matched). 0 when the text ends first.
int find_case(RequestContext& ctx, Scan& s, std::string_view select_value, bool& matched, int32_t& end) {
  Lexer& lexer = s.lexer;
  const std::string_view text = s.text;
  int depth = 0;
  // Search for the matching case.
  for (matched = false; !matched;) {
    if (!s.next()) return 0;
    if (s.token != "<") continue;
    if (!s.next()) return 0;
    if (s.is("vyxcase")) {
      std::string value;
      lexer.hash_mode = kHashUnescaped;
      const int code = read_signed_value_token(lexer, text, true, value);
      lexer.hash_mode = kHashPlain;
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
  return 1;
}

// Copies the matched case up to the next case of its block or its closing tag into dst; end: behind the
// block. 1, or 0 when the text ends first.
int copy_case(Scan& s, std::string& dst, int32_t& end) {
  Lexer& lexer = s.lexer;
  bool copying = true;
  int depth = 0;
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

}  // namespace

int take_case_branch(RequestContext& ctx, Lexer& lexer, std::string_view select_value, std::string_view text,
                     std::string& dst, int32_t& end) {
  Scan s{lexer, text, {}};
  bool matched = false;
  if (!find_case(ctx, s, select_value, matched, end)) return 0;
  return matched ? copy_case(s, dst, end) : 1;
}

int copy_while_body(Lexer& lexer, std::string_view text, std::string& dst, int32_t& end) {
  return copy_loop_body(lexer, text, "vyxwhile", false, dst, end);
}

int copy_for_body(Lexer& lexer, std::string_view text, std::string& dst, int32_t& end) {
  return copy_loop_body(lexer, text, "vyxfor", true, dst, end);
}

int exec_if(RequestContext& ctx, Lexer& lexer, std::string_view text, bool output_on) {
  NestingScope level(ctx);
  if (!level.entered()) return TAG_STOP;
  std::string condition, token;
  if (!read_condition(lexer, text, condition)) return TAG_STOP;
  read_token(lexer, text, token);  // the ">"
  if (!evaluate_block_value(ctx, condition)) return TAG_STOP;
  lexer.hash_mode = kHashPlain;
  const bool truth = value_is_true(condition);
  const BlockKey key(lexer, text, truth ? kIfBranch : kElseBranch);
  if (const std::shared_ptr<const BlockCopy> kept = kept_block(key))
    return run_branch(ctx, lexer, *kept, output_on);
  std::string branch;
  int32_t end = 0;
  bool ended = false;  // the text ended first: logged
  const int taken = truth ? take_if_branch(ctx, lexer, text, branch, end)
                          : take_else_part(ctx, lexer, text, branch, end, ended);
  if (!taken) return TAG_STOP;
  return run_branch(ctx, lexer, *make_block(key, std::move(branch), end, !ended), output_on);
}

int exec_while(RequestContext& ctx, Lexer& lexer, std::string_view text, bool output_on) {
  NestingScope level(ctx);
  if (!level.entered()) return TAG_STOP;
  std::string condition, token;
  if (!read_condition(lexer, text, condition)) return TAG_STOP;
  read_token(lexer, text, token);
  bool body_output = output_on;
  if (equals_nocase(token, "NoOutput")) {
    body_output = false;
    read_token(lexer, text, token);
  }
  lexer.hash_mode = kHashPlain;
  const std::shared_ptr<const BlockCopy> body = loop_body(lexer, text, kWhileBody);
  if (!body) return TAG_STOP;
  for (;;) {
    std::string value = condition;  // the saved condition is evaluated afresh before every pass
    if (!evaluate_block_value(ctx, value)) return TAG_STOP;
    if (!value_is_true(value)) break;
    const int result = run_body(ctx, lexer, body->body, *body->tokens, body_output);
    if (result == TAG_STOP) return TAG_STOP;
    if (result == TAG_EXIT_LOOP) break;
  }
  lexer.hash_mode = kHashPlain;
  lexer_set_pos(lexer, body->end);
  return TAG_CONTINUE;
}

int exec_for(RequestContext& ctx, Lexer& lexer, std::string_view text, bool output_on) {
  NestingScope level(ctx);
  if (!level.entered()) return TAG_STOP;
  ForHeader h;
  h.output_on = output_on;
  if (!parse_for_header(ctx, lexer, text, h)) return TAG_STOP;
  lexer.hash_mode = kHashPlain;
  const std::shared_ptr<const BlockCopy> body = loop_body(lexer, text, kForBody);
  if (!body) return TAG_STOP;
  // 64-bit counting: the loop ends at the 32-bit limit instead of wrapping round.
  for (int64_t i = h.from;; i += h.step) {
    set_counter(ctx, h.counter, std::to_string(i));
    const bool runs = h.step > 0 ? i <= h.to : (h.step < 0 ? i >= h.to : false);
    if (!runs) break;
    const int result = run_body(ctx, lexer, body->body, *body->tokens, h.output_on);
    if (result == TAG_STOP) return TAG_STOP;
    if (result == TAG_EXIT_LOOP) break;
  }
  lexer.hash_mode = kHashPlain;
  lexer_set_pos(lexer, body->end);
  return TAG_CONTINUE;
}

int exec_select_case(RequestContext& ctx, Lexer& lexer, std::string_view text, bool output_on) {
  NestingScope level(ctx);
  if (!level.entered()) return TAG_STOP;
  std::string value, token;
  if (!read_condition(lexer, text, value)) return TAG_STOP;
  read_token(lexer, text, token);
  if (!evaluate_block_value(ctx, value)) return TAG_STOP;
  lexer.hash_mode = kHashPlain;
  Scan s{lexer, text, {}};
  bool matched = false;
  int32_t end = 0;
  if (!find_case(ctx, s, value, matched, end)) return TAG_STOP;
  if (!matched) {
    log_line(ctx.thread_id, LOG_TRACE, "Case Part=", "");
    const int result = run_body(ctx, lexer, std::string(), output_on);
    if (result != TAG_CONTINUE) return result;
    lexer_set_pos(lexer, end);
    return TAG_CONTINUE;
  }
  // The copy of a case depends only on where it starts: kept like the other block copies.
  const BlockKey key(lexer, text, kCaseBranch);
  std::shared_ptr<const BlockCopy> copy = kept_block(key);
  if (!copy) {
    std::string branch;
    if (!copy_case(s, branch, end)) return TAG_STOP;
    copy = make_block(key, std::move(branch), end, true);
  }
  log_line(ctx.thread_id, LOG_TRACE, "Case Part=", copy->body);
  return run_branch(ctx, lexer, *copy, output_on);
}

}  // namespace vyx
