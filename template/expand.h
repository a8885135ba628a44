// Expansion of # expressions: every expression token of a text is replaced by its value, the rest of the
// text is kept. In SQL mode values of outside origin are kept from changing the statement.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "template/evaluate.h"
#include "template/row_view.h"
#include "template/value_marks.h"

namespace vyx {

struct RequestContext;
class SqlComposer;

// Writes the error page of a code into the reply (write_error_page, or a caller's own that does more).
using ExpansionPageWriter = int (*)(RequestContext& ctx, std::string_view code);

// Work result of one expansion: at most kExpandLimit - 1 characters.
inline constexpr std::size_t kExpandLimit = 16384;

// What an SQL-mode expansion adds to the statement text.
struct SqlParameters {
  std::vector<std::string> values;  // the value of each "?" of the statement, in order
  std::string display;              // the statement with the values in place, secrets masked
};

// How expressions in a text are expanded: as plain text, or into an SQL statement.
enum class ExpandMode { kPlain, kSql };

// Expands `text` in place, cut to size - 1 (plain mode, never inside a UTF-8 character). 1, or 0 when an
// expression failed (text unchanged).
// SQL mode: "##" gives "#"; a quoted literal that holds a value of outside origin becomes one
// "?" whose value goes to `sql`; such a value elsewhere is placed as SqlComposer admits it. A statement that
// cannot be made safe, holds a cut value, or is longer than its limit, writes the page "10023" and gives 0.
// `marks`, when given, tells whether a value of outside origin went into the result, and whether the result
// or a value in it was cut (plain mode).
int expand_expressions(RequestContext& ctx, ExpandMode mode, std::string& text, std::size_t size,
                       RowView row = {}, SqlParameters* sql = nullptr, ValueMarks* marks = nullptr);

// Where the values of outside origin stand in an expansion's result: [first, second) of each, in order.
using OutsideSpans = std::vector<std::pair<std::size_t, std::size_t>>;

// expand_expressions in plain mode that also gives the spans of the values of outside origin (an empty one
// as an empty span where it stands), cut with the result.
int expand_marking_outside(RequestContext& ctx, std::string& text, std::size_t size, OutsideSpans& spans,
                           ValueMarks* marks = nullptr);

// A text that a tag expands in plain mode on every run, read once: its template text and its expressions,
// parsed. Immutable, so kept with a prepared tag and shared by all workers.
struct PreparedExpansion {
  struct Part {
    std::string text;               // template text as it stands, or the expression's own text
    PreparedExpression expression;  // used when `is_expression`
    bool is_expression = false;
  };
  std::string text;         // the text as given
  std::vector<Part> parts;  // used when `parsed`
  bool parsed = false;      // false: a text the parts cannot stand for, expanded from `text` on every run
  bool stands = false;      // the text holds no expression and comes back as it is (cut to the size)
};

PreparedExpansion prepare_expansion(std::string_view text);

// expand_expressions in plain mode of expansion.text into `out`: the same value, result and marks.
int expand_prepared(RequestContext& ctx, const PreparedExpansion& expansion, std::string& out,
                    std::size_t size, RowView row = {}, ValueMarks* marks = nullptr);

// Plain mode for the text of a page that the system writes: each value is HTML-escaped (a name the client
// sent cannot open markup), the text around the expressions is kept as written. 1, or 0 as above.
int expand_expressions_as_text(RequestContext& ctx, std::string& text, std::size_t size);

// Feeds one piece of template SQL, its expressions evaluated as in SQL mode, to a composer whose state
// carries over from the pieces before, so a literal may open in one piece and close in a later one. The piece
// with its values in place may hold at most `limit` characters. 1, or 0 when an expression failed (its page
// written) or the piece was refused (log line and page through `page`, write_error_page when null); the
// composer then holds part of the piece.
int expand_sql_piece(RequestContext& ctx, std::string_view text, std::size_t limit, SqlComposer& composer,
                     RowView row = {}, ExpansionPageWriter page = nullptr);

// Doubles every single quote of the text (and writes a lone "|" as '|'), cut to size - 1. 1.
int double_single_quotes(std::string& text, std::size_t size);

// Every "##" becomes "#", then every doubled double quote becomes one.
void collapse_doubled_chars(std::string& text);

}  // namespace vyx
