#include "database/queries.h"

#include <algorithm>

#include "database/data_source.h"
#include "database/kept_place.h"
#include "database/sql_error.h"
#include "database/sql_exec.h"
#include "database/statement_kind.h"
#include "platform/clock.h"
#include "runtime/bounded_cache.h"
#include "runtime/log.h"
#include "runtime/message_codes.h"
#include "runtime/request_context.h"
#include "runtime/strings.h"
#include "template/error_page.h"
#include "template/expand.h"
#include "template/lexer.h"
#include "template/request_scopes.h"
#include "template/runner.h"
#include "template/tag_attributes.h"
#include "template/variables.h"

namespace vyx {
namespace {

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

constexpr std::size_t kQueryNameLimit = 99;  // the characters of a print tag's query attribute

constexpr const char* kOpenLiteral = "a literal holding a value from outside the template is open";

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
  if (!use_data_source(ctx, entry.record.datasource, entry.record.datasource_outside)) return 0;
  entry.record.first_row_loaded = false;
  return do_sql(ctx, entry.record);
}

// A SELECT inside a transaction block runs once at registration, inside the block, its rows discarded.
int run_select_in_block(RequestContext& ctx, QueryEntry& entry) {
  if (!database_allowed(ctx)) return 0;
  if (!use_data_source(ctx, entry.record.datasource, entry.record.datasource_outside)) return 0;
  return exec_statement(ctx, entry.record);
}

// ---- tag attributes

// A raw SQL value token; a text longer than the limit is refused, never cut.
bool read_sql_value(RequestContext& ctx, Lexer& lexer, std::string_view text, std::size_t limit,
                    std::string& value) {
  if (read_value_token(lexer, text, false, value, limit) == TOKEN_END) return false;
  if (lexer.token_cut) return refuse_statement(ctx, "longer than its limit") != 0;
  return true;
}

// maxrows: the token after the name stands for "=" unread.
bool read_max_rows(RequestContext& ctx, Lexer& lexer, std::string_view text, int32_t& max_rows) {
  return skip_token(lexer, text) && read_number_value(ctx, lexer, text, max_rows);
}

// ---- first row and counting

// Runs a SELECT that has not been written and keeps its first row. 1 kept, 0 none or failed.
int load_first_row(RequestContext& ctx, QueryEntry& entry) {
  QueryRecord& q = entry.record;
  if (!entry.selects_only || !entry.sql_ready) return 0;  // a statement that changes data never runs again
  if (!database_allowed(ctx)) return 0;
  const int64_t start = steady_ms();
  if (!use_data_source(ctx, q.datasource, q.datasource_outside) || !fetch_first_row(ctx, q)) return 0;
  add_sql_ticks(ctx, start);
  return 1;
}

int count_rows(RequestContext& ctx, QueryEntry& entry) {
  QueryRecord& q = entry.record;
  if (!database_allowed(ctx)) return 0;
  const int32_t limit = row_limit(ctx.print.max_rows, q.max_rows);
  const int64_t start = steady_ms();
  if (!use_data_source(ctx, q.datasource, q.datasource_outside) || !count_result_rows(ctx, q, limit))
    return 0;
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

// Whether a vyxdbquerymore follows, as next_db_tag_is_querymore scans it (from the tag's end in plain mode):
// that depends on the text and the place alone, so for a kept text the answer is kept for every request.
struct KeptLookahead {
  bool querymore = false;
  std::size_t memory_size() const { return sizeof(*this); }
};

bool querymore_follows(const Lexer& lexer, std::string_view text) {
  constexpr std::size_t kLookaheadBytes = 1u << 20;
  static auto* cache = new BoundedCache<KeptLookahead>(kLookaheadBytes);  // never destroyed, as the others
  const int32_t position = lexer_get_pos(lexer);
  const std::string key = kept_place_key(lexer, text, position, 'q');
  if (!key.empty()) {
    if (const std::shared_ptr<const KeptLookahead> kept = cache->find(key)) return kept->querymore;
  }
  const bool more = next_db_tag_is_querymore(text, position) != 0;
  if (!key.empty()) {
    auto kept = std::make_shared<KeptLookahead>();
    kept->querymore = more;
    cache->put(key, kept, kept->memory_size());
  }
  return more;
}

}  // namespace

// ---- registration

int next_db_tag_is_querymore(std::string_view text, int32_t position) {
  static constexpr std::string_view kOtherDatabaseTags[] = {
      "vyxdbquery",  "vyxprint", "vyxprinttable",    "vyxdbinsert",
      "vyxdbupdate", "vyxmail",  "vyxdbtransaction", "vyxdbrollback"};
  Lexer lexer;
  lexer.hash_mode = kHashPlain;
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
              int32_t max_rows, bool debug, bool run_now, bool datasource_outside) {
  auto entry = std::make_unique<QueryEntry>();
  if (!compose_piece(ctx, sql, kQuerySqlLimit, entry->composer)) return 0;
  QueryRecord& q = entry->record;
  q.name.assign(name);
  q.datasource.assign(datasource);
  q.datasource_outside = datasource_outside;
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

// A name attribute of vyxdbquery: a name cut to fit the attribute is no name of this query or data source,
// and is refused with the page `code`. `outside` receives the value's origin.
bool read_whole_name(RequestContext& ctx, Lexer& lexer, std::string_view text, std::string& value,
                     std::string_view code, bool* outside = nullptr) {
  ValueMarks marks;
  if (!read_expanded_attribute(ctx, lexer, text, value, {}, kAttributeValueSize, &marks)) return false;
  if (outside != nullptr) *outside = marks.outside;
  if (value_is_whole(ctx, marks, "VyxDbQuery", {})) return true;
  database_page(ctx, code);
  return false;
}

int exec_vyxdbquery(RequestContext& ctx, Lexer& lexer, std::string_view text, bool) {
  std::string name, datasource, sql, token;
  int32_t max_rows = -1;
  bool debug = false;
  bool datasource_outside = false;
  for (;;) {
    if (read_token(lexer, text, token) == TOKEN_END) return TAG_STOP;
    if (token == ">") break;
    if (equals_nocase(token, "name")) {
      if (!read_whole_name(ctx, lexer, text, name, msg::kStatementFailed)) return TAG_STOP;
    } else if (equals_nocase(token, "datasource")) {
      if (!read_whole_name(ctx, lexer, text, datasource, msg::kDataSourceUnavailable, &datasource_outside))
        return TAG_STOP;
    } else if (equals_nocase(token, "sql")) {
      if (!read_equals(lexer, text) || !read_sql_value(ctx, lexer, text, kQuerySqlLimit, sql))
        return TAG_STOP;
    } else if (equals_nocase(token, "maxrows")) {
      if (!read_max_rows(ctx, lexer, text, max_rows)) return TAG_STOP;
    } else if (equals_nocase(token, "debug")) {
      debug = true;
    }
  }
  log_trace(ctx.thread_id, "Call add_query\n");
  const bool run_now = !querymore_follows(lexer, text);
  return add_query(ctx, name, datasource, sql, max_rows, debug, run_now, datasource_outside);
}

int exec_vyxdbquerymore(RequestContext& ctx, Lexer& lexer, std::string_view text, bool) {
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
    database_page(ctx, msg::kStatementFailed);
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
    if (!use_data_source(ctx, entry.record.datasource, entry.record.datasource_outside)) return 0;
    entry.record.first_row_loaded = false;
    return do_sql(ctx, entry.record);
  }
  if (ctx.transaction_state == 0) return 1;
  return run_select_in_block(ctx, entry);
}

bool read_query_attribute(RequestContext& ctx, Lexer& lexer, std::string_view text, std::string_view tag) {
  std::string name;
  ValueMarks marks;
  if (!read_expanded_attribute_marks(ctx, lexer, text, name, marks)) return false;
  if (name.size() > kQueryNameLimit) {
    log_write(ctx.thread_id, LOG_ERROR,
              "Error: A query name longer than " + std::to_string(kQueryNameLimit) + " characters, " +
                  std::string(tag) + " refused\n");
    database_page(ctx, msg::kStatementFailed);
    return false;
  }
  if (!value_is_whole(ctx, marks, tag, msg::kStatementFailed)) return false;
  ctx.query_name = std::move(name);
  ctx.query_name_outside = marks.outside;
  return true;
}

int handle_sql(RequestContext& ctx) {
  log_trace(ctx.thread_id, "Call HandleSQL\n");
  QueryEntry* entry = find_entry(ctx, ctx.query_name);
  if (entry == nullptr) {
    log_line(ctx.thread_id, LOG_ERROR, "Error: No query of the name the tag gives: ", ctx.query_name);
    database_page(ctx, msg::kStatementFailed);
    return 0;
  }
  // Whole: a cut name is refused when the tag reads it.
  set_variable(ctx, "CurQueryName__", ctx.query_name, 0, ValueMarks{ctx.query_name_outside});
  if (!database_allowed(ctx)) return 0;
  if (!entry->sql_ready) return refuse_statement(ctx, kOpenLiteral);
  if (!entry->selects_only) {
    // A statement that changes data ran when it was registered; printing it must not run it again.
    log_trace(ctx.thread_id, "The query changes data and is not run again\n");
    return 1;
  }
  QueryRecord& q = entry->record;
  if (!use_data_source(ctx, q.datasource, q.datasource_outside)) return 0;
  q.first_row_loaded = false;
  const int64_t start = steady_ms();
  if (!do_sql(ctx, q)) return 0;
  add_sql_ticks(ctx, start);
  log_trace(ctx.thread_id, "End HandleSQL\n");
  return 1;
}

// ---- values

int record_count(RequestContext& ctx, QueryRecord& query, std::string& out) {
  QueryEntry* entry = entry_of(ctx, query);
  if (query.row_count == -1 && entry != nullptr && entry->selects_only && entry->sql_ready) {
    if (!count_rows(ctx, *entry)) return 0;
  }
  if (query.row_count == -1) return 0;
  log_trace(ctx.thread_id, "Out of record_count\n");
  out = std::to_string(query.row_count);
  return 1;
}

int query_value(RequestContext& ctx, std::string_view query_name, std::string& column, std::size_t size,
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
  if (q.in_output) return find_column(row.names, row.values, row.count, wanted, column, size) ? 1 : 0;
  if (!q.first_row_loaded && !load_first_row(ctx, *entry)) return 0;
  const std::size_t count = std::min({static_cast<std::size_t>(std::max<int16_t>(q.column_count, 0)),
                                      q.column_names.size(), q.values.size()});
  return find_column(q.column_names.data(), q.values.data(), count, wanted, column, size) ? 1 : 0;
}

QueryRecord* find_query(RequestContext& ctx, std::string_view name) {
  QueryEntry* entry = find_entry(ctx, name);
  return entry != nullptr ? &entry->record : nullptr;
}

QueryEntry* find_query_entry(RequestContext& ctx, std::string_view name) {
  return find_entry(ctx, name);
}

// ---- transactions

int exec_vyxdbtransaction(RequestContext& ctx, Lexer& lexer, std::string_view text, bool output_on) {
  std::string token;
  for (;;) {
    if (read_token(lexer, text, token) == TOKEN_END) return TAG_STOP;
    if (token == ">") break;
  }
  NestingScope level(ctx);
  if (!level.entered()) return TAG_STOP;
  lexer.hash_mode = kHashPlain;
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
  p.table_style = kTablePreformatted;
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
