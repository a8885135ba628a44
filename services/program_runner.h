// The vyxrun tag: runs a program on the server, without a shell, waits for it within its time-out and can
// capture its standard output into a template variable.
#pragma once

#include <string_view>

namespace vyx {

struct RequestContext;
struct Lexer;

// Registers vyxrun with the runner. Call once at start, before any request runs.
void register_program_tags();

// vyxrun exe=... [inpara=...] [outvar=...] [timeout=...] [password=...] [type=...] >.
int exec_vyxrun(RequestContext& ctx, Lexer& lexer, std::string_view text);

}  // namespace vyx
