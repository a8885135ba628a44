// The text of an errno value for messages an operator reads, safe to call from any thread.
#pragma once

#include <string>

namespace vyx {

// "Permission denied" for EACCES; "error N" for a value the C library does not know.
std::string error_text(int errnum);

}  // namespace vyx
