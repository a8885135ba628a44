// Lexer: token reading from a text or a file, value tokens, classifiers.
#include "template/lexer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>

#include "platform/file.h"
#include "runtime/locked.h"
#include "runtime/strings.h"
#include "template/parser.h"

namespace vyx {
namespace {

// The code a special character has as a token of its own; 0 for characters that start or continue a word.
// "#" and "." have rules of their own in read_token.
constexpr std::array<int8_t, 256> make_single_codes() {
  std::array<int8_t, 256> t{};
  for (unsigned char c : std::string_view("\"'(),;<>?[\\]{}!&|:.#")) t[c] = 1;
  for (unsigned char c : std::string_view("%*/^=")) t[c] = 2;
  t['+'] = 3;
  t['-'] = 4;
  return t;
}
constexpr std::array<int8_t, 256> kSingleClass = make_single_codes();
constexpr int kClassCodes[] = {0, TOKEN_PUNCT, TOKEN_OPERATOR, TOKEN_PLUS, TOKEN_MINUS};

bool is_special(char c) {
  return kSingleClass[static_cast<unsigned char>(c)] != 0;
}
int single_code(char c) {
  return kClassCodes[kSingleClass[static_cast<unsigned char>(c)]];
}

// Two-character operators: the first character, the one that must follow, and the code of the pair.
struct PairRule {
  char first;
  char second;
  int code;
};
constexpr PairRule kPairRules[] = {
    {'!', '=', TOKEN_NOT_EQUAL}, {'!', '?', TOKEN_OPERATOR}, {'=', '$', TOKEN_OPERATOR},
    {'&', '&', TOKEN_AND},       {'|', '|', TOKEN_OR},       {':', ':', TOKEN_DOUBLE_COLON},
};
bool has_pair_rule(char c) {
  return c == '!' || c == '=' || c == '&' || c == '|' || c == ':';
}

struct Keyword {
  std::string_view word;
  int code;
};
constexpr Keyword kKeywords[] = {
    {"SELECT", TOKEN_SELECT}, {"FROM", TOKEN_FROM}, {"WHERE", TOKEN_WHERE},
    {"AND", TOKEN_AND},       {"OR", TOKEN_OR},     {"NOT", TOKEN_NOT},
};

struct ComparisonText {
  std::string_view text;
  Comparison code;
  bool word;  // words ignore case, symbols match exactly
};
constexpr ComparisonText kComparisons[] = {
    {"=", kCompareEqual, false},       {"eq", kCompareEqual, true},
    {"=$", kCompareSameText, false},   {"eqs", kCompareSameText, true},
    {"gt", kCompareGreater, true},     {"lt", kCompareLess, true},
    {"!=", kCompareNotEqual, false},   {"ne", kCompareNotEqual, true},
    {"!=$", kCompareOtherText, false}, {"nes", kCompareOtherText, true},
    {"gte", kCompareAtLeast, true},    {"lte", kCompareAtMost, true},
    {"?", kCompareContains, false},    {"contain", kCompareContains, true},
    {"!?", kCompareLacks, false},      {"notcontain", kCompareLacks, true},
};

// File sources, one character at a time under the file lock: the end of the file and a byte 0 end the source;
// every other byte, 0xFF included, is read.
char read_file_char(File& file) {
  const int c = locked_getc(file);
  if (c == kEof) return 0;
  if (c == 0) locked_ungetc(0, file);  // stays the end for every further read, as in a text
  return static_cast<char>(c);
}
void unread_file_char(File& file, char ch) {
  locked_ungetc(static_cast<unsigned char>(ch), file);
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool is_skipped_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool ends_word(char c) {
  return c == ' ' || c == '\t' || c == '\n';
}

void append_limited(Lexer& lexer, std::string& token, char c) {
  if (token.size() < kMaxTokenLength) {
    token.push_back(c);
  } else {
    lexer.token_cut = true;
  }
}

// Appends to a value token bounded by max_length; true when something did not fit.
bool append_up_to(std::string& out, std::string_view s, std::size_t max_length) {
  const std::size_t room = out.size() < max_length ? max_length - out.size() : 0;
  out.append(s.substr(0, room));
  return s.size() > room;
}

// A word from its first character on; a "." after an all-digit word makes it a number.
int read_word(Lexer& lexer, const LexSource& src, std::string& token) {
  for (;;) {
    const char c = lexer_read_char(lexer, src);
    if (c == 0) break;
    if (ends_word(c)) {
      lexer_unread_char(lexer, src, c);
      break;
    }
    if (is_special(c)) {
      if (c == '.' && all_digits(token, 0, token.size())) {
        append_limited(lexer, token, c);
        for (char d = lexer_read_char(lexer, src);; d = lexer_read_char(lexer, src)) {
          if (!is_digit(d)) {
            lexer_unread_char(lexer, src, d);
            break;
          }
          append_limited(lexer, token, d);
        }
        return TOKEN_NUMBER;
      }
      lexer_unread_char(lexer, src, c);
      break;
    }
    append_limited(lexer, token, c);
  }
  return classify_word(token);
}

// Whether the text before a doubled "##" inside an expression token is an expression of its own.
bool trial_parse(const Lexer& reader, std::string_view text) {
  Lexer scratch;
  scratch.keep_doubled_quotes = reader.keep_doubled_quotes;
  scratch.check_names = reader.check_names;
  scratch.cr_in_token = reader.cr_in_token;
  scratch.refuse_subscripts = reader.refuse_subscripts;
  return parse_expression(scratch, text) == 1;
}

// Finishes an expression token; a cut one never ends in "#", so no reader takes it for a complete one.
int finish_expression_token(Lexer& lexer, std::string& token, int code) {
  while (lexer.token_cut && token.size() > 1 && token.back() == '#') token.pop_back();
  return code;
}

// "#" in hash modes 0 and 1: "##", or a text up to the next "#" (both marks kept).
int read_expression_token(Lexer& lexer, const LexSource& src, std::string& token) {
  char c = lexer_read_char(lexer, src);
  if (c == '#') {
    if (lexer.hash_mode != kHashUnescaped) append_limited(lexer, token, '#');
    return TOKEN_PUNCT;
  }
  for (;;) {
    if (c == 0) return TOKEN_END;
    if (c != '#') {
      append_limited(lexer, token, c);
      c = lexer_read_char(lexer, src);
      continue;
    }
    const char next = lexer_read_char(lexer, src);
    if (next != '#') {
      lexer_unread_char(lexer, src, next);
      append_limited(lexer, token, '#');
      return finish_expression_token(lexer, token, TOKEN_EXPRESSION);
    }
    // A doubled "##": it ends the token when the text before it parses, else it is an escaped "#".
    if (trial_parse(lexer, std::string_view(token).substr(1))) {
      append_limited(lexer, token, '#');
      lexer_unread_char(lexer, src, '#');
      return finish_expression_token(lexer, token, TOKEN_EXPRESSION);
    }
    append_limited(lexer, token, '#');
    if (lexer.hash_mode != kHashUnescaped) append_limited(lexer, token, '#');
    c = lexer_read_char(lexer, src);
  }
}

// A special character other than "#": one- and two-character operators, punctuation, ".5".
int read_special(Lexer& lexer, const LexSource& src, char first, std::string& token) {
  if (first == '.') {
    char c = lexer_read_char(lexer, src);
    if (!is_digit(c)) {
      lexer_unread_char(lexer, src, c);
      return TOKEN_PUNCT;
    }
    for (; is_digit(c); c = lexer_read_char(lexer, src)) append_limited(lexer, token, c);
    lexer_unread_char(lexer, src, c);
    return TOKEN_NUMBER;
  }
  if (!has_pair_rule(first)) return single_code(first);
  const char c = lexer_read_char(lexer, src);
  for (const PairRule& rule : kPairRules) {
    if (rule.first != first || rule.second != c) continue;
    append_limited(lexer, token, c);
    if (rule.code == TOKEN_NOT_EQUAL) {  // "!=" may go on to "!=$"
      const char d = lexer_read_char(lexer, src);
      if (d == '$') {
        append_limited(lexer, token, d);
      } else {
        lexer_unread_char(lexer, src, d);
      }
    }
    return rule.code;
  }
  lexer_unread_char(lexer, src, c);
  return single_code(first);
}

// Turns each pair of double quotes into one.
void collapse_doubled_quotes(std::string& s) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    s[out++] = s[i];
    if (s[i] == '"' && i + 1 < s.size() && s[i + 1] == '"') ++i;
  }
  s.resize(out);
}

// The index of the kept token of a read at the Lexer's position, or npos when this read lexes.
std::size_t kept_index(const Lexer& lexer, const LexSource& src) {
  constexpr std::size_t kNone = std::string_view::npos;
  const KeptTokens* kept = lexer.kept;
  if (kept == nullptr || lexer.hash_mode == kHashUnescaped || src.file != nullptr ||
      src.text.data() != lexer.kept_text || src.text.size() != kept->text_size)
    return kNone;
  // A "##" in hash mode 0 is settled by a trial parse, which these options change.
  if (lexer.hash_mode == kHashExpressions && (lexer.keep_doubled_quotes || lexer.check_names)) return kNone;
  const std::size_t mode = lexer.hash_mode == kHashPlain ? 0 : 1;
  const std::vector<KeptToken>& tokens = mode == 0 ? kept->tokens : kept->tag_tokens;
  const std::size_t i = lexer.kept_next[mode];
  if (i < tokens.size() && tokens[i].start == lexer.position) return i;
  const auto it = std::lower_bound(tokens.begin(), tokens.end(), lexer.position,
                                   [](const KeptToken& t, int32_t p) { return t.start < p; });
  if (it == tokens.end() || it->start != lexer.position) return kNone;
  return static_cast<std::size_t>(it - tokens.begin());
}

// The index of the kept vyx tag whose "<" is the kept token `i`, or -1.
int32_t tag_opened_at(const KeptTokens& kept, std::size_t i) {
  const auto it = std::lower_bound(kept.tag_opens.begin(), kept.tag_opens.end(), static_cast<int32_t>(i));
  if (it == kept.tag_opens.end() || *it != static_cast<int32_t>(i)) return -1;
  return static_cast<int32_t>(it - kept.tag_opens.begin());
}

// The kept token of a read at the Lexer's position, or null when this read lexes.
const KeptToken* find_kept(Lexer& lexer, const LexSource& src) {
  const std::size_t i = kept_index(lexer, src);
  if (i == std::string_view::npos) return nullptr;
  const std::size_t mode = lexer.hash_mode == kHashPlain ? 0 : 1;
  lexer.kept_next[mode] = i + 1;
  return mode == 0 ? &lexer.kept->tokens[i] : &lexer.kept->tag_tokens[i];
}

// Copies into a string that never shares storage with the text (cheaper than assign, which must allow it).
void copy_into(std::string& out, const char* text, std::size_t n) {
  out.clear();
  out.append(text, n);
}

int take_kept(Lexer& lexer, std::string_view text, const KeptToken& k, std::string& token) {
  copy_into(lexer.ws, text.data() + k.start, k.ws_length);
  copy_into(token, text.data() + k.token_begin, static_cast<std::size_t>(k.token_length));
  lexer.position = k.end;
  lexer.line += k.newlines;
  lexer.token_cut = k.cut;
  return k.code;
}

// The kept form of the token just read from `start`; false when it is not the text's own characters.
bool describe_kept(const Lexer& lexer, std::string_view text, int32_t start, int32_t start_line, int code,
                   const std::string& token, KeptToken& k) {
  auto b = static_cast<std::size_t>(start);
  while (b < text.size() && is_skipped_space(text[b])) ++b;
  k.start = start;
  k.end = lexer.position;
  k.token_begin = static_cast<int32_t>(b);
  k.token_length = static_cast<int16_t>(token.size());
  k.ws_length = static_cast<uint8_t>(lexer.ws.size());
  k.code = static_cast<int16_t>(code);
  k.newlines = lexer.line - start_line;
  k.cut = lexer.token_cut;
  return text.substr(static_cast<std::size_t>(start), lexer.ws.size()) == lexer.ws &&
         text.substr(b, token.size()) == token;
}

// Reads tokens in a hash mode from `start` and keeps them, up to the end token or a position already read
// from (`read`, by position), where the walk would go on as it went before.
void keep_walk(std::string_view text, HashMode hash_mode, int32_t start, std::vector<bool>& read,
               std::vector<KeptToken>& out) {
  Lexer lexer;
  lexer.hash_mode = hash_mode;
  lexer.position = start;
  std::string token;
  for (;;) {
    const int32_t from = lexer.position;
    if (read[static_cast<std::size_t>(from)]) return;
    read[static_cast<std::size_t>(from)] = true;
    const int32_t from_line = lexer.line;
    const int code = read_token(lexer, text, token);
    KeptToken k;
    if (!describe_kept(lexer, text, from, from_line, code, token, k)) return;  // not expected: such reads lex
    out.push_back(k);
    if (code == TOKEN_END) return;
  }
}

bool is_vyx_name(const KeptToken& k, std::string_view text) {
  return k.token_length >= 3 && equals_nocase(text.substr(static_cast<std::size_t>(k.token_begin), 3), "vyx");
}

std::string_view token_text(const KeptToken& k, std::string_view text) {
  return text.substr(static_cast<std::size_t>(k.token_begin), static_cast<std::size_t>(k.token_length));
}

// The token and all the white space before it are the text's own characters from its start to its end.
bool stands_as_written(const KeptToken& k) {
  return k.code != TOKEN_END && !k.cut && k.token_begin - k.start == k.ws_length &&
         k.token_begin + k.token_length == k.end;
}

// How many tokens from `i` on the runner copies out as they stand (its rules for text, "<" and "</").
uint8_t text_unit_at(const std::vector<KeptToken>& t, std::size_t i, std::string_view text) {
  const auto follows = [&](std::size_t next) {
    return next < t.size() && stands_as_written(t[next]) && t[next].start == t[next - 1].end;
  };
  if (!stands_as_written(t[i])) return 0;
  if (token_text(t[i], text) != "<") return 1;
  if (!follows(i + 1) || is_vyx_name(t[i + 1], text)) return 0;
  if (token_text(t[i + 1], text) != "/") return 2;
  if (!follows(i + 2) || equals_nocase(token_text(t[i + 2], text), "vyxdbquery")) return 0;
  return 3;
}

}  // namespace

