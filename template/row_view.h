// RowView: the current result row of the query being written, so that bare column names resolve inside row
// templates; outside row output it is empty.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vyx {

struct RowView {
  const std::string* names = nullptr;   // column names, `count` of them
  const std::string* values = nullptr;  // column values, `count` of them
  uint16_t count = 0;
};

}  // namespace vyx
