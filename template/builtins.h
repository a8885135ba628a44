// Built-in functions: the frame every handler shares to read its call's arguments and hand back its value,
// and Len.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "template/builtin_table.h"
#include "template/row_view.h"

namespace vyx {

struct Lexer;
struct RequestContext;

// Reads the next argument of a call from where the lexer stands: a constant is taken as it is (a quoted one
// without its quotes), anything else is evaluated. 0 when the call ended first or the evaluation failed, 1
// when another argument follows, 2 after the last one.
int read_call_argument(RequestContext& ctx, Lexer& lexer, std::string_view call, std::string& argument,
                       std::size_t size, RowView row);

// Reads the name and the "(" after it; false when the second token is not "(".
bool read_call_open(Lexer& lexer, std::string_view call);

// Writes a handler's value over the call text; always 1, the handler's result. Every handler hands its value
// back here, so that none can forget the cut mark: a value longer than size - 1 characters is cut there,
// never inside a UTF-8 character, and the call's result is marked cut, so that it is only shown.
int put_value(RequestContext& ctx, std::string& call, std::size_t size, std::string_view value);

// put_value for the part of a longer value that fitted size - 1 characters, cut by the handler where its own
// form allows (never inside an escape): marked cut as well.
int put_fitted_part(RequestContext& ctx, std::string& call, std::size_t size, std::string_view part);

// Removes one pair of enclosing double quotes from a value of two characters or more.
void strip_outer_quotes(std::string& value);

// Len(text): the length of the text in bytes.
int builtin_len(RequestContext& ctx, std::string& call, std::size_t size, RowView row, int variant);

// Registers the handlers this module holds (Len).
void register_core_builtins();

}  // namespace vyx
