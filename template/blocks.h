// The block tags: vyxif with vyxelseif and vyxelse, vyxwhile, vyxfor, and vyxselectcase with vyxcase and
// vyxcaseelse. A block reads its tag, copies the part of its body that is to run, and runs the copy one level
// deeper with the same Lexer; then the enclosing level goes on behind the block's closing tag.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vyx {

struct RequestContext;
struct Lexer;

// Tag executors (see runner.h for the result convention).
int exec_if(RequestContext& ctx, Lexer& lexer, std::string_view text, bool output_on);
int exec_while(RequestContext& ctx, Lexer& lexer, std::string_view text, bool output_on);
int exec_for(RequestContext& ctx, Lexer& lexer, std::string_view text, bool output_on);
int exec_select_case(RequestContext& ctx, Lexer& lexer, std::string_view text, bool output_on);

// The copy routines read from the Lexer's position just behind the opening tag's ">", put the part to run
// into dst and the position behind the block's closing tag into end. 1, or 0 when the text ends first.
int take_if_branch(RequestContext& ctx, Lexer& lexer, std::string_view text, std::string& dst, int32_t& end);
int take_else_branch(RequestContext& ctx, Lexer& lexer, std::string_view text, std::string& dst,
                     int32_t& end);
int take_case_branch(RequestContext& ctx, Lexer& lexer, std::string_view select_value, std::string_view text,
                     std::string& dst, int32_t& end);
int copy_while_body(Lexer& lexer, std::string_view text, std::string& dst, int32_t& end);
int copy_for_body(Lexer& lexer, std::string_view text, std::string& dst, int32_t& end);

}  // namespace vyx
