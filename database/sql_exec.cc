#include "database/sql_exec.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "database/data_source.h"
#include "database/data_source_pool.h"
#include "database/driver_connect.h"
#include "database/sql_error.h"
#include "database/statement_kind.h"
#include "database/table_output.h"
#include "platform/clock.h"
#include "runtime/layer_seams.h"
#include "runtime/locked.h"
#include "runtime/log.h"
#include "runtime/message_codes.h"
#include "runtime/request_context.h"
#include "runtime/strings.h"

namespace vyx {
namespace {

// A catalogue name of at most 128 characters, each of up to four bytes in UTF-8; a longer one is refused.
constexpr SQLLEN kCatalogNameBuffer = 4 * 128 + 1;
// The room first offered for a result column's name; a longer name is described again with more.
constexpr SQLSMALLINT kFirstNameRoom = 256;
// A described precision beyond this is no buffer size: such a column is read as a long value.
constexpr int32_t kMaxBoundWidth = 1 << 20;
// A bound buffer holds at most this much; a longer value is read on with get-data.
constexpr uint64_t kMaxBoundBytes = 1 << 16;
// A value is read with get-data in a short first piece, as most values are short and a driver may fill the
// whole of the area it is given (the SQLite driver pads it with zeros), then the rest in one piece where the
// driver tells its length, else in pieces that grow up to this.
constexpr SQLLEN kFirstPiece = 256;
constexpr SQLLEN kMaxPiece = 1 << 20;

// The fetch target of one result column during one execution.
struct ColumnBuffer {
  std::vector<char> data;
  SQLLEN buffer_length = 0;  // what the driver may fill, terminator included
  SQLLEN indicator = 0;
};

// The text a fetch left in a buffer: up to the terminator, never past the buffer.
std::string buffer_text(const char* data, SQLLEN capacity) {
  if (capacity <= 0) return {};
  return std::string(data, strnlen(data, static_cast<std::size_t>(capacity - 1)));
}

// Whether the value a length indicator describes did not fit the buffer it was fetched into.
bool passes_buffer(SQLLEN indicator, SQLLEN buffer_length) {
  return indicator == SQL_NO_TOTAL || indicator >= buffer_length;
}

// The bytes a value may take per unit of its described precision when read as text: a character takes up
// to four in UTF-8, a binary byte two hex digits.
uint64_t text_bytes_per_unit(SQLSMALLINT type) {
  switch (type) {
    case SQL_CHAR:
    case SQL_VARCHAR:
    case SQL_WCHAR:
    case SQL_WVARCHAR:
      return 4;
    case SQL_BINARY:
      return 2;
    default:
      return 1;
  }
}

int32_t at_least(SQLULEN value, int32_t floor) {
  const SQLULEN capped = std::min<SQLULEN>(value, kMaxBoundWidth + 1);
  return std::max(static_cast<int32_t>(capped), floor);
}

// What a bound column's buffer holds, terminator included: its declared size as text and at least its
// display width (a DATE keeps its last digit). A value that passes it is read on, so its size only saves
// calls.
SQLLEN bound_buffer_length(SQLSMALLINT type, SQLULEN precision, int32_t width) {
  const uint64_t declared = std::min<uint64_t>(precision, kMaxBoundWidth) * text_bytes_per_unit(type);
  const uint64_t room = std::max<uint64_t>(declared, static_cast<uint64_t>(std::max(width, 0)));
  return static_cast<SQLLEN>(std::min(room, kMaxBoundBytes) + 1);
}

// Reads a column of the current row whole with get-data, from its start, into `value` (whose memory serves
// again); false after a reported failure.
bool read_whole_value(ResultReader& reader, SQLUSMALLINT column, std::string& value) {
  value.clear();
  for (SQLLEN piece = kFirstPiece;;) {
    const std::size_t start = value.size();
    value.resize(start + static_cast<std::size_t>(piece));
    SQLLEN indicator = 0;
    const SQLRETURN rc = reader.get_data(column, value.data() + start, piece, &indicator);
    if (rc == SQL_NO_DATA) {
      value.resize(start);
      return true;
    }
    if (!odbc_ok(rc)) {
      value.clear();
      reader.report_failure(msg::kFetchFailed);
      return false;
    }
    if (indicator == SQL_NULL_DATA) {
      value.clear();
      return true;
    }
    const std::size_t got = strnlen(value.data() + start, static_cast<std::size_t>(piece - 1));
    value.resize(start + got);
    const bool more = rc == SQL_SUCCESS_WITH_INFO && passes_buffer(indicator, piece) &&
                      got == static_cast<std::size_t>(piece - 1);
    if (!more) return true;
    // The indicator tells what was left before this piece.
    piece = indicator == SQL_NO_TOTAL ? std::min(piece * 2, kMaxPiece) : indicator - (piece - 1) + 1;
  }
}

// The value of a bound column after a fetch into `value` (whose memory serves again): a value that passed
// its buffer is read whole with get-data. False after a reported failure.
bool read_bound_value(ResultReader& reader, const ColumnBuffer& column, SQLUSMALLINT place,
                      std::string& value) {
  if (column.indicator == SQL_NULL_DATA || column.buffer_length <= 0) {
    value.clear();
    return true;
  }
  if (passes_buffer(column.indicator, column.buffer_length)) return read_whole_value(reader, place, value);
  const char* data = column.data.data();
  value.assign(data, strnlen(data, static_cast<std::size_t>(column.buffer_length - 1)));
  return true;
}

// Describes a result column, its name whole. False when the driver fails or the name passes every room.
bool describe_column(OdbcStatement& stmt, SQLUSMALLINT column, std::string& name, SQLSMALLINT& type,
                     SQLULEN& precision) {
  for (SQLSMALLINT room = kFirstNameRoom;; room = static_cast<SQLSMALLINT>(std::min(2 * room, 0x7FFF))) {
    name.assign(static_cast<std::size_t>(room), '\0');
    SQLSMALLINT name_length = 0, scale = 0, nullable = 0;
    if (!odbc_ok(SQLDescribeCol(stmt.handle(), column, reinterpret_cast<SQLCHAR*>(name.data()), room,
                                &name_length, &type, &precision, &scale, &nullable)))
      return false;
    const std::size_t length = strnlen(name.data(), static_cast<std::size_t>(room - 1));
    name.resize(length);
    if (length < static_cast<std::size_t>(room - 1)) return true;
    if (room == 0x7FFF) return false;
  }
}

// Describes every result column into the query and binds the fetch buffers. 0 after a reported failure.
int describe_columns(RequestContext& ctx, OdbcStatement& stmt, QueryRecord& query,
                     std::vector<ColumnBuffer>& buffers) {
  const auto count = static_cast<std::size_t>(query.column_count);
  query.column_names.resize(count);
  query.values.resize(count);
  query.widths.resize(count);
  query.bound.resize(count);
  buffers.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto column = static_cast<SQLUSMALLINT>(i + 1);
    SQLSMALLINT type = 0;
    SQLULEN precision = 0;
    if (!describe_column(stmt, column, query.column_names[i], type, precision)) {
      report_sql_error(ctx, stmt, msg::kColumnsUnreadable);
      return 0;
    }
    ColumnRead read = kColumnBound;
    query.widths[i] = column_display_width(ctx, type, precision, query.column_names[i], read);
    query.bound[i] = read;
    query.values[i].clear();
    if (read != kColumnBound) continue;
    ColumnBuffer& buffer = buffers[i];
    buffer.buffer_length = bound_buffer_length(type, precision, query.widths[i]);
    buffer.data.assign(static_cast<std::size_t>(buffer.buffer_length), '\0');
    if (!odbc_ok(SQLBindCol(stmt.handle(), column, SQL_C_CHAR, buffer.data.data(), buffer.buffer_length,
                            &buffer.indicator))) {
      report_sql_error(ctx, stmt, msg::kColumnsUnreadable);
      return 0;
    }
  }
  query.buffers_ready = true;
  return 1;
}

// The values of the row just fetched; 0 after a reported get-data failure.
int read_row(ResultReader& reader, QueryRecord& query, const std::vector<ColumnBuffer>& buffers,
             std::vector<std::string>& row) {
  row.resize(buffers.size());
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    switch (query.bound[i]) {
      case kColumnBound:
        if (!read_bound_value(reader, buffers[i], static_cast<SQLUSMALLINT>(i + 1), row[i])) return 0;
        break;
      case kColumnGetData:
        if (!read_whole_value(reader, static_cast<SQLUSMALLINT>(i + 1), row[i])) return 0;
        query.widths[i] = static_cast<int32_t>(row[i].size()) + 1;
        break;
      default:
        row[i].clear();
        break;
    }
  }
  return 1;
}

