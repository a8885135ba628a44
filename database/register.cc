#include "database/register.h"

#include "database/groups.h"
#include "database/hooks.h"
#include "database/queries.h"
#include "runtime/request_context.h"
#include "template/error_page.h"
#include "template/lookup.h"
#include "template/runner.h"
#include "template/variables.h"

namespace vyx {
namespace {

int print_tag(RequestContext& ctx, Lexer& lexer, std::string_view text, int) {
  ctx.print.output_kind = 1;
  const int result = exec_vyxprint(ctx, lexer, 0, text);
  if (result) reset_print_settings(ctx);
  return result;
}

int mail_tag(RequestContext& ctx, Lexer& lexer, std::string_view text, int) {
  ctx.print.output_kind = 1;
  return exec_vyxprint(ctx, lexer, 1, text);
}

// A loop exit inside the block ends the block only, not an enclosing loop.
int transaction_tag(RequestContext& ctx, Lexer& lexer, std::string_view text, int output_on) {
  return exec_vyxdbtransaction(ctx, lexer, text, output_on) == TAG_STOP ? TAG_STOP : TAG_CONTINUE;
}

int error_page_hook(RequestContext& ctx, std::string_view code) {
  return write_error_page(ctx, code, ctx.channel);
}

void set_variable_hook(RequestContext& ctx, std::string_view name, std::string_view value) {
  set_variable(ctx, name, value, 0);
}

// Rows reach the levels only from the query their print tag runs.
int group_out_hook(RequestContext& ctx, const QueryRecord& query, const std::vector<std::string>& row,
                   int more) {
  if (!ctx.groups || ctx.groups->query != &query) return 1;
  return Group_Out(ctx, more, ctx.channel, &query, &row);
}

void clear_group_out_hook(RequestContext& ctx) {
  if (!ctx.groups || ctx.groups->query == nullptr) return;
  clear_group_out(ctx, ctx.channel, ctx.groups->query);
}

}  // namespace

void register_database_tags() {
  register_tag("vyxdbquery", {exec_vyxdbquery});
  register_tag("vyxdbquerymore", {exec_vyxdbquerymore});
  register_tag("vyxdbtransaction", {transaction_tag});
  register_tag("vyxprint", {print_tag});
  register_tag("vyxmail", {mail_tag});
  set_last_query_runner(run_last_query);
  set_query_value_source(Query_Value);
  DatabaseHooks hooks = database_hooks();
  hooks.write_error_page = error_page_hook;
  hooks.set_template_variable = set_variable_hook;
  hooks.group_out = group_out_hook;
  hooks.clear_group_out = clear_group_out_hook;
  set_database_hooks(hooks);
}

}  // namespace vyx
