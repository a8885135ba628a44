/*
 * Answers a wildcard directory search from a list built once and sorted. find_first splits the
 * pattern at its last backslash, reads the directory, returns the first match and files the whole
 * list under a new handle in one process-wide table. find_next steps through that list without
 * looking at the disk again, and find_close drops it. The table's mutex guards handles and
 * positions; the directory is read before it is taken, so a slow disk does not hold up other
 * searches.
 */
#include "platform/find.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/path.h"

namespace vyx {
namespace {

struct Search {
  std::vector<FindRecord> entries;  // sorted
  // Index of the entry find_next gives out. A stored search starts at 1, since find_first has
  // already returned entry 0.
  std::size_t next = 0;
};

struct SearchTable {
  std::mutex mutex;
  std::unordered_map<FindHandle, Search> searches;
  // Only counts up, so a closed handle stays unknown instead of reaching a later search.
  FindHandle next_handle = 1;
};

// Never destroyed: a search may still be closed while the process exits.
SearchTable& table() {
  static auto* t = new SearchTable;
  return *t;
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Greedy matching with one remembered star: linear in practice, never exponential.
bool plain_match(std::string_view p, std::string_view n) {
  std::size_t pi = 0, ni = 0, star = std::string_view::npos, star_n = 0;
  while (ni < n.size()) {
    // The test for '*' keeps a name that itself contains '*' from using up the wildcard as an
    // ordinary character.
    if (pi < p.size() && (p[pi] == '?' || (p[pi] != '*' && lower(p[pi]) == lower(n[ni])))) {
      ++pi, ++ni;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      star_n = ni;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes one more character and matching resumes behind it. "*ab"
      // on "aab": 'b' fails against the second 'a', the star takes the first 'a', and "ab" then
      // fits.
      pi = star + 1;
      ni = ++star_n;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

bool name_before(const FindRecord& a, const FindRecord& b) {
  const auto less_nocase = [](char x, char y) {
    // Unsigned, so bytes above 127 sort after ASCII even where char is signed.
    return static_cast<unsigned char>(lower(x)) < static_cast<unsigned char>(lower(y));
  };
  if (std::lexicographical_compare(a.name.begin(), a.name.end(), b.name.begin(), b.name.end(), less_nocase)) {
    return true;
  }
  if (std::lexicographical_compare(b.name.begin(), b.name.end(), a.name.begin(), a.name.end(), less_nocase)) {
    return false;
  }
  return a.name < b.name;  // names equal ignoring case still sort the same way every time
}

bool describe(int dir_fd, const char* name, FindRecord& rec) {
  struct stat st {};
  // Follows a symbolic link to its target first; a dangling link is described as itself and so
  // still listed.
  if (::fstatat(dir_fd, name, &st, 0) != 0 && ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;  // gone since the directory was read
  }
  rec.name = name;
  rec.attributes = (S_ISDIR(st.st_mode) ? kFindDirectory : 0) | ((st.st_mode & S_IWUSR) ? 0 : kFindReadOnly);
  rec.size = S_ISDIR(st.st_mode) ? 0 : static_cast<std::int64_t>(st.st_size);
  rec.time_write = st.st_mtime;
  return true;
}

// An unreadable directory gives an empty list, just as no match does; find_first reports both as
// ENOENT.
std::vector<FindRecord> snapshot(const std::string& dir, std::string_view name_pattern) {
  std::vector<FindRecord> out;
  DIR* d = ::opendir(native_path(dir).c_str());
  if (d == nullptr) return out;
  const int dir_fd = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    // A name holding '\' cannot be named in internal form, so it is not offered.
    if (name.find('\\') != std::string_view::npos || !wildcard_match(name_pattern, name)) continue;
    FindRecord rec;
    if (describe(dir_fd, e->d_name, rec)) out.push_back(std::move(rec));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), name_before);
  return out;
}

}  // namespace

bool wildcard_match(std::string_view pattern, std::string_view name) {
  if (plain_match(pattern, name)) return true;
  // "x.*" on "x" fails as written, then matches as "x". A name with a dot gets no second try.
  return pattern.size() >= 2 && pattern.ends_with(".*") && name.find('.') == std::string_view::npos &&
         plain_match(pattern.substr(0, pattern.size() - 2), name);
}

FindHandle find_first(std::string_view pattern, FindRecord& record) {
  const std::string internal = internal_path(pattern);
  const std::size_t cut = internal.rfind('\\');
  std::string dir = cut == std::string::npos ? "." : internal.substr(0, cut);
  if (dir.empty()) dir = "\\";  // "\*" searches the root
  // A view into `internal`, which must stay alive and unchanged until the snapshot is done.
  const std::string_view name_pattern =
      cut == std::string::npos ? std::string_view(internal) : std::string_view(internal).substr(cut + 1);
  std::vector<FindRecord> entries = snapshot(dir, name_pattern);
  if (entries.empty()) {
    errno = ENOENT;
    return kFindNone;
  }
  // Copied before the list is moved into the table; a failed search leaves `record` untouched.
  record = entries.front();
  SearchTable& t = table();
  std::lock_guard lock(t.mutex);
  const FindHandle handle = t.next_handle++;
  t.searches.emplace(handle, Search{std::move(entries), 1});
  return handle;
}

int find_next(FindHandle handle, FindRecord& record) {
  SearchTable& t = table();
  std::lock_guard lock(t.mutex);
  const auto it = t.searches.find(handle);
  // A search that has run out stays in the table until find_close, and further calls keep
  // returning -1.
  if (it == t.searches.end() || it->second.next >= it->second.entries.size()) {
    errno = ENOENT;
    return -1;
  }
  record = it->second.entries[it->second.next++];
  return 0;
}

int find_close(FindHandle handle) {
  SearchTable& t = table();
  std::lock_guard lock(t.mutex);
  if (t.searches.erase(handle) == 0) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

}  // namespace vyx
