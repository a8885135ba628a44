// Lexer: the one tokenizer of the template language. Cuts a text in memory or an open file into tokens with
// the white space before each, classifies them by token code, and reads a text between two "#" marks as one
// token.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vyx {

class File;

// Token codes: every tag reader, the built-in argument reader and the checker compare with these numbers.
enum TokenCode : int {
  TOKEN_END = 0,             // the source ended (also an unclosed expression token or quoted string)
  TOKEN_WORD = -1,           // a word that is no keyword, number or identifier
  TOKEN_SELECT = 100,        // SELECT, any case
  TOKEN_FROM = 102,          // FROM, any case
  TOKEN_WHERE = 104,         // WHERE, any case
  TOKEN_AND = 106,           // "&&" or AND
  TOKEN_OR = 107,            // "||" or OR
  TOKEN_NOT = 108,           // NOT, any case
  TOKEN_NOT_EQUAL = 110,     // "!=" or "!=$"
  TOKEN_DOUBLE_COLON = 112,  // "::"
  TOKEN_OPERATOR = 114,      // "%", "*", "/", "^", "=", "=$", "!?"
  TOKEN_IDENTIFIER = 116,    // a letter, then letters, digits and "_"
  TOKEN_NUMBER = 118,        // digits, or digits with one "."
  TOKEN_STRING = 124,        // a double-quoted text (value tokens only)
  TOKEN_PUNCT = 126,         // one punctuation character, or "##" / "#"
  TOKEN_MINUS = 128,         // "-"
  TOKEN_PLUS = 130,          // "+"
  TOKEN_EXPRESSION = 132,    // "#...#", both marks included (hash modes 0 and 1)
};

// Tokens keep at most this many characters; the rest of an over-long token is read and dropped.
constexpr std::size_t kMaxTokenLength = 1023;
// White space kept before a token; longer runs are read and shortened.
constexpr std::size_t kMaxWhiteSpace = 199;
// Entries of the expression parser's node stack; an expression that needs more is a syntax error.
constexpr std::size_t kMaxNodeStack = 256;

// Where a reader takes its characters: a text read at Lexer::position (ending at its end or at a NUL byte),
// or an open file read through the file lock. A Lexer never holds its source; each read is given one.
struct LexSource {
  LexSource(std::string_view t) : text(t) {}  // NOLINT: a text converts implicitly
  LexSource(const char* t) : text(t ? std::string_view(t) : std::string_view()) {}
  LexSource(const std::string& t) : text(t) {}
  LexSource(File& f) : file(&f) {}

  bool from_file() const { return file != nullptr; }

  std::string_view text;
  File* file = nullptr;
};

// One node of a parsed expression (parser.h). Kinds: operand, prefix and binary operators, the parenthesis
// markers, groups; the evaluator adds the truth entries.
enum NodeKind : int32_t {
  NODE_FALSE = -3,
  NODE_TRUE = -2,
  NODE_GROUP = -1,
  NODE_OPERAND = 0,
  NODE_PREFIX = 1,
  NODE_BINARY = 2,
  NODE_OPEN = 10,
  NODE_CLOSE = 11,
};

struct ExprNode {
  int32_t kind = NODE_OPERAND;
  int32_t precedence = -1;  // -1 for operands, 100 for the markers
  bool lookup = false;      // operand that is no constant: its value comes from the value lookup
  std::string op;           // operator text ("+", "&&", "eq", ...); empty for operands
  std::string text;         // operand text; empty for operators

  bool operator==(const ExprNode&) const = default;
};

// A parsed expression in postfix order: operands in reading order, each operator after its operands.
// Self-contained, so it may be kept and walked again.
using ExprList = std::vector<ExprNode>;

// An entry of the parser's node stack: an operator or "(" marker waiting, or a value (an operand or a group)
// whose postfix nodes already stand in Lexer::output at [begin, end).
struct StackEntry {
  int32_t kind = NODE_GROUP;
  int32_t precedence = -1;
  std::string op;
  uint32_t begin = 0;
  uint32_t end = 0;
};

// One token of a text as read_token gives it from a position in a hash mode, kept so that the text is walked
// again without lexing it: the white space and the token are the text's own characters at the offsets given,
// cut to their limits.
struct KeptToken {
  int32_t start = 0;        // where the read began
  int32_t end = 0;          // where it left the position
  int32_t token_begin = 0;  // the token's first character
  int32_t newlines = 0;     // line feeds read from start to end
  int16_t token_length = 0;
  int16_t code = TOKEN_END;
  uint8_t ws_length = 0;  // the white space kept begins at start
  bool cut = false;
};

