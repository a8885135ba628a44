// Template selection: a template name sent by the client resolves through the logical template paths
// (confined to them), and the running template gets its rights and directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vyx {

struct InterpreterContext;
struct RequestContext;
struct ServerConfig;

// A client's template name in normal form: '\' separators, a leading '\', no empty or "." segments. nullopt
// for a name with a ".." segment or a NUL byte.
std::optional<std::string> normalize_client_name(std::string_view name);

// The physical path of a client's template name through the logical template paths, with the default
// extension when the name has none; nullopt when the name is refused or matches no logical path.
std::optional<std::string> map_template_name(const ServerConfig& cfg, std::string_view name,
                                             bool add_extension);

// Resolves the request's template name and sets CurTemplateName__, of outside origin when the name is;
// nullopt when it is refused.
std::optional<std::string> resolve_template_path(RequestContext& ctx, std::string_view name,
                                                 bool name_outside = false);

// The rights of the running template from the untrusted-script entries.
void set_script_permissions(InterpreterContext& ctx, std::string_view name);

// The template a request names, its name normalised and mapped once: the rights of set_script_permissions
// and the path of resolve_template_path (CurTemplateName__ set, of outside origin; nullopt when refused).
std::optional<std::string> select_request_template(RequestContext& ctx, std::string_view name);

// template_dir = the path up to its last separator ('\' form), or the drive, or nothing.
void set_template_dir(InterpreterContext& ctx, std::string_view path);

}  // namespace vyx
