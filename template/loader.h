// The template loader: reads a template file into memory without its HTML comments, and notes whether the
// reply must be held until its header lines are known (vyxinclude, vyxlocation, vyxcookie).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct stat;

namespace vyx {

struct RequestContext;

// Reads a whole regular file in text mode (CR LF as LF) in one pass. false when it cannot be opened, is not a
// regular file or a read fails. `st`, when given, receives the status of the file opened.
bool read_text_file(std::string_view path, std::string& out, struct stat* st = nullptr);

// Loads the template at path (internal form) into dst. 1 when the whole file was read; 0 when it could not be
// opened or it ended inside a comment or a comment opener.
int load_template(RequestContext& ctx, std::string_view path, std::string& dst);

// Strips the comments of a template text already in memory (the work of load_template after the read).
int strip_template_comments(RequestContext& ctx, std::string_view text, std::string& dst);

// What stripping a text does to the request besides giving the text: kept with a loaded template and done
// again each time it runs.
struct StripNotes {
  int32_t comments = 0;           // comments skipped; each was logged when entered and when left
  bool unclosed_comment = false;  // the text ended inside a comment after it was entered (logged once)
  bool holds_reply = false;       // a tag holds the reply until its header lines are known
};

// The work of strip_template_comments without a request: the request's part is noted.
int strip_comments(std::string_view text, std::string& dst, StripNotes& notes);

// Logs the comment lines and holds the reply as the notes say.
void apply_strip_notes(RequestContext& ctx, const StripNotes& notes);

}  // namespace vyx