// A vyx tag's parsed form: its attributes, their values and expressions, read from the kept tokens once, the
// first time the tag runs, and kept with them; later runs skip the reading. The executors define the kinds.
struct PreparedTag {
  explicit PreparedTag(const void* k) : kind(k) {}
  virtual ~PreparedTag() = default;
  const void* const kind;  // the address of its kind's tag: each executor takes only the forms it made
};

// The form in a slot as the kind T (which names itself with `static constexpr char kKind = 0`), or null.
template <class T>
const T* prepared_as(const PreparedTag* form) {
  return form != nullptr && form->kind == &T::kKind ? static_cast<const T*>(form) : nullptr;
}

// Holds a value made lazily from immutable input (a tag's prepared form, a block's copy). Kept tokens are
// shared by all workers, so the value is published once with an atomic pointer: the first thread to make it
// keeps its own, a thread that lost the race drops its copy and uses the kept one (they are equal, both made
// from the same text). No lock on the way in.
template <class T>
class OncePointer {
 public:
  OncePointer() = default;
  ~OncePointer() { delete value_.load(std::memory_order_acquire); }
  OncePointer(const OncePointer&) = delete;
  OncePointer& operator=(const OncePointer&) = delete;

  const T* get() const { return value_.load(std::memory_order_acquire); }
  // Keeps `value` unless one is kept already; returns the one kept.
  const T* publish(std::unique_ptr<T> value) const {
    T* kept = nullptr;
    if (value_.compare_exchange_strong(kept, value.get(), std::memory_order_acq_rel,
                                       std::memory_order_acquire))
      return value.release();
    return kept;
  }

 private:
  mutable std::atomic<T*> value_{nullptr};
};

using PreparedSlot = OncePointer<PreparedTag>;

// The tokens of a whole text in hash mode -1, in reading order from its start up to its end token; and the
// tokens in hash mode 0 that tag executors read, from behind each vyx tag's name on (in order of position).
// A read at another position, in hash mode 1, or with the parser's checking options lexes as usual.
struct KeptTokens {
  std::vector<KeptToken> tokens;
  std::vector<KeptToken> tag_tokens;
  // By index in `tokens`: how many tokens from there the template runner copies out as they stand, white
  // space and all (a word or sign; "<" and a name that is no vyx tag; "</" and a name other than
  // vyxdbquery); 0 where it does something else or a token was cut.
  std::vector<uint8_t> text_units;
  // By index in `tokens`: where the longest run of whole text units from there ends, and the line feeds read
  // before the token, so that a run is taken without walking its units.
  std::vector<int32_t> run_ends;
  std::vector<int32_t> lines_before;
  std::size_t text_size = 0;
  uint64_t id = 0;  // unique in the process: names the kept text in other caches
  // Where each vyx tag's name ends (ascending), and by the same index the slot of that tag's prepared form.
  std::vector<int32_t> tag_starts;
  std::unique_ptr<PreparedSlot[]> prepared;
  // By the same index: the index in `tokens` of each tag's "<", and what the runner found for its name (kept
  // by the runner, which alone knows its type), so that it enters the tag without reading it.
  std::vector<int32_t> tag_opens;
  std::unique_ptr<std::atomic<const void*>[]> tag_rows;

  std::size_t memory_size() const {
    return sizeof(*this) + (tokens.capacity() + tag_tokens.capacity()) * sizeof(KeptToken) +
           text_units.capacity() + (run_ends.capacity() + lines_before.capacity()) * sizeof(int32_t) +
           tag_starts.capacity() * (2 * sizeof(int32_t) + sizeof(PreparedSlot) + sizeof(void*));
  }
};

// Reads every token of `text` in hash mode -1 from its start, and in hash mode 0 from behind each vyx tag's
// name, and keeps them.
void keep_tokens(std::string_view text, KeptTokens& out);

// How a Lexer reads "#".
enum HashMode : int8_t {
  kHashPlain = -1,       // "#" is plain text
  kHashExpressions = 0,  // "#...#" is one token, "##" stays
  kHashUnescaped = 1,    // likewise, and "##" gives "#"
};

