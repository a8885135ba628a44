// Form controls: the form-control variables of a request set its controls (the template control selects the
// template through the logical template paths); special values and cgi.name references are replaced in
// place.
#pragma once

namespace vyx {

struct RequestContext;
struct NameValue;

// Every variable pair of the request, in index order, through apply_form_control. Always 1.
int apply_form_controls(RequestContext& ctx);

// One pair: the control tests, the special values, the cgi.name reference. 0 when a cgi.name reference names
// no CGI variable.
int apply_form_control(RequestContext& ctx, NameValue& pair);

// A value "cgi.name" takes the value of that CGI variable. 0 when the value has no token or the name is
// unknown.
int substitute_cgi_reference(RequestContext& ctx, NameValue& pair);

}  // namespace vyx
