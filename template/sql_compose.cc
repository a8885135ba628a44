// SQL composition: a small scanner over the template's SQL keeps track of where each value lands: in a
// literal, an ODBC escape, a comment, a quoted name, or outside them, where it also knows whether a column
// for ordering or grouping or an item of an IN (...) list stands next. Where the scanner and a data source
// read the template apart, a value can only make the statement fail: none of its characters enters the
// statement's text but a number's and an ordering name's, each in its strict form.
#include "template/sql_compose.h"

#include <utility>

#include "runtime/strings.h"
#include "template/lexer.h"

namespace vyx {
namespace {

// A word longer than every keyword below is kept cut to this length, which no keyword has.
constexpr std::size_t kWordKept = 10;

// Words that end an ORDER BY or GROUP BY list at its own depth: the clauses and statements that may follow.
constexpr std::string_view kListEnds[] = {
    "SELECT", "FROM",  "WHERE", "HAVING",    "WINDOW",    "ORDER", "GROUP", "LIMIT",  "OFFSET",
    "FETCH",  "FOR",   "UNION", "INTERSECT", "EXCEPT",    "MINUS", "INTO",  "VALUES", "SET",
    "ON",     "USING", "JOIN",  "WITH",      "RETURNING", "ROWS",  "RANGE", "GROUPS",
};

// Words after which a quoted literal is a value: anywhere else after a word it would name an alias.
constexpr std::string_view kValueKeywords[] = {
    "SELECT", "DISTINCT", "ALL",    "WHERE",  "AND",     "OR",  "NOT",     "LIKE",
    "ILIKE",  "GLOB",     "REGEXP", "MATCH",  "IS",      "IN",  "BETWEEN", "CASE",
    "WHEN",   "THEN",     "ELSE",   "ESCAPE", "HAVING",  "ON",  "BY",      "LIMIT",
    "OFFSET", "VALUES",   "SET",    "RETURN", "DEFAULT", "ANY", "SOME",    "EXISTS",
};

bool is_value_keyword(std::string_view word) {
  for (std::string_view keyword : kValueKeywords) {
    if (equals_nocase(word, keyword)) return true;
  }
  return false;
}

// The blanks of the data sources; a vertical tab too, which one reads as a blank and another refuses.
bool is_blank_char(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

bool is_line_end(char c) {
  return c == '\n' || c == '\r';
}

bool is_digit_char(char c) {
  return c >= '0' && c <= '9';
}

// Characters of an SQL word (keyword, name or number) as the supported drivers read them.
bool is_sql_word_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || is_digit_char(c) || u == '_' || u == '$' ||
         u >= 0x80;
}

bool ends_list(std::string_view word) {
  for (std::string_view end : kListEnds) {
    if (equals_nocase(word, end)) return true;
  }
  return false;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank_char(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank_char(s.back())) s.remove_suffix(1);
  return s;
}

// A name and what follows its first blank, both without blanks around them.
std::pair<std::string_view, std::string_view> split_at_blank(std::string_view s) {
  s = trim_blanks(s);
  std::size_t gap = 0;
  while (gap < s.size() && !is_blank_char(s[gap])) ++gap;
  return {s.substr(0, gap), trim_blanks(s.substr(gap))};
}

// Splits at commas outside quoted literals.
std::vector<std::string_view> split_list(std::string_view s) {
  std::vector<std::string_view> items;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\'') quoted = !quoted;
    if (s[i] == ',' && !quoted) {
      items.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  items.push_back(s.substr(start));
  return items;
}

// Characters that open a literal or a name.
bool is_quoting(char c) {
  return c == '\'' || c == '"' || c == '`' || c == '[';
}

// Characters that open a literal, a name, a parameter or a subscript where [...] is a subscript.
bool is_bracket_quoting(char c) {
  return is_quoting(c) || c == '$';
}

bool opens_comment(char previous, char c) {
  return (previous == '-' && c == '-') || (previous == '/' && c == '*');
}

void append_doubling_quotes(std::string& out, std::string_view value) {
  for (char c : value) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
}

}  // namespace

namespace {

bool is_date_time_separator(char c) {
  return c == '-' || c == ':' || c == '.' || c == ' ';
}

}  // namespace

bool SqlComposer::is_date_time_shape(std::string_view value) {
  for (char c : value) {
    if (!(is_digit_char(c) || is_date_time_separator(c))) return false;
  }
  // No "--", which would open a comment for a data source that reads the escape otherwise, also with the
  // text around: no date or time begins or ends with a minus.
  return value.find("--") == std::string_view::npos &&
         (value.empty() || (value.front() != '-' && value.back() != '-'));
}

bool SqlComposer::is_date_time_value(std::string_view value) {
  if (value.empty() || !is_digit_char(value.front()) || !is_digit_char(value.back())) return false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (is_digit_char(value[i])) continue;
    // Groups of digits with one separator between them.
    if (!is_date_time_separator(value[i]) || !is_digit_char(value[i + 1])) return false;
  }
  return true;
}