// Rows reach the groups and row templates, or (group_output false) the table being written: its header row
// before the first, then the row through the execution's work buffer.
void write_row(RequestContext& ctx, const QueryRecord& query, const std::vector<std::string>& row,
               int32_t row_number, TableRows& table_rows) {
  const LayerSeams& seams = layer_seams();
  if (ctx.print.group_output) {
    if (seams.write_query_row != nullptr) seams.write_query_row(ctx, query, row, row_number == 1 ? 0 : 1);
    return;
  }
  if (ctx.print.output_kind != kOutputTable) return;
  const RowView view{query.column_names.data(), row.data(), static_cast<uint16_t>(row.size())};
  if (row_number == 1) write_header_row(ctx, view);
  write_table_row(ctx, view, table_rows);
}

void finish_output(RequestContext& ctx) {
  const LayerSeams& seams = layer_seams();
  if (ctx.print.group_output && seams.end_query_rows != nullptr) seams.end_query_rows(ctx);
  if (ctx.print.output_kind == kOutputTable)
    ctx.channel.reply_write(ctx.print.table_style == kTableHtml ? "</TABLE>" : "</TT></PRE>");
}

// A data-changing statement ran: its count becomes the query's row count (its recordcount, since such a
// statement never runs again to be counted; -1 when the driver cannot tell) and is logged; a block rolls back
// when an INSERT, UPDATE or DELETE changed no row. 0 after a reported failure.
int finish_changing_statement(RequestContext& ctx, OdbcStatement& stmt, QueryRecord& query) {
  SQLLEN rows = -1;
  if (!odbc_ok(SQLRowCount(stmt.handle(), &rows))) {
    report_sql_error(ctx, stmt, msg::kColumnsUnreadable);
    return 0;
  }
  query.row_count = rows < 0 ? -1 : static_cast<int32_t>(std::min<SQLLEN>(rows, INT32_MAX));
  if (rows >= 1) {
    log_writef(ctx.thread_id, LOG_TRACE, "%lld rows affected.\n", static_cast<long long>(rows));
  } else {
    constexpr SqlKindSet kChanging =
        kind_bit(SQL_KIND_INSERT) | kind_bit(SQL_KIND_UPDATE) | kind_bit(SQL_KIND_DELETE);
    if (ctx.transaction_state > 0 && (statement_kinds(query.sql) & kChanging) != 0) {
      ctx.transaction_state = -ctx.transaction_state;
    }
    log_trace(ctx.thread_id, "Operation successful\n");
  }
  log_trace(ctx.thread_id, "End do_sql\n");
  return 1;
}

