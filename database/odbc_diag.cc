#include "database/odbc_diag.h"

#include <cstring>
#include <string_view>

namespace vyx {
namespace {

constexpr SQLSMALLINT kMessageBuffer = 512;  // at most 511 characters of driver text

}  // namespace

bool odbc_first_diag(SQLSMALLINT handle_type, SQLHANDLE handle, OdbcDiag& out) {
  SQLCHAR state[6] = {};
  SQLCHAR message[kMessageBuffer] = {};
  SQLSMALLINT length = 0;
  SQLINTEGER native = 0;
  if (!odbc_ok(SQLGetDiagRec(handle_type, handle, 1, state, &native, message, kMessageBuffer, &length))) {
    return false;
  }
  out.sqlstate.assign(reinterpret_cast<const char*>(state), strnlen(reinterpret_cast<const char*>(state), 5));
  out.native = native;
  out.message.assign(reinterpret_cast<const char*>(message),
                     strnlen(reinterpret_cast<const char*>(message), kMessageBuffer - 1));
  return true;
}

bool odbc_connection_failed(SQLSMALLINT handle_type, SQLHANDLE handle) {
  for (SQLSMALLINT record = 1;; ++record) {
    SQLCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    const SQLRETURN rc = SQLGetDiagRec(handle_type, handle, record, state, &native, nullptr, 0, &length);
    if (!odbc_ok(rc)) return false;
    if (state[0] == '0' && state[1] == '8') return true;
    // A server that ended the session (an operator's or a crash's shut-down) names it by 57P01 to 57P03;
    // a driver may not report the connection dead then.
    if (std::string_view(reinterpret_cast<const char*>(state), 4) == "57P0") return true;
  }
}

}  // namespace vyx