bool SqlComposer::is_strict_number(std::string_view value) {
  if (value.starts_with('-')) value.remove_prefix(1);
  std::size_t digits = 0;
  bool point = false;
  for (char c : value) {
    if (is_digit_char(c)) {
      ++digits;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  return digits > 0;
}

bool SqlComposer::is_quoted_value(std::string_view value, std::string* content) {
  if (value.size() < 2 || value.front() != '\'' || value.back() != '\'') return false;
  const std::string_view inner = value.substr(1, value.size() - 2);
  std::string text;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    // A backslash escapes the quote for some data sources: the client meant something else.
    if (inner[i] == '\\' || inner[i] == '\0') return false;
    if (inner[i] == '\'') {
      if (i + 1 >= inner.size() || inner[i + 1] != '\'') return false;
      ++i;
    }
    text.push_back(inner[i]);
  }
  if (content != nullptr) *content = std::move(text);
  return true;
}

bool SqlComposer::is_ordering_name(std::string_view value) {
  const auto [name, direction] = split_at_blank(value);
  if (!is_identifier(name)) return false;
  return direction.empty() || equals_nocase(direction, "ASC") || equals_nocase(direction, "DESC");
}

bool SqlComposer::escape_literal_ahead() const {
  // An ODBC date, time or timestamp escape: "{" blanks "d" | "t" | "ts" blanks, then the quote.
  std::string_view s = statement_;
  while (!s.empty() && is_blank_char(s.back())) s.remove_suffix(1);
  std::size_t word = 0;
  while (word < s.size() && word < 3 && is_identifier(s.substr(s.size() - word - 1, 1))) ++word;
  const std::string_view kind = s.substr(s.size() - word);
  if (!equals_nocase(kind, "d") && !equals_nocase(kind, "t") && !equals_nocase(kind, "ts")) return false;
  s.remove_suffix(word);
  while (!s.empty() && is_blank_char(s.back())) s.remove_suffix(1);
  return !s.empty() && s.back() == '{';
}

void SqlComposer::open_literal() {
  literal_is_escape_ = escape_literal_ahead();
  literal_start_ = statement_.size();
  literal_value_.clear();
  literal_has_outside_ = false;
  state_ = State::kLiteral;
}

void SqlComposer::close_literal() {
  state_ = State::kOutside;
  clause_.operand_ended = true;
  clause_.in_item_start = false;
  if (!literal_has_outside_ || literal_is_escape_) return;
  statement_.resize(literal_start_);
  place_parameter(std::exchange(literal_value_, std::string()));
}

void SqlComposer::end_comment(std::size_t end) {
  comments_.emplace_back(comment_start_, end);
  state_ = State::kOutside;
}

// A whole word ends: ORDER or GROUP then BY opens a list whose first item comes next; a clause keyword at
// the list's depth closes it.
void SqlComposer::end_word() {
  if (word_.empty()) return;
  clause_.operand_ended = !is_value_keyword(word_);
  clause_.after_in = equals_nocase(word_, "IN");
  clause_.in_item_start = false;
  const bool opens_list = clause_.after_order && equals_nocase(word_, "BY");
  clause_.after_order = false;
  clause_.item_start = false;
  if (opens_list) {
    clause_.list_depth = clause_.depth;
    clause_.item_start = true;
  } else {
    if (clause_.list_depth == clause_.depth && ends_list(word_)) clause_.list_depth = -1;
    clause_.after_order = equals_nocase(word_, "ORDER") || equals_nocase(word_, "GROUP");
  }
  word_.clear();
}

// Any other character outside literals and comments: blanks change nothing, a comma of the list's own depth
// starts its next item, parentheses and ";" bound the lists.
void SqlComposer::note_punctuation(char c) {
  if (is_blank_char(c)) return;
  const bool list_comma = c == ',' && clause_.list_depth >= 0 && clause_.list_depth == clause_.depth;
  const bool in_comma = c == ',' && clause_.in_list_depth >= 0 && clause_.in_list_depth == clause_.depth;
  if (c == ';') {
    clause_ = Clause{};
    return;
  }
  const bool opens_in_list = c == '(' && clause_.after_in;
  if (c == '(') ++clause_.depth;
  if (opens_in_list) clause_.in_list_depth = clause_.depth;
  if (c == ')') {
    --clause_.depth;
    if (clause_.depth < clause_.list_depth) clause_.list_depth = -1;
    if (clause_.depth < clause_.in_list_depth) clause_.in_list_depth = -1;
  }
  clause_.operand_ended = c == ')';
  clause_.after_order = false;
  clause_.after_in = false;
  clause_.item_start = list_comma;
  clause_.in_item_start = in_comma || opens_in_list;
}

void SqlComposer::scan_outside(char c, char previous) {
  // A "$" inside a name continues it; elsewhere it may open a dollar-quoted string.
  if (opens_dollar_tag(c)) {
    end_word();
    note_punctuation(c);
    dollar_delimiter_ = "$";
    state_ = State::kDollarTag;
    return;
  }
  if (is_sql_word_char(c)) {
    if (word_.size() < kWordKept) word_.push_back(c);
    return;
  }
  const bool escape_string = c == '\'' && equals_nocase(word_, "E");
  end_word();
  const bool line_comment = c == '-' && previous == '-';
  if (line_comment || (c == '*' && previous == '/')) {
    // A comment counts as a blank: the clause is as it stood before its first mark.
    state_ = line_comment ? State::kLineComment : State::kBlockComment;
    comment_start_ = statement_.size() - 2;
    comment_previous_ = '\0';  // the opening "*" does not close it
    clause_ = clause_before_mark_;
    return;
  }
  if (c == '-' || c == '/') clause_before_mark_ = clause_;
  if (escape_string) {
    state_ = State::kEscapeString;
  } else if (c == '\'') {
    statement_.pop_back();
    open_literal();
    statement_.push_back(c);
  } else if (c == '"' || c == '`' || c == '[') {
    state_ = State::kQuotedName;
    quote_close_ = c == '[' ? ']' : c;
  }
  note_punctuation(c);
}

bool SqlComposer::opens_dollar_tag(char c) const {
  if (c != '$') return false;
  if (word_.empty()) return true;
  // Numbers and parameters ($1) end before a "$"; names go on.
  return is_digit_char(word_.front()) || word_.front() == '$';
}

// The opening "$tag$" of a dollar-quoted string; anything else ends it as a word ($1, or a parameter's name).
void SqlComposer::scan_dollar_tag(char c) {
  const auto u = static_cast<unsigned char>(c);
  const bool tag_char = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u == '_' || u >= 0x80 ||
                        (is_digit_char(c) && dollar_delimiter_.size() > 1);
  if (tag_char) {
    dollar_delimiter_.push_back(c);
    return;
  }
  if (c == '$') {
    dollar_delimiter_.push_back(c);
    dollar_content_start_ = statement_.size();
    state_ = State::kDollarQuote;
    return;
  }
  state_ = State::kOutside;
  word_ = dollar_delimiter_.substr(0, kWordKept);
  in_parameter_name_ = in_parameter_name_ || dollar_delimiter_.size() > 1;  // "$$$$$(" goes on after "$$$$"
  parameter_mark_ = !in_parameter_name_;
  scan_outside_char(c, '\0');
}

void SqlComposer::close_quote(State reopen) {
  quote_reopen_ = reopen;
  state_ = State::kQuoteEnd;
}

void SqlComposer::scan_outside_char(char c, char previous) {
  // A parameter's name goes on over word characters and "::" and takes a "(...)" after them, up to a blank
  // or ")", whatever quotes or comment marks it holds.
  if (in_parameter_name_ && c == '(') text_uncertain_ = true;
  const bool starts_name = parameter_mark_ && is_sql_word_char(c);
  in_parameter_name_ = (in_parameter_name_ || starts_name) && (is_sql_word_char(c) || c == ':');
  parameter_mark_ = c == ':' || c == '@' || c == '#';
  mark_usable_ = c == '-' || c == '/';
  scan_outside(c, previous);
  if (state_ != State::kOutside) mark_usable_ = false;
}

void SqlComposer::scan(char c) {
  if (state_ == State::kLiteralQuote) {
    if (c == '\'') {  // a doubled quote inside the literal
      literal_value_.push_back('\'');
      state_ = State::kLiteral;
      statement_.push_back(c);
      display_.push_back(c);
      return;
    }
    close_literal();
  }
  if (state_ == State::kQuoteEnd) {
    if (c == quote_close_ && c != ']') {  // a doubled closing quote stands for itself
      state_ = quote_reopen_;
      statement_.push_back(c);
      display_.push_back(c);
      return;
    }
    // "]]" closes a name with an escaped "]" for one data source, two subscripts for another.
    if (c == ']' && quote_close_ == ']') uncertain_ = true;
    const bool escape_string = quote_reopen_ == State::kEscapeString;
    state_ = State::kOutside;
    clause_.operand_ended = true;
    clause_.in_item_start = false;
    if (escape_string && is_blank_char(c)) {
      state_ = State::kEscapeGap;
      gap_has_line_end_ = false;
      in_parameter_name_ = false;
      parameter_mark_ = false;
    }
  }
  if (state_ == State::kEscapeGap) {
    scan_escape_gap(c);
    if (state_ != State::kOutside) return;
  }
  // A word character right after a parameter's marker would make one name or number of both.
  if (statement_.size() == marker_end_ && is_sql_word_char(c)) statement_.push_back(' ');
  if (state_ == State::kLineCommentCr) leave_comment_cr(c);
  // Only a mark of the text outside literals and comments can open a comment: not the "/" that closed one.
  const char last = statement_.empty() ? '\0' : statement_.back();
  const char previous = mark_usable_ ? last : '\0';
  mark_usable_ = false;
  statement_.push_back(c);
  display_.push_back(c);
  switch (state_) {
    case State::kOutside:
      scan_outside_char(c, previous);
      break;
    case State::kLiteral:
      if (c == '\'') {
        state_ = State::kLiteralQuote;
      } else {
        literal_value_.push_back(c);
      }
      break;
    case State::kQuotedName:
      if (c == quote_close_) {
        close_quote(State::kQuotedName);
      } else if (quote_close_ == ']' && (is_bracket_quoting(c) || opens_comment(last, c))) {
        // One data source reads [...] as a name, another as a subscript that may hold a literal, a
        // comment or another subscript.
        uncertain_ = true;
      }
      break;
    case State::kEscapeString:
      if (c == '\\') {
        state_ = State::kEscapeStringSlash;
      } else if (c == '\'') {
        quote_close_ = c;
        close_quote(State::kEscapeString);
      }
      break;
    case State::kEscapeStringSlash:
      if (c == '\'') text_uncertain_ = true;
      state_ = State::kEscapeString;
      break;
    case State::kDollarTag:
      scan_dollar_tag(c);
      break;
    case State::kDollarQuote:
      if (is_quoting(c) || opens_comment(last, c)) text_uncertain_ = true;
      if (c == '$' && statement_.size() >= dollar_content_start_ + dollar_delimiter_.size() &&
          std::string_view(statement_).ends_with(dollar_delimiter_)) {
        state_ = State::kOutside;
        in_parameter_name_ = true;
        clause_.operand_ended = true;
      }
      break;
    case State::kLineComment:
      if (c == '\n' || c == '\r') end_comment(statement_.size() - 1);  // the line end stays
      if (c == '\r') state_ = State::kLineCommentCr;
      break;
    case State::kBlockComment:
      if (c == '/' && comment_previous_ == '*') {
        end_comment(statement_.size());
      } else if (c == '*' && comment_previous_ == '/') {
        uncertain_ = true;  // one data source nests block comments, another ends both at the first "*/"
      }
      comment_previous_ = c;
      break;
    case State::kLiteralQuote:
    case State::kQuoteEnd:
    case State::kEscapeGap:
    case State::kLineCommentCr:
      break;
  }
}

// Blanks after an E'...' string: one data source goes on with the string at a quote after blanks that hold a
// line end, and then reads its backslashes as escapes too. Any other character ends the gap and is read
// outside.
void SqlComposer::scan_escape_gap(char c) {
  if (is_blank_char(c)) {
    gap_has_line_end_ = gap_has_line_end_ || is_line_end(c);
    statement_.push_back(c);
    display_.push_back(c);
    return;
  }
  if (c == '\'' && gap_has_line_end_) {
    state_ = State::kEscapeString;
    statement_.push_back(c);
    display_.push_back(c);
    return;
  }
  // A comment line there is a blank for that data source, which may go on with the string after it.
  if (c == '-' && gap_has_line_end_) uncertain_ = true;
  state_ = State::kOutside;
}

// A comment line ended at a CR; what follows, up to the LF, is text for one data source and comment for
// another, unless the LF comes at once.
void SqlComposer::leave_comment_cr(char next) {
  if (next != '\n') uncertain_ = true;
  state_ = State::kOutside;
}

void SqlComposer::add_sql(std::string_view text) {
  for (char c : text) scan(c);
}

bool SqlComposer::add_outside_value(std::string_view value, bool redacted) {
  if (state_ == State::kLiteralQuote) close_literal();
  if (state_ == State::kQuoteEnd || state_ == State::kEscapeGap) state_ = State::kOutside;
  if (state_ == State::kLineCommentCr) leave_comment_cr('\0');
  if (uncertain_) return false;
  if (text_uncertain_ && !(state_ == State::kLiteral && !literal_is_escape_)) return false;
  if (state_ == State::kOutside) return add_outside_value_outside_literals(value, redacted);
  // Only a plain literal takes an outside value: a comment or a name may end inside it, and an E'...' or a
  // dollar-quoted string cannot be bound.
  if (state_ != State::kLiteral) return false;
  if (literal_is_escape_) {
    if (!is_date_time_shape(value)) return false;
    statement_ += value;
  } else {
    literal_has_outside_ = true;
    statement_ += value;  // removed again when the literal closes
  }
  literal_value_ += value;
  if (redacted) {
    display_ += "********";
  } else {
    append_doubling_quotes(display_, value);
  }
  return true;
}

// Outside the template's literals a value enters the statement as "?" for each quoted literal it holds, or as
// a number or an ordering name written again in strict form; blanks around it become one blank of ours.
bool SqlComposer::add_outside_value_outside_literals(std::string_view value, bool redacted) {
  if (value.empty()) return true;  // the text around it reads on as if it were not there
  const std::string_view bare = trim_blanks(value);
  const bool blank_before = bare.empty() || is_blank_char(value.front());
  const bool blank_after = !bare.empty() && is_blank_char(value.back());
  // A value glued to the word before it continues that word: a name there would make another word.
  const bool glued = !blank_before && !statement_.empty() && is_sql_word_char(statement_.back());
  if (!(glued && is_sql_word_char(bare.front()))) end_word();
  // A blank of ours stands for the value's blanks, and keeps a number from reading on from a "?" before it.
  if (blank_before || (!bare.empty() && statement_.size() == marker_end_ && is_sql_word_char(bare.front()))) {
    statement_.push_back(' ');
    end_word();
  }
  const std::size_t at = statement_.size();
  const std::size_t parameters_before = parameters_.size();
  if (!bare.empty() && !place_outside_value(bare)) {
    statement_.resize(at);
    parameters_.resize(parameters_before);
    return false;
  }
  if (blank_after) statement_.push_back(' ');
  display_ += redacted ? std::string_view("********") : value;
  mark_usable_ = false;
  if (!bare.empty()) {
    clause_.after_order = false;
    clause_.item_start = false;
    clause_.operand_ended = true;
    clause_.after_in = false;
    clause_.in_item_start = false;
  }
  take_trailing_word();
  return true;
}

// Writes the value's text at the statement's end, or refuses where it has no shape that may stand here.
bool SqlComposer::place_outside_value(std::string_view value) {
  const bool glued = !statement_.empty() && is_sql_word_char(statement_.back());
  const bool column_stands_here = clause_.item_start && !glued;
  if (is_strict_number(value)) {
    // "-" before a negative number would start a comment.
    if (value.front() == '-' && !statement_.empty() && statement_.back() == '-') {
      statement_.push_back(' ');
      display_.push_back(' ');
    }
    statement_ += value;
    return true;
  }
  std::string content;
  if (is_quoted_value(value, &content)) {
    // Glued to a word or a quote it would join them (E'...', '...''...'), and after an operand it would name
    // an alias: refused there rather than sent to fail.
    if (clause_.operand_ended || glued || (!statement_.empty() && statement_.back() == '\'')) return false;
    place_parameter(std::move(content));
    return true;
  }
  if (column_stands_here && is_ordering_name(value)) {
    const auto [name, direction] = split_at_blank(value);
    statement_ += name;
    if (!direction.empty()) {
      statement_.push_back(' ');
      statement_ += direction;
    }
    return true;
  }
  // A comma list: only as the items of an IN (...) list, one parameter or number each.
  const std::vector<std::string_view> items = split_list(value);
  if (items.size() < 2 || !clause_.in_item_start || glued) return false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string_view item = trim_blanks(items[i]);
    if (i > 0) statement_.push_back(',');
    if (is_strict_number(item)) {
      statement_ += item;
    } else if (is_quoted_value(item, &content)) {
      place_parameter(std::move(content));
    } else {
      return false;
    }
  }
  return true;
}

