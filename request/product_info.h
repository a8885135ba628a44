// Product information requests: a request without a template, the template name "?info" and the name
// "superuser=password" are answered by the server itself.
#pragma once

namespace vyx {

struct RequestContext;

// 1 when it answered the request (the reply has been written), 0 for an ordinary request.
int answer_info_request(RequestContext& ctx);

// Writes the product information page. Always 1.
int display_info(RequestContext& ctx);

}  // namespace vyx
