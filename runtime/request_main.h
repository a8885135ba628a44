// The request main: takes a received request from its variables to the end of the reply: form controls,
// product information, form validation and form insert or update, the template run or a plain file, the
// debug echo blocks and "__EndReply".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vyx {

struct RequestContext;

// Always 1; every reply ends with "__EndReply".
int request_main(RequestContext& ctx);

// Copies a plain file into the reply unchanged. 0 when it cannot be opened or is not a regular file.
int copy_plain_file(RequestContext& ctx, std::string_view path);

// The form layer plugs in here: validation of the form fields (1 passed) and the form's INSERT or UPDATE with
// its success page (1 succeeded). Without them a form passes validation and an insert or update is refused.
struct FormHandlers {
  int (*validate)(RequestContext& ctx) = nullptr;
  int (*form_dml)(RequestContext& ctx, int action) = nullptr;
};
void set_form_handlers(const FormHandlers& handlers);

// The database layer lists the SQL texts of the request's queries here, for the EchoSQL block.
using QuerySqlSource = void (*)(RequestContext& ctx, std::vector<std::string>& out);
void set_query_sql_source(QuerySqlSource source);

// Releases the request's queries, variables and groups and resets the print settings.
void free_request_state(RequestContext& ctx);

}  // namespace vyx
