#include "functions/call_reader.h"

namespace vyx {

int put_value(std::string& call, std::size_t size, std::string_view value) {
  call.assign(value.substr(0, size > 0 ? size - 1 : 0));
  return 1;
}

std::string& unquoted(std::string& value) {
  strip_outer_quotes(value);
  return value;
}

void register_handlers(std::span<const HandlerRow> rows) {
  for (const HandlerRow& row : rows) install_builtin(row.name, row.handler);
}

}  // namespace vyx