// Fetches the rows of an executed result set up to the row limit and writes each; 0 after a reported
// failure.
int write_rows(RequestContext& ctx, OdbcStatement& stmt, QueryRecord& query,
               const std::vector<ColumnBuffer>& buffers) {
  const int32_t limit = row_limit(ctx.print.max_rows, query.max_rows);
  ResultReader reader(ctx, stmt);
  std::vector<std::string> row;
  TableRows table_rows;
  for (;;) {
    const SQLRETURN rc = reader.fetch();
    if (rc == SQL_NO_DATA) return 1;
    if (!odbc_ok(rc)) {
      log_write(ctx.thread_id, LOG_ERROR, "Error: Fetch Data Error\n");
      query.row_count = -1;
      reader.report_failure(msg::kFetchFailed);
      return 0;
    }
    ++query.row_count;
    if (read_row(reader, query, buffers, row) == 0) return 0;
    if (ctx.print.group_output) reader.let_go();  // the row templates may wait on anything
    write_row(ctx, query, row, query.row_count, table_rows);
    // The row becomes the query's last row; the one before lends its memory to the next fetch, which
    // writes every value of it.
    query.values.swap(row);
    if (limit > 0 && query.row_count >= limit) return 1;
  }
}

// Writes the rows of an executed result set; 0 after a reported failure.
int write_result_set(RequestContext& ctx, OdbcStatement& stmt, QueryRecord& query) {
  std::vector<ColumnBuffer> buffers;
  if (describe_columns(ctx, stmt, query, buffers) == 0) return 0;
  log_trace(ctx.thread_id, "SQL execution succeed with time = ");
  log_current_time(ctx);
  if (ctx.print.output_kind == kOutputTable) write_table_opening(ctx);
  query.in_output = true;
  query.row_count = 0;
  const int written = write_rows(ctx, stmt, query, buffers);
  if (written != 0) finish_output(ctx);
  query.in_output = false;
  if (written != 0) log_trace(ctx.thread_id, "End do_sql\n");
  return written;
}