void keep_tokens(std::string_view text, KeptTokens& out) {
  static std::atomic<uint64_t> next_id{1};
  out.id = next_id.fetch_add(1, std::memory_order_relaxed);
  out.tokens.clear();
  out.tag_tokens.clear();
  out.text_units.clear();
  out.run_ends.clear();
  out.lines_before.clear();
  out.tag_starts.clear();
  out.prepared.reset();
  out.tag_opens.clear();
  out.tag_rows.reset();
  out.text_size = text.size();
  if (text.size() >= static_cast<std::size_t>(INT32_MAX)) return;  // positions are 32-bit: such a text lexes
  std::vector<bool> read(text.size() + 1, false);
  keep_walk(text, kHashPlain, 0, read, out.tokens);
  if (out.tokens.empty() || out.tokens.back().code != TOKEN_END) {
    out.tokens.clear();  // not expected; the text is then lexed as usual
    return;
  }
  // Walks from different tags meet at a position both read from, and go on alike from there: each position
  // is kept once.
  read.assign(text.size() + 1, false);
  for (std::size_t i = 0; i + 1 < out.tokens.size(); ++i) {
    const KeptToken& lt = out.tokens[i];
    if (lt.token_length != 1 || text[static_cast<std::size_t>(lt.token_begin)] != '<') continue;
    const KeptToken& name = out.tokens[i + 1];
    if (!is_vyx_name(name, text)) continue;
    keep_walk(text, kHashExpressions, name.end, read, out.tag_tokens);
    out.tag_starts.push_back(name.end);
    out.tag_opens.push_back(static_cast<int32_t>(i));
  }
  out.prepared = std::make_unique<PreparedSlot[]>(out.tag_starts.size());
  out.tag_rows = std::make_unique<std::atomic<const void*>[]>(out.tag_starts.size());
  out.tag_starts.shrink_to_fit();
  out.tag_opens.shrink_to_fit();
  std::sort(out.tag_tokens.begin(), out.tag_tokens.end(),
            [](const KeptToken& a, const KeptToken& b) { return a.start < b.start; });
  const std::size_t n = out.tokens.size();
  out.text_units.resize(n);
  for (std::size_t i = 0; i < n; ++i) out.text_units[i] = text_unit_at(out.tokens, i, text);
  out.run_ends.resize(n);
  for (std::size_t i = n; i-- > 0;) {
    const uint8_t unit = out.text_units[i];
    out.run_ends[i] = unit == 0 ? static_cast<int32_t>(i) : out.run_ends[i + unit];
  }
  out.lines_before.resize(n + 1);
  for (std::size_t i = 0; i < n; ++i) out.lines_before[i + 1] = out.lines_before[i] + out.tokens[i].newlines;
  out.tokens.shrink_to_fit();
  out.tag_tokens.shrink_to_fit();
}

