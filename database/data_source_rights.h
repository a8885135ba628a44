// The database rights of a template: whether it may use a database at all, and the right per statement kind
// of each data source.
#pragma once

#include <cstdint>
#include <string_view>

namespace vyx {

struct RequestContext;

// The database right of the running template, asked before any of its SQL reaches a data source: 0 refused
// (page 10920 written).
int database_allowed(RequestContext& ctx);
int check_select_right(RequestContext& ctx, std::string_view name);
int check_dml_right(RequestContext& ctx, std::string_view name, int32_t kind);
// Checks the right of every statement kind the text holds; the page of the first refused kind.
int check_statement_rights(RequestContext& ctx, std::string_view name, std::string_view sql);

}  // namespace vyx
