// The seams through which the database layer reaches layers built on top of it: error pages, template
// variables and the output of result rows. They are set once at start, before any request runs; an unset
// hook does nothing (an error page then counts as not written).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vyx {

struct RequestContext;
struct QueryRecord;

struct DatabaseHooks {
  // Writes the error page of a message code to the reply; 1 written, 0 when the code has no text.
  int (*write_error_page)(RequestContext& ctx, std::string_view code) = nullptr;
  // Sets element 0 of a template variable (CurDataSource__).
  void (*set_template_variable)(RequestContext& ctx, std::string_view name, std::string_view value) = nullptr;
  // A result row for the row templates and groups; `more` is 0 for the first row, 1 for later ones.
  int (*group_out)(RequestContext& ctx, const QueryRecord& query, const std::vector<std::string>& row,
                   int more) = nullptr;
  // Closes the open groups after the last row.
  void (*clear_group_out)(RequestContext& ctx) = nullptr;
  // Table output: the opening, the header row (before the first row) and one row.
  void (*table_open)(RequestContext& ctx) = nullptr;
  void (*table_header)(RequestContext& ctx, const QueryRecord& query) = nullptr;
  int (*table_row)(RequestContext& ctx, const QueryRecord& query,
                   const std::vector<std::string>& row) = nullptr;
};

// Installs the hooks (start-up, tests). Not to be called while requests run.
void set_database_hooks(const DatabaseHooks& hooks);
const DatabaseHooks& database_hooks();

// Writes the error page of a code through the hook, and keeps the code as the request's last database error
// (see DatabaseSession). 1 when a page was written.
int database_error_page(RequestContext& ctx, std::string_view code);

}  // namespace vyx
