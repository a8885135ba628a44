// Owning wrappers over the ODBC driver manager's environment, connection and statement handles: each handle
// is freed exactly once, on every path, and never while a cancel the watchdog started may still use it.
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

  SQLHDBC handle() const { return handle_; }
  SQLHENV env_handle() const { return env_->handle(); }

  // Switches automatic commit on or off; false when the driver refused.
  bool set_autocommit(bool on);
  bool autocommit() const { return autocommit_; }
  // Whether the driver reports the connection lost (false when it cannot tell).
  bool is_dead() const;
  // The SQLite database under the connection (a sqlite3*), null for another driver.
  void* sqlite_database() const { return sqlite_database_; }
  // Whether a call on the connection was ended by the watchdog where no caller could see it (a statement's
  // close): it is not to be used again.
  bool in_doubt() const { return in_doubt_; }
  void mark_in_doubt() { in_doubt_ = true; }
  // Whether the server is PostgreSQL (a commit then runs as a statement, and literals may read backslash
  // escapes); asked of the driver once.
  bool server_is_postgres();
  // Rolls back the current transaction of the connection, under the statement time-out; false when it
  // failed or the watchdog ended it (`timed_out` says which: the connection is then in doubt).
  bool roll_back(bool* timed_out = nullptr);
  // Keeps the connection's handles allocated until the cancel has returned.
  void outlive(const std::shared_ptr<PendingCancel>& cancel);

  // A statement handle for the next statement: the one kept from the last statement when there is one, else
  // a new one (null when the driver cannot make one). Allocating and freeing a handle per statement costs
  // more in the driver manager and the driver than the statement itself on short queries.
  SQLHSTMT take_statement();
  // Keeps a handle whose cursor, bindings and parameters were cleared, for the next statement; freed when
  // one is kept already (a statement run while another was open).
  void keep_statement(SQLHSTMT statement);

 private:
  OdbcConnection(std::shared_ptr<OdbcEnvironment> env, SQLHDBC handle)
      : env_(std::move(env)), handle_(handle) {}
  std::shared_ptr<OdbcEnvironment> env_;  // outlives the connection
  SQLHDBC handle_;
  SQLHSTMT kept_statement_ = SQL_NULL_HSTMT;
  void* sqlite_database_ = nullptr;
  SqliteLockWait lock_wait_;
  bool connected_ = false;
  bool autocommit_ = true;
  bool in_doubt_ = false;
  int8_t server_is_postgres_ = -1;  // -1: not asked yet
  PendingCancels cancels_;          // cancels that may still use the handles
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
      : handle_(other.handle_),
        home_(other.home_),
        timed_out_(other.timed_out_),
        cut_(other.cut_),
        cancels_(std::move(other.cancels_)) {
    other.handle_ = SQL_NULL_HSTMT;
    other.home_ = nullptr;
  }
  OdbcStatement& operator=(OdbcStatement&& other) noexcept;
  OdbcStatement(const OdbcStatement&) = delete;
  OdbcStatement& operator=(const OdbcStatement&) = delete;

  bool valid() const { return handle_ != SQL_NULL_HSTMT; }
  SQLHSTMT handle() const { return handle_; }

  // Binds each value as an input parameter of character data, in order, and executes the text directly.
  // The values are read during this call only.
  SQLRETURN execute(std::string_view sql, const std::vector<std::string>& params);

  // Runs one driver call that may wait for the server (an execution, a catalogue query) under the watch.
  template <class Call>
  SQLRETURN run_watched(Call call) {
    StatementWatch watch(home_ != nullptr ? home_->sqlite_database() : nullptr, handle_);
    const SQLRETURN rc = call(handle_);
    note_watch_end(watch);
    return rc;
  }
  // Whether a call ran past the time-out, so that the watchdog ended it.
  bool timed_out() const { return timed_out_; }
  // Whether the watchdog ended a call by cutting the connection: what the server did is unknown.
  bool cut() const { return cut_; }
  // Ends the statement now (as its end would). False when the watchdog ended the close of its cursor: its
  // connection is then in doubt, and marked so.
  bool close() { return release(); }

 private:
  // The close of the cursor runs under the watch: a driver that reads through a server-side cursor tells the
  // server, and may wait for its answer. False when the watchdog ended it.
  bool release();
  // Drops the bindings and parameters of a handle whose cursor is closed; false when it must not serve again.
  bool clear_for_reuse();
  // Ends a watched call: notes what the watchdog did, and a cancel of its that may still use the handle.
  // True when it acted.
  bool note_watch_end(StatementWatch& watch);
  SQLHSTMT handle_ = SQL_NULL_HSTMT;
  OdbcConnection* home_ = nullptr;  // takes the handle back; null: the handle is freed
  bool timed_out_ = false;
  bool cut_ = false;
  PendingCancels cancels_;  // cancels that may still use the handle
};

}  // namespace vyx
