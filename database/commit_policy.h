// How a transaction's commit reaches the server, and how it ended: committed, failed, or ended by the
// watchdog.
#pragma once

#include "database/odbc.h"

namespace vyx {

// How a commit ended.
struct CommitEnd {
  bool committed = false;
  bool timed_out = false;  // the watchdog acted on it: the connection is in doubt
  bool cut = false;        // by cutting the connection: whether the server committed is unknown
  // Where the driver's diagnostics of a failed commit are: the statement that ran it, else the connection.
  SQLSMALLINT diag_type = SQL_HANDLE_DBC;
  SQLHANDLE diag_handle = SQL_NULL_HANDLE;
  OdbcStatement statement;  // the COMMIT statement, kept for its diagnostics
};

// Commits the current transaction of the connection under the statement time-out, and tells how it ended. On
// PostgreSQL the commit runs as a COMMIT statement: its driver's cancel reaches the server only for a
// statement in execution, and a commit's deferred work is not bound by the server's statement time-out.
CommitEnd commit_connection(OdbcConnection& connection);

// What the page says of a commit: it committed (a success stands, even where the watchdog acted on it), it
// failed, or its outcome is unknown: the connection was cut or lost while the server had the commit, so the
// server may have committed.
enum class CommitOutcome { kCommitted, kFailed, kUnknown };
CommitOutcome commit_outcome(const CommitEnd& end, OdbcConnection& connection);

}  // namespace vyx
