// Joins every built-in function's handler to the name table. Called once at start, before the first request.
#pragma once

namespace vyx {

void register_builtin_functions();

}  // namespace vyx
