// Owning wrappers over the ODBC driver manager's environment, connection and statement handles: each handle
// is freed exactly once, on every path, and never while a cancel the watchdog started may still use it (the
// cancel's thread shares their ownership).
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "database/odbc_diag.h"
#include "database/sqlite_tuning.h"
#include "database/statement_watch.h"

namespace vyx {

class OdbcEnvironment {
 public:
  // A new environment for ODBC 3 behaviour; null when the driver manager cannot make one.
  static std::shared_ptr<OdbcEnvironment> create();
  ~OdbcEnvironment();
  OdbcEnvironment(const OdbcEnvironment&) = delete;
  OdbcEnvironment& operator=(const OdbcEnvironment&) = delete;

  SQLHENV handle() const { return handle_; }

 private:
  explicit OdbcEnvironment(SQLHENV handle) : handle_(handle) {}
  SQLHENV handle_;
};

// The driver's handles of one connection, shared by the connection and a cancel still out on one of its
// statements: the last to let go rolls back an open transaction, disconnects and frees them.
struct ConnectionHandles {
  ConnectionHandles(std::shared_ptr<OdbcEnvironment> env, SQLHDBC dbc) : env(std::move(env)), dbc(dbc) {}
  ~ConnectionHandles();
  ConnectionHandles(const ConnectionHandles&) = delete;
  ConnectionHandles& operator=(const ConnectionHandles&) = delete;
  std::shared_ptr<OdbcEnvironment> env;  // outlives the connection
  SQLHDBC dbc;
  SQLHSTMT kept_statement = SQL_NULL_HSTMT;
  bool connected = false;
  bool autocommit = true;
};

// One statement handle, shared as the connection's handles are; it holds them, so that it is freed first.
struct StatementHandle {
  StatementHandle(std::shared_ptr<ConnectionHandles> connection, SQLHSTMT handle)
      : connection(std::move(connection)), handle(handle) {}
  ~StatementHandle();
  StatementHandle(const StatementHandle&) = delete;
  StatementHandle& operator=(const StatementHandle&) = delete;
  std::shared_ptr<ConnectionHandles> connection;  // null: a statement outside a pooled connection
  SQLHSTMT handle;                                // null once kept by the connection for the next statement
};

class OdbcConnection {
 public:
  // Connects to a data source by name with the given user and password (absent = none). Null on failure;
  // `failure` then holds the driver's first diagnostic when it gave one.
  static std::unique_ptr<OdbcConnection> connect(std::shared_ptr<OdbcEnvironment> env, std::string_view dsn,
                                                 const std::string* user, const std::string* password,
                                                 int login_timeout_seconds, OdbcDiag* failure);
  // Rolls back an open transaction, disconnects, frees the handle.
  ~OdbcConnection();
  OdbcConnection(const OdbcConnection&) = delete;
  OdbcConnection& operator=(const OdbcConnection&) = delete;

  // Null once the connection is given up, so that no call reaches the driver's handle.
  SQLHDBC handle() const { return given_up_ ? SQL_NULL_HDBC : handles_->dbc; }
  SQLHENV env_handle() const { return handles_->env->handle(); }
  const std::shared_ptr<ConnectionHandles>& handles() const { return handles_; }

  // Switches automatic commit on or off; false when the driver refused.
  bool set_autocommit(bool on);
  bool autocommit() const { return handles_->autocommit; }
  // Whether the driver reports the connection lost (false when it cannot tell; true, unasked, once given up).
  bool is_dead() const;
  // The SQLite database under the connection (a sqlite3*), null for another driver.
  void* sqlite_database() const { return sqlite_database_; }
  // Whether a call on the connection was ended by the watchdog where no caller could see it (a statement's
  // close): it is not to be used again.
  bool in_doubt() const { return in_doubt_ || given_up_; }
  void mark_in_doubt() { in_doubt_ = true; }
  // A cancel of one of its statements did not return in time: no call goes to its handles again (the calls
  // here fail unasked), and the cancel's thread frees them when it returns.
  bool given_up() const { return given_up_; }
  void give_up() { given_up_ = true; }
  // The data source's count of cancels out, which bounds them; null: no bound.
  CancelsOut* cancels_out() const { return cancels_out_; }
  void count_cancels_in(CancelsOut* cancels) { cancels_out_ = cancels; }
  // Whether the server is PostgreSQL (a commit then runs as a statement, and literals may read backslash
  // escapes); asked of the driver once.
  bool server_is_postgres();
  // Rolls back the current transaction of the connection, under the statement time-out; false when it
  // failed or the watchdog ended it (`timed_out` says which: the connection is then in doubt).
  bool roll_back(bool* timed_out = nullptr);

