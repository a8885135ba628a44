#include "database/commit_policy.h"

namespace vyx {

CommitEnd commit_connection(OdbcConnection& connection) {
  CommitEnd end;
  end.diag_handle = connection.handle();
  // On PostgreSQL the commit runs as a statement, which the driver's cancel reaches.
  if (!connection.server_is_postgres()) {
    StatementWatch watch(connection_call(connection.sqlite_database()));
    end.committed = odbc_ok(SQLEndTran(SQL_HANDLE_DBC, connection.handle(), SQL_COMMIT));
    end.timed_out = watch.end();
    end.cut = watch.cut();
    return end;
  }
  end.statement = OdbcStatement(connection);
  if (!end.statement.valid()) return end;
  // The driver reads the end of the transaction from the server's answer, as it does for SQLEndTran.
  const SQLRETURN rc = end.statement.run_watched_answer([](SQLHSTMT statement) {
    static constexpr char kCommit[] = "COMMIT";
    return SQLExecDirect(statement, reinterpret_cast<SQLCHAR*>(const_cast<char*>(kCommit)), SQL_NTS);
  });
  end.committed = odbc_ok(rc);
  end.timed_out = end.statement.timed_out();
  end.cut = end.statement.cut();
  end.diag_type = SQL_HANDLE_STMT;
  end.diag_handle = end.statement.handle();
  return end;
}

CommitOutcome commit_outcome(const CommitEnd& end, OdbcConnection& connection) {
  if (end.committed) return CommitOutcome::kCommitted;
  if (end.cut) return CommitOutcome::kUnknown;
  // A cancel the watchdog started may still use the handles: they are not asked then.
  if (end.timed_out) return CommitOutcome::kFailed;
  const bool lost = odbc_connection_failed(end.diag_type, end.diag_handle) || connection.is_dead();
  return lost ? CommitOutcome::kUnknown : CommitOutcome::kFailed;
}

}  // namespace vyx
