#include "template/file_access.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "runtime/config.h"
#include "runtime/log.h"
#include "runtime/message_codes.h"
#include "runtime/request_context.h"
#include "runtime/strings.h"
#include "template/error_page.h"
#include "template/variables.h"

namespace vyx {
namespace {

// What a check tests: the password and rights of a read or a write; for a whole file (deleted, copied or
// renamed as one), also that the name is no entry's folder.
struct Wanted {
  bool read = true;
  bool whole_file = false;
  std::string_view password;
};

Wanted wanted_for(std::string_view mode, std::string_view password, bool whole_file = false) {
  return {mode.find('r') != std::string_view::npos, whole_file, password};
}

// Each refusal is logged as three texts at the same level: the message, the path, the line end.
void log_refusal(const RequestContext& ctx, std::string_view message, std::string_view path) {
  log_line(ctx.thread_id, LOG_ERROR, message, path);
}

int refuse(RequestContext& ctx, std::string_view message, std::string_view path, std::string_view code) {
  if (!message.empty()) log_refusal(ctx, message, path);
  write_error_page(ctx, code);
  return 0;
}

// The entry's password for the access; an entry without one lets every caller pass.
bool password_passes(const FileIOEntry& entry, const Wanted& wanted) {
  const std::optional<std::string>& secret = wanted.read ? entry.read_password : entry.write_password;
  return !secret || same_secret(*secret, wanted.password);
}

bool rights_allow(const RequestContext& ctx, const FileIOEntry& entry, bool read) {
  if (read) return entry.read_allowed && ctx.allow_file_read;
  return entry.read_allowed && entry.write_allowed && ctx.allow_file_write;
}

// A logical prefix matches ignoring case and only at a separator, so \data never reaches \database. An empty
// logical path (the root) covers every path.
bool logical_prefix_matches(std::string_view path, std::string_view logical) {
  if (path.size() < logical.size() || !equals_nocase(path.substr(0, logical.size()), logical)) return false;
  return logical.empty() || path.size() == logical.size() || path[logical.size()] == '\\';
}

// Whether a physical directory holds the path. Exact comparison: this file system tells case apart, so a
// directory spelt otherwise is another directory.
bool directory_holds(std::string_view dir, std::string_view path) {
  if (path.size() < dir.size() || path.substr(0, dir.size()) != dir) return false;
  return dir.empty() || path.size() == dir.size() || path[dir.size()] == '\\';
}

// A physical path in one spelling: dot segments resolved where they can be, no separator at the end (the
// root is the empty text).
std::string canonical_folder(std::string_view path) {
  std::string out = resolve_dot_segments(path).value_or(std::string(path));
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

// Whether the path is the folder of an entry or a folder that holds one: a whole-file tag on it would
// delete, copy or move the entry's folder itself.
bool holds_entry_folder(const std::vector<FileIOEntry>& entries, std::string_view physical) {
  const std::string folder = canonical_folder(physical);
  for (const FileIOEntry& entry : entries) {
    if (!entry.physical_path) continue;
    const std::string inner = canonical_folder(*entry.physical_path);
    if (inner == folder || (inner.size() > folder.size() && inner.compare(0, folder.size(), folder) == 0 &&
                            inner[folder.size()] == '\\'))
      return true;
  }
  return false;
}

// An entry's folder is refused to a whole-file tag as a name that no entry covers.
bool entry_folder_refused(RequestContext& ctx, const std::vector<FileIOEntry>& entries, const Wanted& wanted,
                          std::string_view physical, std::string_view path) {
  if (!wanted.whole_file || !holds_entry_folder(entries, physical)) return false;
  refuse(ctx, "Error: The folder of a File IO entry is no file to delete, copy or rename: ", path,
         msg::kNoLogicalPath);
  return true;
}

const char* read_denied_text(bool read) {
  return read ? "Error: Read permission denied on file: "
              : "Error: You should have Read and Write permission on file: ";
}

const char* wrong_password_text(bool read) {
  return read ? "Error: Wrong password for read on file: " : "Error: Wrong password for write on file: ";
}

// The physical form of a template-relative path: the template directory in place of the "." or "..", or, in
// the form head + ".\" + rest, head + template directory + rest. nullopt when the head holds a separator.
std::optional<std::string> relative_to_template(const RequestContext& ctx, const std::string& path,
                                                std::size_t dot) {
  if (path.rfind(".\\", 0) == 0 || path.rfind("..\\", 0) == 0) return ctx.template_dir + "\\" + path;
  const std::string head = path.substr(0, dot);
  if (head.find('\\') != std::string::npos) return std::nullopt;
  return head + ctx.template_dir + path.substr(dot + 1);
}

int check_logical(RequestContext& ctx, std::string_view path, std::string& physical, const Wanted& wanted) {
  const auto cfg = config_snapshot();
  const std::vector<FileIOEntry>& entries = cfg->file_io_entries;
  if (path.empty() || entries.empty()) return refuse(ctx, "", path, msg::kNoLogicalPath);
  std::string text(path);
  replace_char(text, '/', '\\');
  if (text.front() != '\\') text.insert(0, 1, '\\');
  const std::optional<std::string> resolved = resolve_dot_segments(text);
  if (!resolved) return refuse(ctx, "Error: No such Logical path defined for ", text, msg::kNoLogicalPath);

  const FileIOEntry* best = nullptr;
  for (const FileIOEntry& entry : entries) {
    if (!logical_prefix_matches(*resolved, entry.logical_path)) continue;
    if (best == nullptr || entry.logical_path.size() > best->logical_path.size()) best = &entry;
  }
  if (best == nullptr)
    return refuse(ctx, "Error: No such Logical path defined for ", text, msg::kNoLogicalPath);
  log_line(ctx.thread_id, LOG_TRACE, "Found File's Logical Path=", best->logical_path);
  // A half-filled entry still claims its prefix, so that its password is never bypassed, but it grants
  // nothing.
  if (!best->physical_path)
    return refuse(ctx, "Error: No physical path defined for logical path ", best->logical_path,
                  msg::kNoLogicalPath);

  physical = *best->physical_path + resolved->substr(best->logical_path.size());
  if (physical.size() > kMaxFilePathLength)
    return refuse(ctx, "Error: File path too long: ", text, msg::kNoLogicalPath);
  if (entry_folder_refused(ctx, entries, wanted, physical, text)) return 0;
  const bool read = wanted.read;
  if (!password_passes(*best, wanted))
    return refuse(ctx, wrong_password_text(read), physical, msg::kFileWritePassword);
  if (!rights_allow(ctx, *best, read))
    return refuse(ctx, read_denied_text(read), physical, read ? msg::kFileReadDenied : msg::kFileWriteDenied);
  return 1;
}

int check_relative(RequestContext& ctx, std::string_view physical, const Wanted& wanted) {
  const auto cfg = config_snapshot();
  const bool read = wanted.read;
  const std::string_view denied_code = read ? msg::kFileReadDenied : msg::kFileWriteDenied;
  const std::optional<std::string> path = resolve_dot_segments(physical);
  if (!path || path->size() > kMaxFilePathLength)
    return refuse(ctx, read_denied_text(read), physical, denied_code);
  if (entry_folder_refused(ctx, cfg->file_io_entries, wanted, *path, *path)) return 0;
  for (const FileIOEntry& entry : cfg->file_io_entries) {
    if (!entry.physical_path) continue;  // a half-filled entry names no directory
    const std::optional<std::string> dir = resolve_dot_segments(*entry.physical_path);
    if (!dir || !directory_holds(*dir, *path)) continue;
    if (!password_passes(entry, wanted))
      return refuse(ctx, wrong_password_text(read), *path,
                    read ? msg::kFileReadPassword : msg::kFileWritePassword);
    if (rights_allow(ctx, entry, read)) return 1;
  }
  return refuse(ctx, read_denied_text(read), *path, denied_code);
}

// A control byte (NUL included) in a path would make a name no one can type or see, or cut it short.
bool holds_control_byte(std::string_view path) {
  return std::any_of(path.begin(), path.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

// A logical path, or one relative to the template's directory, checked as `wanted` says.
int check_path(RequestContext& ctx, std::string_view path, std::string& physical, const Wanted& wanted) {
  if (path.size() > kMaxFilePathLength || holds_control_byte(path))
    return refuse(ctx,
                  "Error: File path over 1023 characters or holding a control byte: ", path.substr(0, 64),
                  msg::kNoLogicalPath);
  std::string text(path);
  replace_char(text, '/', '\\');
  const std::size_t dot = text.find(".\\");
  if (dot == std::string::npos) return check_logical(ctx, text, physical, wanted);
  std::optional<std::string> composed = relative_to_template(ctx, text, dot);
  if (!composed) return refuse(ctx, "Error: No such Logical path defined for ", text, msg::kNoLogicalPath);
  const std::optional<std::string> resolved = resolve_dot_segments(*composed);
  physical = resolved ? *resolved : *composed;
  return check_relative(ctx, physical, wanted);
}

}  // namespace

bool same_secret(std::string_view a, std::string_view b) {
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  const std::size_t n = a.size() > b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

std::optional<std::string> resolve_dot_segments(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '\\';
  std::vector<std::string_view> segments;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('\\', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view segment = path.substr(i, j - i);
    if (segment == "..") {
      if (segments.empty()) return std::nullopt;
      segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    i = j + 1;
  }
  std::string out;
  for (std::size_t k = 0; k < segments.size(); ++k) {
    if (k > 0 || rooted) out += '\\';
    out += segments[k];
  }
  if (out.empty() && rooted) out = "\\";
  return out;
}

int resolve_file_path(RequestContext& ctx, std::string_view path, std::string& physical,
                      std::string_view mode, std::string_view password) {
  // The path may be the client's: the variable carries the outside mark like any value from there.
  set_variable(ctx, "CurFileName__", path, 0, ValueMarks{true});
  return check_path(ctx, path, physical, wanted_for(mode, password));
}

int resolve_whole_file_path(RequestContext& ctx, std::string_view path, std::string& physical,
                            std::string_view mode, std::string_view password) {
  set_variable(ctx, "CurFileName__", path, 0, ValueMarks{true});
  return check_path(ctx, path, physical, wanted_for(mode, password, true));
}

bool log_if_not_regular_file(const RequestContext& ctx, std::string_view name) {
  if (errno != ENODEV) return false;
  log_refusal(ctx, "Error: Not a regular file, refused: ", name);
  return true;
}

int check_logical_path(RequestContext& ctx, std::string_view path, std::string& physical,
                       std::string_view mode, std::string_view password) {
  return check_logical(ctx, path, physical, wanted_for(mode, password));
}

int check_relative_path(RequestContext& ctx, std::string_view physical, std::string_view mode,
                        std::string_view password) {
  return check_relative(ctx, physical, wanted_for(mode, password));
}

}  // namespace vyx
