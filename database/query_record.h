// A named query of the request: its SQL text with the values bound to its parameter markers, and what its
// last execution described and fetched.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vyx {

// How a result column is read.
enum ColumnRead : int16_t {
  kColumnUnread = -1,  // a type shown as no text: the value is always empty
  kColumnGetData = 0,  // a long value, read per row with get-data
  kColumnBound = 1,    // fetched into its bound buffer
};

// Result columns beyond this are refused ("12040").
inline constexpr int kMaxResultColumns = 511;

struct QueryRecord {
  std::string name;                 // compared ignoring case
  std::string datasource;           // data-source name for use_data_source
  bool datasource_outside = false;  // that name holds a value of outside origin
  std::string sql;                  // expanded text; outside values in literals stand as '?' markers
  std::vector<std::string> params;  // values of the markers, in order
  std::string display;  // the text with its values in place (secrets masked) for the log; "" = sql
  int16_t column_count = 0;
  std::vector<std::string> column_names;
  std::vector<std::string> values;  // the row last written, or the kept first row, each value whole
  std::vector<int32_t> widths;      // display widths
  std::vector<ColumnRead> bound;
  bool in_output = false;         // rows are being written
  bool buffers_ready = false;     // names and values were made
  bool first_row_loaded = false;  // values hold the first row, read for a #query.column#
  int32_t row_count = -1;         // rows fetched by the last execution; -1 not run or failed
  int32_t max_rows = -1;
  bool debug = false;  // the tag named the debug attribute
};

}  // namespace vyx