  // A statement handle for the next statement: the one kept from the last statement when there is one, else
  // a new one (null when the driver cannot make one, or the connection is given up). Allocating and freeing a
  // handle per statement costs more in the driver manager and the driver than the statement itself on short
  // queries.
  SQLHSTMT take_statement();
  // Keeps a handle whose cursor, bindings and parameters were cleared, for the next statement; freed when
  // one is kept already (a statement run while another was open).
  void keep_statement(SQLHSTMT statement);

 private:
  explicit OdbcConnection(std::shared_ptr<ConnectionHandles> handles) : handles_(std::move(handles)) {}
  std::shared_ptr<ConnectionHandles> handles_;
  void* sqlite_database_ = nullptr;
  SqliteLockWait lock_wait_;
  bool in_doubt_ = false;
  bool given_up_ = false;
  int8_t server_is_postgres_ = -1;  // -1: not asked yet
  CancelsOut* cancels_out_ = nullptr;
};

class OdbcStatement {
 public:
  OdbcStatement() = default;
  // A new statement on the connection, freed at the end; check valid() for an allocation failure.
  explicit OdbcStatement(SQLHDBC connection);
  // A statement on the connection's kept handle (or a new one). At the end the handle goes back to the
  // connection, cleared, unless the driver left a diagnostic on it or refused the clearing: then it is freed,
  // so that a failed statement leaves nothing behind for the next one.
  explicit OdbcStatement(OdbcConnection& connection);
  ~OdbcStatement();
  OdbcStatement(OdbcStatement&& other) noexcept
      : handle_(std::move(other.handle_)),
        home_(other.home_),
        timed_out_(other.timed_out_),
        cut_(other.cut_) {
    other.home_ = nullptr;
  }
  OdbcStatement& operator=(OdbcStatement&& other) noexcept;
  OdbcStatement(const OdbcStatement&) = delete;
  OdbcStatement& operator=(const OdbcStatement&) = delete;

  bool valid() const { return handle_ != nullptr; }
  // Null when there is none, or once its connection is given up: no call reaches the driver's handle then.
  SQLHSTMT handle() const { return usable() ? handle_->handle : SQL_NULL_HSTMT; }

  // Binds each value as an input parameter of character data, in order, and executes the text directly.
  // The values are read during this call only.
  SQLRETURN execute(std::string_view sql, const std::vector<std::string>& params);

  // Runs one driver call that may wait for the server (an execution, a fetch, a catalogue query) under the
  // watch. A call the watchdog acted on fails, whatever the driver answered; on a statement whose earlier
  // call it acted on, none runs.
  template <class Call>
  SQLRETURN run_watched(Call call) {
    if (timed_out_) return SQL_ERROR;
    const SQLRETURN rc = run_watched_answer(call);
    return timed_out_ ? SQL_ERROR : rc;
  }
  // As run_watched, with the driver's answer even where the watchdog acted (a commit's success stands).
  template <class Call>
  SQLRETURN run_watched_answer(Call call) {
    if (!usable()) return SQL_ERROR;
    StatementWatch watch(watched_call());
    const SQLRETURN rc = call(handle_->handle);
    note_watch_end(watch);
    return rc;
  }
  // Whether a call ran past the time-out, so that the watchdog ended it.
  bool timed_out() const { return timed_out_; }
  // Whether the watchdog ended a call by cutting the connection, or its cancel did not return in time: what
  // the server did is unknown.
  bool cut() const { return cut_; }
  // Whether calls may go to the handle: it is there and its connection is not given up.
  bool usable() const { return handle_ != nullptr && (home_ == nullptr || !home_->given_up()); }
  // Ends the statement now (as its end would). False when the watchdog ended the close of its cursor: its
  // connection is then in doubt, and marked so.
  bool close() { return release(); }

 private:
  // The close of the cursor runs under the watch: a driver that reads through a server-side cursor tells the
  // server, and may wait for its answer. False when the watchdog ended it.
  bool release();
  // Drops the bindings and parameters of a handle whose cursor is closed; false when it must not serve again.
  bool clear_for_reuse();
  // What the watchdog is told of a call on the statement.
  WatchedCall watched_call() const;
  // Ends a watched call: notes what the watchdog did, and gives the connection up when its cancel did not
  // return in time. True when it acted.
  bool note_watch_end(StatementWatch& watch);
  std::shared_ptr<StatementHandle> handle_;
  OdbcConnection* home_ = nullptr;  // takes the handle back; null: the handle is freed
  bool timed_out_ = false;
  bool cut_ = false;
};

}  // namespace vyx
