// Expansion of # expressions: every expression token of a text is replaced by its value, the rest of the
// text is kept. In SQL mode values from the client are kept from changing the statement.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "template/row_view.h"

namespace vyx {

struct RequestContext;
class ReplyChannel;

// Work result of one expansion: at most kExpandLimit - 1 characters.
inline constexpr std::size_t kExpandLimit = 16384;

// What an SQL-mode expansion adds to the statement text.
struct SqlParameters {
  std::vector<std::string> values;  // the value of each "?" of the statement, in order
  std::string display;              // the statement with the values in place, secrets masked
};

// Expands `text` in place, cut to size - 1 (plain mode). 1, or 0 when an expression failed (text unchanged).
// SQL mode (sql_mode 1): "##" gives "#"; a quoted literal that holds a value from the client becomes one "?"
// whose value goes to `sql`; a client value elsewhere must be a number, an identifier or a comma list of
// numbers and quoted literals. A statement that cannot be made safe, or is longer than its limit, writes the
// page "10023" and gives 0.
int expand_expressions(RequestContext& ctx, int sql_mode, std::string& text, std::size_t size,
                       ReplyChannel& reply, RowView row = {}, SqlParameters* sql = nullptr);

// Doubles every single quote of the text (and writes a lone "|" as '|'), cut to size - 1. 1.
int double_single_quotes(std::string& text, std::size_t size);

// Every "##" becomes "#", then every doubled double quote becomes one.
void collapse_doubled_chars(std::string& text);

}  // namespace vyx
