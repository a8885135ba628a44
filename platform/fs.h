// File-system calls with the Windows runtime's rules: a rename that never replaces its target, a remove that
// deletes files only, close-on-exec opens, and the descriptor limit raised at start. Paths are in internal
// form.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/fd.h"

namespace vyx {

// Renames or moves a file or directory; fails with EEXIST when the target exists. 0, or -1 with errno set.
int rename_noreplace(std::string_view from, std::string_view to);

// Moves a file, also onto another file system: there its bytes are copied into a target created exclusively
// (never replacing one), with every write, the flush to disk and the close checked, and the source is removed
// only after all of them succeeded. A copy that fails removes the target it made and keeps the source. Fails
// with EEXIST when the target exists; across file systems only a regular file moves (EXDEV otherwise). 0, or
// -1 with errno set.
int move_file(std::string_view from, std::string_view to);

// Deletes a file; a directory is refused (EISDIR). 0, or -1 with errno set.
int remove_file(std::string_view path);

// open(2) with O_CLOEXEC added; an invalid fd with errno set on failure.
UniqueFd open_cloexec(std::string_view path, int flags, mode_t mode = 0666);

// What an open takes. kRegular: a regular file only; anything else (a pipe, a device, a socket) is refused
// at once with errno ENODEV, a folder with EISDIR. kAny: also what is not a regular file, whose descriptor
// is then left non-blocking, so that its caller waits on it within its own time.
enum class FileKind { kRegular, kAny };

// open(2) of a native path, close-on-exec, that never waits (for a pipe's partner, a device), with the file's
// status in `st`: O_NONBLOCK for the open, cleared again on a regular file. An invalid fd with errno set when
// the open failed or `kind` refuses what it found.
UniqueFd open_without_waiting(const std::string& native, int flags, FileKind kind, struct stat& st);

// Reads a whole file at a native path into `out`, with its status in `st`. 0, or the errno of the failure
// (EISDIR for a directory, ENODEV for anything else that is not a regular file). The open never waits.
int read_whole_file(const std::string& native, std::string& out, struct stat& st);

// Replaces the file at a native path by one holding `data`: a new file beside it, made durable, renamed over
// the old one, so a reader sees the old file or the new one whole. The file takes the permissions and owner
// of `old` when given (the old file's), else `new_mode` less the umask. False on failure, with nothing left.
bool replace_file(const std::string& native, std::string_view data, const struct stat* old, mode_t new_mode);

// Raises the soft limit of open descriptors to the hard limit. 0, or -1 with errno set.
int raise_fd_limit();

// The writes and closes of files that the server writes (File, the copies of move_file, replace_file,
// uploads, temporary names) go through these two, so that a test can make one fail as a full or failing
// disk would.
bool write_file_bytes(int fd, std::string_view data);  // write_all; false with errno set
int close_file_fd(int fd);  // 0, or -1 with errno set; the descriptor is released in any case

// Tests only: the calling thread's next write_file_bytes (or close_file_fd) fails with `error` without
// writing (the close still releases its descriptor).
enum class FileStep { kWrite, kClose };
void fail_next_file_step(FileStep step, int error);

}  // namespace vyx
