// SQL composition: a small scanner over the template's SQL keeps track of where each value lands.
#include "template/sql_compose.h"

#include "runtime/strings.h"
#include "template/lexer.h"

namespace vyx {
namespace {

bool is_blank_char(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank_char(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank_char(s.back())) s.remove_suffix(1);
  return s;
}

// 'text' with every inner quote doubled; no backslash, which some drivers read as an escape.
bool is_well_formed_literal(std::string_view s) {
  if (s.size() < 2 || s.front() != '\'' || s.back() != '\'') return false;
  const std::string_view inner = s.substr(1, s.size() - 2);
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '\\' || inner[i] == '\0') return false;
    if (inner[i] == '\'') {
      if (i + 1 >= inner.size() || inner[i + 1] != '\'') return false;
      ++i;
    }
  }
  return true;
}

bool is_number(std::string_view s) {
  return is_integer(s) || is_decimal(s);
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

void append_doubling_quotes(std::string& out, std::string_view value) {
  for (char c : value) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
}

}  // namespace

bool SqlComposer::is_date_time_shape(std::string_view value) {
  for (char c : value) {
    if (!((c >= '0' && c <= '9') || c == '-' || c == ':' || c == '.' || c == ' ')) return false;
  }
  return true;
}

bool SqlComposer::is_safe_outside_literal(std::string_view value) {
  // A value of blanks adds nothing to the statement.
  if (trim_blanks(value).empty()) return true;
  if (is_number(value) || is_identifier(value)) return true;
  for (std::string_view item : split_list(value)) {
    item = trim_blanks(item);
    if (!is_number(item) && !is_well_formed_literal(item)) return false;
  }
  return true;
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
  literal_has_client_ = false;
  state_ = State::kLiteral;
}

void SqlComposer::close_literal() {
  state_ = State::kOutside;
  if (!literal_has_client_ || literal_is_escape_) return;
  statement_.resize(literal_start_);
  statement_.push_back('?');
  parameters_.push_back(std::move(literal_value_));
  literal_value_.clear();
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
  const char previous = statement_.empty() ? '\0' : statement_.back();
  statement_.push_back(c);
  display_.push_back(c);
  switch (state_) {
    case State::kOutside:
      if (c == '\'') {
        statement_.pop_back();
        open_literal();
        statement_.push_back(c);
      } else if (c == '"') {
        state_ = State::kQuotedName;
      } else if (c == '-' && previous == '-') {
        state_ = State::kLineComment;
      } else if (c == '*' && previous == '/') {
        state_ = State::kBlockComment;
        comment_previous_ = '\0';  // the opening "*" does not close it
      }
      break;
    case State::kLiteral:
      if (c == '\'') {
        state_ = State::kLiteralQuote;
      } else {
        literal_value_.push_back(c);
      }
      break;
    case State::kQuotedName:
      if (c == '"') state_ = State::kOutside;  // a doubled quote reopens at once
      break;
    case State::kLineComment:
      if (c == '\n') state_ = State::kOutside;
      break;
    case State::kBlockComment:
      if (c == '/' && comment_previous_ == '*') state_ = State::kOutside;
      comment_previous_ = c;
      break;
    case State::kLiteralQuote:
      break;
  }
}

void SqlComposer::add_sql(std::string_view text) {
  for (char c : text) scan(c);
}

bool SqlComposer::add_client_value(std::string_view value, bool redacted) {
  if (state_ == State::kLiteralQuote) close_literal();
  if (state_ == State::kLiteral) {
    if (literal_is_escape_) {
      if (!is_date_time_shape(value)) return false;
      statement_ += value;
    } else {
      literal_has_client_ = true;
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
  if (!is_safe_outside_literal(value)) return false;
  // "-" before a negative number would start a comment.
  const bool separate =
      !value.empty() && value.front() == '-' && !statement_.empty() && statement_.back() == '-';
  if (separate) {
    statement_.push_back(' ');
    display_.push_back(' ');
  }
  statement_ += value;
  display_ += redacted ? std::string_view("********") : value;
  return true;
}

bool SqlComposer::finish() {
  if (state_ == State::kLiteralQuote) close_literal();
  return !(state_ == State::kLiteral && literal_has_client_);
}

}  // namespace vyx
