// The template loader: reads a template file into memory without its HTML comments, and notes whether the
// reply must be held until its header lines are known (vyxinclude, vyxlocation, vyxcookie).
#pragma once

#include <string>
#include <string_view>

#include "template/template_text.h"

namespace vyx {

struct RequestContext;

// Loads the template at path (internal form) into dst. 1 when the whole file was read; 0 when it could not be
// opened or it ended inside a comment or a comment opener.
int load_template(RequestContext& ctx, std::string_view path, std::string& dst);

// Strips the comments of a template text already in memory (the work of load_template after the read).
int strip_template_comments(RequestContext& ctx, std::string_view text, std::string& dst);

// Logs the comment lines and holds the reply as the notes say.
void apply_strip_notes(RequestContext& ctx, const StripNotes& notes);

}  // namespace vyx
