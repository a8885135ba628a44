#include "platform/error_text.h"

#include <string.h>

namespace vyx {

std::string error_text(int errnum) {
  char buf[256];
  // The GNU form: it returns the text, which may or may not be in buf.
  const char* text = ::strerror_r(errnum, buf, sizeof buf);
  return text != nullptr && *text != '\0' ? std::string(text) : "error " + std::to_string(errnum);
}

}  // namespace vyx
