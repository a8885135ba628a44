// File: a buffered file with the Windows runtime's open modes. Text mode reads CR LF as LF (optionally
// stopping at Ctrl-Z) and writes LF as CR LF; binary mode passes bytes unchanged. Every open registers with
// the share table.
#pragma once

#include <sys/types.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/fd.h"
#include "platform/fs.h"
#include "platform/share.h"

namespace vyx {

constexpr int kEof = -1;

enum class SeekFrom { kStart, kCurrent, kEnd };

// Not thread-safe: one file belongs to one thread at a time (callers serialise through the file lock).
class File {
 public:
  File();
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Mode: "r", "w", "a", "r+", "w+", "a+", optionally with "t" (text, the default) or "b" (binary), and with
  // "z" (text only) to end reading at a Ctrl-Z byte. `path` is in internal form. The descriptor is
  // close-on-exec, a created file gets 0666 less the umask, and "w" truncates only after the share check
  // passed. The open itself never waits (a pipe without its other end, a device): the kind is looked at
  // right after it, before the share check. A failed open gives a closed File with errno set.
  static File open(std::string_view path, std::string_view mode, ShareMode share = ShareMode::kDenyNone,
                   FileKind kind = FileKind::kRegular);

  bool is_open() const;
  explicit operator bool() const { return is_open(); }

  int getc();         // the byte (0..255), or kEof
  int ungetc(int c);  // c, or kEof when c is kEof or nothing more can be pushed back
  std::size_t read(void* buffer, std::size_t size, std::size_t count);         // whole items read
  std::size_t write(const void* buffer, std::size_t size, std::size_t count);  // whole items written
  int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  int vprintf(const char* format, va_list args) __attribute__((format(printf, 2, 0)));

  int seek(std::int64_t offset, SeekFrom from);  // 0, or -1
  std::int64_t tell();                           // byte offset in the file, or -1
  std::int64_t length();  // size in bytes with pending writes; position kept; -1 on failure
  int flush();            // 0, or kEof
  // 0, or kEof with errno set; the File is closed in any case. A write that failed earlier fails the close
  // too, since the file lacks what was given to it.
  int close();

  // Whether both are open on one file (the same device and inode).
  bool same_file(const File& other) const;
  // Empties a file opened for writing with nothing pending. 0, or -1 with errno set.
  int truncate();

  bool eof() const;
  bool error() const;
  int write_error() const;  // the errno of the first write or flush that failed; 0 when none did
  void set_stop_at_ctrl_z(bool stop);
  int fd() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace vyx
