#include "database/queries.h"

#include <algorithm>
#include <cstring>

#include "database/data_source.h"
#include "database/sql_error.h"
#include "database/sql_exec.h"
#include "database/statement_kind.h"
#include "platform/clock.h"
#include "runtime/log.h"
#include "runtime/request_context.h"
#include "runtime/strings.h"
#include "template/error_page.h"
#include "template/evaluate.h"
#include "template/expand.h"
#include "template/lexer.h"
#include "template/request_scopes.h"
#include "template/runner.h"
#include "template/variables.h"

namespace vyx {
namespace {

// Attribute values of the query tags (name, datasource, maxrows) are read and expanded within 1024 bytes.
constexpr std::size_t kAttributeSize = 1024;

void log_text(const RequestContext& ctx, const char* text) {
  log_write(ctx.thread_id, LOG_TRACE, text);
}

QueryList& query_list(RequestContext& ctx) {
  if (!ctx.queries) ctx.queries = LayerState<QueryList>(new QueryList, [](QueryList* list) { delete list; });
  return *ctx.queries;
}

QueryEntry* find_entry(RequestContext& ctx, std::string_view name) {
  if (!ctx.queries) return nullptr;
  for (const auto& entry : ctx.queries->entries) {
    if (equals_nocase(entry->record.name, name)) return entry.get();
  }
  return nullptr;
}

QueryEntry* entry_of(RequestContext& ctx, const QueryRecord& query) {
  if (!ctx.queries) return nullptr;
  for (const auto& entry : ctx.queries->entries) {
    if (&entry->record == &query) return entry.get();
  }
  return nullptr;
}

// The database permission of the running template, asked before any of its SQL reaches a data source.
int database_allowed(RequestContext& ctx) {
  if (ctx.allow_database) return 1;
  database_error_page(ctx, "10920");
  log_write(ctx.thread_id, LOG_ERROR, "Error: Database Operation is disabled\n");
  return 0;
}

constexpr const char* kOpenLiteral = "a literal holding a value from outside the template is open";

int refuse_statement(RequestContext& ctx, const char* why) {
  log_writef(ctx.thread_id, LOG_ERROR, "Error: SQL statement refused: %s\n", why);
  database_error_page(ctx, "10023");
  return 0;
}

// The database layer's error page: the code is also kept as the request's last database error.
int database_page(RequestContext& ctx, std::string_view code) {
  return database_error_page(ctx, code);
}

// Feeds one piece of template SQL to the query's composition. 0 after a refusal or a failed expression.
int compose_piece(RequestContext& ctx, std::string_view text, std::size_t limit, SqlComposer& composer) {
  return expand_sql_piece(ctx, text, limit, composer, {}, &database_page);
}

// Takes the statement as composed so far into the record, when it is a finished one.
void settle_sql(QueryEntry& entry) {
  SqlComposer finished = entry.composer;
  QueryRecord& q = entry.record;
  entry.sql_ready = finished.finish();
  if (entry.sql_ready) {
    q.sql = finished.statement();
    q.params = finished.parameters();
  } else {
    q.sql.clear();
    q.params.clear();
  }
  q.display = finished.display();
  int32_t kind = 0;
  entry.selects_only = statement_kind(entry.sql_ready ? q.sql : finished.statement(), kind) == 0;
}

// The rights of every statement the text holds.
int check_rights(RequestContext& ctx, const QueryEntry& entry) {
  const QueryRecord& q = entry.record;
  if (entry.selects_only) return check_select_right(ctx, q.datasource);
  return check_statement_rights(ctx, q.datasource, entry.sql_ready ? q.sql : entry.composer.statement());
}

// A statement that changes data runs: permission, connection, execution.
int run_changing_statement(RequestContext& ctx, QueryEntry& entry) {
  if (!database_allowed(ctx)) return 0;
  if (!use_data_source(ctx, entry.record.datasource)) return 0;
  entry.record.first_row_loaded = 0;
  return do_sql(ctx, entry.record);
}

// A SELECT inside a transaction block runs once at registration, inside the block, its rows discarded.
int run_select_in_block(RequestContext& ctx, QueryEntry& entry) {
  if (!database_allowed(ctx)) return 0;
  if (!use_data_source(ctx, entry.record.datasource)) return 0;
  return exec_statement(ctx, entry.record);
}

// ---- tag attributes

bool read_equals(Lexer& lexer, std::string_view text) {
  std::string token;
  return read_token(lexer, text, token) != TOKEN_END && token == "=";
}

// A value token, its expressions expanded (plain mode).
bool read_expanded_value(RequestContext& ctx, Lexer& lexer, std::string_view text, std::string& value) {
  if (read_value_token(lexer, text, false, value) == TOKEN_END) return false;
  return expand_expressions(ctx, 0, value, kAttributeSize) == 1;
}

// A raw SQL value token; a text longer than the limit is refused, never cut.
bool read_sql_value(RequestContext& ctx, Lexer& lexer, std::string_view text, std::size_t limit,
                    std::string& value) {
  if (read_value_token(lexer, text, false, value, limit) == TOKEN_END) return false;
  if (lexer.token_cut) return refuse_statement(ctx, "longer than its limit") != 0;
  return true;
}

// maxrows: the token after the name stands for "=" unread; the signed value is evaluated.
bool read_max_rows(RequestContext& ctx, Lexer& lexer, std::string_view text, int32_t& max_rows) {
  std::string token, value;
  if (read_token(lexer, text, token) == TOKEN_END) return false;
  if (read_signed_value_token(lexer, text, true, value) == TOKEN_END) return false;
  if (compute_exp(ctx, value, value, kAttributeSize) != 1) return false;
  if (const std::optional<int32_t> n = read_leading_int32(value)) max_rows = *n;  // else the value stays
  return true;
}

// ---- first row and counting

struct BoundColumn {
  std::vector<char> data;
  SQLLEN length = 0;
  SQLLEN indicator = 0;
};

std::string column_text(const BoundColumn& column) {
  if (column.indicator == SQL_NULL_DATA || column.length <= 0) return {};
  return std::string(column.data.data(),
                     strnlen(column.data.data(), static_cast<std::size_t>(column.length)));
}

bool is_character_type(SQLSMALLINT type) {
  return type == SQL_CHAR || type == SQL_VARCHAR || type == SQL_WCHAR || type == SQL_WVARCHAR;
}

// Describes the result columns into the record and binds them as do_sql does. 0 after a reported failure.
int describe_and_bind(RequestContext& ctx, OdbcStatement& stmt, QueryRecord& q,
                      std::vector<BoundColumn>& cols) {
  const auto count = static_cast<std::size_t>(q.column_count);
  q.column_names.assign(count, {});
  q.values.assign(count, {});
  q.widths.assign(count, 0);
  q.bound.assign(count, kColumnBound);
  cols.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    SQLCHAR name[32] = {};
    SQLSMALLINT name_length = 0, type = 0, scale = 0, nullable = 0;
    SQLULEN precision = 0;
    const auto column = static_cast<SQLUSMALLINT>(i + 1);
    if (!odbc_ok(SQLDescribeCol(stmt.handle(), column, name, sizeof name, &name_length, &type, &precision,
                                &scale, &nullable))) {
      report_sql_error(ctx, stmt, "10022");
      return 0;
    }
    q.column_names[i].assign(reinterpret_cast<const char*>(name), strnlen(reinterpret_cast<char*>(name), 31));
    ColumnRead read = kColumnBound;
    q.widths[i] = column_display_width(ctx, type, precision, q.column_names[i], read);
    q.bound[i] = read;
    if (read != kColumnBound) continue;
    cols[i].data.assign(static_cast<std::size_t>(q.widths[i]) + 1, '\0');
    // A value of exactly the display width (a DATE) keeps its last digit.
    cols[i].length = is_character_type(type) ? q.widths[i] : q.widths[i] + 1;
    if (!odbc_ok(SQLBindCol(stmt.handle(), column, SQL_C_CHAR, cols[i].data.data(), cols[i].length,
                            &cols[i].indicator))) {
      report_sql_error(ctx, stmt, "10022");
      return 0;
    }
  }
  q.buffers_ready = 1;
  return 1;
}

// Reads every column of the fetched row into the record's values. 0 after a reported failure.
int read_first_row(RequestContext& ctx, OdbcStatement& stmt, QueryRecord& q,
                   const std::vector<BoundColumn>& cols) {
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (q.bound[i] == kColumnBound) {
      q.values[i] = column_text(cols[i]);
    } else if (q.bound[i] == kColumnGetData) {
      std::vector<char> area(static_cast<std::size_t>(kLongValueLimit) + 2, '\0');
      SQLLEN indicator = 0;
      if (!odbc_ok(SQLGetData(stmt.handle(), static_cast<SQLUSMALLINT>(i + 1), SQL_C_CHAR, area.data(),
                              kLongValueLimit + 1, &indicator))) {
        report_sql_error(ctx, stmt, "10021");
        return 0;
      }
      q.values[i] = indicator == SQL_NULL_DATA
                        ? std::string()
                        : std::string(area.data(), strnlen(area.data(), kLongValueLimit));
    } else {
      q.values[i].clear();
    }
  }
  return 1;
}

