// Variable, evaluation and include tags: vyxset assigns a template variable, vyxeval evaluates an expression
// held in a variable or a file, vyxvarexistcheck switches the undefined-variable page, vyxinirefresh reloads
// the configuration and vyxinclude runs another template in the same request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "template/row_view.h"
#include "template/value_marks.h"

namespace vyx {

struct RequestContext;
struct Lexer;

// Registers these tags and the header tags with the runner. Call once at start, before any request runs.
void register_language_tags();

// vyxset reference = value >. The print tags pass their current row so that bare column names resolve.
int exec_vyxset(RequestContext& ctx, Lexer& lexer, std::string_view text, RowView row = {});

// vyxeval CodeVar=... | CodeFile=... [Ret=...] >.
int exec_vyxeval(RequestContext& ctx, Lexer& lexer, std::string_view text);

// vyxvarexistcheck On|Off >.
int exec_vyxvarexistcheck(RequestContext& ctx, Lexer& lexer, std::string_view text);

// vyxinirefresh [Password=...] >: reloads the configuration when the administrator password is accepted.
int exec_vyxinirefresh(RequestContext& ctx, Lexer& lexer, std::string_view text);

// vyxinclude template|script|code = name >: the result of the included run (-1 counts as 1), or 0.
int exec_vyxinclude(RequestContext& ctx, Lexer& lexer, std::string_view text);

// The first character of the value separates its pieces, which become elements 0, 1, 2... of the variable.
// An empty value sets nothing. 1, or 0 when an element cannot be set.
int set_variable_list(RequestContext& ctx, std::string_view name, std::string_view value,
                      ValueMarks marks = {});

// Rebuilds the text from its tokens read in hash mode 1 ("##" inside an expression becomes "#"), cut to
// size - 1. Always 1.
int retokenise_code(std::string& text, std::size_t size);

// The administrator password rule: accepted when the check is off (AdminIniPasswordRequired 0) or the given
// text equals AdminPassword of doruze.ini exactly; a missing attribute is the empty text.
bool admin_password_accepted(std::string_view given);

}  // namespace vyx