// A result of more columns than a query may have: the statement is closed and the page written. True then.
bool refuse_wide_result(RequestContext& ctx, OdbcStatement& stmt, std::size_t columns) {
  if (columns <= static_cast<std::size_t>(kMaxResultColumns)) return false;
  close_statement(ctx, stmt, lease_in_use(ctx), 0);
  database_error_page(ctx, msg::kTooManyColumns);
  return true;
}

// A failed driver call: its page and the driver's text. A call the watchdog ended past its time-out always
// writes its page (the driver may have no text for it) and its connection is not used again.
void report_failed_call(RequestContext& ctx, const OdbcStatement& stmt, std::string_view code) {
  if (!stmt.timed_out()) {
    report_sql_error(ctx, stmt, code);
    return;
  }
  log_writef(ctx.thread_id, LOG_ERROR, "Error: SQL statement ended after its time-out of %d ms\n",
             static_cast<int>(statement_timeout_ms()));
  // A statement whose cancel did not return in time is not asked for its text.
  OdbcDiag diag;
  if (stmt.usable() && odbc_first_diag(SQL_HANDLE_STMT, stmt.handle(), diag)) {
    report_sql_error(ctx, stmt, msg::kStatementFailed);
  } else {
    database_error_page(ctx, msg::kStatementFailed);
  }
  discard_connection_in_use(ctx);
}

// Runs a catalogue call on the statement with a busy place on the data source; as a failed execution when
// the watchdog ended it.
template <class Call>
SQLRETURN run_catalogue(RequestContext& ctx, OdbcStatement& stmt, Call call) {
  SQLRETURN rc;
  {
    const DataSourceBusy busy(ctx);
    if (!busy.held()) return SQL_ERROR;
    rc = stmt.run_watched(call);
  }
  if (stmt.timed_out()) {
    discard_connection_in_use(ctx);
    if (!odbc_ok(rc)) report_failed_call(ctx, stmt, msg::kStatementFailed);
  }
  return rc;
}

// A name of a catalogue row into `text`; false when it did not fit its buffer, as no cut name may stand for
// a table or column.
bool catalogue_name(const char* data, SQLLEN indicator, std::string& text) {
  if (indicator == SQL_NULL_DATA) {
    text.clear();
    return true;
  }
  if (passes_buffer(indicator, kCatalogNameBuffer)) return false;
  text = buffer_text(data, kCatalogNameBuffer);
  return true;
}

// A catalogue name too long to read: the statement is closed and the page written. 0.
int refuse_long_name(RequestContext& ctx, OdbcStatement& stmt) {
  close_statement(ctx, stmt, lease_in_use(ctx), 0);
  return refuse_statement(ctx, "a name in the catalogue is longer than a name may be (512 bytes)");
}

// A statement on the connection in use, invalid when there is none or it cannot be made.
OdbcStatement new_statement(RequestContext& ctx) {
  OdbcConnection* conn = current_connection(ctx);
  return conn != nullptr ? OdbcStatement(*conn) : OdbcStatement();
}

}  // namespace

ResultReader::ResultReader(RequestContext& ctx, OdbcStatement& stmt)
    : ctx_(ctx), stmt_(stmt), lease_(lease_in_use(ctx)) {}

template <class Call>
SQLRETURN ResultReader::run(Call call) {
  if (!place_.has_value()) {
    const LeaseInUse in_use(ctx_, lease_);
    place_.emplace(ctx_);  // a refusal writes its own page
    if (!place_->held()) {
      place_.reset();
      refused_ = true;
      return SQL_ERROR;
    }
  }
  const SQLRETURN rc = stmt_.run_watched(call);
  // Ended or not, a call the watchdog acted on leaves the connection in doubt.
  if (stmt_.timed_out() && lease_ != nullptr) lease_->broken = true;
  return rc;
}

SQLRETURN ResultReader::fetch() {
  return run([](SQLHSTMT statement) { return SQLFetch(statement); });
}

SQLRETURN ResultReader::get_data(SQLUSMALLINT column, char* area, SQLLEN size, SQLLEN* indicator) {
  return run(
      [=](SQLHSTMT statement) { return SQLGetData(statement, column, SQL_C_CHAR, area, size, indicator); });
}