struct Lexer {
  int32_t position = 0;  // index of the next character of a text source
  HashMode hash_mode = kHashExpressions;
  bool keep_doubled_quotes = false;  // value tokens keep doubled double quotes
  bool check_names = false;          // the parser checks call and subscript names (syntax checker)
  int32_t token_line = 0;            // set and read by the syntax checker
  int32_t token_pos = 0;             // set by the syntax checker, read by lexer_current_line
  int32_t line = 0;                  // line feeds read from a text source
  std::string ws;                    // white space read before the current token (at most kMaxWhiteSpace)
  bool token_cut = false;            // the last token read was longer than its limit and was cut

  // The command-line checker's reading: a carriage return before a token is part of it, not white space,
  // and the parser takes an operand followed by "[" for a syntax error.
  bool cr_in_token = false;
  bool refuse_subscripts = false;

  // Tokens kept for the text at kept_text: reads of that very text in hash modes -1 and 0 take them instead
  // of lexing. kept_next[0] and [1] are where the next read in each mode is looked for first.
  const KeptTokens* kept = nullptr;
  const char* kept_text = nullptr;
  std::size_t kept_next[2] = {0, 0};
  int32_t kept_tag = -1;  // the kept tag last entered (enter_kept_tag), where prepared_slot looks first

  // The expression parser's state (parser.h).
  std::vector<StackEntry> node_stack;
  ExprList output;
  int32_t depth() const { return static_cast<int32_t>(node_stack.size()); }
};

// Lets a Lexer take the kept tokens of `text` (null: none) while the scope lasts, then restores the ones it
// had; the text and the tokens must outlive the scope.
class KeptTokensScope {
 public:
  KeptTokensScope(Lexer& lexer, const KeptTokens* kept, std::string_view text)
      : lexer_(lexer),
        kept_(lexer.kept),
        text_(lexer.kept_text),
        next_{lexer.kept_next[0], lexer.kept_next[1]} {
    lexer.kept = kept != nullptr && kept->text_size == text.size() ? kept : nullptr;
    lexer.kept_text = text.data();
    lexer.kept_next[0] = lexer.kept_next[1] = 0;
  }
  ~KeptTokensScope() {
    lexer_.kept = kept_;
    lexer_.kept_text = text_;
    lexer_.kept_next[0] = next_[0];
    lexer_.kept_next[1] = next_[1];
  }
  KeptTokensScope(const KeptTokensScope&) = delete;
  KeptTokensScope& operator=(const KeptTokensScope&) = delete;

 private:
  Lexer& lexer_;
  const KeptTokens* kept_;
  const char* text_;
  std::size_t next_[2];
};

// The slot of the prepared form of the vyx tag whose name the Lexer has just read: null when its reads do not
// take kept tokens (another text, a file, the checker's options, hash mode other than 0), and the tag is read
// as usual.
const PreparedSlot* prepared_slot(const Lexer& lexer, const LexSource& src);

// The vyx tag whose "<" the next read in hash mode -1 takes from kept tokens: its index in KeptTokens::
// tag_starts, or -1 (then read as usual).
int32_t kept_tag_at(const Lexer& lexer, const LexSource& src);
// The white space kept before that tag's "<".
std::string_view kept_tag_space(const Lexer& lexer, const LexSource& src, int32_t tag);
// Reads that tag's "<" and name from their kept tokens, as read_token would (without giving the tokens).
void enter_kept_tag(Lexer& lexer, const LexSource& src, int32_t tag);

// Where reading a tag's tokens left a Lexer, kept with a prepared form so that a run of the form leaves the
// Lexer as the reading would: behind the tag, in the mode it read in, its line count moved on.
struct TagEnd {
  int32_t position = 0;
  int32_t newlines = 0;
  std::size_t kept_next[2] = {0, 0};
  HashMode hash_mode = kHashExpressions;
  bool token_cut = false;
  std::string ws;
};
// The end of a reading that began at line `start_line`.
TagEnd tag_end_of(const Lexer& lexer, int32_t start_line);
void apply_tag_end(Lexer& lexer, const TagEnd& end);

inline int32_t lexer_get_pos(const Lexer& lexer) {
  return lexer.position;
}
// Rewinds or advances a text source; `line` is left as it is.
inline void lexer_set_pos(Lexer& lexer, int32_t p) {
  lexer.position = p;
}

// A read position of a text source together with its line count, so that a rewind also gives `line` back.
struct LexerMark {
  int32_t position = 0;
  int32_t line = 0;
};
inline LexerMark lexer_mark(const Lexer& lexer) {
  return {lexer.position, lexer.line};
}
// Where the last token read through the syntax checker's readers began: before its white space.
inline LexerMark lexer_token_mark(const Lexer& lexer) {
  return {lexer.token_pos, lexer.token_line};
}
inline void lexer_restore(Lexer& lexer, LexerMark mark) {
  lexer.position = mark.position;
  lexer.line = mark.line;
}

