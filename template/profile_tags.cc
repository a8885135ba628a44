#include "template/profile_tags.h"

#include <cerrno>
#include <string>

#include "platform/error_text.h"
#include "platform/ini.h"
#include "runtime/log.h"
#include "runtime/message_codes.h"
#include "runtime/request_context.h"
#include "runtime/strings.h"
#include "template/error_page.h"
#include "template/evaluate.h"
#include "template/expand.h"
#include "template/file_access.h"
#include "template/lexer.h"
#include "template/request_scopes.h"
#include "template/runner.h"
#include "template/tag_attributes.h"
#include "template/variables.h"

namespace vyx {
namespace {

struct ProfileTag {
  std::string section, key, result, file, password;
  int32_t size = kProfileBufferSize;
};

bool is_result_attribute(std::string_view name) {
  return equals_nocase(name, "result") || equals_nocase(name, "value");
}

// result or value: a variable name for a get, the value to write for a put.
bool read_result(RequestContext& ctx, Lexer& lexer, std::string_view text, ProfileOp op, RowView row,
                 std::string& value, ValueMarks& marks) {
  if (op == ProfileOp::kGet)
    return read_equals(lexer, text) && read_value_token(lexer, text, false, value) != TOKEN_END;
  return read_expanded_attribute(ctx, lexer, text, value, row, kValueBufferSize, &marks);
}

bool read_password(RequestContext& ctx, Lexer& lexer, std::string_view text, RowView row,
                   std::string& value) {
  const RedactionScope secret(ctx, true);
  return read_expanded_attribute(ctx, lexer, text, value, row);
}

// Reads the tag up to its ">": false when it ends with 0 (the text ended, an attribute without "=", a failed
// expansion or evaluation, a value cut to fit its size, which would name another entry or write another
// value).
bool read_profile_tag(RequestContext& ctx, Lexer& lexer, std::string_view text, ProfileOp op, RowView row,
                      ProfileTag& tag) {
  std::string token;
  for (;;) {
    if (read_token(lexer, text, token) == TOKEN_END) return false;
    if (token == ">") return true;
    bool read = true;
    ValueMarks marks;
    if (equals_nocase(token, "section")) {
      read = read_expanded_attribute(ctx, lexer, text, tag.section, row, kAttributeValueSize, &marks);
    } else if (equals_nocase(token, "key")) {
      read = read_expanded_attribute(ctx, lexer, text, tag.key, row, kAttributeValueSize, &marks);
    } else if (is_result_attribute(token)) {
      read = read_result(ctx, lexer, text, op, row, tag.result, marks);
    } else if (equals_nocase(token, "size")) {
      read = read_equals(lexer, text) && read_number_value(ctx, lexer, text, tag.size, row);
    } else if (equals_nocase(token, "file")) {
      // Read whole, so that a name over its limit fails instead of naming another file.
      read = read_expanded_attribute(ctx, lexer, text, tag.file, row, kExpandLimit, &marks);
    } else if (equals_nocase(token, "Password")) {
      read = read_password(ctx, lexer, text, row, tag.password);
    }
    if (!read || !value_is_whole(ctx, marks, "a profile tag", msg::kProfileFieldsMissing)) return false;
  }
}

// The value buffer's size: a size of 0, below 0 or above the buffer means the whole buffer.
std::size_t buffer_size(int32_t size) {
  return static_cast<std::size_t>(size <= 0 || size > kProfileBufferSize ? kProfileBufferSize : size);
}

int profile_get(RequestContext& ctx, const ProfileTag& tag, const std::string& physical) {
  const IniFile ini = IniFile::load(physical);
  errno = ini.error();
  if (log_if_not_regular_file(ctx, tag.file)) {
    write_error_page(ctx, msg::kProfileFieldsMissing);
    return TAG_STOP;
  }
  std::string value = ini.get(tag.section, tag.key, "");
  const std::size_t size = buffer_size(tag.size);
  ValueMarks marks{true};  // a file's text; cut to the buffer, it may be shown and no more
  if (cut_to_fit(value, size - 1)) marks.mark_cut(size - 1);
  set_variable_subscripted(ctx, tag.result, value, {}, marks);
  if (value.empty() && log_enabled(LOG_WARNING))
    log_write(ctx.thread_id, LOG_WARNING,
              "Warning: value not found for " + tag.key + " in section " + tag.section + "\n");
  return TAG_CONTINUE;
}

// An empty value deletes the key; a line end anywhere is refused by the INI writer. A file that could not be
// written (a full or failing disk, no room for its new copy) gives page 10910 and a level-3 line, so that
// the page never reads as if the value were kept.
int profile_put(RequestContext& ctx, const ProfileTag& tag, const std::string& physical) {
  if (ini_write(physical, tag.section, tag.key, tag.result)) return TAG_CONTINUE;
  if (errno == EINVAL)
    log_line(ctx.thread_id, LOG_ERROR,
             "Error: A profile section, key or value holds a line end, refused: ", tag.file);
  else if (!log_if_not_regular_file(ctx, tag.file))
    log_line(ctx.thread_id, LOG_ERROR,
             "Error: Profile file could not be written (" + error_text(errno) + "): ", tag.file);
  write_error_page(ctx, msg::kProfileFieldsMissing);
  return TAG_STOP;
}

// The runner's calls: no row.
int tag_getprofile(RequestContext& ctx, Lexer& lexer, std::string_view text, bool) {
  return exec_vyxprofile(ctx, lexer, text, ProfileOp::kGet);
}

int tag_putprofile(RequestContext& ctx, Lexer& lexer, std::string_view text, bool) {
  return exec_vyxprofile(ctx, lexer, text, ProfileOp::kPut);
}

}  // namespace

int exec_vyxprofile(RequestContext& ctx, Lexer& lexer, std::string_view text, ProfileOp op, RowView row) {
  ProfileTag tag;
  if (!read_profile_tag(ctx, lexer, text, op, row, tag)) return TAG_STOP;
  if (tag.section.empty() || tag.key.empty() || tag.file.empty()) {
    log_write(ctx.thread_id, LOG_ERROR, "Error: section, key, and fname fields should have values\n");
    write_error_page(ctx, msg::kProfileFieldsMissing);
    return TAG_STOP;
  }
  if (tag.file.size() > kMaxProfileFileName) {
    log_line(ctx.thread_id, LOG_ERROR,
             "Error: Profile file name over 255 characters: ", tag.file.substr(0, 64));
    write_error_page(ctx, msg::kNoLogicalPath);
    return TAG_STOP;
  }
  const bool get = op == ProfileOp::kGet;
  std::string physical;
  if (!resolve_file_path(ctx, tag.file, physical, get ? "r" : "w", tag.password)) return TAG_STOP;
  return get ? profile_get(ctx, tag, physical) : profile_put(ctx, tag, physical);
}

void register_profile_tags() {
  register_tag("vyxgetprofile", {tag_getprofile});
  register_tag("vyxputprofile", {tag_putprofile});
}

}  // namespace vyx