const PreparedSlot* prepared_slot(const Lexer& lexer, const LexSource& src) {
  const KeptTokens* kept = lexer.kept;
  if (kept == nullptr || !kept->prepared || lexer.hash_mode != kHashExpressions ||
      lexer.keep_doubled_quotes || lexer.check_names || src.file != nullptr ||
      src.text.data() != lexer.kept_text || src.text.size() != kept->text_size)
    return nullptr;
  const auto entered = static_cast<std::size_t>(lexer.kept_tag);
  if (lexer.kept_tag >= 0 && entered < kept->tag_starts.size() && kept->tag_starts[entered] == lexer.position)
    return &kept->prepared[entered];
  const auto it = std::lower_bound(kept->tag_starts.begin(), kept->tag_starts.end(), lexer.position);
  if (it == kept->tag_starts.end() || *it != lexer.position) return nullptr;
  return &kept->prepared[static_cast<std::size_t>(it - kept->tag_starts.begin())];
}

int32_t kept_tag_at(const Lexer& lexer, const LexSource& src) {
  if (lexer.hash_mode != kHashPlain) return -1;
  const std::size_t i = kept_index(lexer, src);
  return i == std::string_view::npos ? -1 : tag_opened_at(*lexer.kept, i);
}

std::string_view kept_tag_space(const Lexer& lexer, const LexSource& src, int32_t tag) {
  const KeptToken& lt =
      lexer.kept->tokens[static_cast<std::size_t>(lexer.kept->tag_opens[static_cast<std::size_t>(tag)])];
  return src.text.substr(static_cast<std::size_t>(lt.start), lt.ws_length);
}

