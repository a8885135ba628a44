// The log file vyx.log: log_write with a thread identifier (0 for none), a level and a text, and its few
// shorthands. Lines of a request start with "TID=%d, yy-mm-dd hh:mm:ss: " and are written whole: a line that
// a thread writes in pieces is its own until its line end. A message's line end is its last character; every
// other control character in it is written as \xHH, so no text can make a line of its own.
#pragma once

#include <atomic>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vyx {

namespace log_detail {
extern std::atomic<int> configured_level;  // LogLevel of the last load; read without a lock
}  // namespace log_detail

enum LogLevel { LOG_TRACE = 1, LOG_WARNING = 2, LOG_ERROR = 3 };

// Sets the level and the log file (log_file_path + "\vyx.log") and creates the file, or truncates it when
// append is false; a missing folder is made (unless the level is 0, which writes nothing). An empty path
// leaves no log file until the next open. 1 when the file could be opened.
int log_open(std::string_view log_file_path, bool append, int level);

// Why the last log_open left no log to write to, naming the folder or file ("log folder /x cannot be created:
// Permission denied"); empty when it could be opened, when the path is empty and when the level is 0.
std::string log_open_problem();

// Whether a message of this level is written now (use it before building an expensive text). Inline: it is
// asked on every evaluation.
inline bool log_enabled(int level) {
  const int configured = log_detail::configured_level.load(std::memory_order_relaxed);
  return configured != 0 && level >= configured;
}

// Appends one message; 1 when written or not to be written, 0 when the file could not be opened.
int log_write(int thread_id, int level, std::string_view text);
int log_write(int thread_id, int level, const char* text);  // a null text writes nothing

// A message at the trace level.
int log_trace(int thread_id, std::string_view text);

// A label, a value and the line end, as one message; the value's own line ends are written escaped like its
// other control characters.
int log_line(int thread_id, int level, std::string_view label, std::string_view value);

// Whole lines of no thread, each escaped as a message, written in one piece so that no other line comes
// between them.
int log_lines(int level, std::initializer_list<std::string_view> lines);

// Formats only when the level is on.
int log_writef(int thread_id, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

// The log file's full name in internal form (empty before the first open).
std::string log_file_name();

}  // namespace vyx
