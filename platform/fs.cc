#include "platform/fs.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/path.h"

namespace vyx {
namespace {

// For file systems without RENAME_NOREPLACE: link() refuses an existing target too. Files only, since
// directories cannot be linked; never a plain rename, which would replace the target.
int link_then_unlink(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return -1;
  if (::unlink(from.c_str()) != 0) {
    const int error = errno;
    ::unlink(to.c_str());
    errno = error;
    return -1;
  }
  return 0;
}

}  // namespace

int rename_noreplace(std::string_view from, std::string_view to) {
  const std::string native_from = native_path(from), native_to = native_path(to);
  if (::renameat2(AT_FDCWD, native_from.c_str(), AT_FDCWD, native_to.c_str(), RENAME_NOREPLACE) == 0)
    return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  return link_then_unlink(native_from, native_to);
}

int remove_file(std::string_view path) {
  return ::unlink(native_path(path).c_str());
}

UniqueFd open_cloexec(std::string_view path, int flags, mode_t mode) {
  return UniqueFd(::open(native_path(path).c_str(), flags | O_CLOEXEC, mode));
}

int raise_fd_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  if (limit.rlim_cur == limit.rlim_max) return 0;
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace vyx