void enter_kept_tag(Lexer& lexer, const LexSource& src, int32_t tag) {
  const auto i = static_cast<std::size_t>(lexer.kept->tag_opens[static_cast<std::size_t>(tag)]);
  const KeptToken& lt = lexer.kept->tokens[i];
  const KeptToken& name = lexer.kept->tokens[i + 1];
  copy_into(lexer.ws, src.text.data() + name.start, name.ws_length);
  lexer.position = name.end;
  lexer.line += lt.newlines + name.newlines;
  lexer.token_cut = name.cut;
  lexer.kept_next[0] = i + 2;
  lexer.kept_tag = tag;
}

TagEnd tag_end_of(const Lexer& lexer, int32_t start_line) {
  return TagEnd{lexer.position,  lexer.line - start_line, {lexer.kept_next[0], lexer.kept_next[1]},
                lexer.hash_mode, lexer.token_cut,         lexer.ws};
}

void apply_tag_end(Lexer& lexer, const TagEnd& end) {
  lexer.position = end.position;
  lexer.line += end.newlines;
  lexer.kept_next[0] = end.kept_next[0];
  lexer.kept_next[1] = end.kept_next[1];
  lexer.hash_mode = end.hash_mode;
  lexer.token_cut = end.token_cut;
  copy_into(lexer.ws, end.ws.data(), end.ws.size());
}