void SqlComposer::place_parameter(std::string content) {
  statement_.push_back('?');
  marker_end_ = statement_.size();
  parameters_.push_back(std::move(content));
}

// The statement's last word goes on in the text after a value: "k" "1" "$q$" is one name, not a dollar quote.
void SqlComposer::take_trailing_word() {
  std::size_t start = statement_.size();
  while (start > 0 && is_sql_word_char(statement_[start - 1])) --start;
  word_ = statement_.substr(start, kWordKept);
}

bool SqlComposer::finish() {
  if (state_ == State::kLiteralQuote) close_literal();
  if (state_ == State::kLiteral && literal_has_outside_) return false;
  if (state_ == State::kLineComment || state_ == State::kBlockComment) end_comment(statement_.size());
  if (parameters_.empty() || comments_.empty()) return true;
  // A block comment becomes a blank, so the words around it stay apart; a comment line leaves its line end.
  std::string bare;
  bare.reserve(statement_.size());
  std::size_t from = 0;
  for (const auto& [start, end] : comments_) {
    bare.append(statement_, from, start - from);
    if (statement_[start + 1] == '*') bare.push_back(' ');
    from = end;
  }
  bare.append(statement_, from);
  statement_ = std::move(bare);
  comments_.clear();
  return true;
}

}  // namespace vyx