// Runs the query's statement on its data source's connection; 0 after the refusal or the error page.
bool execute_on_data_source(RequestContext& ctx, QueryRecord& q, OdbcStatement& stmt) {
  if (!use_data_source(ctx, q.datasource)) return false;
  OdbcConnection* conn = current_connection(ctx);
  if (conn == nullptr) return false;
  stmt = OdbcStatement(conn->handle());
  if (!stmt.valid()) return false;
  if (!odbc_ok(stmt.execute(q.sql, q.params))) {
    report_sql_error(ctx, stmt, "10023");
    return false;
  }
  return true;
}

// Runs a SELECT that has not been written and keeps its first row. 1 kept, 0 none or failed.
int load_first_row(RequestContext& ctx, QueryEntry& entry) {
  QueryRecord& q = entry.record;
  if (!entry.selects_only || !entry.sql_ready) return 0;  // a statement that changes data never runs again
  if (!database_allowed(ctx)) return 0;
  const int64_t start = steady_ms();
  OdbcStatement stmt;
  if (!execute_on_data_source(ctx, q, stmt)) return 0;
  log_text(ctx, "SQL query execution succeed in Query_Value\n");
  SQLSMALLINT columns = 0;
  if (!odbc_ok(SQLNumResultCols(stmt.handle(), &columns)) || columns <= 0) return 0;
  if (columns > kMaxResultColumns) {
    stmt = OdbcStatement();
    database_error_page(ctx, "12040");
    return 0;
  }
  if (log_enabled(LOG_TRACE)) {
    log_text(ctx, "Execute SQL in open_query=");
    log_write(ctx.thread_id, LOG_TRACE, q.display.empty() ? q.sql : q.display);
    log_text(ctx, "\n");
  }
  q.column_count = columns;
  std::vector<BoundColumn> cols;
  if (!describe_and_bind(ctx, stmt, q, cols)) return 0;
  if (!odbc_ok(SQLFetch(stmt.handle()))) return 0;
  q.first_row_loaded = 1;
  if (!read_first_row(ctx, stmt, q, cols)) return 0;
  add_sql_ticks(ctx, start);
  return 1;
}

