// The state of one request, built by its worker in three layers: InterpreterContext, RequestCore (which
// embeds the ReplyChannel) and RequestContext. Everything hanging from it belongs to the request and is
// released with it.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.h"
#include "runtime/reply_channel.h"

namespace vyx {

inline constexpr int kPrintColumns = 512;

// One nesting budget per request, shared by blocks, includes and nested evaluation, sized so the deepest
// nesting fits the worker's stack. Past it the level ends with a log line.
inline constexpr int32_t kNestingBudget = 256;
// Includes within that budget.
inline constexpr int32_t kMaxIncludeDepth = 16;

// The tag whose rows the print settings lay out.
enum OutputKind : int32_t {
  kOutputNone = 0,
  kOutputTemplates = 1,  // vyxprint or vyxmail: the page author's row templates
  kOutputTable = 2,      // vyxprinttable
};

// How table output is drawn.
enum TableStyle : int32_t { kTablePreformatted = 2, kTableHtml = 3 };

// Per-column settings of the print tags: an entry is made when a print tag sets it (below kPrintColumns), so
// a request that prints nothing holds no column memory and nothing has to be cleared after a print.
template <class T>
class PrintColumns {
 public:
  std::optional<T>& operator[](std::size_t i) {
    if (i >= items_.size()) {
      // Room for every column at once: an entry handed out stays where it is while later ones are made.
      if (items_.capacity() < kPrintColumns) items_.reserve(kPrintColumns);
      items_.resize(i + 1);
    }
    return items_[i];
  }
  const std::optional<T>& operator[](std::size_t i) const {
    static const std::optional<T> none;
    return i < items_.size() ? items_[i] : none;
  }
  void clear() { items_.clear(); }

 private:
  std::vector<std::optional<T>> items_;
};

// Layout of the print tags.
struct PrintSettings {
  bool group_output = true;  // rows go to group and row-template output; false: to table rows
  int32_t max_rows = -1;     // -1: no limit
  int32_t col_spacing = 2;
  int32_t header_lines = 2;
  TableStyle table_style = kTablePreformatted;
  int32_t column_count = 0;
  OutputKind output_kind = kOutputNone;
  int32_t col_headers = 0;
  int32_t border = 0;
  int32_t width_in_pixels = 0;
  PrintColumns<int32_t> col_width;
  PrintColumns<int32_t> col_align;
  PrintColumns<std::string> col_header;
  PrintColumns<std::string> col_text;
};

// A file opened by vyxfileopen.
struct OpenFileEntry {
  File file;
  std::string name;
  std::string mode;
  std::string lock_mode;
  std::string alias;
  std::string ret_var;
};

// Request state that a later layer hangs on the context: the layer that makes it supplies its deleter, so
// this layer needs no knowledge of its type.
template <class T>
using LayerState = std::unique_ptr<T, void (*)(T*)>;

struct DatabaseSession;  // connections leased by the request, transaction state of the database layer
struct QueryList;        // the request's named queries
struct VariableTable;    // the request's template variables
struct GroupStack;       // nesting levels of the print and mail tags

struct InterpreterContext {
  InterpreterContext() = default;
  ~InterpreterContext();
  InterpreterContext(const InterpreterContext&) = delete;
  InterpreterContext& operator=(const InterpreterContext&) = delete;

  int32_t thread_id = 0;  // the request's thread in every log line; 0: no "TID=" prefix
  // Rights of the running template, from its untrusted-script entry.
  uint8_t allow_file_read = 1;
  uint8_t allow_file_write = 1;
  uint8_t allow_database = 1;
  uint8_t allow_run = 1;
  uint8_t allow_mail = 1;
  uint8_t var_exist_check = 1;           // reading an undefined variable raises page 10810
  std::optional<std::string> user_name;  // the username form control
  int32_t transaction_state = 0;         // 0 none, 1 inside vyxdbtransaction, negative: rollback requested
  PrintSettings print;
  int32_t sql_ticks = 0;            // milliseconds spent in SQL statements
  std::string template_dir;         // directory of the running template
  int32_t in_parameter_exists = 0;  // ParameterExists is evaluating: no page 10810 meanwhile
  int32_t nesting = 0;              // levels of the nesting budget in use
  int32_t include_depth = 0;        // vyxinclude levels in use
  LayerState<DatabaseSession> database{nullptr, nullptr};
  LayerState<QueryList> queries{nullptr, nullptr};
  LayerState<VariableTable> variables{nullptr, nullptr};
  LayerState<GroupStack> groups{nullptr, nullptr};
  std::list<OpenFileEntry> open_files;
};

// Form-control actions.
enum Action : int32_t { kActionNone = -1, kActionInsert = 1, kActionUpdate = 2, kActionQuery = 10 };

struct RequestCore : InterpreterContext {
  // The form controls; template_path holds the resolved path, not the name the client sent, and stays absent
  // when the name was refused.
  std::optional<std::string> datasource, tablename, template_path, nextpage, tableowner, tablequalifier,
      formfields;
  std::optional<std::string> template_name;  // the template control as the client sent it
  int32_t action = kActionNone;
  std::vector<std::string> dml_log;  // statements run by form insert and update, for EchoSQL
  ReplyChannel channel;
};

struct RequestContext : RequestCore {
  std::string query_name;           // the query attribute of the print tag being run, never a cut value
  bool query_name_outside = false;  // that attribute held a value of outside origin
  std::optional<std::string> location_header;  // pending "Location:" of vyxlocation
  std::optional<std::string> cookie_headers;   // pending "Set-Cookie:" lines of vyxcookie
};

// Takes one level of a request's counter for a scope, while the counter is below its limit. At the limit
// entered() is false and the caller ends its level.
class CounterScope {
 public:
  CounterScope(int32_t& counter, int32_t limit) : counter_(counter), entered_(counter < limit) {
    if (entered_) ++counter_;
  }
  ~CounterScope() {
    if (entered_) --counter_;
  }
  CounterScope(const CounterScope&) = delete;
  CounterScope& operator=(const CounterScope&) = delete;
  bool entered() const { return entered_; }

 private:
  int32_t& counter_;
  bool entered_;
};

// One level of the request's nesting budget; a spent budget is also logged (level 3).
class NestingScope : public CounterScope {
 public:
  explicit NestingScope(InterpreterContext& ctx);
};

// The level-3 line for a file that lacks what the template wrote: a write or close the disk refused.
void log_file_not_written(int thread_id, std::string_view name, int error);

// Closes one open file of the request (its close is logged) and forgets it. 1, or 0 when the close failed,
// or a write before it did, so that the file lacks what the template wrote (logged at level 3).
int close_file_entry(InterpreterContext& ctx, std::list<OpenFileEntry>::iterator entry);

// Closes every open file of the request; a failed close is logged.
void close_all_files(InterpreterContext& ctx);

// Releases the request's queries, variables and groups and resets the print settings.
void free_request_state(RequestContext& ctx);

}  // namespace vyx
