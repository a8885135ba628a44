// The template runner: walks template text token by token, copies text outside tags to the reply, hands
// every vyx tag to its executor through one dispatch table, and runs the request's template with its header
// lines.
#pragma once

#include <string_view>

namespace vyx {

struct RequestContext;
struct Lexer;

// Result of a tag executor and of a run of a text.
enum TagResult : int {
  TAG_EXIT_LOOP = -1,  // leave the nearest vyxwhile or vyxfor
  TAG_STOP = 0,        // end this level and every enclosing one
  TAG_CONTINUE = 1,    // go on after the tag; for a run: the text ended
};

// An executor reads the rest of its tag, up to and including its ">", from the Lexer it shares with the
// runner.
using TagExecutor = int (*)(RequestContext& ctx, Lexer& lexer, std::string_view text, bool output_on);

// An executor whose tag writes the same whether output is on or not, and its form as a TagExecutor.
using SwitchlessExecutor = int (*)(RequestContext& ctx, Lexer& lexer, std::string_view text);
template <SwitchlessExecutor Exec>
int ignoring_output_switch(RequestContext& ctx, Lexer& lexer, std::string_view text, bool) {
  return Exec(ctx, lexer, text);
}

// How the runner calls an executor.
struct TagRow {
  TagExecutor run = nullptr;
  bool hash_mode_zero = true;  // the Lexer is put in hash mode 0 before the call (else left as it is)
  bool ends_level = false;     // the run ends after the tag: with 1 when it succeeded, else 0
};

// Adds or replaces the executor of a tag (name matched ignoring case). The core tags are there from the
// start; the tags of the database, file, mail and other layers join when their layers register them.
void register_tag(std::string_view name, const TagRow& row);

// 1 when name begins with "vyx", ignoring case.
bool is_vyx_tag(std::string_view name);

// Runs text from the Lexer's current position: 1 at its end, 0 or -1 from a tag.
int run_template_text(RequestContext& ctx, Lexer& lexer, std::string_view text, bool output_on);

// Runs a template file: the result of its text, or 0 when it cannot be opened or loaded.
int run_template_file(RequestContext& ctx, std::string_view path);

// Runs the request's template (template_path) and writes the held header lines and output. Always 1.
int run_request_template(RequestContext& ctx);

}  // namespace vyx
