#include "runtime/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <initializer_list>

#include "platform/error_text.h"
#include "platform/fd.h"
#include "platform/locks.h"
#include "platform/path.h"

namespace vyx {

std::atomic<int> log_detail::configured_level{0};

namespace {

std::string g_file_name;     // internal form; guarded by the file lock
std::string g_open_problem;  // why the last open left no usable log; guarded by the file lock

constexpr mode_t kLogMode = 0640;
constexpr mode_t kFolderMode = 0750;

int open_log(const std::string& name, int extra_flags) {
  return ::open(native_path(name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | extra_flags, kLogMode);
}

void append_prefix(std::string& out, int thread_id) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char prefix[96];
  const int n = std::snprintf(prefix, sizeof prefix, "TID=%d, %02d-%02d-%02d %02d:%02d:%02d: ", thread_id,
                              tm.tm_year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (n > 0) out.append(prefix, static_cast<std::size_t>(n) < sizeof prefix ? n : sizeof prefix - 1);
}

// Makes a folder and the parents it lacks. 0, or -1 with errno set.
int make_folders(const std::string& folder) {
  std::size_t at = 0;
  do {
    at = folder.find('/', at + 1);
    const std::string part = folder.substr(0, at);
    if (::mkdir(part.c_str(), kFolderMode) == 0) continue;
    struct stat st {};
    if (errno != EEXIST || ::stat(part.c_str(), &st) != 0) return -1;
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return -1;
    }
  } while (at != std::string::npos);
  return 0;
}

// Opens the log file, making its folder when it is missing. A log of level 0 writes nothing, so its folder
// is never made and no problem is reported for it.
int open_or_make(std::string_view log_file_path, bool append, int level) {
  const int flags = append ? O_APPEND : O_TRUNC;
  int fd = open_log(g_file_name, flags);
  if (fd >= 0 || level == 0) return fd;
  const std::string folder = native_path(log_file_path);
  if ((errno == ENOENT || errno == ENOTDIR) && !folder.empty()) {
    if (make_folders(folder) != 0) {
      g_open_problem = "log folder " + folder + " cannot be created: " + error_text(errno);
      return -1;
    }
    fd = open_log(g_file_name, flags);
  }
  if (fd < 0)
    g_open_problem = "log file " + native_path(g_file_name) + " cannot be written: " + error_text(errno);
  return fd;
}

bool is_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

// Appends text with each control character written as \xHH: names, paths, statements and headers from
// outside may hold them, and a line end or carriage return among them would start a line of their own.
void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (;;) {
    const auto control = std::find_if(text.begin(), text.end(), is_control);
    out.append(text.begin(), control);
    if (control == text.end()) return;
    const auto byte = static_cast<unsigned char>(*control);
    const char escape[] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xf]};
    out.append(escape, sizeof escape);
    text.remove_prefix(static_cast<std::size_t>(control - text.begin()) + 1);
  }
}

// The text of a message as it goes into its line: escaped, and whether it ends the line (its last character
// is a line end, the only one that counts as such).
bool append_message(std::string& out, std::initializer_list<std::string_view> pieces) {
  const std::string_view* last = nullptr;
  for (const std::string_view& piece : pieces)
    if (!piece.empty()) last = &piece;
  const bool ends_line = last != nullptr && last->back() == '\n';
  for (const std::string_view& piece : pieces)
    append_escaped(out, &piece == last && ends_line ? piece.substr(0, piece.size() - 1) : piece);
  if (ends_line) out += '\n';
  return ends_line;
}

int append_to_file(std::string_view text) {
  ProcessLock lock(LockId::kFile);
  if (g_file_name.empty()) return 0;
  const int fd = open_log(g_file_name, O_APPEND);
  if (fd < 0) return 0;
  write_all(fd, text);
  ::close(fd);
  return 1;
}

// The request line this thread has begun and not yet ended, its prefix first: it goes to the file whole, so
// no other thread's text can come into it. A thread that ends with its line open still leaves it in the log.
struct OpenLine {
  std::string text;
  ~OpenLine() {
    if (text.empty()) return;
    text += '\n';
    append_to_file(text);
  }
};
thread_local OpenLine t_open_line;

// Apart from write_pieces, so that a message the level leaves out costs only the test. A request's line
// starts with its prefix and stays with its thread until it ends; a message of no thread goes out as it is.
[[gnu::noinline]] int write_enabled(int thread_id, std::initializer_list<std::string_view> pieces) {
  if (thread_id == 0) {
    std::string text;
    append_message(text, pieces);
    return append_to_file(text);
  }
  std::string& line = t_open_line.text;
  if (line.empty()) append_prefix(line, thread_id);
  if (!append_message(line, pieces)) return 1;
  const int written = append_to_file(line);
  line.clear();
  return written;
}

inline int write_pieces(int thread_id, int level, std::initializer_list<std::string_view> pieces) {
  return log_enabled(level) ? write_enabled(thread_id, pieces) : 1;
}

}  // namespace

int log_open(std::string_view log_file_path, bool append, int level) {
  ProcessLock lock(LockId::kFile);
  log_detail::configured_level.store(level, std::memory_order_relaxed);
  g_open_problem.clear();
  if (log_file_path.empty()) {
    g_file_name.clear();
    return 0;
  }
  g_file_name = std::string(log_file_path) + "\\vyx.log";
  const int fd = open_or_make(log_file_path, append, level);
  if (fd < 0) return 0;
  ::close(fd);
  return 1;
}

int log_write(int thread_id, int level, std::string_view text) {
  return write_pieces(thread_id, level, {text});
}

int log_write(int thread_id, int level, const char* text) {
  if (text == nullptr) return 1;
  return log_write(thread_id, level, std::string_view(text));
}

int log_trace(int thread_id, std::string_view text) {
  return write_pieces(thread_id, LOG_TRACE, {text});
}

int log_line(int thread_id, int level, std::string_view label, std::string_view value) {
  return write_pieces(thread_id, level, {label, value, "\n"});
}

int log_lines(int level, std::initializer_list<std::string_view> lines) {
  if (!log_enabled(level)) return 1;
  std::string text;
  for (const std::string_view line : lines) {
    append_escaped(text, line);
    text += '\n';
  }
  return append_to_file(text);
}

int log_writef(int thread_id, int level, const char* format, ...) {
  if (!log_enabled(level)) return 1;
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text;
  if (n > 0) {
    text.resize(static_cast<std::size_t>(n));
    std::vsnprintf(text.data(), text.size() + 1, format, args);
  }
  va_end(args);
  return log_write(thread_id, level, std::string_view(text));
}

std::string log_open_problem() {
  ProcessLock lock(LockId::kFile);
  return g_open_problem;
}

std::string log_file_name() {
  ProcessLock lock(LockId::kFile);
  return g_file_name;
}

}  // namespace vyx