int count_rows(RequestContext& ctx, QueryEntry& entry) {
  QueryRecord& q = entry.record;
  if (!database_allowed(ctx)) return 0;
  const int32_t limit = row_limit(ctx.print.max_rows, q.max_rows);
  const int64_t start = steady_ms();
  OdbcStatement stmt;
  if (!execute_on_data_source(ctx, q, stmt)) return 0;
  q.row_count = 0;
  for (;;) {
    const SQLRETURN rc = SQLFetch(stmt.handle());
    if (rc == SQL_NO_DATA) break;
    if (!odbc_ok(rc)) {
      report_sql_error(ctx, stmt, "10021");
      q.row_count = -1;
      break;
    }
    ++q.row_count;
    if (limit > 0 && q.row_count >= limit) break;
  }
  add_sql_ticks(ctx, start);
  return 1;
}

bool find_column(const std::string* names, const std::string* values, std::size_t count,
                 std::string_view name, std::string& out, std::size_t size) {
  for (std::size_t i = 0; i < count; ++i) {
    if (equals_nocase(names[i], name)) {
      out.assign(std::string_view(values[i]).substr(0, size > 0 ? size - 1 : 0));
      return true;
    }
  }
  return false;
}

// ---- transaction block

// Copies the block's body up to its own end tag; `end` is the position behind that tag. 0 when the text
// ends first.
int copy_transaction_body(Lexer& lexer, std::string_view text, std::string& body, int32_t& end) {
  std::string token;
  int depth = 0;
  auto next = [&] { return read_token(lexer, text, token) != TOKEN_END; };
  for (;;) {
    if (!next()) return 0;
    if (token != "<") {
      body += lexer.ws;
      body += token;
      continue;
    }
    const std::string ws_lt = lexer.ws;
    if (!next()) return 0;
    if (equals_nocase(token, "vyxdbtransaction")) ++depth;
    if (token != "/") {
      body += ws_lt + "<" + lexer.ws + token;
      continue;
    }
    std::string closing = ws_lt + "<" + lexer.ws + "/";
    if (!next()) return 0;
    closing += lexer.ws + token;
    if (equals_nocase(token, "vyxdbtransaction") && --depth < 0) {
      next();  // its ">"
      end = lexer_get_pos(lexer);
      body += ws_lt;
      return 1;
    }
    body += closing;
  }
}

}  // namespace

