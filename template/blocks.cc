#include "template/blocks.h"

#include <cstring>
#include <deque>
#include <memory>
#include <vector>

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
bool evaluate_block_value(RequestContext& ctx, std::string& value, ValueMarks* marks = nullptr) {
  return compute_exp(ctx, value, value, kValueSize, {}, marks) == 1;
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
  BlockKey() = default;  // names nothing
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

// ---- prepared block tags

// Where a Lexer stands before a tag is read, so that a reading that fails is undone and the tag read as
// before (evaluating what it evaluated up to the failure).
struct LexerRewind {
  explicit LexerRewind(const Lexer& lexer)
      : mark(lexer_mark(lexer)), next{lexer.kept_next[0], lexer.kept_next[1]}, hash_mode(lexer.hash_mode) {}
  void apply(Lexer& lexer) const {
    lexer_restore(lexer, mark);
    lexer.kept_next[0] = next[0];
    lexer.kept_next[1] = next[1];
    lexer.hash_mode = hash_mode;
  }
  LexerMark mark;
  std::size_t next[2];
  HashMode hash_mode;
};

// A block tag read once: where its reading ended, and the condition (or value) it opens with.
struct ConditionTag : PreparedTag {
  using PreparedTag::PreparedTag;
  TagEnd end;
  PreparedExpression condition;
};

// Reads a block tag's condition and the token behind it into a new T; null when the text ends first.
template <class T>
std::unique_ptr<T> read_condition_tag(Lexer& lexer, std::string_view text, std::string& token) {
  std::string condition;
  if (!read_condition(lexer, text, condition)) return nullptr;
  if (read_token(lexer, text, token) == TOKEN_END) return nullptr;
  auto tag = std::make_unique<T>();
  tag->condition = prepare_expression(condition);
  return tag;
}

// A block's copy kept with its prepared tag, made by the first run that takes it.
using KeptCopy = OncePointer<BlockCopy>;

// The copy a scan just made, kept in `slot` when the scan wrote no log line (a kept copy could not write it
// again) and its tokens kept with it; else made as without a slot.
const BlockCopy* keep_copy(const KeptCopy& slot, std::string body, int32_t end, bool clean,
                           std::shared_ptr<const BlockCopy>& held) {
  if (!clean) {
    held = make_block(BlockKey(), std::move(body), end, false);
    return held.get();
  }
  auto copy = std::make_unique<BlockCopy>();
  copy->body = std::move(body);
  copy->end = end;
  auto tokens = std::make_shared<KeptTokens>();
  keep_tokens(copy->body, *tokens);
  copy->tokens = std::move(tokens);
  return slot.publish(std::move(copy));
}

// The prepared form of the tag being read, of kind T, made by `prepare` (which reads the tag and gives null
// when the reading fails: the Lexer is then put back) the first time the tag runs. Null also for a tag not
// read from kept tokens: then the executor reads it as usual.
template <class T, class Prepare>
const T* prepared_block(Lexer& lexer, std::string_view text, Prepare prepare) {
  const PreparedSlot* slot = prepared_slot(lexer, text);
  if (slot == nullptr) return nullptr;
  if (const T* kept = prepared_as<T>(slot->get())) {
    apply_tag_end(lexer, kept->end);
    return kept;
  }
  const LexerRewind rewind(lexer);
  std::unique_ptr<T> made = prepare();
  if (made) made->end = tag_end_of(lexer, rewind.mark.line);
  const T* kept = made ? prepared_as<T>(slot->publish(std::move(made))) : nullptr;
  if (kept == nullptr) rewind.apply(lexer);
  return kept;
}

// A vyxfor value as a whole number: optional sign, leading digits (2.5 gives 2).
bool read_whole_number(std::string_view text, int64_t& out) {
  const std::optional<int32_t> n = read_leading_int32(text);
  if (n) out = *n;
  return n.has_value();
}

// Reads, evaluates and converts one vyxfor value; `marks` gathers the value's marks.
bool read_for_value(RequestContext& ctx, Lexer& lexer, std::string_view text, int64_t& out,
                    ValueMarks& marks) {
  std::string value;
  if (read_signed_value_token(lexer, text, false, value) == TOKEN_END) return false;
  ValueMarks found;
  if (!evaluate_block_value(ctx, value, &found)) return false;
  marks |= found;
  return read_whole_number(value, out);
}

struct ForHeader {
  std::string counter;
  int64_t from = 0;
  int64_t to = 0;
  int64_t step = 1;
  bool output_on = true;
  ValueMarks marks;  // of the values the counter's values are made from: their origin and any cut
};

int parse_for_header(RequestContext& ctx, Lexer& lexer, std::string_view text, ForHeader& h) {
  lexer.hash_mode = kHashExpressions;
  std::string token;
  if (read_signed_value_token(lexer, text, false, h.counter) == TOKEN_END) return 0;
  if (!is_plain_counter(h.counter)) return 0;
  if (read_token(lexer, text, token) == TOKEN_END || token != "=") return 0;
  if (!read_for_value(ctx, lexer, text, h.from, h.marks)) return 0;
  if (read_token(lexer, text, token) == TOKEN_END || !equals_nocase(token, "to")) return 0;
  if (!read_for_value(ctx, lexer, text, h.to, h.marks)) return 0;
  for (;;) {
    if (read_token(lexer, text, token) == TOKEN_END) return 0;
    if (token == ">") return 1;
    if (equals_nocase(token, "NoOutput")) {
      h.output_on = false;
    } else if (equals_nocase(token, "step")) {
      std::string value;
      if (read_signed_value_token(lexer, text, false, value) == TOKEN_END) return 0;
      ValueMarks marks;
      if (!evaluate_block_value(ctx, value, &marks)) return 0;
      int64_t step;
      if (read_whole_number(value, step)) {  // a step that is no number leaves the step
        h.step = step;
        h.marks |= marks;
      }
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

namespace {

// A vyxif (or vyxelseif) tag read once: its condition parsed, and the branch each truth value runs.
struct PreparedIf final : ConditionTag {
  static constexpr char kKind = 0;
  PreparedIf() : ConditionTag(&kKind) {}
  KeptCopy branches[2];  // by truth
};

std::unique_ptr<PreparedIf> prepare_if(Lexer& lexer, std::string_view text) {
  std::string token;  // the ">"
  return read_condition_tag<PreparedIf>(lexer, text, token);
}

// The part of a vyxif block that a truth value runs, copied; `ended` tells whether the text ended first.
int take_branch(RequestContext& ctx, Lexer& lexer, std::string_view text, bool truth, std::string& branch,
                int32_t& end, bool& ended) {
  ended = false;
  return truth ? take_if_branch(ctx, lexer, text, branch, end)
               : take_else_part(ctx, lexer, text, branch, end, ended);
}

int run_prepared_if(RequestContext& ctx, Lexer& lexer, std::string_view text, const PreparedIf& tag,
                    bool output_on) {
  std::string condition;
  if (compute_prepared(ctx, tag.condition, condition, kValueSize) != 1) return TAG_STOP;
  lexer.hash_mode = kHashPlain;
  const bool truth = value_is_true(condition);
  const KeptCopy& slot = tag.branches[truth ? 1 : 0];
  if (const BlockCopy* kept = slot.get()) return run_branch(ctx, lexer, *kept, output_on);
  std::string branch;
  int32_t end = 0;
  bool ended = false;  // the text ended first: logged
  if (!take_branch(ctx, lexer, text, truth, branch, end, ended)) return TAG_STOP;
  std::shared_ptr<const BlockCopy> held;
  return run_branch(ctx, lexer, *keep_copy(slot, std::move(branch), end, !ended, held), output_on);
}

}  // namespace

int exec_if(RequestContext& ctx, Lexer& lexer, std::string_view text, bool output_on) {
  NestingScope level(ctx);
  if (!level.entered()) return TAG_STOP;
  if (const PreparedIf* tag =
          prepared_block<PreparedIf>(lexer, text, [&] { return prepare_if(lexer, text); }))
    return run_prepared_if(ctx, lexer, text, *tag, output_on);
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
  if (!take_branch(ctx, lexer, text, truth, branch, end, ended)) return TAG_STOP;
  return run_branch(ctx, lexer, *make_block(key, std::move(branch), end, !ended), output_on);
}

namespace {

// A vyxwhile tag read once: its condition parsed, whether its body writes, and the body's copy.
struct PreparedWhile final : ConditionTag {
  static constexpr char kKind = 0;
  PreparedWhile() : ConditionTag(&kKind) {}
  bool no_output = false;
  KeptCopy body;
};

std::unique_ptr<PreparedWhile> prepare_while(Lexer& lexer, std::string_view text) {
  std::string token;
  std::unique_ptr<PreparedWhile> prepared = read_condition_tag<PreparedWhile>(lexer, text, token);
  if (prepared && equals_nocase(token, "NoOutput")) {
    prepared->no_output = true;
    if (read_token(lexer, text, token) == TOKEN_END) return nullptr;
  }
  return prepared;
}

// A loop's body from its prepared tag, copied by the first run; null when the text ends first.
const BlockCopy* prepared_body(Lexer& lexer, std::string_view text, const KeptCopy& slot, BlockKind kind) {
  if (const BlockCopy* kept = slot.get()) return kept;
  std::string body;
  int32_t end = 0;
  const bool copied = kind == kWhileBody ? copy_while_body(lexer, text, body, end) != 0
                                         : copy_for_body(lexer, text, body, end) != 0;
  if (!copied) return nullptr;
  std::shared_ptr<const BlockCopy> unused;  // a loop's copy writes no log line: always kept
  return keep_copy(slot, std::move(body), end, true, unused);
}

// After a loop's last pass: reading goes on behind its end tag.
int leave_loop(Lexer& lexer, const BlockCopy& body) {
  lexer.hash_mode = kHashPlain;
  lexer_set_pos(lexer, body.end);
  return TAG_CONTINUE;
}

// The passes of a vyxwhile over its body: the condition is evaluated afresh before every pass.
int run_while_loop(RequestContext& ctx, Lexer& lexer, const PreparedExpression& condition,
                   const BlockCopy& body, bool body_output) {
  std::string value;
  for (;;) {
    if (compute_prepared(ctx, condition, value, kValueSize) != 1) return TAG_STOP;
    if (!value_is_true(value)) break;
    const int result = run_body(ctx, lexer, body.body, *body.tokens, body_output);
    if (result == TAG_STOP) return TAG_STOP;
    if (result == TAG_EXIT_LOOP) break;
  }
  return leave_loop(lexer, body);
}

int run_prepared_while(RequestContext& ctx, Lexer& lexer, std::string_view text, const PreparedWhile& tag,
                       bool output_on) {
  lexer.hash_mode = kHashPlain;
  const BlockCopy* body = prepared_body(lexer, text, tag.body, kWhileBody);
  if (body == nullptr) return TAG_STOP;
  return run_while_loop(ctx, lexer, tag.condition, *body, output_on && !tag.no_output);
}

}  // namespace

int exec_while(RequestContext& ctx, Lexer& lexer, std::string_view text, bool output_on) {
  NestingScope level(ctx);
  if (!level.entered()) return TAG_STOP;
  if (const PreparedWhile* tag =
          prepared_block<PreparedWhile>(lexer, text, [&] { return prepare_while(lexer, text); }))
    return run_prepared_while(ctx, lexer, text, *tag, output_on);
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
  return run_while_loop(ctx, lexer, prepare_expression(condition), *body, body_output);
}

namespace {

// A vyxfor tag read once: its counter's name, its values parsed, and the body's copy.
struct PreparedFor final : PreparedTag {
  static constexpr char kKind = 0;
  PreparedFor() : PreparedTag(&kKind) {}
  TagEnd end;
  std::string counter;  // the variable's name
  PreparedExpression from, to;
  std::vector<PreparedExpression> steps;  // in the order written; the last that gives a number counts
  bool no_output = false;
  KeptCopy body;
};

bool read_for_expression(Lexer& lexer, std::string_view text, PreparedExpression& out) {
  std::string value;
  if (read_signed_value_token(lexer, text, false, value) == TOKEN_END) return false;
  out = prepare_expression(value);
  return true;
}

std::unique_ptr<PreparedFor> prepare_for(Lexer& lexer, std::string_view text) {
  lexer.hash_mode = kHashExpressions;
  auto p = std::make_unique<PreparedFor>();
  std::string counter, token;
  if (read_signed_value_token(lexer, text, false, counter) == TOKEN_END) return nullptr;
  if (!is_plain_counter(counter)) return nullptr;
  p->counter = variable_name_of(counter);
  if (read_token(lexer, text, token) == TOKEN_END || token != "=") return nullptr;
  if (!read_for_expression(lexer, text, p->from)) return nullptr;
  if (read_token(lexer, text, token) == TOKEN_END || !equals_nocase(token, "to")) return nullptr;
  if (!read_for_expression(lexer, text, p->to)) return nullptr;
  for (;;) {
    if (read_token(lexer, text, token) == TOKEN_END) return nullptr;
    if (token == ">") break;
    if (equals_nocase(token, "NoOutput")) {
      p->no_output = true;
    } else if (equals_nocase(token, "step")) {
      if (!read_for_expression(lexer, text, p->steps.emplace_back())) return nullptr;
    } else {
      return nullptr;
    }
  }
  return p;
}

bool evaluate_for_value(RequestContext& ctx, const PreparedExpression& exp, int64_t& out, ValueMarks& marks) {
  std::string value;
  ValueMarks found;
  if (compute_prepared(ctx, exp, value, kValueSize, {}, &found) != 1) return false;
  marks |= found;
  return read_whole_number(value, out);
}

// The header's values as parse_for_header evaluates them, in the same order.
bool evaluate_for_header(RequestContext& ctx, const PreparedFor& tag, ForHeader& h) {
  if (!evaluate_for_value(ctx, tag.from, h.from, h.marks) || !evaluate_for_value(ctx, tag.to, h.to, h.marks))
    return false;
  std::string value;
  for (const PreparedExpression& step : tag.steps) {
    ValueMarks marks;
    if (compute_prepared(ctx, step, value, kValueSize, {}, &marks) != 1) return false;
    int64_t n;
    if (read_whole_number(value, n)) {  // a step that is no number leaves the step
      h.step = n;
      h.marks |= marks;
    }
  }
  return true;
}

// The passes of a vyxfor over its body; `counter` is the variable's name.
int run_loop(RequestContext& ctx, Lexer& lexer, const ForHeader& h, std::string_view counter,
             const BlockCopy& body) {
  // Found once: a variable stays in its place until the request ends.
  TemplateVariable& variable = named_variable(ctx, counter);
  // 64-bit counting: the loop ends at the 32-bit limit instead of wrapping round.
  for (int64_t i = h.from;; i += h.step) {
    set_element(variable, 0, std::to_string(i), h.marks);
    const bool runs = h.step > 0 ? i <= h.to : (h.step < 0 ? i >= h.to : false);
    if (!runs) break;
    const int result = run_body(ctx, lexer, body.body, *body.tokens, h.output_on);
    if (result == TAG_STOP) return TAG_STOP;
    if (result == TAG_EXIT_LOOP) break;
  }
  return leave_loop(lexer, body);
}

int run_prepared_for(RequestContext& ctx, Lexer& lexer, std::string_view text, const PreparedFor& tag,
                     bool output_on) {
  ForHeader h;
  h.output_on = output_on && !tag.no_output;
  if (!evaluate_for_header(ctx, tag, h)) return TAG_STOP;
  lexer.hash_mode = kHashPlain;
  const BlockCopy* body = prepared_body(lexer, text, tag.body, kForBody);
  if (body == nullptr) return TAG_STOP;
  return run_loop(ctx, lexer, h, tag.counter, *body);
}

}  // namespace

int exec_for(RequestContext& ctx, Lexer& lexer, std::string_view text, bool output_on) {
  NestingScope level(ctx);
  if (!level.entered()) return TAG_STOP;
  if (const PreparedFor* tag =
          prepared_block<PreparedFor>(lexer, text, [&] { return prepare_for(lexer, text); }))
    return run_prepared_for(ctx, lexer, text, *tag, output_on);
  ForHeader h;
  h.output_on = output_on;
  if (!parse_for_header(ctx, lexer, text, h)) return TAG_STOP;
  lexer.hash_mode = kHashPlain;
  const std::shared_ptr<const BlockCopy> body = loop_body(lexer, text, kForBody);
  if (!body) return TAG_STOP;
  return run_loop(ctx, lexer, h, variable_name_of(h.counter), *body);
}

namespace {

// One case of the block's own level, as the search for the matching case meets it.
struct PreparedCase {
  bool is_else = false;
  PreparedExpression value;  // a vyxcase's value
  int32_t after = 0;         // where the search stands behind the case's ">"
  KeptCopy copy;             // the case's copy, made when it first matches
};

// A vyxselectcase tag read once: its value parsed, and the cases of its level in order with where the block
// ends; `closed` false when the text ended before the block's closing tag (then the search fails once the
// cases are done).
struct PreparedSelect final : ConditionTag {
  static constexpr char kKind = 0;
  PreparedSelect() : ConditionTag(&kKind) {}
  std::deque<PreparedCase> cases;
  bool closed = false;
  int32_t block_end = 0;
};

// find_case's search through the whole block, keeping the cases it would test. Nothing is evaluated: which
// tokens the search reads does not depend on the values.
void scan_cases(Scan& s, PreparedSelect& p) {
  Lexer& lexer = s.lexer;
  int depth = 0;
  for (;;) {
    if (!s.next()) return;
    if (s.token != "<") continue;
    if (!s.next()) return;
    if (s.is("vyxcase")) {
      std::string value;
      lexer.hash_mode = kHashUnescaped;
      const int code = read_signed_value_token(lexer, s.text, true, value);
      lexer.hash_mode = kHashPlain;
      if (code == TOKEN_END || !s.next()) return;  // the value and the ">"
      if (depth > 0) continue;
      PreparedCase& c = p.cases.emplace_back();
      c.value = prepare_expression(value);
      c.after = lexer_get_pos(lexer);
    } else if (s.is("vyxcaseelse")) {
      if (!s.next()) return;
      if (depth > 0) continue;
      PreparedCase& c = p.cases.emplace_back();
      c.is_else = true;
      c.after = lexer_get_pos(lexer);
    } else if (s.is("vyxselectcase")) {
      ++depth;
    } else if (s.token == "/") {
      if (!s.next()) return;
      if (!s.is("vyxselectcase")) continue;
      if (!s.next()) return;
      if (--depth < 0) {
        p.closed = true;
        p.block_end = lexer_get_pos(lexer);
        return;
      }
    }
  }
}

std::unique_ptr<PreparedSelect> prepare_select(Lexer& lexer, std::string_view text) {
  std::string token;
  std::unique_ptr<PreparedSelect> p = read_condition_tag<PreparedSelect>(lexer, text, token);
  if (!p) return nullptr;
  // The search runs on a Lexer of its own: the tag's reader stays behind the tag.
  Lexer search;
  const KeptTokensScope kept(search, lexer.kept, text);
  search.position = lexer.position;
  search.hash_mode = kHashPlain;
  Scan s{search, text, {}};
  scan_cases(s, *p);
  return p;
}

// The first case that matches, as find_case tests them: null when none does. False when a value fails to
// evaluate or the text ends before a case matches.
bool match_case(RequestContext& ctx, const PreparedSelect& tag, std::string_view select_value,
                const PreparedCase*& matched) {
  matched = nullptr;
  std::string value;
  for (const PreparedCase& c : tag.cases) {
    if (!c.is_else) {
      if (compute_prepared(ctx, c.value, value, kValueSize) != 1) return false;
      if (!values_match(select_value, value)) continue;
    }
    matched = &c;
    return true;
  }
  return tag.closed;
}

int run_prepared_select(RequestContext& ctx, Lexer& lexer, std::string_view text, const PreparedSelect& tag,
                        bool output_on) {
  std::string value;
  if (compute_prepared(ctx, tag.condition, value, kValueSize) != 1) return TAG_STOP;
  lexer.hash_mode = kHashPlain;
  const PreparedCase* matched = nullptr;
  if (!match_case(ctx, tag, value, matched)) return TAG_STOP;
  if (matched == nullptr) {
    log_line(ctx.thread_id, LOG_TRACE, "Case Part=", "");
    lexer_set_pos(lexer, tag.block_end);
    return TAG_CONTINUE;
  }
  const BlockCopy* copy = matched->copy.get();
  if (copy == nullptr) {
    lexer_set_pos(lexer, matched->after);
    Scan s{lexer, text, {}};
    std::string branch;
    int32_t end = 0;
    if (!copy_case(s, branch, end)) return TAG_STOP;
    std::shared_ptr<const BlockCopy> unused;  // copying a case writes no log line: always kept
    copy = keep_copy(matched->copy, std::move(branch), end, true, unused);
  }
  log_line(ctx.thread_id, LOG_TRACE, "Case Part=", copy->body);
  return run_branch(ctx, lexer, *copy, output_on);
}

}  // namespace

int exec_select_case(RequestContext& ctx, Lexer& lexer, std::string_view text, bool output_on) {
  NestingScope level(ctx);
  if (!level.entered()) return TAG_STOP;
  if (const PreparedSelect* tag =
          prepared_block<PreparedSelect>(lexer, text, [&] { return prepare_select(lexer, text); }))
    return run_prepared_select(ctx, lexer, text, *tag, output_on);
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
