#include "database/odbc.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <utility>

#include "database/driver_connect.h"

namespace vyx {
namespace {

SQLCHAR* sql_text(const std::string& s) {
  return reinterpret_cast<SQLCHAR*>(const_cast<char*>(s.c_str()));
}

// A new statement handle, its time-out set (null when the driver cannot make one).
SQLHSTMT new_statement_handle(SQLHDBC connection) {
  SQLHSTMT statement = SQL_NULL_HSTMT;
  if (!odbc_ok(SQLAllocHandle(SQL_HANDLE_STMT, connection, &statement))) return SQL_NULL_HSTMT;
  // A driver that ignores the attribute is held to the time-out by the watchdog alone.
  const auto seconds = static_cast<SQLULEN>((statement_timeout_ms() + 999) / 1000);
  SQLSetStmtAttr(statement, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(seconds), 0);
  return statement;
}

}  // namespace

// ---- environment

std::shared_ptr<OdbcEnvironment> OdbcEnvironment::create() {
  // The driver manager fills static buffers, without a lock, when it makes an environment: data sources that
  // connect side by side make theirs one at a time.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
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
  const std::string name(dsn);
  const SQLHENV env_handle = env->handle();
  std::unique_ptr<OdbcConnection> conn(new OdbcConnection(std::move(env), dbc));
  SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT,
                    reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(login_timeout_seconds)), 0);
  forget_opened_sqlite();
  std::string refusal;
  const SQLRETURN rc = connect_driver(env_handle, dbc, name, user, password, refusal);
  if (!odbc_ok(rc)) {
    if (failure != nullptr && !odbc_first_diag(SQL_HANDLE_DBC, dbc, *failure)) *failure = OdbcDiag{};
    if (failure != nullptr && !refusal.empty()) failure->message = refusal;
    return nullptr;
  }
  conn->connected_ = true;
  conn->sqlite_database_ = take_opened_sqlite();
  if (conn->sqlite_database_ != nullptr)
    keep_lock_waits_in_time(conn->sqlite_database_, name, conn->lock_wait_);
  return conn;
}

OdbcConnection::~OdbcConnection() {
  run_after_cancels(std::move(cancels_), [env = std::move(env_), handle = handle_, kept = kept_statement_,
                                          connected = connected_, autocommit = autocommit_] {
    if (kept != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, kept);
    if (connected) {
      // A disconnect with an open transaction is refused by some drivers.
      if (!autocommit) SQLEndTran(SQL_HANDLE_DBC, handle, SQL_ROLLBACK);
      SQLDisconnect(handle);
    }
    SQLFreeHandle(SQL_HANDLE_DBC, handle);
  });
}

void OdbcConnection::outlive(const std::shared_ptr<PendingCancel>& cancel) {
  std::erase_if(cancels_, cancel_returned);
  cancels_.push_back(cancel);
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

bool OdbcConnection::roll_back(bool* timed_out) {
  StatementWatch watch(sqlite_database_, SQL_NULL_HSTMT);
  const bool ended = odbc_ok(SQLEndTran(SQL_HANDLE_DBC, handle_, SQL_ROLLBACK));
  const bool acted = watch.end();
  if (timed_out != nullptr) *timed_out = acted;
  return ended && !acted;
}

bool OdbcConnection::server_is_postgres() {
  if (server_is_postgres_ < 0) {
    char name[32] = {};
    SQLSMALLINT length = 0;
    server_is_postgres_ = odbc_ok(SQLGetInfo(handle_, SQL_DBMS_NAME, name, sizeof name, &length)) &&
                          std::string_view(name, strnlen(name, sizeof name)) == "PostgreSQL";
  }
  return server_is_postgres_ == 1;
}

SQLHSTMT OdbcConnection::take_statement() {
  SQLHSTMT statement = kept_statement_;
  kept_statement_ = SQL_NULL_HSTMT;
  return statement != SQL_NULL_HSTMT ? statement : new_statement_handle(handle_);
}

void OdbcConnection::keep_statement(SQLHSTMT statement) {
  if (kept_statement_ == SQL_NULL_HSTMT) {
    kept_statement_ = statement;
  } else {
    SQLFreeHandle(SQL_HANDLE_STMT, statement);
  }
}

// ---- statement

OdbcStatement::OdbcStatement(SQLHDBC connection) : handle_(new_statement_handle(connection)) {}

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
    timed_out_ = other.timed_out_;
    cut_ = other.cut_;
    cancels_ = std::move(other.cancels_);
    other.handle_ = SQL_NULL_HSTMT;
    other.home_ = nullptr;
  }
  return *this;
}

bool OdbcStatement::release() {
  bool ended = false;
  if (handle_ != SQL_NULL_HSTMT) {
    // Any record (an error, or a warning such as a truncation) marks a statement that did not simply run.
    // Read before the close, which clears the records.
    SQLINTEGER records = 0;
    const bool clean =
        SQLGetDiagField(SQL_HANDLE_STMT, handle_, 0, SQL_DIAG_NUMBER, &records, 0, nullptr) == SQL_SUCCESS &&
        records == 0;
    bool closed = false;
    {
      StatementWatch watch(home_ != nullptr ? home_->sqlite_database() : nullptr, handle_);
      closed = SQLFreeStmt(handle_, SQL_CLOSE) == SQL_SUCCESS;
      ended = note_watch_end(watch);
    }
    if (home_ != nullptr && clean && closed && !ended && cancels_.empty() && clear_for_reuse()) {
      home_->keep_statement(handle_);
    } else {
      // A cancel the watchdog started may still use the handle: it is freed once that returns.
      run_after_cancels(std::move(cancels_), [handle = handle_] { SQLFreeHandle(SQL_HANDLE_STMT, handle); });
    }
    if (ended && home_ != nullptr) home_->mark_in_doubt();
  }
  handle_ = SQL_NULL_HSTMT;
  home_ = nullptr;
  cancels_.clear();
  return !ended;
}

bool OdbcStatement::note_watch_end(StatementWatch& watch) {
  const bool acted = watch.end();
  timed_out_ = timed_out_ || acted;
  cut_ = cut_ || watch.cut();
  if (std::shared_ptr<PendingCancel> cancel = watch.pending_cancel()) {
    if (home_ != nullptr) home_->outlive(cancel);
    cancels_.push_back(std::move(cancel));
  }
  return acted;
}

bool OdbcStatement::clear_for_reuse() {
  // The statement sets no attribute of its own, so these leave it as a new one.
  return SQLFreeStmt(handle_, SQL_UNBIND) == SQL_SUCCESS &&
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
  const SQLRETURN rc = run_watched([&text](SQLHSTMT statement) {
    return SQLExecDirect(statement, sql_text(text), static_cast<SQLINTEGER>(text.size()));
  });
  // A searched UPDATE or DELETE that touched no row ran all the same.
  if (rc == SQL_NO_DATA) return SQL_SUCCESS;
  // The bound values die with this call; nothing may read them later. (Not after a failure: that would
  // clear the driver's error text.)
  if (odbc_ok(rc) && !params.empty()) SQLFreeStmt(handle_, SQL_RESET_PARAMS);
  return rc;
}

}  // namespace vyx
