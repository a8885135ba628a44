/*
 * Writes a buffer to a descriptor in a loop, since one write may take only part of it.
 */
#include "platform/fd.h"

#include <cerrno>

namespace vyx {

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace vyx