char lexer_read_char(Lexer& lexer, const LexSource& src) {
  if (src.file) return read_file_char(*src.file);
  if (lexer.position < 0 || lexer.position == INT32_MAX) return 0;
  const auto p = static_cast<std::size_t>(lexer.position);
  if (p >= src.text.size() || src.text[p] == 0) return 0;
  ++lexer.position;
  if (src.text[p] == '\n') ++lexer.line;
  return src.text[p];
}

void lexer_unread_char(Lexer& lexer, const LexSource& src, char ch) {
  if (ch == 0) return;
  if (src.file) {
    unread_file_char(*src.file, ch);
    return;
  }
  if (lexer.position <= 0) return;
  --lexer.position;
  const auto p = static_cast<std::size_t>(lexer.position);
  if (p < src.text.size() && src.text[p] == '\n') --lexer.line;
}

int read_token(Lexer& lexer, const LexSource& src, std::string& token) {
  if (const KeptToken* k = find_kept(lexer, src)) return take_kept(lexer, src.text, *k, token);
  lexer.ws.clear();
  lexer.token_cut = false;
  token.clear();
  char c = lexer_read_char(lexer, src);
  for (; is_skipped_space(c) && !(c == '\r' && lexer.cr_in_token); c = lexer_read_char(lexer, src)) {
    if (lexer.ws.size() < kMaxWhiteSpace) lexer.ws.push_back(c);
  }
  if (c == 0) return TOKEN_END;
  token.push_back(c);
  if (!is_special(c)) return read_word(lexer, src, token);
  if (c == '#') return lexer.hash_mode == kHashPlain ? TOKEN_PUNCT : read_expression_token(lexer, src, token);
  return read_special(lexer, src, c, token);
}

