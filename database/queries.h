// Named queries of a request and their tags: vyxdbquery with vyxdbquerymore and its end tag, the run of a
// print tag's query, #query.column# and recordcount, vyxdbtransaction blocks, and the reset of the print
// settings.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "database/query_record.h"
#include "template/row_view.h"
#include "template/sql_compose.h"

namespace vyx {

struct RequestContext;
struct Lexer;

// One registered query with the state of its SQL composition: vyxdbquerymore pieces continue the same
// composition, so a literal may span pieces and still become one bound parameter.
struct QueryEntry {
  QueryRecord record;
  SqlComposer composer;
  bool sql_ready = false;     // record.sql is a finished statement (a literal left open is not)
  bool selects_only = false;  // every statement of record.sql is a SELECT
  bool pending = false;       // registered to wait for vyxdbquerymore pieces and the end tag
};

// The request's queries in template order (RequestContext::queries).
struct QueryList {
  std::vector<std::unique_ptr<QueryEntry>> entries;
};

// The SQL text of one vyxdbquery tag and one vyxdbquerymore piece, after expansion, at most.
inline constexpr std::size_t kQuerySqlLimit = 16383;
inline constexpr std::size_t kQueryMoreLimit = 8191;

// Tag executors (runner.h conventions).
int exec_vyxdbquery(RequestContext& ctx, Lexer& lexer, std::string_view text, bool output_on);
int exec_vyxdbquerymore(RequestContext& ctx, Lexer& lexer, std::string_view text, bool output_on);
// Runs the block and commits or rolls back every connection it used; the run's result (1, 0 or -1), 0
// when the end tag is missing or the commit failed.
int exec_vyxdbtransaction(RequestContext& ctx, Lexer& lexer, std::string_view text, bool output_on);

// 1 when the next database tag after `position` is vyxdbquerymore.
int next_db_tag_is_querymore(std::string_view text, int32_t position);

// Expands `sql` (SQL mode), registers the query once its rights pass and runs it where due. 1 / 0.
// `datasource_outside`: the data-source name holds a value of outside origin.
int add_query(RequestContext& ctx, std::string_view name, std::string_view datasource, std::string_view sql,
              int32_t max_rows, bool debug, bool run_now, bool datasource_outside = false);
// The end tag of vyxdbquery: runs the last query when it still waits. 1 / 0.
int run_last_query(RequestContext& ctx);
// The query attribute of a print tag (`tag`: its name for the log): "=" and the name into ctx.query_name,
// with its marks. A name longer than a query name may be, or made of a cut value, is refused with its page
// and a line: cut, it could name another query. False when the tag fails.
bool read_query_attribute(RequestContext& ctx, Lexer& lexer, std::string_view text, std::string_view tag);
// Runs the query named by ctx.query_name through do_sql into the current print output. 1 / 0.
int handle_sql(RequestContext& ctx);

// #query.column#: 1 with the value over `column` (cut to size - 1), else 0.
int query_value(RequestContext& ctx, std::string_view query_name, std::string& column, std::size_t size,
                RowView row);
// The row count of the query as "%d" into `out`; counts the rows of a SELECT that has not run. 1 / 0.
int record_count(RequestContext& ctx, QueryRecord& query, std::string& out);

// The first query of that name (ignoring case), or null.
QueryRecord* find_query(RequestContext& ctx, std::string_view name);
QueryEntry* find_query_entry(RequestContext& ctx, std::string_view name);

// Restores the table layout of the print settings; group_output, max_rows and output_kind stay.
void reset_print_settings(RequestContext& ctx);

// The SQL texts of the request's queries, for the EchoSQL block (values in place, secrets masked).
void list_query_sql(RequestContext& ctx, std::vector<std::string>& out);

}  // namespace vyx