int close_statement(RequestContext& ctx, OdbcStatement& stmt, ConnectionLease* lease, int result) {
  bool closed = true;
  {
    const DataSourceBusy busy(lease);
    closed = stmt.close();
  }
  if (closed) return result;
  if (lease != nullptr) lease->broken = true;
  log_writef(ctx.thread_id, LOG_ERROR, "Error: closing a statement ended after its time-out of %d ms\n",
             static_cast<int>(statement_timeout_ms()));
  if (result != 0) database_error_page(ctx, msg::kStatementFailed);
  return 0;
}

void ResultReader::report_failure(std::string_view code) {
  if (refused_) return;
  const LeaseInUse in_use(ctx_, lease_);
  report_failed_call(ctx_, stmt_, code);
}

int refuse_statement(RequestContext& ctx, std::string_view why) {
  log_line(ctx.thread_id, LOG_ERROR, "Error: SQL statement refused: ", why);
  database_error_page(ctx, msg::kStatementFailed);
  return 0;
}

namespace {

// Whether the server reads a backslash in a plain literal as an escape (PostgreSQL with
// standard_conforming_strings off), asked at the time since a session may change it; nullopt when its answer
// cannot be read.
std::optional<bool> reads_backslash_escapes(OdbcStatement& stmt) {
  if (!odbc_ok(stmt.execute("SHOW standard_conforming_strings", {}))) return std::nullopt;
  char value[8] = {};
  SQLLEN length = 0;
  const bool read = odbc_ok(SQLFetch(stmt.handle())) &&
                    odbc_ok(SQLGetData(stmt.handle(), 1, SQL_C_CHAR, value, sizeof value, &length));
  SQLFreeStmt(stmt.handle(), SQL_CLOSE);
  const std::string_view answer = read ? std::string_view(value) : std::string_view();
  if (answer == "on") return false;
  if (answer == "off") return true;
  return std::nullopt;
}

// Whether the data source in use has its driver declare a cursor for each query, with the parameters written
// into the declaring text.
bool fetches_through_declared_cursors(RequestContext& ctx) {
  const ConnectionLease* lease = lease_in_use(ctx);
  return lease != nullptr && lease->pool != nullptr && declares_cursors(lease->pool->name);
}

// Where values from outside the template are bound: whether the server and its driver read the statement as
// the composer did and keep the values apart from its text; a statement for which that is unclear is
// refused. Only PostgreSQL needs asking.
bool values_stay_apart(RequestContext& ctx, OdbcStatement& stmt, std::string_view sql) {
  OdbcConnection* connection = current_connection(ctx);
  if (connection == nullptr || !connection->server_is_postgres()) return true;
  if (fetches_through_declared_cursors(ctx)) {
    refuse_statement(ctx,
                     "the data source fetches through declared cursors (UseDeclareFetch), where the driver "
                     "writes the values from outside the template into the statement's text");
    return false;
  }
  if (holds_statement_end(sql)) {
    refuse_statement(ctx,
                     "a statement holding \";\" would have the driver write the values from outside the "
                     "template into its text");
    return false;
  }
  // Where the server reads backslashes in the template's literals as escapes, its literals end elsewhere
  // than the composer found them, and the values it bound would stand elsewhere.
  if (sql.find('\\') == std::string_view::npos) return true;
  const std::optional<bool> escapes = reads_backslash_escapes(stmt);
  if (escapes == false) return true;
  refuse_statement(ctx,
                   escapes.has_value()
                       ? "the data source reads backslashes in literals as escapes, which leaves unclear "
                         "where a value from outside the template stands"
                       : "the data source did not tell how it reads backslashes in literals, which leaves "
                         "unclear where a value from outside the template stands");
  return false;
}

}  // namespace

OdbcStatement execute_sql(RequestContext& ctx, std::string_view sql, const std::vector<std::string>& params) {
  OdbcStatement stmt = new_statement(ctx);
  if (!stmt.valid()) return stmt;
  SQLRETURN rc;
  {
    const DataSourceBusy busy(ctx);
    if (!busy.held()) return OdbcStatement();
    if (!params.empty() && !values_stay_apart(ctx, stmt, sql)) return OdbcStatement();
    rc = stmt.execute(sql, params);
  }
  if (!odbc_ok(rc)) {
    report_failed_call(ctx, stmt, msg::kStatementFailed);
    return OdbcStatement();
  }
  if (stmt.timed_out()) discard_connection_in_use(ctx);  // it ran after all; the connection is in doubt
  return stmt;
}