// ---- registration

int next_db_tag_is_querymore(RequestContext&, std::string_view text, int32_t position) {
  static constexpr std::string_view kOtherDatabaseTags[] = {
      "vyxdbquery",  "vyxprint", "vyxprinttable",    "vyxdbinsert",
      "vyxdbupdate", "vyxmail",  "vyxdbtransaction", "vyxdbrollback"};
  Lexer lexer;
  lexer.hash_mode = -1;
  lexer_set_pos(lexer, position);
  std::string token;
  for (;;) {
    if (read_value_token(lexer, text, false, token) == TOKEN_END) return 0;
    if (token != "<") continue;
    if (read_token(lexer, text, token) == TOKEN_END) return 0;
    if (!is_vyx_tag(token)) continue;  // end tags ("/") and other text
    if (equals_nocase(token, "vyxdbquerymore")) return 1;
    for (std::string_view other : kOtherDatabaseTags) {
      if (equals_nocase(token, other)) return 0;
    }
  }
}

int add_query(RequestContext& ctx, std::string_view name, std::string_view datasource, std::string_view sql,
              int32_t max_rows, int32_t debug, int run_now) {
  auto entry = std::make_unique<QueryEntry>();
  if (!compose_piece(ctx, sql, kQuerySqlLimit, entry->composer)) return 0;
  QueryRecord& q = entry->record;
  q.name.assign(name);
  q.datasource.assign(datasource);
  q.max_rows = max_rows;
  q.debug = debug;
  settle_sql(*entry);
  if (run_now && !entry->sql_ready) return refuse_statement(ctx, kOpenLiteral);
  // A statement due now asks the database permission first; registration follows the rights.
  const bool runs_changing = run_now && !entry->selects_only;
  if (runs_changing && !database_allowed(ctx)) return 0;
  if (!check_rights(ctx, *entry)) return 0;
  entry->pending = !run_now;
  QueryList& list = query_list(ctx);
  list.entries.push_back(std::move(entry));
  QueryEntry& added = *list.entries.back();
  if (!added.selects_only) return run_now ? run_changing_statement(ctx, added) : 1;
  if (run_now && ctx.transaction_state != 0) return run_select_in_block(ctx, added);
  return 1;
}

