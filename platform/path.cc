/*
 * Converts separators one for one in a copy; doubled separators and dots stay as they are.
 */
#include "platform/path.h"

#include <algorithm>

namespace vyx {

std::string internal_path(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

std::string native_path(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // An empty dir adds no separator, so the name stays relative.
  if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
  out += name;
  return out;
}

}  // namespace vyx