int32_t row_limit(int32_t print_max_rows, int32_t query_max_rows) {
  if (print_max_rows >= 1 && query_max_rows < 0) return print_max_rows;
  if (print_max_rows < 0 && query_max_rows >= 1) return query_max_rows;
  if (print_max_rows >= 1 && query_max_rows >= 1) return std::min(print_max_rows, query_max_rows);
  return -1;
}

int32_t column_display_width(RequestContext& ctx, SQLSMALLINT sql_type, SQLULEN precision,
                             std::string_view column_name, ColumnRead& read) {
  const auto name_length = static_cast<int32_t>(column_name.size());
  read = kColumnBound;
  int32_t width = 0;
  switch (sql_type) {
    case SQL_CHAR:
    case SQL_VARCHAR:
    case SQL_WCHAR:
    case SQL_WVARCHAR:
      width = std::max(at_least(precision, 0) + 1, name_length);
      break;
    case SQL_NUMERIC:
    case SQL_DECIMAL:
      width = std::max(at_least(precision, 0) + 2, name_length);
      break;
    case SQL_INTEGER:
      width = std::max(11, name_length);
      break;
    case SQL_SMALLINT:
    case SQL_TINYINT:
      width = std::max(6, name_length);
      break;
    case SQL_FLOAT:
    case SQL_DOUBLE:
      width = std::max(22, name_length);
      break;
    case SQL_REAL:
      width = std::max(13, name_length);
      break;
    case SQL_DATE:
    case SQL_TYPE_DATE:
      width = at_least(precision, 10);
      break;
    case SQL_TIME:
    case SQL_TYPE_TIME:
      width = at_least(precision, 8);
      break;
    case SQL_TIMESTAMP:
    case SQL_TYPE_TIMESTAMP:
      width = at_least(precision, 23);
      break;
    case SQL_BIGINT:
      width = at_least(precision, 20);
      break;
    case SQL_BIT:
      width = (precision == 0 || precision == 4294967295u) ? 1 : at_least(precision, 0) + 1;
      break;
    case SQL_BINARY:
      width = std::max(at_least(precision, 0), 2 * name_length);
      break;
    case SQL_LONGVARCHAR:
    case SQL_WLONGVARCHAR:
      read = kColumnGetData;
      return 0;
    default: {
      char text[48];
      locked_sprintf(text, sizeof text, "Unknow datatype, %d", static_cast<int>(sql_type));
      ctx.channel.reply_write(text);
      read = kColumnUnread;
      return 0;
    }
  }
  if (width > kMaxBoundWidth) {
    read = kColumnGetData;
    return 0;
  }
  return width;
}

namespace {

// The result of an executed statement, written; 0 after a reported failure.
int write_statement_result(RequestContext& ctx, OdbcStatement& stmt, QueryRecord& query) {
  SQLSMALLINT columns = 0;
  if (!odbc_ok(SQLNumResultCols(stmt.handle(), &columns))) {
    report_sql_error(ctx, stmt, msg::kColumnsUnreadable);
    return 0;
  }
  query.column_count = columns;
  if (columns <= 0) {
    query.column_count = 0;
    return finish_changing_statement(ctx, stmt, query);
  }
  log_trace(ctx.thread_id, "This is a select SQL statement\n");
  if (refuse_wide_result(ctx, stmt, static_cast<std::size_t>(columns))) return 0;
  return write_result_set(ctx, stmt, query);
}

// Keeps the names of the result's columns and its first row in the query; 1 kept.
int read_first_row(RequestContext& ctx, OdbcStatement& stmt, QueryRecord& query) {
  log_trace(ctx.thread_id, "SQL query execution succeed in Query_Value\n");
  SQLSMALLINT columns = 0;
  if (!odbc_ok(SQLNumResultCols(stmt.handle(), &columns)) || columns <= 0) return 0;
  if (refuse_wide_result(ctx, stmt, static_cast<std::size_t>(columns))) return 0;
  log_line(ctx.thread_id, LOG_TRACE,
           "Execute SQL in open_query=", query.display.empty() ? query.sql : query.display);
  query.column_count = columns;
  std::vector<ColumnBuffer> buffers;
  if (!describe_columns(ctx, stmt, query, buffers)) return 0;
  ResultReader reader(ctx, stmt);
  if (!odbc_ok(reader.fetch())) {
    reader.report_if_timed_out(msg::kFetchFailed);
    return 0;
  }
  query.first_row_loaded = true;
  return read_row(reader, query, buffers, query.values);
}

// Counts the rows of the result up to the limit; -1 after a reported failure.
void count_rows(RequestContext& ctx, OdbcStatement& stmt, QueryRecord& query, int32_t limit) {
  query.row_count = 0;
  ResultReader reader(ctx, stmt);
  for (;;) {
    const SQLRETURN rc = reader.fetch();
    if (rc == SQL_NO_DATA) return;
    if (!odbc_ok(rc)) {
      reader.report_failure(msg::kFetchFailed);
      query.row_count = -1;
      return;
    }
    ++query.row_count;
    if (limit > 0 && query.row_count >= limit) return;
  }
}

// Logs the count of rows a statement without a result changed.
void log_counted(RequestContext& ctx, OdbcStatement& stmt) {
  SQLSMALLINT columns = 0;
  if (odbc_ok(SQLNumResultCols(stmt.handle(), &columns)) && columns > 0) return;
  SQLLEN rows = -1;
  SQLRowCount(stmt.handle(), &rows);
  if (rows >= 1) {
    log_writef(ctx.thread_id, LOG_TRACE, "%lld rows affected.\n", static_cast<long long>(rows));
  } else {
    log_trace(ctx.thread_id, "Operation successful\n");
  }
}

}  // namespace