int exec_vyxdbquery(RequestContext& ctx, Lexer& lexer, std::string_view text, int) {
  std::string name, datasource, sql, token;
  int32_t max_rows = -1, debug = -1;
  for (;;) {
    if (read_token(lexer, text, token) == TOKEN_END) return TAG_STOP;
    if (token == ">") break;
    if (equals_nocase(token, "name") || equals_nocase(token, "datasource")) {
      std::string& value = equals_nocase(token, "name") ? name : datasource;
      if (!read_equals(lexer, text) || !read_expanded_value(ctx, lexer, text, value)) return TAG_STOP;
    } else if (equals_nocase(token, "sql")) {
      if (!read_equals(lexer, text) || !read_sql_value(ctx, lexer, text, kQuerySqlLimit, sql))
        return TAG_STOP;
    } else if (equals_nocase(token, "maxrows")) {
      if (!read_max_rows(ctx, lexer, text, max_rows)) return TAG_STOP;
    } else if (equals_nocase(token, "debug")) {
      debug = 1;
    }
  }
  log_text(ctx, "Call add_query\n");
  const int run_now = next_db_tag_is_querymore(ctx, text, lexer_get_pos(lexer)) ? 0 : 1;
  return add_query(ctx, name, datasource, sql, max_rows, debug, run_now);
}

int exec_vyxdbquerymore(RequestContext& ctx, Lexer& lexer, std::string_view text, int) {
  std::string sql, token;
  for (;;) {
    if (read_token(lexer, text, token) == TOKEN_END) return TAG_STOP;
    if (token == ">") break;
    if (equals_nocase(token, "sql")) {
      if (!read_equals(lexer, text) || !read_sql_value(ctx, lexer, text, kQueryMoreLimit, sql))
        return TAG_STOP;
    }
  }
  if (!ctx.queries || ctx.queries->entries.empty()) {
    log_write(ctx.thread_id, LOG_ERROR, "Error: vyxdbquerymore without a query before it\n");
    return TAG_STOP;
  }
  QueryEntry& entry = *ctx.queries->entries.back();
  // The piece joins the composition only when it is whole, so a refused piece leaves the query as it was.
  SqlComposer composer = entry.composer;
  composer.add_sql(" ");
  if (!compose_piece(ctx, sql, kQueryMoreLimit, composer)) return TAG_STOP;
  entry.composer = std::move(composer);
  settle_sql(entry);
  return TAG_CONTINUE;
}

int run_last_query(RequestContext& ctx) {
  if (!ctx.queries || ctx.queries->entries.empty()) return 0;
  QueryEntry& entry = *ctx.queries->entries.back();
  // A query that already ran is never run again by a stray end tag.
  if (!entry.pending) return 1;
  entry.pending = false;
  if (!entry.sql_ready) return refuse_statement(ctx, kOpenLiteral);
  if (!entry.selects_only) {
    if (!database_allowed(ctx)) return 0;
    if (!check_statement_rights(ctx, entry.record.datasource, entry.record.sql)) return 0;
    if (!use_data_source(ctx, entry.record.datasource)) return 0;
    entry.record.first_row_loaded = 0;
    return do_sql(ctx, entry.record);
  }
  if (ctx.transaction_state == 0) return 1;
  return run_select_in_block(ctx, entry);
}

int HandleSQL(RequestContext& ctx) {
  log_text(ctx, "Call HandleSQL\n");
  QueryEntry* entry = find_entry(ctx, ctx.query_name);
  if (entry == nullptr) return 0;
  set_variable(ctx, "CurQueryName__", ctx.query_name, 0);
  if (!database_allowed(ctx)) return 0;
  if (!entry->sql_ready) return refuse_statement(ctx, kOpenLiteral);
  if (!entry->selects_only) {
    // A statement that changes data ran when it was registered; printing it must not run it again.
    log_text(ctx, "The query changes data and is not run again\n");
    return 1;
  }
  QueryRecord& q = entry->record;
  if (!use_data_source(ctx, q.datasource)) return 0;
  q.first_row_loaded = 0;
  const int64_t start = steady_ms();
  if (!do_sql(ctx, q)) return 0;
  add_sql_ticks(ctx, start);
  log_text(ctx, "End HandleSQL\n");
  return 1;
}

