// The driver's diagnostics: whether a call succeeded, a handle's first record, and whether its records tell
// of a lost connection.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <string>

namespace vyx {

// A call succeeded: SQL_SUCCESS or SQL_SUCCESS_WITH_INFO.
inline bool odbc_ok(SQLRETURN rc) {
  return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO;
}

// The first diagnostic record of a handle: state, native code and message (at most 511 characters).
struct OdbcDiag {
  std::string sqlstate;
  SQLINTEGER native = 0;
  std::string message;
};

// The first diagnostic record; false when the driver has none to give.
bool odbc_first_diag(SQLSMALLINT handle_type, SQLHANDLE handle, OdbcDiag& out);

// Whether any diagnostic record of the handle is of SQLSTATE class 08 (the connection failed or was lost) or
// says that the server ended the session (57P01 to 57P03).
bool odbc_connection_failed(SQLSMALLINT handle_type, SQLHANDLE handle);

}  // namespace vyx
