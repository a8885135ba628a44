/*
 * Answers whether a request may run a statement, 1 for allowed and 0 for refused. One check reads
 * the request's own database switch; the others look up the named data source's rights in the
 * current configuration. A statement's text is split into kinds, and each kind found must pass its
 * own check.
 */
#include "database/data_source_rights.h"

#include <memory>

#include "database/data_source_pool.h"
#include "database/sql_error.h"
#include "database/statement_kind.h"
#include "runtime/config.h"
#include "runtime/log.h"
#include "runtime/message_codes.h"
#include "runtime/request_context.h"

namespace vyx {
namespace {

struct RightOfKind {
  int32_t DataSourceEntry::*right;
  std::string_view code;
};

// Index 0 is the SELECT; 1 to 4 the kinds.
constexpr RightOfKind kRights[] = {
    {&DataSourceEntry::allow_select, msg::kSelectNotAllowed},
    {&DataSourceEntry::allow_insert, msg::kInsertNotAllowed},
    {&DataSourceEntry::allow_update, msg::kUpdateNotAllowed},
    {&DataSourceEntry::allow_delete, msg::kDeleteNotAllowed},
    {&DataSourceEntry::allow_sp, msg::kProcedureNotAllowed},
};

int check_right(RequestContext& ctx, std::string_view name, int32_t index) {
  // Held to the end, as `entry` points into this snapshot and a reload may replace the current
  // one.
  const std::shared_ptr<const ServerConfig> config = config_snapshot();
  if (config->data_sources.empty()) return 0;
  const DataSourceEntry* entry = find_entry(*config, name);
  // A name without an entry is refused with the same page as a missing right.
  if (entry != nullptr && entry->*kRights[index].right != 0) return 1;
  database_error_page(ctx, kRights[index].code);
  return 0;
}

}  // namespace

int database_allowed(RequestContext& ctx) {
  if (ctx.allow_database) return 1;
  database_error_page(ctx, msg::kDatabaseDisabled);
  log_write(ctx.thread_id, LOG_ERROR, "Error: Database Operation is disabled\n");
  return 0;
}

int check_select_right(RequestContext& ctx, std::string_view name) {
  return check_right(ctx, name, 0);
}

int check_dml_right(RequestContext& ctx, std::string_view name, int32_t kind) {
  // Keeps the index inside kRights.
  if (kind < SQL_KIND_INSERT || kind > SQL_KIND_OTHER) return 0;
  return check_right(ctx, name, kind);
}

// Stops at the first refusal, so one page at most is written: SELECT with DELETE under
// allow_delete 0 passes index 0, then fails at 4's predecessor, 3.
int check_statement_rights(RequestContext& ctx, std::string_view name, std::string_view sql) {
  const SqlKindSet kinds = statement_kinds(sql);
  if ((kinds & kSelectBit) && check_select_right(ctx, name) == 0) return 0;
  for (int32_t kind = SQL_KIND_INSERT; kind <= SQL_KIND_OTHER; ++kind) {
    if ((kinds & kind_bit(kind)) && check_dml_right(ctx, name, kind) == 0) return 0;
  }
  return 1;
}

}  // namespace vyx
