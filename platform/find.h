// Directory search in the way of the Windows runtime's _findfirst/_findnext/_findclose: a pattern "dir\*.txt"
// takes a snapshot of the directory, matched with '*' and '?' ignoring ASCII case and sorted by name.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace vyx {

constexpr unsigned kFindReadOnly = 0x01;
constexpr unsigned kFindDirectory = 0x10;

struct FindRecord {
  std::string name;            // the entry's name without its directory
  std::int64_t size = 0;       // bytes
  unsigned attributes = 0;     // kFindDirectory, kFindReadOnly
  std::time_t time_write = 0;  // last modification, seconds since 1970
};

using FindHandle = std::intptr_t;
constexpr FindHandle kFindNone = -1;

// Takes the snapshot and gives its first entry. kFindNone (errno ENOENT) when nothing matches or the
// directory cannot be read; no search is left open then. Pattern in internal form; no directory part means
// the current directory.
FindHandle find_first(std::string_view pattern, FindRecord& record);

// The next entry of the snapshot: 0, or -1 when there is none (or the handle is unknown).
int find_next(FindHandle handle, FindRecord& record);

// Ends a search: 0, or -1 for an unknown handle.
int find_close(FindHandle handle);

// Whether `name` matches `pattern`: '*' any run, '?' one character, other characters equal ignoring ASCII
// case. As on Windows, a pattern ending in ".*" also matches names without that extension ("*.*" is all).
bool wildcard_match(std::string_view pattern, std::string_view name);

// Ends a search when it goes.
class FindScope {
 public:
  explicit FindScope(FindHandle handle) : handle_(handle) {}
  ~FindScope() {
    if (handle_ != kFindNone) find_close(handle_);
  }
  FindScope(const FindScope&) = delete;
  FindScope& operator=(const FindScope&) = delete;

 private:
  FindHandle handle_;
};

}  // namespace vyx
