// Temporary files for uploads, GetTempFileName and vyxrun: a physical name to write and, for files in the
// directory of the \temp File IO entry, the logical name "\Temp\" + file name under which templates reach
// them.
#pragma once

#include <string>
#include <string_view>

namespace vyx {

// Longest name a caller's buffer takes; a longer name is refused, never cut.
inline constexpr std::size_t kMaxTempNameLength = 255;

// Creates a new, empty file named "vyx" + a number in the directory named by TMP when that is an existing
// directory, else in `dir` when it exists, else in the system's temporary directory; exclusively, mode 0600,
// never through a symbolic link. Writes its full name (internal form) into `name`. false when no name can be
// made.
bool make_temp_name(std::string& name, std::string_view dir);

// The physical path of the \temp File IO entry; false when there is none or it has no physical path.
bool get_temp_dir(std::string& dir);

// Replaces the physical path of the \temp entry (a changed copy of the configuration is published).
void set_temp_dir(std::string_view dir);

// A new temporary file for an upload or GetTempFileName, made as make_temp_name does but never outside the
// \temp entry's directory or TMP: a missing entry directory is made again (mode 0700). Its logical and
// physical names; false when there is no \temp entry or no name can be made (then neither output is
// written).
bool get_temp_file_name(std::string& logical, std::string& physical);

}  // namespace vyx
