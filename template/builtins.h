// Built-in functions: the registry of their names and handlers, and the frame every handler shares to read
// its call's arguments.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "template/row_view.h"

namespace vyx {

struct Lexer;
struct RequestContext;

// A handler receives the whole call ("Name(arguments)") in `call`, writes its value over it (at most size - 1
// characters) and returns 1, or returns 0 when the function has no value. `variant` tells apart the names
// that share a handler.
using BuiltinHandler = int (*)(RequestContext& ctx, std::string& call, std::size_t size, RowView row,
                               int variant);

enum BuiltinFlag : uint32_t {
  kBuiltinRedactArguments = 1,  // arguments and value never reach the log
  kBuiltinTemplateOrigin = 2,  // the value counts as template text even when an argument came from the client
  kBuiltinAnsweredInPlace = 4,   // the value lookup answers the name itself
  kBuiltinUnknownToChecker = 8,  // the syntax checker reports the name as an illegal function
};

struct BuiltinEntry {
  std::string_view name;
  int variant = 0;
  uint32_t flags = 0;
  BuiltinHandler handler = nullptr;  // null until the function's module registers it
};

// The entry of a built-in name (ignoring case), or null. Every name of the language has an entry; its handler
// may not be registered yet.
const BuiltinEntry* find_builtin(std::string_view name);

// The first name of a built-in whose arguments never reach the log that occurs in the text (ignoring case),
// or an empty view.
std::string_view redacted_call_in(std::string_view text);

// Installs the handler of a known built-in name; false for an unknown name. Called at start-up, before any
// request runs.
bool register_builtin(std::string_view name, BuiltinHandler handler);

// Reads the next argument of a call from where the lexer stands: a constant is taken as it is (a quoted one
// without its quotes), anything else is evaluated. 0 when the call ended first or the evaluation failed, 1
// when another argument follows, 2 after the last one.
int read_call_argument(RequestContext& ctx, Lexer& lexer, std::string_view call, std::string& argument,
                       std::size_t size, RowView row);

// Reads the name and the "(" after it; false when the second token is not "(".
bool read_call_open(Lexer& lexer, std::string_view call);

// Removes one pair of enclosing double quotes from a value of two characters or more.
void strip_outer_quotes(std::string& value);

// Len(text): the length of the text in bytes.
int builtin_len(RequestContext& ctx, std::string& call, std::size_t size, RowView row, int variant);

}  // namespace vyx
