// Composition of an SQL statement from template text and expression values: template text and values of
// template origin are SQL as written; a value from the client is data, bound as a parameter inside a quoted
// literal and admitted elsewhere only in shapes that cannot change the statement.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vyx {

class SqlComposer {
 public:
  // SQL as the template wrote it (scanned for literals, quoted names, comments and ODBC escapes).
  void add_sql(std::string_view text);
  // A value of client origin; false when it may not stand where the statement is. `redacted`: the display
  // shows a mask in its place.
  bool add_client_value(std::string_view value, bool redacted);
  // Ends the statement: false when a literal holding a client value is left open.
  bool finish();

  const std::string& statement() const { return statement_; }  // "?" where a literal became a parameter
  const std::vector<std::string>& parameters() const { return parameters_; }
  const std::string& display() const { return display_; }  // values in place, for the log and EchoSQL

  // Shapes a client value may have.
  static bool is_date_time_shape(std::string_view value);
  static bool is_safe_outside_literal(std::string_view value);

 private:
  enum class State { kOutside, kLiteral, kLiteralQuote, kQuotedName, kLineComment, kBlockComment };

  void scan(char c);
  void open_literal();
  void close_literal();
  bool escape_literal_ahead() const;

  State state_ = State::kOutside;
  std::string statement_;
  std::string display_;
  std::vector<std::string> parameters_;
  // The open literal: where its quote stands in the statement, its value so far, what it holds.
  std::size_t literal_start_ = 0;
  std::string literal_value_;
  bool literal_has_client_ = false;
  bool literal_is_escape_ = false;
  char comment_previous_ = '\0';  // the character before, inside a block comment
};

}  // namespace vyx