std::string_view take_text_run(Lexer& lexer, const LexSource& src, std::size_t room) {
  TextRunStop stop;
  return take_text_run(lexer, src, room, stop);
}

std::string_view take_text_run(Lexer& lexer, const LexSource& src, std::size_t room, TextRunStop& stop) {
  stop = TextRunStop{};
  if (lexer.hash_mode != kHashPlain) return {};
  const std::size_t first = kept_index(lexer, src);
  if (first == std::string_view::npos) return {};
  const std::vector<KeptToken>& tokens = lexer.kept->tokens;
  const std::vector<uint8_t>& units = lexer.kept->text_units;
  const auto begin = static_cast<std::size_t>(tokens[first].start);
  auto end = static_cast<std::size_t>(lexer.kept->run_ends[first]);
  if (end > first && static_cast<std::size_t>(tokens[end - 1].end) - begin > room) {
    // The whole run does not fit: as many whole units as do.
    end = first;
    while (units[end] != 0) {
      const std::size_t next = end + units[end];
      if (static_cast<std::size_t>(tokens[next - 1].end) - begin > room) break;
      end = next;
    }
  }
  lexer.kept_next[0] = first;  // the read that follows finds its token at once
  if (end == first) return {};
  if (end < units.size()) {
    stop.at_end = tokens[end].code == TOKEN_END;
    if (!stop.at_end && units[end] == 0) stop.tag = tag_opened_at(*lexer.kept, end);
  }
  lexer.line += lexer.kept->lines_before[end] - lexer.kept->lines_before[first];
  const KeptToken& last = tokens[end - 1];
  copy_into(lexer.ws, src.text.data() + last.start, last.ws_length);
  lexer.token_cut = false;
  lexer.position = last.end;
  lexer.kept_next[0] = end;
  return src.text.substr(begin, static_cast<std::size_t>(last.end) - begin);
}

void take_text_end(Lexer& lexer, const LexSource& src) {
  const KeptToken& end = lexer.kept->tokens[lexer.kept_next[0]++];
  copy_into(lexer.ws, src.text.data() + end.start, end.ws_length);
  lexer.position = end.end;
  lexer.line += end.newlines;
  lexer.token_cut = end.cut;
}

std::string_view take_whole_text(Lexer& lexer, const LexSource& src, std::size_t room) {
  if (lexer.position != 0 || lexer.hash_mode != kHashPlain || kept_index(lexer, src) != 0) return {};
  const KeptTokens& kept = *lexer.kept;
  const auto end = static_cast<std::size_t>(kept.run_ends[0]);
  if (end == 0 || end + 1 != kept.tokens.size()) return {};
  const auto size = static_cast<std::size_t>(kept.tokens[end - 1].end);
  if (size > room) return {};
  // The units' line feeds, then the end as take_text_end takes it after a run.
  lexer.line += kept.lines_before[end];
  lexer.kept_next[0] = end;
  take_text_end(lexer, src);
  return src.text.substr(0, size);
}

void unread_text(Lexer& lexer, const LexSource& src, std::string_view t) {
  // Last character first, so that a file source gives them back in text order.
  for (auto it = t.rbegin(); it != t.rend(); ++it) lexer_unread_char(lexer, src, *it);
}

int read_value_token(Lexer& lexer, const LexSource& src, bool with_quotes, std::string& token,
                     std::size_t max_length) {
  int code = read_token(lexer, src, token);
  if (token != "\"") return code;
  token.assign(with_quotes ? "\"" : "");
  bool cut = false;
  std::string piece;
  std::string quote_ws;
  for (;;) {
    code = read_token(lexer, src, piece);
    cut |= lexer.token_cut;
    if (code == TOKEN_END) {
      lexer.token_cut = cut;
      return TOKEN_END;
    }
    if (piece != "\"") {
      cut |= append_up_to(token, lexer.ws, max_length);
      if (code == TOKEN_EXPRESSION && !lexer.keep_doubled_quotes) collapse_doubled_quotes(piece);
      cut |= append_up_to(token, piece, max_length);
      continue;
    }
    quote_ws.swap(lexer.ws);
    const int32_t saved_position = lexer.position;
    const int32_t saved_line = lexer.line;
    code = read_token(lexer, src, piece);
    if (piece == "\"" && lexer.ws.empty()) {  // a doubled quote stands for one
      cut |= append_up_to(token, quote_ws, max_length);
      cut |= append_up_to(token, lexer.keep_doubled_quotes ? "\"\"" : "\"", max_length);
      continue;
    }
    // The first quote closed the string: what followed it is read again.
    if (src.file) {
      if (code != TOKEN_END) {
        unread_text(lexer, src, piece);
        unread_text(lexer, src, lexer.ws);
      }
    } else {
      lexer.position = saved_position;
      lexer.line = saved_line;
    }
    cut |= append_up_to(token, quote_ws, max_length);
    if (with_quotes) cut |= append_up_to(token, "\"", max_length);
    lexer.token_cut = cut;
    return TOKEN_STRING;
  }
}

