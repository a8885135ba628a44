// Plain files: a file that is not a template goes into the reply as it is.
#pragma once

#include <string_view>

namespace vyx {

struct RequestContext;

// Copies a plain file into the reply unchanged. 0 when it cannot be opened or is not a regular file.
int copy_plain_file(RequestContext& ctx, std::string_view path);

}  // namespace vyx
