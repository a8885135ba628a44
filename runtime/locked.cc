/*
 * Runs file operations of different threads, opens apart, one after another. Each wrapper that
 * locks holds LockId::kFile for its own scope, so the platform call has finished before the lock
 * goes. A seek followed by a read is two separate holds; a caller that needs both together takes
 * the same lock around them, which works because the thread holding it can take it again.
 */
#include "runtime/locked.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/fs.h"
#include "platform/locks.h"

namespace vyx {

File locked_fopen(std::string_view path, std::string_view mode, FileKind kind) {
  return File::open(path, mode, ShareMode::kDenyNone, kind);
}

int locked_fclose(File& file) {
  ProcessLock lock(LockId::kFile);
  return file.close();
}

int locked_rename(std::string_view from, std::string_view to) {
  ProcessLock lock(LockId::kFile);
  return rename_noreplace(from, to);
}

int locked_move(std::string_view from, std::string_view to) {
  ProcessLock lock(LockId::kFile);
  return move_file(from, to);
}

int locked_remove(std::string_view path) {
  ProcessLock lock(LockId::kFile);
  return remove_file(path);
}

File locked_fsopen(std::string_view path, std::string_view mode, ShareMode share, FileKind kind) {
  return File::open(path, mode, share, kind);
}

int locked_getc(File& file) {
  ProcessLock lock(LockId::kFile);
  return file.getc();
}

int locked_ungetc(int c, File& file) {
  ProcessLock lock(LockId::kFile);
  return file.ungetc(c);
}

int locked_fseek(File& file, std::int64_t offset, SeekFrom from) {
  ProcessLock lock(LockId::kFile);
  return file.seek(offset, from);
}

std::size_t locked_fread(void* buffer, std::size_t size, std::size_t count, File& file) {
  ProcessLock lock(LockId::kFile);
  return file.read(buffer, size, count);
}

std::size_t locked_fwrite(const void* buffer, std::size_t size, std::size_t count, File& file) {
  ProcessLock lock(LockId::kFile);
  return file.write(buffer, size, count);
}

int locked_fprintf(File& file, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n;
  {
    // One hold covers the whole formatted text, so text written in one call is not split by
    // another thread's.
    ProcessLock lock(LockId::kFile);
    n = file.vprintf(format, args);
  }
  va_end(args);
  return n;
}

// The hold ends with this call, not with the search: other threads' file calls may run before the
// next locked_findnext.
FindHandle locked_findfirst(std::string_view pattern, FindRecord& record) {
  ProcessLock lock(LockId::kFile);
  return find_first(pattern, record);
}

int locked_findnext(FindHandle handle, FindRecord& record) {
  ProcessLock lock(LockId::kFile);
  return find_next(handle, record);
}

int locked_findclose(FindHandle handle) {
  ProcessLock lock(LockId::kFile);
  return find_close(handle);
}

std::int64_t locked_file_length(File& file) {
  ProcessLock lock(LockId::kFile);
  return file.length();
}

double locked_pow(double x, double y) {
  return std::pow(x, y);
}

void* locked_memmove(void* dst, const void* src, std::size_t count) {
  return std::memmove(dst, src, count);
}

std::tm locked_localtime(const std::time_t* t) {
  std::tm fields{};
  localtime_r(t, &fields);
  return fields;
}

std::time_t locked_mktime(std::tm* fields) {
  return std::mktime(fields);
}

std::time_t locked_time(std::time_t* out) {
  return std::time(out);
}

int locked_sprintf(char* buffer, std::size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, size, format, args);
  va_end(args);
  // vsnprintf returns the length of the uncut text, so comparing it with size shows a cut: 17
  // characters into size 8 give 17 >= 8 and the result 7. With size 0 nothing is written, not even
  // a terminator.
  if (n < 0 || size == 0) return n < 0 ? n : 0;
  return static_cast<std::size_t>(n) < size ? n : static_cast<int>(size - 1);
}

}  // namespace vyx
