// Owning wrappers over the ODBC driver manager's environment, connection and statement handles, and the
// driver's diagnostics. Each handle is freed exactly once, on every path.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// Whether any diagnostic record of the handle is of SQLSTATE class 08 (the connection failed or was lost).
bool odbc_connection_failed(SQLSMALLINT handle_type, SQLHANDLE handle);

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
  // Commits or rolls back the current transaction of the connection.
  bool end_transaction(bool commit);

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
  bool connected_ = false;
  bool autocommit_ = true;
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
  OdbcStatement(OdbcStatement&& other) noexcept : handle_(other.handle_), home_(other.home_) {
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

 private:
  void release();
  // Closes the cursor and drops the bindings and parameters; false when the handle must not serve again.
  bool clear_for_reuse();
  SQLHSTMT handle_ = SQL_NULL_HSTMT;
  OdbcConnection* home_ = nullptr;  // takes the handle back; null: the handle is freed
};

}  // namespace vyx