// The next character, 0 at the end of the source. A text source stays at its end.
char lexer_read_char(Lexer& lexer, const LexSource& src);
// Returns `ch` to the source; nothing for 0.
void lexer_unread_char(Lexer& lexer, const LexSource& src, char ch);

// Reads one token into `token` and returns its code; the white space before it is left in lexer.ws.
int read_token(Lexer& lexer, const LexSource& src, std::string& token);

// From a read in hash mode -1 at a kept token on, takes the longest run of whole text units (KeptTokens::
// text_units) that is at most `room` characters long, as the text has it, and leaves the Lexer as reading
// its tokens one by one would. Empty when no unit fits or the read would not take kept tokens.
std::string_view take_text_run(Lexer& lexer, const LexSource& src, std::size_t room);

// What follows a text run, when take_text_run can tell without another look: the text's end, or a kept vyx
// tag (its index as kept_tag_at gives it).
struct TextRunStop {
  bool at_end = false;
  int32_t tag = -1;
};
std::string_view take_text_run(Lexer& lexer, const LexSource& src, std::size_t room, TextRunStop& stop);
// Reads the text's end that the last run stopped at (stop.at_end), as read_token would, without giving the
// token.
void take_text_end(Lexer& lexer, const LexSource& src);
// A kept text of whole text units only, read from its start: the run of all of it and its end taken at once
// (as take_text_run and take_text_end would take them) when it fits in `room`; else empty and nothing read.
std::string_view take_whole_text(Lexer& lexer, const LexSource& src, std::size_t room);

// Pushes the characters of `t` back so that the next read starts as many characters earlier (text sources).
void unread_text(Lexer& lexer, const LexSource& src, std::string_view t);

// Like read_token, but a double quote opens a quoted string returned whole (TOKEN_STRING), its outer quotes
// kept when with_quotes. A string longer than max_length is cut, and read on to its closing quote. Text
// sources.
int read_value_token(Lexer& lexer, const LexSource& src, bool with_quotes, std::string& token,
                     std::size_t max_length = kMaxTokenLength);

// Like read_value_token, but a lone "-" or "+" is joined to the value token after it.
int read_signed_value_token(Lexer& lexer, const LexSource& src, bool with_quotes, std::string& token,
                            std::size_t max_length = kMaxTokenLength);

// Removes a leading and a trailing `c` when the text both starts and ends with it; "c" alone becomes empty.
bool strip_delimiters(std::string& text, char c);

// The line of a text source that holds lexer.token_pos (a position the Lexer reached), ending in a line feed.
// Nothing for a file source.
int lexer_current_line(const Lexer& lexer, const LexSource& src, std::string& out);

// Classifiers.
bool is_word_char(char c);
bool is_integer(std::string_view s);     // optional sign, then one digit or more
bool is_decimal(std::string_view s);     // optional sign, digits with at most one ".", one digit at least
bool is_quoted(std::string_view s);      // two characters at least, first and last a double quote
bool is_identifier(std::string_view s);  // a letter, then word characters
bool is_constant(std::string_view s);    // an integer, a decimal or a quoted text
bool all_digits(std::string_view s, std::size_t from, std::size_t to);  // an empty range gives true

// The code of a word: 0 for an empty text, a keyword code, TOKEN_NUMBER, TOKEN_IDENTIFIER or TOKEN_WORD.
int classify_word(std::string_view text);

// The comparison operators, by their symbol and word.
enum Comparison : int {
  kNoComparison = 0,
  kCompareEqual = 1,       // "=", eq
  kCompareGreater = 2,     // gt
  kCompareLess = 3,        // lt
  kCompareNotEqual = 4,    // "!=", ne
  kCompareAtLeast = 5,     // gte
  kCompareAtMost = 6,      // lte
  kCompareContains = 7,    // "?", contain
  kCompareLacks = 8,       // "!?", notcontain
  kCompareSameText = 11,   // "=$", eqs: texts equal ignoring case
  kCompareOtherText = 41,  // "!=$", nes
};

// The comparison a text names; kNoComparison for any other text. Words ignore case, symbols match exactly.
Comparison comparison_code(std::string_view text);

}  // namespace vyx
