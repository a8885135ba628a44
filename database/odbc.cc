#include "database/odbc.h"

#include <climits>
#include <cstring>

namespace vyx {
namespace {

constexpr SQLSMALLINT kMessageBuffer = 512;  // at most 511 characters of driver text

SQLCHAR* sql_text(const std::string& s) {
  return reinterpret_cast<SQLCHAR*>(const_cast<char*>(s.c_str()));
}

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
  }
}

// ---- environment

std::shared_ptr<OdbcEnvironment> OdbcEnvironment::create() {
  SQLHENV env = SQL_NULL_HENV;
  if (!odbc_ok(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) return nullptr;
  std::shared_ptr<OdbcEnvironment> owner(new OdbcEnvironment(env));
  if (!odbc_ok(SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0))) {
    return nullptr;
  }
  return owner;
}

OdbcEnvironment::~OdbcEnvironment() {
  SQLFreeHandle(SQL_HANDLE_ENV, handle_);
}

// ---- connection

std::unique_ptr<OdbcConnection> OdbcConnection::connect(std::shared_ptr<OdbcEnvironment> env,
                                                        std::string_view dsn, const std::string* user,
                                                        const std::string* password,
                                                        int login_timeout_seconds, OdbcDiag* failure) {
  SQLHDBC dbc = SQL_NULL_HDBC;
  if (env == nullptr || !odbc_ok(SQLAllocHandle(SQL_HANDLE_DBC, env->handle(), &dbc))) return nullptr;
  std::unique_ptr<OdbcConnection> conn(new OdbcConnection(std::move(env), dbc));
  SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT,
                    reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(login_timeout_seconds)), 0);
  const std::string name(dsn);
  const SQLRETURN rc =
      SQLConnect(dbc, sql_text(name), SQL_NTS, user ? sql_text(*user) : nullptr, user ? SQL_NTS : 0,
                 password ? sql_text(*password) : nullptr, password ? SQL_NTS : 0);
  if (!odbc_ok(rc)) {
    if (failure != nullptr && !odbc_first_diag(SQL_HANDLE_DBC, dbc, *failure)) *failure = OdbcDiag{};
    return nullptr;
  }
  conn->connected_ = true;
  return conn;
}

OdbcConnection::~OdbcConnection() {
  if (connected_) {
    // A disconnect with an open transaction is refused by some drivers.
    if (!autocommit_) SQLEndTran(SQL_HANDLE_DBC, handle_, SQL_ROLLBACK);
    SQLDisconnect(handle_);
  }
  SQLFreeHandle(SQL_HANDLE_DBC, handle_);
}

bool OdbcConnection::set_autocommit(bool on) {
  const SQLULEN value = on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF;
  if (!odbc_ok(SQLSetConnectAttr(handle_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(value), 0))) {
    return false;
  }
  autocommit_ = on;
  return true;
}

bool OdbcConnection::is_dead() const {
  SQLUINTEGER dead = SQL_CD_FALSE;
  return odbc_ok(SQLGetConnectAttr(handle_, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)) &&
         dead == SQL_CD_TRUE;
}

bool OdbcConnection::end_transaction(bool commit) {
  return odbc_ok(SQLEndTran(SQL_HANDLE_DBC, handle_, commit ? SQL_COMMIT : SQL_ROLLBACK));
}

// ---- statement

OdbcStatement::OdbcStatement(SQLHDBC connection) {
  if (!odbc_ok(SQLAllocHandle(SQL_HANDLE_STMT, connection, &handle_))) handle_ = SQL_NULL_HSTMT;
}

OdbcStatement::~OdbcStatement() {
  release();
}

OdbcStatement& OdbcStatement::operator=(OdbcStatement&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = other.handle_;
    other.handle_ = SQL_NULL_HSTMT;
  }
  return *this;
}

void OdbcStatement::release() {
  if (handle_ != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, handle_);
  handle_ = SQL_NULL_HSTMT;
}

SQLRETURN OdbcStatement::execute(std::string_view sql, const std::vector<std::string>& params) {
  if (sql.size() > static_cast<std::size_t>(INT_MAX) || params.size() > USHRT_MAX) return SQL_ERROR;
  std::vector<SQLLEN> lengths(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    const std::string& value = params[i];
    lengths[i] = static_cast<SQLLEN>(value.size());
    const SQLULEN column_size = value.empty() ? 1 : value.size();
    const SQLRETURN rc = SQLBindParameter(
        handle_, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, column_size, 0,
        const_cast<char*>(value.data()), static_cast<SQLLEN>(value.size()), &lengths[i]);
    if (!odbc_ok(rc)) return rc;
  }
  std::string text(sql);  // the driver reads a terminated text
  const SQLRETURN rc = SQLExecDirect(handle_, sql_text(text), static_cast<SQLINTEGER>(text.size()));
  // A searched UPDATE or DELETE that touched no row ran all the same.
  if (rc == SQL_NO_DATA) return SQL_SUCCESS;
  // The bound values die with this call; nothing may read them later. (Not after a failure: that would
  // clear the driver's error text.)
  if (odbc_ok(rc) && !params.empty()) SQLFreeStmt(handle_, SQL_RESET_PARAMS);
  return rc;
}

}  // namespace vyx