int do_sql(RequestContext& ctx, QueryRecord& query) {
  if (log_enabled(LOG_TRACE)) {
    // The composed display text masks secrets; the bound values themselves are never logged.
    log_line(ctx.thread_id, LOG_TRACE,
             "Starting execute SQL: ", query.display.empty() ? query.sql : query.display);
    log_trace(ctx.thread_id, "at time = ");
    log_current_time(ctx);
  }
  OdbcStatement stmt = execute_sql(ctx, query.sql, query.params);
  if (!stmt.valid()) return 0;
  ConnectionLease* const lease = lease_in_use(ctx);  // row templates may choose another data source
  return close_statement(ctx, stmt, lease, write_statement_result(ctx, stmt, query));
}

int fetch_first_row(RequestContext& ctx, QueryRecord& query) {
  OdbcStatement stmt = execute_sql(ctx, query.sql, query.params);
  if (!stmt.valid()) return 0;
  return close_statement(ctx, stmt, lease_in_use(ctx), read_first_row(ctx, stmt, query));
}

int count_result_rows(RequestContext& ctx, QueryRecord& query, int32_t limit) {
  OdbcStatement stmt = execute_sql(ctx, query.sql, query.params);
  if (!stmt.valid()) return 0;
  count_rows(ctx, stmt, query, limit);
  // A failed count is told by the count, as a failed fetch.
  if (close_statement(ctx, stmt, lease_in_use(ctx), query.row_count >= 0 ? 1 : 0) == 0) query.row_count = -1;
  return 1;
}

int exec_statement(RequestContext& ctx, const QueryRecord& query) {
  OdbcStatement stmt = execute_sql(ctx, query.sql, query.params);
  return stmt.valid() ? close_statement(ctx, stmt, lease_in_use(ctx), 1) : 0;
}

int exec_statement_counted(RequestContext& ctx, std::string_view sql,
                           const std::vector<std::string>& params) {
  OdbcStatement stmt = execute_sql(ctx, sql, params);
  if (!stmt.valid()) return 0;
  log_counted(ctx, stmt);
  return close_statement(ctx, stmt, lease_in_use(ctx), 1);
}

