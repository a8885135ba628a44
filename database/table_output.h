// Table output: vyxprinttable reads its options and one vyxprinttablecol element per column into the print
// settings, and SQL execution writes the query's rows through them as an HTML table or as preformatted text
// in fixed-width columns: the opening, the header row, one row per fetched row.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "database/groups.h"
#include "template/row_view.h"

namespace vyx {

struct Lexer;
struct RequestContext;

// The work buffer of one table row (a row is cut to one less characters) and the most the header row holds.
inline constexpr std::size_t kTableRowBufferSize = 2048;
inline constexpr std::size_t kHeaderRowLimit = 8191;
// The width of a preformatted column that names none.
inline constexpr int32_t kDefaultColumnWidth = 20;

// What one execution keeps for its table rows: the work buffer of a row, and what every row repeats: the
// cell templates, cut once, and the HTML cell openings.
struct TableRows {
  std::string buffer;
  std::vector<PreparedRow> cells;
  std::vector<std::string> openings;
};

// The tag vyxprinttable, called after its name, up to and including its end tag: the result of handle_sql
// when the tag names a query, else 1; 0 when the tag is malformed (nothing written then).
int exec_vyxprinttable(RequestContext& ctx, Lexer& lexer, std::string_view text);

// The output of a table to a file: nothing is written. 1.
int table_file_out(RequestContext& ctx);

// The table opening, once the result columns are known.
void write_table_opening(RequestContext& ctx);
// The header row, before the first row; nothing when no column has a header template.
void write_header_row(RequestContext& ctx, RowView row);
// One table row, built in the work buffer (cut to kTableRowBufferSize - 1 characters) and written to the
// reply. 1.
int write_table_row(RequestContext& ctx, RowView row, TableRows& work);

// The displayed length of a cell text: its tokens and their white space, without simple tags and links.
int32_t visible_width(std::string_view text);

}  // namespace vyx
