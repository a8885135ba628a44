#include "database/odbc.h"

#include <dlfcn.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <set>

#include "runtime/strings.h"

namespace vyx {
namespace {

constexpr SQLSMALLINT kMessageBuffer = 512;  // at most 511 characters of driver text

SQLCHAR* sql_text(const std::string& s) {
  return reinterpret_cast<SQLCHAR*>(const_cast<char*>(s.c_str()));
}

// ---- the SQLite library under a driver

// SQLite counts every allocation in process-wide statistics behind one mutex while SQLITE_CONFIG_MEMSTATUS is
// on (its default, which the SQLite ODBC driver keeps): under concurrent requests the workers queue on that
// mutex. Nothing here reads the statistics, so they are switched off. The setting is only accepted before the
// library first initialises, that is before the driver's first connection, and the driver is loaded only by
// that connection: so before a data source's first connection its driver is loaded here, and when that
// brought the SQLite library in, the library is configured through dlsym. No build dependency on SQLite.
// The library is also switched from serialized to multi-thread mode: a pooled connection, and every statement
// of it, serves one request at a time (handed over under the pool's lock), so the mutex the library takes
// around every call on a connection (tens of thousands of instructions on a page of a hundred rows) guards
// nothing.
constexpr int kSqliteConfigMemstatus = 9;    // SQLITE_CONFIG_MEMSTATUS of sqlite3.h
constexpr int kSqliteConfigMultithread = 2;  // SQLITE_CONFIG_MULTITHREAD of sqlite3.h

std::string text_of(const SQLCHAR* text) {
  return reinterpret_cast<const char*>(text);
}

// The driver library of a data source as the driver manager knows it (its Driver entry: a path, or the name
// of an installed driver whose Driver entry is the path); empty when not found.
std::string driver_library(SQLHENV env, const std::string& dsn) {
  SQLCHAR name[SQL_MAX_DSN_LENGTH + 1];
  SQLCHAR driver[1024];
  SQLSMALLINT name_length = 0, driver_length = 0;
  std::string found;
  for (SQLUSMALLINT dir = SQL_FETCH_FIRST; odbc_ok(
           SQLDataSources(env, dir, name, sizeof name, &name_length, driver, sizeof driver, &driver_length));
       dir = SQL_FETCH_NEXT) {
    if (found.empty() && equals_nocase(text_of(name), dsn)) found = text_of(driver);
  }
  if (found.empty() || found.front() == '/') return found;
  SQLCHAR attributes[4096];
  SQLSMALLINT attributes_length = 0;
  std::string path;
  for (SQLUSMALLINT dir = SQL_FETCH_FIRST; odbc_ok(SQLDrivers(
           env, dir, name, sizeof name, &name_length, attributes, sizeof attributes, &attributes_length));
       dir = SQL_FETCH_NEXT) {
    if (!path.empty() || text_of(name) != found) continue;
    // Attributes: "key=value" texts, each ended by a NUL, the list by another.
    for (const char* a = reinterpret_cast<const char*>(attributes); *a != '\0'; a += std::strlen(a) + 1) {
      const std::string_view entry(a);
      if (entry.size() >= 7 && equals_nocase(entry.substr(0, 7), "Driver=")) path = entry.substr(7);
    }
  }
  return path;
}

void switch_off_sqlite_statistics(SQLHENV env, const std::string& dsn) {
  static std::mutex mutex;
  static std::set<std::string> prepared;  // data sources whose driver was looked at
  static bool done = false;
  std::lock_guard lock(mutex);
  if (done || !prepared.insert(dsn).second) return;
  const std::string library = driver_library(env, dsn);
  // Kept loaded for good: the driver manager loads the same library when it connects.
  if (library.empty() || ::dlopen(library.c_str(), RTLD_NOW | RTLD_NODELETE) == nullptr) return;
  void* sqlite = ::dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_NOLOAD);
  if (sqlite == nullptr) return;  // not a driver over SQLite
  using Config = int (*)(int, ...);
  if (auto config = reinterpret_cast<Config>(::dlsym(sqlite, "sqlite3_config"))) {
    config(kSqliteConfigMemstatus, 0);  // refused when the library runs already: nothing more to do then
    config(kSqliteConfigMultithread);
  }
  ::dlclose(sqlite);
  done = true;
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
  switch_off_sqlite_statistics(env->handle(), std::string(dsn));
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
  if (kept_statement_ != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, kept_statement_);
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

SQLHSTMT OdbcConnection::take_statement() {
  SQLHSTMT statement = kept_statement_;
  kept_statement_ = SQL_NULL_HSTMT;
  if (statement == SQL_NULL_HSTMT && !odbc_ok(SQLAllocHandle(SQL_HANDLE_STMT, handle_, &statement))) {
    return SQL_NULL_HSTMT;
  }
  return statement;
}

void OdbcConnection::keep_statement(SQLHSTMT statement) {
  if (kept_statement_ == SQL_NULL_HSTMT) {
    kept_statement_ = statement;
  } else {
    SQLFreeHandle(SQL_HANDLE_STMT, statement);
  }
}

// ---- statement

OdbcStatement::OdbcStatement(SQLHDBC connection) {
  if (!odbc_ok(SQLAllocHandle(SQL_HANDLE_STMT, connection, &handle_))) handle_ = SQL_NULL_HSTMT;
}

OdbcStatement::OdbcStatement(OdbcConnection& connection) : handle_(connection.take_statement()) {
  if (handle_ != SQL_NULL_HSTMT) home_ = &connection;
}

OdbcStatement::~OdbcStatement() {
  release();
}

OdbcStatement& OdbcStatement::operator=(OdbcStatement&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = other.handle_;
    home_ = other.home_;
    other.handle_ = SQL_NULL_HSTMT;
    other.home_ = nullptr;
  }
  return *this;
}

void OdbcStatement::release() {
  if (handle_ != SQL_NULL_HSTMT) {
    if (home_ != nullptr && clear_for_reuse()) {
      home_->keep_statement(handle_);
    } else {
      SQLFreeHandle(SQL_HANDLE_STMT, handle_);
    }
  }
  handle_ = SQL_NULL_HSTMT;
  home_ = nullptr;
}

bool OdbcStatement::clear_for_reuse() {
  // Any record (an error, or a warning such as a truncation) marks a statement that did not simply run.
  SQLINTEGER records = 0;
  if (SQLGetDiagField(SQL_HANDLE_STMT, handle_, 0, SQL_DIAG_NUMBER, &records, 0, nullptr) != SQL_SUCCESS ||
      records != 0) {
    return false;
  }
  // The statement sets no attribute of its own, so these three leave it as a new one.
  return SQLFreeStmt(handle_, SQL_CLOSE) == SQL_SUCCESS && SQLFreeStmt(handle_, SQL_UNBIND) == SQL_SUCCESS &&
         SQLFreeStmt(handle_, SQL_RESET_PARAMS) == SQL_SUCCESS;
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
