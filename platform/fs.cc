#include "platform/fs.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform/fd.h"
#include "platform/path.h"

namespace vyx {
namespace {

constexpr std::size_t kCopyBlock = 64 * 1024;

// The errno that the thread's next write or close is to fail with; 0: none.
thread_local int t_injected_fault[2] = {0, 0};

// True once after fail_next_file_step, with errno set.
bool take_injected_fault(FileStep step) {
  int& fault = t_injected_fault[static_cast<int>(step)];
  if (fault == 0) return false;
  errno = std::exchange(fault, 0);
  return true;
}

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

int rename_native(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  return link_then_unlink(from, to);
}

// Every byte of `from` into `to`, then onto the disk. False with errno set.
bool copy_contents(int from, int to) {
  std::vector<char> buffer(kCopyBlock);
  for (;;) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return ::fsync(to) == 0;
    if (!write_file_bytes(to, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return false;
  }
}

// The source, opened for the copy: a regular file only (a link, device or pipe is not copied). Invalid with
// errno set otherwise.
UniqueFd open_copy_source(const std::string& from, struct stat& st) {
  UniqueFd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!source.valid()) {
    if (errno == ELOOP) errno = EXDEV;
    return source;
  }
  if (::fstat(source.get(), &st) != 0) return UniqueFd();
  if (!S_ISREG(st.st_mode)) {
    errno = EXDEV;
    return UniqueFd();
  }
  return source;
}

// The move onto another file system. The target is ours alone (O_EXCL), so it may be removed on failure.
int copy_then_remove(const std::string& from, const std::string& to) {
  struct stat st {};
  const UniqueFd source = open_copy_source(from, st);
  if (!source.valid()) return -1;
  UniqueFd target(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777));
  if (!target.valid()) return -1;
  bool done = copy_contents(source.get(), target.get());
  int error = errno;
  // A full disk may only show at the close, which is therefore checked too.
  if (close_file_fd(target.release()) != 0 && done) {
    done = false;
    error = errno;
  }
  if (done && ::unlink(from.c_str()) == 0) return 0;
  if (done) error = errno;
  ::unlink(to.c_str());
  errno = error;
  return -1;
}

}  // namespace

int move_file(std::string_view from, std::string_view to) {
  const std::string native_from = native_path(from), native_to = native_path(to);
  if (rename_native(native_from, native_to) == 0) return 0;
  if (errno != EXDEV) return -1;
  return copy_then_remove(native_from, native_to);
}

int rename_noreplace(std::string_view from, std::string_view to) {
  return rename_native(native_path(from), native_path(to));
}

int remove_file(std::string_view path) {
  return ::unlink(native_path(path).c_str());
}

UniqueFd open_cloexec(std::string_view path, int flags, mode_t mode) {
  return UniqueFd(::open(native_path(path).c_str(), flags | O_CLOEXEC, mode));
}

UniqueFd open_without_waiting(const std::string& native, int flags, FileKind kind, struct stat& st) {
  UniqueFd fd(::open(native.c_str(), flags | O_CLOEXEC | O_NONBLOCK, 0666));
  if (!fd) {
    // A pipe opened for writing with no reader, or a device that is not there.
    if (errno == ENXIO && kind == FileKind::kRegular) errno = ENODEV;
    return fd;
  }
  if (::fstat(fd.get(), &st) != 0) return UniqueFd();
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return UniqueFd();
  }
  if (S_ISREG(st.st_mode)) {
    if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0) return UniqueFd();
  } else if (kind == FileKind::kRegular) {
    errno = ENODEV;
    return UniqueFd();
  }
  return fd;
}

int read_whole_file(const std::string& native, std::string& out, struct stat& st) {
  // A pipe without a writer would hold the open, and one with a writer need never end.
  const UniqueFd fd = open_without_waiting(native, O_RDONLY, FileKind::kRegular, st);
  if (!fd) return errno;
  out.clear();
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

bool replace_file(const std::string& native, std::string_view data, const struct stat* old, mode_t new_mode) {
  static std::atomic<unsigned> counter{0};
  const std::size_t slash = native.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : native.substr(0, slash == 0 ? 1 : slash);
  const std::string base = slash == std::string::npos ? native : native.substr(slash + 1);
  std::string temp;
  UniqueFd fd;
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    temp = dir + "/." + base + "." + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".tmp";
    fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, new_mode));
    if (!fd && errno != EEXIST) return false;
  }
  if (!fd) return false;
  bool ok = true;
  if (old != nullptr) {
    ok = ::fchmod(fd.get(), old->st_mode & 07777) == 0;
    (void)!::fchown(fd.get(), old->st_uid, old->st_gid);  // only a privileged writer can; mode is kept anyway
  }
  ok = ok && write_file_bytes(fd.get(), data) && ::fsync(fd.get()) == 0;
  int error = ok ? 0 : errno;
  if (close_file_fd(fd.release()) != 0 && ok) error = errno;
  if (error == 0 && ::rename(temp.c_str(), native.c_str()) != 0) error = errno;
  if (error == 0) return true;
  ::unlink(temp.c_str());
  errno = error;
  return false;
}

bool write_file_bytes(int fd, std::string_view data) {
  if (take_injected_fault(FileStep::kWrite)) return false;
  errno = 0;
  if (write_all(fd, data)) return true;
  if (errno == 0) errno = EIO;  // a write that took nothing
  return false;
}

int close_file_fd(int fd) {
  const bool injected = take_injected_fault(FileStep::kClose);
  const int error = errno;
  // After EINTR the descriptor is gone on Linux and the data was handed over.
  if (::close(fd) != 0 && errno != EINTR) return -1;
  if (!injected) return 0;
  errno = error;
  return -1;
}

void fail_next_file_step(FileStep step, int error) {
  t_injected_fault[static_cast<int>(step)] = error;
}

int raise_fd_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  if (limit.rlim_cur == limit.rlim_max) return 0;
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace vyx
