// The database layer's error pages: the page of a message code, kept as the request's last database error,
// and the driver's error report (the page followed by the driver's text, and the log line).
#pragma once

#include <string_view>

#include "database/odbc.h"

namespace vyx {

struct RequestContext;

// Writes the error page of a code, and keeps the code as the request's last database error (see
// DatabaseSession). 1 when a page was written.
int database_error_page(RequestContext& ctx, std::string_view code);

// Writes the page of the code and, when the driver has an error for the handle, the driver's text, to the
// reply and logs "Error Message=" with the text. When the driver has none, the page and a line saying so: the
// caller fails all the same, and a page must not end without a word. A class 08 state marks the connection
// in use for discarding.
void report_sql_error(RequestContext& ctx, SQLSMALLINT handle_type, SQLHANDLE handle, std::string_view code);
inline void report_sql_error(RequestContext& ctx, const OdbcStatement& stmt, std::string_view code) {
  report_sql_error(ctx, SQL_HANDLE_STMT, stmt.handle(), code);
}

}  // namespace vyx