int column_names(RequestContext& ctx, std::optional<std::string_view> filter, std::string_view table,
                 std::vector<std::string>& names, std::vector<int16_t>& types) {
  names.clear();
  types.clear();
  OdbcStatement stmt = new_statement(ctx);
  if (!stmt.valid()) return 0;
  std::string table_name(table);
  const SQLRETURN listed = run_catalogue(ctx, stmt, [&table_name](SQLHSTMT statement) {
    return SQLColumns(statement, nullptr, 0, nullptr, 0, reinterpret_cast<SQLCHAR*>(table_name.data()),
                      SQL_NTS, nullptr, 0);
  });
  if (listed != SQL_SUCCESS) {
    log_trace(ctx.thread_id, "Out column_names...\n");
    return 0;
  }
  char row_table[kCatalogNameBuffer] = {}, name[kCatalogNameBuffer] = {};
  SQLLEN table_ind = 0, name_ind = 0, type_ind = 0;
  SQLSMALLINT type = 0;
  SQLBindCol(stmt.handle(), 3, SQL_C_CHAR, row_table, kCatalogNameBuffer, &table_ind);
  SQLBindCol(stmt.handle(), 4, SQL_C_CHAR, name, kCatalogNameBuffer, &name_ind);
  SQLBindCol(stmt.handle(), 5, SQL_C_SSHORT, &type, 0, &type_ind);
  std::string row_table_text, name_text;
  ResultReader reader(ctx, stmt);
  for (;;) {
    const SQLRETURN rc = reader.fetch();
    if (rc == SQL_NO_DATA) break;
    if (!odbc_ok(rc)) {
      reader.report_failure(msg::kFetchFailed);
      return 0;
    }
    // The catalogue reads the table name as a pattern ('_' and '%'): keep only the table asked for.
    if (!catalogue_name(row_table, table_ind, row_table_text)) return refuse_long_name(ctx, stmt);
    if (table_ind == SQL_NULL_DATA || !equals_nocase(row_table_text, table)) continue;
    if (!catalogue_name(name, name_ind, name_text)) return refuse_long_name(ctx, stmt);
    if (filter.has_value() && find_nocase(*filter, name_text) == std::string_view::npos) continue;
    if (refuse_wide_result(ctx, stmt, names.size() + 1)) return 0;
    names.push_back(name_text);
    types.push_back(type);
  }
  log_trace(ctx.thread_id, "Out column_names...\n");
  return names.empty() ? 0 : 1;
}

int primary_keys(RequestContext& ctx, std::string_view table, std::vector<std::string>& names) {
  names.clear();
  log_line(ctx.thread_id, LOG_TRACE, "In primary_keys, tablename=", table);
  OdbcConnection* conn = current_connection(ctx);
  if (conn == nullptr) return 0;
  SQLUSMALLINT supported = SQL_FALSE;
  if (!odbc_ok(SQLGetFunctions(conn->handle(), SQL_API_SQLPRIMARYKEYS, &supported))) supported = SQL_FALSE;
  OdbcStatement stmt(*conn);
  if (!stmt.valid()) return 0;
  std::string table_name(table);
  auto* table_text = reinterpret_cast<SQLCHAR*>(table_name.data());
  const SQLUSMALLINT name_column = supported == SQL_TRUE ? 4 : 2;
  SQLRETURN rc = run_catalogue(ctx, stmt, [supported, table_text](SQLHSTMT statement) {
    return supported == SQL_TRUE
               ? SQLPrimaryKeys(statement, nullptr, 0, nullptr, 0, table_text, SQL_NTS)
               : SQLSpecialColumns(statement, SQL_BEST_ROWID, nullptr, 0, nullptr, 0, table_text, SQL_NTS,
                                   SQL_SCOPE_TRANSACTION, SQL_NO_NULLS);
  });
  if (!odbc_ok(rc)) {
    if (!stmt.timed_out()) report_sql_error(ctx, stmt, msg::kColumnsUnreadable);
    return 0;
  }
  char name[kCatalogNameBuffer] = {};
  SQLLEN name_ind = 0;
  SQLBindCol(stmt.handle(), name_column, SQL_C_CHAR, name, kCatalogNameBuffer, &name_ind);
  ResultReader reader(ctx, stmt);
  for (;;) {
    rc = reader.fetch();
    if (rc == SQL_NO_DATA) break;
    if (!odbc_ok(rc)) {
      reader.report_failure(msg::kFetchFailed);
      return 0;
    }
    std::string key;
    if (!catalogue_name(name, name_ind, key)) return refuse_long_name(ctx, stmt);
    names.push_back(std::move(key));
  }
  return names.empty() ? 0 : 1;
}

int log_current_time(InterpreterContext& ctx) {
  if (!log_enabled(LOG_TRACE)) return 1;  // as the write would give, without reading the clock
  const std::time_t now = locked_time(nullptr);
  const std::tm local = locked_localtime(&now);
  char text[32];
  locked_sprintf(text, sizeof text, "%02d:%02d:%02d\n", local.tm_hour, local.tm_min, local.tm_sec);
  return log_write(ctx.thread_id, LOG_TRACE, text);
}

void add_sql_ticks(InterpreterContext& ctx, int64_t start_ms) {
  const auto elapsed = static_cast<uint32_t>(steady_ms() - start_ms);
  ctx.sql_ticks = static_cast<int32_t>(static_cast<uint32_t>(ctx.sql_ticks) + elapsed);
}

}  // namespace vyx
