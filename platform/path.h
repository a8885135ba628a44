// Paths keep the configuration's form ('\' separates, '/' accepted on input); they become native
// only at the system call, through native_path.
#pragma once

#include <string>
#include <string_view>

namespace vyx {

// Internal form: every '/' becomes '\'.
std::string internal_path(std::string_view path);

// Native form for a system call: every '\' becomes '/'.
std::string native_path(std::string_view path);

// Joins a directory and a name with one '\' between them.
std::string join_path(std::string_view dir, std::string_view name);

}  // namespace vyx
