#include "database/transactions.h"

#include <string>

#include "database/commit_policy.h"
#include "database/data_source.h"
#include "database/data_source_pool.h"
#include "database/sql_error.h"
#include "runtime/log.h"
#include "runtime/message_codes.h"
#include "runtime/request_context.h"

namespace vyx {

bool transaction_list_contains(InterpreterContext& ctx) {
  return ctx.database != nullptr && ctx.database->current != nullptr && ctx.database->current->enlisted;
}

void transaction_list_clear(InterpreterContext& ctx) {
  if (ctx.database == nullptr) return;
  for (ConnectionLease* lease : ctx.database->transaction) lease->enlisted = false;
  ctx.database->transaction.clear();
}

namespace {

// Commits one connection of the block with a busy place on its data source; a commit that found no place,
// failed or was ended by the watchdog writes its page (a connection the watchdog acted on is discarded). A
// commit ended by cutting its connection, or whose connection was lost, may have been made by the server all
// the same: its page and log line say that its outcome is unknown, as a page that said it failed would invite
// sending it again.
bool commit_one(RequestContext& ctx, ConnectionLease& lease) {
  OdbcConnection& conn = *lease.connection;
  const LeaseInUse in_use(ctx, &lease);
  CommitEnd end;
  {
    const DataSourceBusy busy(ctx);  // a refusal writes its own page
    if (!busy.held()) return false;
    end = commit_connection(conn);
  }
  if (end.timed_out) lease.broken = true;
  const int timeout_ms = static_cast<int>(statement_timeout_ms());
  const CommitOutcome outcome = commit_outcome(end, conn);
  if (outcome == CommitOutcome::kCommitted) return true;
  if (outcome == CommitOutcome::kUnknown) {
    lease.broken = true;
    const std::string why =
        end.cut ? "commit outcome unknown: the connection was cut after its time-out of " +
                      std::to_string(timeout_ms) + " ms"
                : std::string("commit outcome unknown: the connection was lost during the commit");
    log_line(ctx.thread_id, LOG_ERROR, "Error: ", why);
    database_error_page(ctx, msg::kStatementFailed);
    ctx.channel.reply_write(why);
    return false;
  }
  if (end.timed_out) {
    log_writef(ctx.thread_id, LOG_ERROR, "Error: commit ended after its time-out of %d ms\n", timeout_ms);
  }
  OdbcDiag diag;
  if (odbc_first_diag(end.diag_type, end.diag_handle, diag)) {
    report_sql_error(ctx, end.diag_type, end.diag_handle, msg::kStatementFailed);
  } else {
    database_error_page(ctx, msg::kStatementFailed);  // a failed commit is never silent
  }
  return false;
}

}  // namespace

int end_transaction(RequestContext& ctx, bool commit) {
  if (ctx.database == nullptr) return 1;
  int result = 1;
  bool committing = commit;
  for (ConnectionLease* lease : ctx.database->transaction) {
    OdbcConnection& conn = *lease->connection;
    if (committing && !commit_one(ctx, *lease)) {
      // The rest of the block must not commit without this part.
      committing = false;
      result = 0;
    }
    if (lease->broken) continue;  // discarded on return: its server rolls the transaction back
    if (!committing) roll_back_counted(*lease);
    if (!conn.set_autocommit(true)) lease->broken = true;
  }
  transaction_list_clear(ctx);
  return result;
}

}  // namespace vyx