// ---- values

int record_count(RequestContext& ctx, QueryRecord& query, std::string& out) {
  QueryEntry* entry = entry_of(ctx, query);
  if (query.row_count == -1 && entry != nullptr && entry->selects_only && entry->sql_ready) {
    if (!count_rows(ctx, *entry)) return 0;
  }
  if (query.row_count == -1) return 0;
  log_text(ctx, "Out of record_count\n");
  out = std::to_string(query.row_count);
  return 1;
}

int Query_Value(RequestContext& ctx, std::string_view query_name, std::string& column, std::size_t size,
                RowView row) {
  QueryEntry* entry = find_entry(ctx, query_name);
  if (entry == nullptr) return 0;
  QueryRecord& q = entry->record;
  if (equals_nocase(column, "recordcount")) {
    std::string count;
    if (!record_count(ctx, q, count)) return 0;
    column.assign(std::string_view(count).substr(0, size > 0 ? size - 1 : 0));
    return 1;
  }
  const std::string wanted = column;
  if (q.in_output == 1) return find_column(row.names, row.values, row.count, wanted, column, size) ? 1 : 0;
  if (q.first_row_loaded != 1 && !load_first_row(ctx, *entry)) return 0;
  const std::size_t count = std::min({static_cast<std::size_t>(std::max<int16_t>(q.column_count, 0)),
                                      q.column_names.size(), q.values.size()});
  return find_column(q.column_names.data(), q.values.data(), count, wanted, column, size) ? 1 : 0;
}

QueryRecord* find_query(RequestContext& ctx, std::string_view name) {
  QueryEntry* entry = find_entry(ctx, name);
  return entry != nullptr ? &entry->record : nullptr;
}

// ---- transactions

int exec_vyxdbtransaction(RequestContext& ctx, Lexer& lexer, std::string_view text, int output_on) {
  std::string token;
  for (;;) {
    if (read_token(lexer, text, token) == TOKEN_END) return TAG_STOP;
    if (token == ">") break;
  }
  NestingScope level(ctx);
  if (!level.entered()) return TAG_STOP;
  lexer.hash_mode = -1;
  std::string body;
  int32_t end = 0;
  if (!copy_transaction_body(lexer, text, body, end)) {
    log_write(ctx.thread_id, LOG_ERROR, "Error: vyxdbtransaction has no end tag\n");
    return TAG_STOP;
  }
  ctx.transaction_state = 1;
  lexer_set_pos(lexer, 0);
  const int result = run_template_text(ctx, lexer, body, output_on);
  lexer_set_pos(lexer, end);
  const bool commit = result != TAG_STOP && ctx.transaction_state >= 0;
  const int ended = end_transaction(ctx, commit);
  ctx.transaction_state = 0;
  return ended ? result : TAG_STOP;
}

// ---- print settings and EchoSQL

void reset_print_settings(RequestContext& ctx) {
  PrintSettings& p = ctx.print;
  p.col_header.clear();
  p.col_text.clear();
  p.col_width.clear();
  p.col_align.clear();
  p.table_style = 2;
  p.header_lines = 2;
  p.col_spacing = 2;
  p.width_in_pixels = 0;
  p.border = 0;
  p.column_count = 0;
  p.col_headers = 0;
}

void list_query_sql(RequestContext& ctx, std::vector<std::string>& out) {
  if (!ctx.queries) return;
  for (const auto& entry : ctx.queries->entries) {
    const QueryRecord& q = entry->record;
    out.push_back(q.display.empty() ? q.sql : q.display);
  }
}

}  // namespace vyx
