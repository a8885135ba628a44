/*
 * Strips an argument's outer quotes in place and installs families of built-in handlers by name.
 */
#include "functions/call_reader.h"

namespace vyx {

std::string& unquoted(std::string& value) {
  strip_outer_quotes(value);
  return value;
}

void register_handlers(std::span<const HandlerRow> rows) {
  for (const HandlerRow& row : rows) install_builtin(row.name, row.handler);
}

}  // namespace vyx
