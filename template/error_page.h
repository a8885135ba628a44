// Error pages: the HTML page of a failure, its texts read from vyx_msg.ini and expanded for the failing
// request; an error mail to the administrator when configured.
#pragma once

#include <string_view>

namespace vyx {

struct RequestContext;
class ReplyChannel;

// The mail address the default footer names.
#ifndef VYX_ERROR_FOOTER_MAIL_ADDRESS
#define VYX_ERROR_FOOTER_MAIL_ADDRESS "webmaster@localhost"
#endif
inline constexpr std::string_view kErrorFooterMailAddress = VYX_ERROR_FOOTER_MAIL_ADDRESS;

// Writes the page of `code` into the reply: 1, or 0 when the message file has no message for the code, an
// expression of a piece fails, or a page of this code is already being written for the request.
int write_error_page(RequestContext& ctx, std::string_view code, ReplyChannel& reply);

// Sends the error mail (body: the code) to admin_email, with a mail composer of its own. Installed by the
// mail layer; until then no mail is sent.
using ErrorMailSender = void (*)(int thread_id, std::string_view admin_email, std::string_view code);
void set_error_mail_sender(ErrorMailSender sender);

}  // namespace vyx
