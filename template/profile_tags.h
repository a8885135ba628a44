// Profile tags: vyxgetprofile reads one key of one section of an INI file into a template variable,
// vyxputprofile writes the key or, with an empty value, deletes it. The file is named by a logical path and
// passes the file access control. They also run inside the row templates of the print tags, with the row.
#pragma once

#include <cstddef>
#include <string_view>

#include "template/row_view.h"

namespace vyx {

struct RequestContext;
struct Lexer;

// What a profile tag does with its key.
enum class ProfileOp { kGet, kPut };

// The longest profile file name; a longer one fails the tag (a cut name would name another file).
inline constexpr std::size_t kMaxProfileFileName = 255;

// Value buffer of vyxgetprofile: its size attribute may only make it smaller.
inline constexpr int kProfileBufferSize = 1024;

// Registers vyxgetprofile and vyxputprofile with the runner. Call once at start, before any request runs.
void register_profile_tags();

// The tag after its name up to its ">", then the get or put; expressions see the row. 1 done, 0 failed.
int exec_vyxprofile(RequestContext& ctx, Lexer& lexer, std::string_view text, ProfileOp op, RowView row = {});

}  // namespace vyx
