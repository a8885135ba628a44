// The template loader: reads a template file into memory without its HTML comments, and notes whether the
// reply must be held until its header lines are known (vyxinclude, vyxlocation, vyxcookie).
#pragma once

#include <string>
#include <string_view>

namespace vyx {

struct RequestContext;

// Reads a whole regular file in text mode (CR LF as LF) in one pass. false when it cannot be opened, is not a
// regular file or a read fails.
bool read_text_file(std::string_view path, std::string& out);

// Loads the template at path (internal form) into dst. 1 when the whole file was read; 0 when it could not be
// opened or it ended inside a comment or a comment opener.
int load_template(RequestContext& ctx, std::string_view path, std::string& dst);

// Strips the comments of a template text already in memory (the work of load_template after the read).
int strip_template_comments(RequestContext& ctx, std::string_view text, std::string& dst);

}  // namespace vyx
