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
  auto handles = std::make_shared<ConnectionHandles>(std::move(env), dbc);
  std::unique_ptr<OdbcConnection> conn(new OdbcConnection(handles));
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
  handles->connected = true;
  conn->sqlite_database_ = take_opened_sqlite();
  if (conn->sqlite_database_ != nullptr)
    keep_lock_waits_in_time(conn->sqlite_database_, name, conn->lock_wait_);
  return conn;
}

ConnectionHandles::~ConnectionHandles() {
  if (kept_statement != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, kept_statement);
  if (connected) {
    // A disconnect with an open transaction is refused by some drivers.
    if (!autocommit) SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_ROLLBACK);
    SQLDisconnect(dbc);
  }
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);
}

// The handles go with the last owner: here, or on the thread of a cancel still out.
OdbcConnection::~OdbcConnection() = default;

bool OdbcConnection::set_autocommit(bool on) {
  const SQLULEN value = on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF;
  if (given_up_ || !odbc_ok(SQLSetConnectAttr(handles_->dbc, SQL_ATTR_AUTOCOMMIT,
                                              reinterpret_cast<SQLPOINTER>(value), 0))) {
    return false;
  }
  handles_->autocommit = on;
  return true;
}

bool OdbcConnection::is_dead() const {
  if (given_up_) return true;
  SQLUINTEGER dead = SQL_CD_FALSE;
  return odbc_ok(SQLGetConnectAttr(handles_->dbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)) &&
         dead == SQL_CD_TRUE;
}

bool OdbcConnection::roll_back(bool* timed_out) {
  if (given_up_) {
    if (timed_out != nullptr) *timed_out = true;
    return false;
  }
  StatementWatch watch(connection_call(sqlite_database_));
  const bool ended = odbc_ok(SQLEndTran(SQL_HANDLE_DBC, handles_->dbc, SQL_ROLLBACK));
  const bool acted = watch.end();
  if (timed_out != nullptr) *timed_out = acted;
  return ended && !acted;
}

bool OdbcConnection::server_is_postgres() {
  if (server_is_postgres_ < 0 && !given_up_) {
    char name[32] = {};
    SQLSMALLINT length = 0;
    server_is_postgres_ = odbc_ok(SQLGetInfo(handles_->dbc, SQL_DBMS_NAME, name, sizeof name, &length)) &&
                          std::string_view(name, strnlen(name, sizeof name)) == "PostgreSQL";
  }
  return server_is_postgres_ == 1;
}

SQLHSTMT OdbcConnection::take_statement() {
  if (given_up_) return SQL_NULL_HSTMT;
  const SQLHSTMT statement = std::exchange(handles_->kept_statement, SQLHSTMT{SQL_NULL_HSTMT});
  return statement != SQL_NULL_HSTMT ? statement : new_statement_handle(handles_->dbc);
}

void OdbcConnection::keep_statement(SQLHSTMT statement) {
  if (handles_->kept_statement == SQL_NULL_HSTMT) {
    handles_->kept_statement = statement;
  } else {
    SQLFreeHandle(SQL_HANDLE_STMT, statement);
  }
}

// ---- statement

StatementHandle::~StatementHandle() {
  if (handle != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, handle);
}

OdbcStatement::OdbcStatement(SQLHDBC connection) {
  if (const SQLHSTMT handle = new_statement_handle(connection); handle != SQL_NULL_HSTMT) {
    handle_ = std::make_shared<StatementHandle>(nullptr, handle);
  }
}

OdbcStatement::OdbcStatement(OdbcConnection& connection) {
  if (const SQLHSTMT handle = connection.take_statement(); handle != SQL_NULL_HSTMT) {
    handle_ = std::make_shared<StatementHandle>(connection.handles(), handle);
    home_ = &connection;
  }
}

OdbcStatement::~OdbcStatement() {
  release();
}

OdbcStatement& OdbcStatement::operator=(OdbcStatement&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::move(other.handle_);
    home_ = other.home_;
    timed_out_ = other.timed_out_;
    cut_ = other.cut_;
    other.home_ = nullptr;
  }
  return *this;
}

bool OdbcStatement::release() {
  bool ended = false;
  // Once the connection is given up, its handles are only let go of: a cancel may still use them. A
  // statement the watchdog acted on before is neither closed nor kept: its connection is discarded.
  if (usable() && !timed_out_) {
    const SQLHSTMT handle = handle_->handle;
    // Any record (an error, or a warning such as a truncation) marks a statement that did not simply run.
    // Read before the close, which clears the records.
    SQLINTEGER records = 0;
    const bool clean =
        SQLGetDiagField(SQL_HANDLE_STMT, handle, 0, SQL_DIAG_NUMBER, &records, 0, nullptr) == SQL_SUCCESS &&
        records == 0;
    const bool closed = run_watched_answer([](SQLHSTMT statement) {
                          return SQLFreeStmt(statement, SQL_CLOSE);
                        }) == SQL_SUCCESS;
    ended = timed_out_;
    if (home_ != nullptr && clean && closed && !ended && clear_for_reuse()) {
      home_->keep_statement(std::exchange(handle_->handle, SQLHSTMT{SQL_NULL_HSTMT}));
    }
  }
  if (timed_out_ && home_ != nullptr) home_->mark_in_doubt();
  // Freed here, or by a cancel still out on it when that returns.
  handle_.reset();
  home_ = nullptr;
  return !ended;
}

bool OdbcStatement::note_watch_end(StatementWatch& watch) {
  const bool acted = watch.end();
  timed_out_ = timed_out_ || acted;
  cut_ = cut_ || watch.cut();
  if (watch.given_up() && home_ != nullptr) home_->give_up();
  return acted;
}

WatchedCall OdbcStatement::watched_call() const {
  return {.sqlite_database = home_ != nullptr ? home_->sqlite_database() : nullptr,
          .statement = handle_->handle,
          .handles = handle_,
          .cancels = home_ != nullptr ? home_->cancels_out() : nullptr};
}

bool OdbcStatement::clear_for_reuse() {
  // The statement sets no attribute of its own, so these leave it as a new one.
  return SQLFreeStmt(handle_->handle, SQL_UNBIND) == SQL_SUCCESS &&
         SQLFreeStmt(handle_->handle, SQL_RESET_PARAMS) == SQL_SUCCESS;
}

SQLRETURN OdbcStatement::execute(std::string_view sql, const std::vector<std::string>& params) {
  if (!usable() || timed_out_) return SQL_ERROR;
  const SQLHSTMT handle = handle_->handle;
  if (sql.size() > static_cast<std::size_t>(INT_MAX) || params.size() > USHRT_MAX) return SQL_ERROR;
  std::vector<SQLLEN> lengths(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    const std::string& value = params[i];
    lengths[i] = static_cast<SQLLEN>(value.size());
    const SQLULEN column_size = value.empty() ? 1 : value.size();
    const SQLRETURN rc = SQLBindParameter(
        handle, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, column_size, 0,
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
  if (odbc_ok(rc) && !params.empty()) SQLFreeStmt(handle, SQL_RESET_PARAMS);
  return rc;
}

}  // namespace vyx
