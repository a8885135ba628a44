#include "database/hooks.h"

#include "database/data_source.h"
#include "runtime/request_context.h"

namespace vyx {
namespace {

DatabaseHooks g_hooks;  // written at start only, then read without a lock

}  // namespace

void set_database_hooks(const DatabaseHooks& hooks) {
  g_hooks = hooks;
}

const DatabaseHooks& database_hooks() {
  return g_hooks;
}

int database_error_page(RequestContext& ctx, std::string_view code) {
  database_session(ctx).last_error_code.assign(code);
  return g_hooks.write_error_page != nullptr ? g_hooks.write_error_page(ctx, code) : 0;
}

}  // namespace vyx
