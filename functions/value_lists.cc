// ValueList and QuotedValueList: one column of a registered query over all its rows, joined by ",". The
// query's statement runs again, its parameters bound, on the request's leased connection; only a query that
// reads runs again. A list longer than a value may be fails, never cut.
#include <algorithm>
#include <string>
#include <string_view>

#include "database/data_source.h"
#include "database/odbc.h"
#include "database/queries.h"
#include "database/sql_error.h"
#include "database/sql_exec.h"
#include "functions/call_reader.h"
#include "functions/families.h"
#include "platform/clock.h"
#include "runtime/log.h"
#include "runtime/message_codes.h"
#include "runtime/request_context.h"
#include "runtime/strings.h"
#include "template/request_scopes.h"

namespace vyx {
namespace {

constexpr std::size_t kListLimit = 8191;
constexpr std::size_t kValueArea = 256;
constexpr SQLSMALLINT kNameArea = 256;

// The place (from 1) of the first result column of that name, 0 when none has it, -1 after a reported
// failure.
int column_place(RequestContext& ctx, OdbcStatement& stmt, SQLSMALLINT columns, std::string_view name) {
  for (SQLSMALLINT c = 1; c <= columns; ++c) {
    SQLCHAR text[kNameArea] = {};
    SQLSMALLINT length = 0, type = 0, scale = 0, nullable = 0;
    SQLULEN precision = 0;
    if (!odbc_ok(SQLDescribeCol(stmt.handle(), static_cast<SQLUSMALLINT>(c), text, kNameArea, &length, &type,
                                &precision, &scale, &nullable))) {
      report_sql_error(ctx, stmt, msg::kColumnsUnreadable);
      return -1;
    }
    const std::string_view described(
        reinterpret_cast<const char*>(text),
        std::min<std::size_t>(static_cast<std::size_t>(std::max<SQLSMALLINT>(length, 0)), kNameArea - 1));
    if (equals_nocase(described, name)) return c;
  }
  return 0;
}

enum class ListRead { kDone, kFailed, kTooLong };

// Reads the column of the current row in pieces of a small area: a driver may fill the whole area it is
// given on every call, so one of a list's size would cost that much per row. A value longer than a list
// may be is too long.
ListRead read_value(ResultReader& reader, SQLUSMALLINT place, std::string& value) {
  value.clear();
  char area[kValueArea];
  for (;;) {
    SQLLEN indicator = 0;
    const SQLRETURN rc = reader.get_data(place, area, static_cast<SQLLEN>(kValueArea), &indicator);
    if (rc == SQL_NO_DATA) return ListRead::kDone;
    if (!odbc_ok(rc)) {
      reader.report_failure(msg::kFetchFailed);
      return ListRead::kFailed;
    }
    if (indicator == SQL_NULL_DATA) return ListRead::kDone;
    const bool more = indicator == SQL_NO_TOTAL || indicator >= static_cast<SQLLEN>(kValueArea);
    value.append(area, more ? kValueArea - 1 : static_cast<std::size_t>(indicator));
    if (value.size() > kListLimit) return ListRead::kTooLong;
    if (!more) return ListRead::kDone;
  }
}

// Fetches every row and appends the column's value; stops as soon as the list is too long.
ListRead read_list(RequestContext& ctx, OdbcStatement& stmt, SQLUSMALLINT place, bool quoted,
                   std::string& list) {
  std::string value;
  ResultReader reader(ctx, stmt);
  for (bool first = true;; first = false) {
    const SQLRETURN rc = reader.fetch();
    if (rc == SQL_NO_DATA) return ListRead::kDone;
    if (!odbc_ok(rc)) {
      reader.report_if_timed_out(msg::kFetchFailed);
      return ListRead::kFailed;
    }
    if (const ListRead read = read_value(reader, place, value); read != ListRead::kDone) return read;
    if (!first) list += ',';
    if (quoted) {
      list += '\'';
      for (const char c : value) list.append(c == '\'' ? 2 : 1, c);
      list += '\'';
    } else {
      list += value;
    }
    if (list.size() > kListLimit) return ListRead::kTooLong;
  }
}

// Runs the query's statement and lists its column. 1 with the list, 0 after a failure (reported where the
// database gave one).
int run_value_list(RequestContext& ctx, QueryEntry& entry, std::string_view column, bool quoted,
                   std::string& list) {
  QueryRecord& q = entry.record;
  if (!database_allowed(ctx)) return 0;
  if (!entry.selects_only || !entry.sql_ready) {
    log_line(ctx.thread_id, LOG_ERROR, "Error: ValueList runs again only a query that reads: ", q.name);
    return 0;
  }
  const int64_t start = steady_ms();
  if (!use_data_source(ctx, q.datasource, q.datasource_outside)) return 0;
  OdbcStatement stmt = execute_sql(ctx, q.sql, q.params);
  if (!stmt.valid()) return 0;
  SQLSMALLINT columns = 0;
  if (!odbc_ok(SQLNumResultCols(stmt.handle(), &columns))) {
    report_sql_error(ctx, stmt, msg::kColumnsUnreadable);
    return 0;
  }
  if (columns > kMaxResultColumns) {
    stmt = OdbcStatement();
    database_error_page(ctx, msg::kTooManyColumns);
    return 0;
  }
  log_line(ctx.thread_id, LOG_TRACE, "Execute SQL in open_query=", q.display.empty() ? q.sql : q.display);
  const int place = column_place(ctx, stmt, columns, column);
  if (place < 0) return 0;
  const ListRead read =
      place == 0 ? ListRead::kDone : read_list(ctx, stmt, static_cast<SQLUSMALLINT>(place), quoted, list);
  add_sql_ticks(ctx, start);
  if (read == ListRead::kTooLong) {
    log_line(ctx.thread_id, LOG_ERROR, "Error: ValueList longer than 8191 characters, not listed: ", q.name);
  }
  return close_statement(ctx, stmt, lease_in_use(ctx), read == ListRead::kDone ? 1 : 0);
}

// ValueList (0) and QuotedValueList (1): query "." column, raw tokens. The values come from the database.
int valuelist_value(RequestContext& ctx, std::string& call, std::size_t size, RowView row, int quoted) {
  CallReader reader(ctx, call, row);
  std::string query, dot, column;
  if (!reader.open() || reader.raw(query) == TOKEN_END || reader.raw(dot) == TOKEN_END || dot != "." ||
      reader.raw(column) == TOKEN_END) {
    return 0;
  }
  QueryEntry* entry = find_query_entry(ctx, query);
  if (entry == nullptr) return 0;
  std::string list;
  if (!run_value_list(ctx, *entry, column, quoted != 0, list)) return 0;
  if (size == 0 || list.size() > size - 1) {
    log_line(ctx.thread_id, LOG_ERROR, "Error: ValueList longer than its value may be, not listed: ", query);
    return 0;
  }
  note_argument_marks(ctx, ValueMarks{true});
  return put_value(ctx, call, size, list);
}

}  // namespace

void register_value_lists() {
  static constexpr HandlerRow kHandlers[] = {
      {"valuelist", valuelist_value},
      {"quotedvaluelist", valuelist_value},
  };
  register_handlers(kHandlers);
}

}  // namespace vyx
