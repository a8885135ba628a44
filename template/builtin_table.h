// Built-in functions: the one table of their names (handler, variant, flags), which both the value lookup and
// the parser's name check read. It depends on the string helpers only, so the parser and the checker built
// from it link no evaluator.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "template/row_view.h"

namespace vyx {

struct RequestContext;

// A handler receives the whole call ("Name(arguments)") in `call`, writes its value over it (at most size - 1
// characters) and returns 1, or returns 0 when the function has no value. `variant` tells apart the names
// that share a handler.
using BuiltinHandler = int (*)(RequestContext& ctx, std::string& call, std::size_t size, RowView row,
                               int variant);

enum BuiltinFlag : uint32_t {
  kBuiltinRedactArguments = 1,   // arguments and value never reach the log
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

// register_builtin for the program's own modules: a name it refuses (misspelt, or answered by the lookup) is
// a fault of the program, which then stops at start with the name on stderr rather than run without it.
void install_builtin(std::string_view name, BuiltinHandler handler);

// Every name of the language as the table lists it (handlers are read through find_builtin).
std::span<const BuiltinEntry> builtin_names();

}  // namespace vyx
