// A template's text without a request: the file read in text mode, and its comments removed. Shared by the
// template loader and the syntax checker.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct stat;

namespace vyx {

// Reads a whole regular file in text mode (CR LF as LF) in one pass. false when it cannot be opened, is not a
// regular file or a read fails. `st`, when given, receives the status of the file opened.
bool read_text_file(std::string_view path, std::string& out, struct stat* st = nullptr);

// What stripping a text does to the request besides giving the text: kept with a loaded template and done
// again each time it runs.
struct StripNotes {
  int32_t comments = 0;           // comments skipped; each was logged when entered and when left
  bool unclosed_comment = false;  // the text ended inside a comment after it was entered (logged once)
  bool holds_reply = false;       // a tag holds the reply until its header lines are known
};

// The work of strip_template_comments without a request: the request's part is noted. `cr_in_token` reads
// as the command-line checker's Lexer does.
int strip_comments(std::string_view text, std::string& dst, StripNotes& notes, bool cr_in_token = false);

}  // namespace vyx
