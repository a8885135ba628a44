// Template selection and form controls: the form-control variables of a request set its controls, a template
// name sent by the client resolves through the logical template paths (confined to them), and the running
// template gets its rights and directory. Special values and cgi.name references are replaced in place.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vyx {

struct InterpreterContext;
struct RequestContext;
struct NameValue;
struct ServerConfig;

// Every variable pair of the request, in index order, through apply_form_control. Always 1.
int apply_form_controls(RequestContext& ctx);

// One pair: the control tests, the special values, the cgi.name reference. 0 when a cgi.name reference names
// no CGI variable.
int apply_form_control(RequestContext& ctx, NameValue& pair);

// A client's template name in normal form: '\' separators, a leading '\', no empty or "." segments. nullopt
// for a name with a ".." segment or a NUL byte.
std::optional<std::string> normalize_client_name(std::string_view name);

// The physical path of a client's template name through the logical template paths, with the default
// extension when the name has none; nullopt when the name is refused or matches no logical path.
std::optional<std::string> map_template_name(const ServerConfig& cfg, std::string_view name,
                                             bool add_extension);

// Resolves the request's template name and sets CurTemplateName__; nullopt when it is refused.
std::optional<std::string> resolve_template_path(RequestContext& ctx, std::string_view name);

// The rights of the running template from the untrusted-script entries.
void set_script_permissions(InterpreterContext& ctx, std::string_view name);

// template_dir = the path up to its last separator ('\' form), or the drive, or nothing.
void set_template_dir(InterpreterContext& ctx, std::string_view path);

// A value "cgi.name" takes the value of that CGI variable. 0 when the value has no token or the name is
// unknown.
int substitute_cgi_reference(RequestContext& ctx, NameValue& pair);

}  // namespace vyx
