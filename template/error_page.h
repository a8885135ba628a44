// Error pages: the HTML page of a failure, its texts those of vyx_msg.ini as the configuration last read it,
// expanded for the failing request; an error mail to the administrator when configured.
#pragma once

#include <string_view>

namespace vyx {

struct RequestContext;

// The mail address the default footer names.
#ifndef VYX_ERROR_FOOTER_MAIL_ADDRESS
#define VYX_ERROR_FOOTER_MAIL_ADDRESS "webmaster@localhost"
#endif
inline constexpr std::string_view kErrorFooterMailAddress = VYX_ERROR_FOOTER_MAIL_ADDRESS;

// Writes the page of `code` into the reply: 1, or 0 when the message file has no message for the code, an
// expression of a piece fails, or a page of this code is already being written for the request. A message
// file that is there but could not be read gives the default page naming the code alone. The error
// mail goes through the mail layer's seam (LayerSeams).
int write_error_page(RequestContext& ctx, std::string_view code);

}  // namespace vyx
