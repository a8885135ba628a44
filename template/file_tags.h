// File tags: vyxfileopen opens a file named by a logical path for the rest of the request, vyxfilegetline,
// vyxfilegetchar, vyxfileputline and vyxfileputchar read and write it, vyxfileclose closes it; vyxFileDelete,
// vyxFileCopy and vyxFileRename work on whole files. Every path passes the file access control.
#pragma once

#include <cstddef>
#include <list>
#include <string_view>

#include "runtime/request_context.h"

namespace vyx {

struct Lexer;

// A line read keeps at most this many characters; the rest of a longer line comes with the next reads.
inline constexpr std::size_t kMaxLineRead = 16383;

// Names and physical paths of vyxFileDelete, vyxFileCopy and vyxFileRename: longer ones are refused.
inline constexpr std::size_t kMaxWholeFileName = 255;

// Registers the nine file tags with the runner. Call once at start, before any request runs.
void register_file_tags();

// Each executor reads its tag after the name up to its ">" and performs it: 1 go on, 0 the level ends.
int exec_vyxfileopen(RequestContext& ctx, Lexer& lexer, std::string_view text);
int exec_vyxfilegetline(RequestContext& ctx, Lexer& lexer, std::string_view text);
int exec_vyxfilegetchar(RequestContext& ctx, Lexer& lexer, std::string_view text);
// vyxfileputline (line_mode) and vyxfileputchar.
int exec_vyxfileput(RequestContext& ctx, Lexer& lexer, std::string_view text, bool line_mode);
int exec_vyxfileclose(RequestContext& ctx, Lexer& lexer, std::string_view text);
int exec_vyxfiledelete(RequestContext& ctx, Lexer& lexer, std::string_view text);
int exec_vyxfilecopy(RequestContext& ctx, Lexer& lexer, std::string_view text);
int exec_vyxfilerename(RequestContext& ctx, Lexer& lexer, std::string_view text);

// The first open file whose "as" name equals the name ignoring case; the walk stops at the first entry
// without one, so files opened after it are not found. open_files.end() when none.
std::list<OpenFileEntry>::iterator find_open_file(RequestContext& ctx, std::string_view as_name);

}  // namespace vyx
