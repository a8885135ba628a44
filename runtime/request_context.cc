#include "runtime/request_context.h"

#include "runtime/locked.h"
#include "runtime/log.h"

namespace vyx {

InterpreterContext::~InterpreterContext() {
  close_all_files(*this);
}

NestingScope::NestingScope(InterpreterContext& ctx) : CounterScope(ctx.nesting, kNestingBudget) {
  if (!entered()) log_write(ctx.thread_id, LOG_ERROR, "Error: nesting too deep, the level ends\n");
}

int close_file_entry(InterpreterContext& ctx, std::list<OpenFileEntry>::iterator entry) {
  if (entry == ctx.open_files.end()) return 1;
  if (entry->file.is_open()) locked_fclose(entry->file);
  log_line(ctx.thread_id, LOG_TRACE, "Close File: ", entry->name);
  ctx.open_files.erase(entry);
  return 1;
}

void close_all_files(InterpreterContext& ctx) {
  while (!ctx.open_files.empty()) close_file_entry(ctx, ctx.open_files.begin());
}

void free_request_state(RequestContext& ctx) {
  ctx.queries.reset();
  ctx.variables.reset();
  ctx.groups.reset();
  ctx.print = PrintSettings{};
}

}  // namespace vyx
