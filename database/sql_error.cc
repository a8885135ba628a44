/*
 * Answers a failed database call with the page of its code, then puts the driver's first
 * diagnostic in the reply and the log.
 */
#include "database/sql_error.h"

#include "database/data_source.h"
#include "runtime/log.h"
#include "runtime/request_context.h"
#include "template/error_page.h"

namespace vyx {

int database_error_page(RequestContext& ctx, std::string_view code) {
  // Stored before the write, so the code is kept even when no page gets written.
  database_session(ctx).last_error_code.assign(code);
  return write_error_page(ctx, code);
}

void report_sql_error(RequestContext& ctx, SQLSMALLINT handle_type, SQLHANDLE handle, std::string_view code) {
  OdbcDiag diag;
  const bool has_error = odbc_first_diag(handle_type, handle, diag);
  note_connection_failure(ctx, handle_type, handle);  // may clear the connection's records: read them first
  database_error_page(ctx, code);
  // The page is already written here; without a driver record only the log gets a further line.
  if (!has_error) {
    log_write(ctx.thread_id, LOG_ERROR, "Error Message=(the driver gave no reason)\n");
    return;
  }
  ctx.channel.reply_write(diag.message);
  log_line(ctx.thread_id, LOG_ERROR, "Error Message=", diag.message);
}

}  // namespace vyx
