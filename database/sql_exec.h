// SQL execution on the request's connection: a query with its bound parameters, the affected row count of a
// data-changing statement, a result set described, bound, fetched whole and handed to the print output; the
// display width of a column; and the catalogue look-ups of a table's columns and primary keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/data_source.h"
#include "database/odbc.h"
#include "database/query_record.h"

namespace vyx {

struct RequestContext;
struct InterpreterContext;

// The row limit of a print: the smaller positive one of the print tag's and the query's; 0 on either side,
// or neither positive, is no limit (-1).
int32_t row_limit(int32_t print_max_rows, int32_t query_max_rows);

// The display width of a result column from its SQL type, precision and name; `read` says how it is read.
// The width serves what displays the column; its values are read whole.
// An unknown type writes "Unknow datatype, %d" to the reply.
int32_t column_display_width(RequestContext& ctx, SQLSMALLINT sql_type, SQLULEN precision,
                             std::string_view column_name, ColumnRead& read);

// Executes a query on the connection in use (use_data_source first) and writes its rows to the current
// print output. 1 done, 0 failed (its page written where the driver gave an error).
int do_sql(RequestContext& ctx, QueryRecord& query);

// Refuses a statement before anything reaches the data source: logs why and writes the page that says the
// statement was not run (10023). 0.
int refuse_statement(RequestContext& ctx, std::string_view why);

// Executes a statement with its bound parameters on a new statement of the connection in use. Invalid when
// there is no connection, or after a reported failure (page 10023).
OdbcStatement execute_sql(RequestContext& ctx, std::string_view sql, const std::vector<std::string>& params);

// Ends a statement that execute_sql gave: its cursor is closed under the statement time-out, with a place on
// its data source that is never refused (the connection must be left clean). `lease` is the statement's
// connection, the one in use when it ran. A close the watchdog ended is logged and discards the connection;
// a statement that had gone well (`result` not 0) then fails with page 10023. The result after the close.
int close_statement(RequestContext& ctx, OdbcStatement& stmt, ConnectionLease* lease, int result);

// Reads the result of a statement that execute_sql gave: each fetch and get-data call may wait for the
// server (a driver that fetches through a cursor asks it for every few rows), so it runs under the statement
// time-out with a place among the requests busy with the statement's data source, as the execution did. The
// place is taken at the first call and kept until let_go() or the end of the read, so that a loop that only
// reads rows takes it once.
class ResultReader {
 public:
  ResultReader(RequestContext& ctx, OdbcStatement& stmt);
  ResultReader(const ResultReader&) = delete;
  ResultReader& operator=(const ResultReader&) = delete;

  SQLRETURN fetch();
  SQLRETURN get_data(SQLUSMALLINT column, char* area, SQLLEN size, SQLLEN* indicator);
  // Gives the place back before the rows go to code that may wait on something else (row templates).
  void let_go() { place_.reset(); }
  // After a failed call: nothing more when the place was refused (its page is written); page 10023 when the
  // watchdog ended the call, its connection then discarded; else the page of `code` with the driver's text.
  void report_failure(std::string_view code);
  // As report_failure, but only for a call the watchdog ended: for reads that fail without a page otherwise.
  void report_if_timed_out(std::string_view code) {
    if (timed_out()) report_failure(code);
  }
  // Whether the watchdog ended a call of the statement.
  bool timed_out() const { return stmt_.timed_out(); }

 private:
  template <class Call>
  SQLRETURN run(Call call);

  RequestContext& ctx_;
  OdbcStatement& stmt_;
  ConnectionLease* lease_;  // the statement's connection: row templates may choose another data source
  std::optional<DataSourceBusy> place_;
  bool refused_ = false;
};

// Executes a query and keeps the names of its result columns and its first row in the query. 1 kept; 0 when
// it failed (its page written where the driver gave an error) or gave no row or no result.
int fetch_first_row(RequestContext& ctx, QueryRecord& query);
// Executes a query and counts its rows into row_count, at most `limit` of them when positive; a failed fetch
// leaves -1 (its page written). 0 when it could not be executed.
int count_result_rows(RequestContext& ctx, QueryRecord& query, int32_t limit);

// Executes the query's statement and discards any result.
int exec_statement(RequestContext& ctx, const QueryRecord& query);
// Executes a statement and logs the affected row count; does not touch the transaction state.
int exec_statement_counted(RequestContext& ctx, std::string_view sql, const std::vector<std::string>& params);

// The columns of a table from the driver's catalogue, kept when no filter is given or the filter text
// contains the column name (ignoring case). 1 when at least one was kept. A name longer than a catalogue
// name may be (512 bytes) is refused with page 10023, never cut.
int column_names(RequestContext& ctx, std::optional<std::string_view> filter, std::string_view table,
                 std::vector<std::string>& names, std::vector<int16_t>& types);
// The primary-key columns of a table (or the best row identifier when the driver has no key catalogue).
// 1 when at least one was found; a name too long to read is refused as above.
int primary_keys(RequestContext& ctx, std::string_view table, std::vector<std::string>& names);

// Logs the local time as "hh:mm:ss\n" at level 1 for the request; the log writer's result.
int log_current_time(InterpreterContext& ctx);

// Adds the milliseconds since `start_ms` (steady clock) to the request's SQL time, wrapping.
void add_sql_ticks(InterpreterContext& ctx, int64_t start_ms);

}  // namespace vyx
