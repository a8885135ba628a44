// A named query of the request: its SQL text with the values bound to its parameter markers, and what its
// last execution described and fetched.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vyx {

// Result columns beyond this are refused ("12040").
inline constexpr int kMaxResultColumns = 511;

struct QueryRecord {
  std::string name;                 // compared ignoring case
  std::string datasource;           // data-source name for use_data_source
  std::string sql;                  // expanded text; outside values in literals stand as '?' markers
  std::vector<std::string> params;  // values of the markers, in order
  std::string display;  // the text with its values in place (secrets masked) for the log; "" = sql
  int16_t column_count = 0;
  std::vector<std::string> column_names;  // at most 31 characters each
  std::vector<std::string> values;        // the row last written, or the kept first row
  std::vector<int32_t> widths;            // display widths
  std::vector<int16_t> bound;             // 1 bound, 0 read with get-data
  int32_t in_output = 0;                  // 1 while rows are being written
  int32_t buffers_ready = 0;              // 1 once names and values were made
  int32_t first_row_loaded = 0;
  int32_t row_count = -1;  // rows fetched by the last execution; -1 not run or failed
  int32_t max_rows = -1;
  int32_t debug = -1;
};

}  // namespace vyx
