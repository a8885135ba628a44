// Composition of an SQL statement from template text and expression values: template text and values of
// template origin are SQL as written; a value of outside origin (the client, a database column, ...) is data:
// bound as a parameter wherever a quoted literal holds it or it is one, and written into the statement's text
// only as a number in strict form or a bare name where a column for ordering or grouping stands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vyx {

class SqlComposer {
 public:
  // SQL as the template wrote it (scanned for literals, quoted names, comments, ODBC escapes and the
  // ORDER BY and GROUP BY lists). Quoting is read as every supported data source reads it: '...' literals,
  // E'...' strings with backslash escapes, $$...$$ and $tag$...$tag$ strings, "...", `...` and [...] names.
  void add_sql(std::string_view text);
  // A value of outside origin; false when it may not stand where the statement is: anywhere but a plain
  // literal or outside them, and anywhere after text the data sources may read in different ways; or when it
  // has no shape that can stand there (a number, a quoted literal, a comma list of them directly inside
  // IN (...), a name where a column for ordering or grouping stands). `redacted`: the display shows a mask in
  // its place.
  bool add_outside_value(std::string_view value, bool redacted);
  // Ends the statement: false when a literal holding an outside value is left open. A statement with
  // parameters loses its comments, which drivers search for quotes and markers; the display keeps them.
  bool finish();

  const std::string& statement() const { return statement_; }  // "?" where a literal became a parameter
  const std::vector<std::string>& parameters() const { return parameters_; }
  const std::string& display() const { return display_; }  // values in place, for the log and EchoSQL

  // Shapes an outside value may have: in an ODBC date or time escape; outside literals, a number in strict
  // form (digits with at most one point and an optional leading minus) or a well-formed quoted literal
  // ('...' with inner quotes doubled, no backslash), whose text is `*content` undoubled; where a column for
  // ordering or grouping stands, a name, optionally followed by ASC or DESC.
  static bool is_date_time_shape(std::string_view value);
  // A whole date, time or timestamp: groups of digits with one of "-", ":", "." or a blank between them.
  static bool is_date_time_value(std::string_view value);
  static bool is_strict_number(std::string_view value);
  static bool is_quoted_value(std::string_view value, std::string* content = nullptr);
  static bool is_ordering_name(std::string_view value);

 private:
  enum class State {
    kOutside,
    kLiteral,
    kLiteralQuote,
    kQuotedName,
    kEscapeString,       // E'...': a backslash escapes the next character
    kEscapeStringSlash,  // the character after a backslash in one
    kQuoteEnd,           // after the closing quote of a name or an E'...' string, which a second one reopens
    kEscapeGap,          // blanks after an E'...' string: a quote after a line end goes on with it
    kDollarTag,          // a "$" that may open a dollar-quoted string, and the tag after it
    kDollarQuote,
    kLineComment,
    kLineCommentCr,  // after a CR that ends a comment line for one data source, not for another
    kBlockComment,
  };

  // What the SQL read so far says about the place of the next token outside literals and comments.
  struct Clause {
    int32_t depth = 0;         // parentheses open
    int32_t list_depth = -1;   // the depth of the open ORDER BY or GROUP BY list; -1 none
    bool after_order = false;  // the last token was ORDER or GROUP
    bool item_start = false;   // the next token starts an item of that list
    // The last token ends an operand (a name, a number, a closing parenthesis or quote): a quoted literal
    // after it would be read as a name (an alias), not as a value.
    bool operand_ended = false;
    bool after_in = false;       // the last token was IN
    int32_t in_list_depth = -1;  // the depth of the open IN (...) list; -1 none
    bool in_item_start = false;  // the next token starts an item of that list
  };

  void scan(char c);
  void scan_outside(char c, char previous);
  void scan_outside_char(char c, char previous);
  void scan_dollar_tag(char c);
  bool opens_dollar_tag(char c) const;
  void close_quote(State reopen);
  void leave_comment_cr(char next);
  void note_punctuation(char c);
  void end_word();
  void take_trailing_word();
  void open_literal();
  void close_literal();
  void end_comment(std::size_t end);
  bool escape_literal_ahead() const;
  bool add_outside_value_outside_literals(std::string_view value, bool redacted);
  bool place_outside_value(std::string_view value);
  void place_parameter(std::string content);
  void scan_escape_gap(char c);

  State state_ = State::kOutside;
  std::string statement_;
  std::string display_;
  std::vector<std::string> parameters_;
  // The open literal: where its quote stands in the statement, its value so far, what it holds.
  std::size_t literal_start_ = 0;
  std::string literal_value_;
  bool literal_has_outside_ = false;
  bool literal_is_escape_ = false;
  char comment_previous_ = '\0';   // the character before, inside a block comment
  bool gap_has_line_end_ = false;  // in the blanks after an E'...' string
  // Where the "?" of the last parameter placed outside literals ends: a word character of the template's text
  // right after it is set apart, so that "?" and "1" stay a parameter and a number.
  std::size_t marker_end_ = std::string::npos;
  // The closing quote of the open name or E'...' string, and the state a doubled one returns to.
  char quote_close_ = '\0';
  State quote_reopen_ = State::kOutside;
  // The delimiter of the open dollar-quoted string ("$tag$", or the tag so far while it is read) and where
  // its content starts in the statement.
  std::string dollar_delimiter_;
  std::size_t dollar_content_start_ = 0;
  // Text was met that the data sources may read in different ways (a block comment inside another, a quote
  // inside [...]): no outside value may follow, as none can tell where it would stand.
  bool uncertain_ = false;
  // Text was met that one data source reads as a string and another as SQL (a quote or comment mark in a
  // dollar-quoted string, a backslash before a quote in an E'...' string): no outside value may be placed in
  // the statement's text after it. One bound in a literal never enters the text.
  bool text_uncertain_ = false;
  // One data source reads a dollar-quoted string, and "$", ":", "@" or "#" before word characters, as a
  // parameter's name: the text since is that name, or the mark that may begin one.
  bool in_parameter_name_ = false;
  bool parameter_mark_ = false;
  bool mark_usable_ = false;  // the last character is a "-" or "/" that may open a comment
  // The comments of the statement as [start, end) spans, and where the open one starts.
  std::vector<std::pair<std::size_t, std::size_t>> comments_;
  std::size_t comment_start_ = 0;
  // The word being read outside literals (its first characters: enough for a keyword), and the clause as it
  // stood before a "-" or "/" that may open a comment, which counts as a blank.
  std::string word_;
  Clause clause_;
  Clause clause_before_mark_;
};

}  // namespace vyx
