// The request main: takes a received request from its variables to the end of the reply: form controls,
// product information, form validation and form insert or update, the template run or a plain file, the
// debug echo blocks and "__EndReply".
#pragma once

namespace vyx {

struct RequestContext;

// Always 1; every reply ends with "__EndReply".
int request_main(RequestContext& ctx);

}  // namespace vyx
