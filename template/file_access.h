// File access control: every file a template reaches is named by a logical path (or a path relative to the
// template's directory) and becomes a physical path only after the File IO entries, the template's rights and
// the entry's password allow it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vyx {

struct RequestContext;

// Paths longer than this are refused, never cut.
inline constexpr std::size_t kMaxFilePathLength = 1023;

// The one entry point. A mode containing "r" asks for reading, any other for writing; a caller without a
// password attribute passes the empty text. 1: permitted, `physical` holds the path (internal form). 0:
// refused; the error page and log line are written (a ".\" after a separator names no file: it is refused as
// a name of no entry). Sets CurFileName__ to the path as given, with the outside mark.
int resolve_file_path(RequestContext& ctx, std::string_view path, std::string& physical,
                      std::string_view mode, std::string_view password);

// resolve_file_path for a name that a tag deletes, copies or renames as a whole: a name that resolves to the
// folder of a File IO entry, or to a folder holding one, is refused as a name that no entry covers (page and
// log line), so that no such tag removes, copies or moves an entry's folder.
int resolve_whole_file_path(RequestContext& ctx, std::string_view path, std::string& physical,
                            std::string_view mode, std::string_view password);

// After an open of a file the template named failed: whether it failed as that names no regular file (a
// pipe, a device; errno ENODEV, see File::open), and then the refusal's log line is written. The caller
// writes its tag's page.
bool log_if_not_regular_file(const RequestContext& ctx, std::string_view name);

// The check of a logical path: the entry with the longest logical prefix (matched ignoring case, at a
// separator) gives the physical path, which is written to `physical` also when the check then refuses.
int check_logical_path(RequestContext& ctx, std::string_view path, std::string& physical,
                       std::string_view mode, std::string_view password);

// The check of a template-relative path whose physical form is known: an entry whose physical directory holds
// the path may grant the access.
int check_relative_path(RequestContext& ctx, std::string_view physical, std::string_view mode,
                        std::string_view password);

// The path with its "." segments dropped and each ".." taking away the segment before it; empty segments
// go too. nullopt when a ".." would climb above the start.
std::optional<std::string> resolve_dot_segments(std::string_view path);

// Compares two secrets in a time that depends only on their lengths.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace vyx