int read_signed_value_token(Lexer& lexer, const LexSource& src, bool with_quotes, std::string& token,
                            std::size_t max_length) {
  const int code = read_value_token(lexer, src, with_quotes, token, max_length);
  if (code != TOKEN_MINUS && code != TOKEN_PLUS) return code;
  std::string value;
  const int value_code = read_value_token(lexer, src, with_quotes, value, max_length);
  lexer.token_cut |= append_up_to(token, value, max_length);
  return value_code;
}

bool strip_delimiters(std::string& text, char c) {
  if (text.empty() || text.front() != c || text.back() != c) return false;
  if (text.size() == 1) {
    text.clear();
  } else {
    text.erase(text.size() - 1);
    text.erase(0, 1);
  }
  return true;
}

int lexer_current_line(const Lexer& lexer, const LexSource& src, std::string& out) {
  if (src.file) return 1;
  const std::string_view t = src.text;
  std::size_t pos = std::min<std::size_t>(static_cast<std::size_t>(std::max(lexer.token_pos, 0)), t.size());
  // The line is the one the character at pos belongs to; a line feed belongs to the line it ends. Only that
  // line is looked at (the text ends at a NUL byte on it), so printing lines stays linear in the text.
  const std::size_t before = pos == 0 ? std::string_view::npos : t.rfind('\n', pos - 1);
  const std::size_t begin = before == std::string_view::npos ? 0 : before + 1;
  pos = std::min(pos, t.substr(0, pos).find('\0', begin));
  std::size_t end = t.find_first_of(std::string_view("\n\0", 2), pos);
  if (end == std::string_view::npos) end = t.size();
  out.assign(t.substr(begin, end - begin));
  out.push_back('\n');
  return 1;
}

bool is_word_char(char c) {
  return is_letter(c) || is_digit(c) || c == '_';
}

bool all_digits(std::string_view s, std::size_t from, std::size_t to) {
  to = std::min(to, s.size());
  for (std::size_t i = from; i < to; ++i) {
    if (!is_digit(s[i])) return false;
  }
  return true;
}

static std::string_view without_sign(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return s;
}

bool is_integer(std::string_view s) {
  s = without_sign(s);
  return !s.empty() && all_digits(s, 0, s.size());
}

bool is_decimal(std::string_view s) {
  s = without_sign(s);
  int points = 0;
  int digits = 0;
  for (char c : s) {
    if (c == '.') {
      if (++points > 1) return false;
    } else if (is_digit(c)) {
      ++digits;
    } else {
      return false;
    }
  }
  return digits > 0;
}

bool is_quoted(std::string_view s) {
  return s.size() >= 2 && s.front() == '"' && s.back() == '"';
}

bool is_identifier(std::string_view s) {
  if (s.empty() || !is_letter(s[0])) return false;
  for (char c : s) {
    if (!is_word_char(c)) return false;
  }
  return true;
}

bool is_constant(std::string_view s) {
  return is_integer(s) || is_decimal(s) || is_quoted(s);
}

int classify_word(std::string_view text) {
  if (text.empty()) return TOKEN_END;
  for (const Keyword& k : kKeywords) {
    if (equals_nocase(text, k.word)) return k.code;
  }
  if (is_integer(text)) return TOKEN_NUMBER;
  if (is_identifier(text)) return TOKEN_IDENTIFIER;
  return TOKEN_WORD;
}

Comparison comparison_code(std::string_view text) {
  for (const ComparisonText& c : kComparisons) {
    if (c.word ? equals_nocase(text, c.text) : text == c.text) return c.code;
  }
  return kNoComparison;
}

}  // namespace vyx
