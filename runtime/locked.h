// The locked runtime calls: each file call takes the file lock for one operation on a File, a file name or a
// directory search, except the opens: an open may meet a pipe or a stuck device, and no page waits on another
// for that (the share table has a lock of its own, and File::open never waits). The time, formatting and
// memory calls keep their names but take no lock: on this system they share no state between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>

#include "platform/file.h"
#include "platform/find.h"
#include "platform/share.h"

namespace vyx {

// File calls, under the file lock. Paths are in internal form; failures as the runtime reports them.
// Regular files only, unless `kind` says otherwise (File::open).
File locked_fopen(std::string_view path, std::string_view mode,
                  FileKind kind = FileKind::kRegular);          // a closed File on failure
int locked_fclose(File& file);                                  // 0, or kEof
int locked_rename(std::string_view from, std::string_view to);  // 0; fails when `to` exists
// move_file (platform/fs.h): a rename, or across file systems a checked copy and removal. The lock is held
// through the copy as through a rename. 0; fails when `to` exists.
int locked_move(std::string_view from, std::string_view to);
int locked_remove(std::string_view path);  // 0; files only
File locked_fsopen(std::string_view path, std::string_view mode, ShareMode share,
                   FileKind kind = FileKind::kRegular);
int locked_getc(File& file);
int locked_ungetc(int c, File& file);
int locked_fseek(File& file, std::int64_t offset, SeekFrom from);  // 0 on success
std::size_t locked_fread(void* buffer, std::size_t size, std::size_t count, File& file);
std::size_t locked_fwrite(const void* buffer, std::size_t size, std::size_t count, File& file);
int locked_fprintf(File& file, const char* format, ...) __attribute__((format(printf, 2, 3)));
FindHandle locked_findfirst(std::string_view pattern, FindRecord& record);  // kFindNone when nothing matches
int locked_findnext(FindHandle handle, FindRecord& record);                 // 0, or -1 at the end
int locked_findclose(FindHandle handle);                                    // 0, or -1
std::int64_t locked_file_length(File& file);  // bytes; the position is kept; -1 on failure

// No lock.
double locked_pow(double x, double y);
void* locked_memmove(void* dst, const void* src, std::size_t count);
std::tm locked_localtime(const std::time_t* t);  // a copy: no record shared between threads
std::time_t locked_mktime(std::tm* fields);      // normalises the fields in place; -1 when not representable
std::time_t locked_time(std::time_t* out);       // also stored in *out when out is not null
// Formats into buffer[size], cut to size - 1 characters and terminated; the number of characters written
// (without the terminator), or negative on a format failure.
int locked_sprintf(char* buffer, std::size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace vyx
