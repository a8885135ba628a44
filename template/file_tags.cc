#include "template/file_tags.h"

#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "platform/share.h"
#include "runtime/locked.h"
#include "runtime/log.h"
#include "runtime/message_codes.h"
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

// ---- attributes

// How an attribute's value is read.
enum class Read {
  kExpanded,   // its expressions replaced
  kAsWritten,  // a variable name, or a text expanded only when the tag is performed
  kSecret,     // expanded with the log redacted
  kOpenFile,   // expanded, and must name an open file
};

struct Attribute {
  const char* name;
  Read read;
  std::size_t size;  // the value holds at most size - 1 characters
};

// A name or path is read whole, so that one too long is refused instead of cut to another name.
constexpr std::size_t kNameSize = kExpandLimit;

template <std::size_t N>
using Values = std::array<std::optional<std::string>, N>;

int write_page(RequestContext& ctx, std::string_view code) {
  write_error_page(ctx, code);
  return TAG_STOP;
}

// A tag that needs a file the template has not opened, or whose open failed, stops with page 10260.
int refuse_file_not_open(RequestContext& ctx, std::string_view name) {
  log_line(ctx.thread_id, LOG_ERROR, "Error: No open file of that name: ", name);
  return write_page(ctx, msg::kIncludeFileUnusable);
}

// Whether a file attribute names a file the template opened; when not, the tag stops with page 10260.
bool names_open_file(RequestContext& ctx, std::string_view name) {
  if (find_open_file(ctx, name) != ctx.open_files.end()) return true;
  refuse_file_not_open(ctx, name);
  return false;
}

// A cut name is refused as one too long is; any other cut value as one the tag cannot use.
bool whole_attribute(RequestContext& ctx, const Attribute& attribute, const ValueMarks& marks) {
  const bool name = attribute.size == kNameSize;
  return value_is_whole(ctx, marks, "a file tag", name ? msg::kNoLogicalPath : msg::kIncludeFileUnusable);
}

bool read_attribute_value(RequestContext& ctx, Lexer& lexer, std::string_view text,
                          const Attribute& attribute, std::string& value) {
  if (!read_equals(lexer, text)) return false;
  if (attribute.read == Read::kAsWritten)
    return read_value_token(lexer, text, false, value, attribute.size - 1) != TOKEN_END;
  const RedactionScope secret(ctx, attribute.read == Read::kSecret);
  if (read_value_token(lexer, text, false, value, attribute.size - 1) == TOKEN_END) return false;
  ValueMarks marks;
  if (expand_expressions(ctx, ExpandMode::kPlain, value, attribute.size, {}, nullptr, &marks) != 1)
    return false;
  if (!whole_attribute(ctx, attribute, marks)) return false;
  return attribute.read != Read::kOpenFile || names_open_file(ctx, value);
}

// Reads the tag up to its ">": true there, false when the tag ends with 0 (the text ended, an attribute
// without "=", a failed expansion, a file attribute naming no open file). A repeated attribute keeps its last
// value; other tokens are skipped.
template <std::size_t N>
bool read_attributes(RequestContext& ctx, Lexer& lexer, std::string_view text,
                     const std::array<Attribute, N>& table, Values<N>& values) {
  std::string token;
  for (;;) {
    if (read_token(lexer, text, token) == TOKEN_END) return false;
    if (token == ">") return true;
    for (std::size_t i = 0; i < N; ++i) {
      if (!equals_nocase(token, table[i].name)) continue;
      std::string value;
      if (!read_attribute_value(ctx, lexer, text, table[i], value)) return false;
      values[i] = std::move(value);
      break;
    }
  }
}

std::string_view text_of(const std::optional<std::string>& value) {
  return value ? std::string_view(*value) : std::string_view();
}

void set_ret(RequestContext& ctx, const std::optional<std::string>& ret, bool done) {
  if (ret) set_variable_subscripted(ctx, *ret, done ? "1" : "0");
}

// ---- vyxfileopen

enum OpenAttr { kOpenName, kOpenMode, kOpenLock, kOpenAs, kOpenRet, kOpenPassword };
constexpr std::array<Attribute, 6> kOpenAttributes{{
    {"name", Read::kExpanded, kNameSize},
    {"mode", Read::kExpanded, kAttributeValueSize},
    {"lock", Read::kExpanded, kAttributeValueSize},
    {"as", Read::kExpanded, kAttributeValueSize},
    {"ret", Read::kAsWritten, kAttributeValueSize},
    {"Password", Read::kSecret, kAttributeValueSize},
}};

// The platform's open mode: text, reads ending at a Ctrl-Z byte.
std::string_view open_mode_of(std::string_view mode) {
  if (equals_nocase(mode, "write")) return "w";
  if (equals_nocase(mode, "append") || equals_nocase(mode, "insert")) return "a+z";
  return "rz";
}

ShareMode share_mode_of(std::string_view lock) {
  if (equals_nocase(lock, "Read")) return ShareMode::kDenyRead;
  if (equals_nocase(lock, "Write")) return ShareMode::kDenyWrite;
  if (equals_nocase(lock, "Read Write")) return ShareMode::kDenyReadWrite;
  return ShareMode::kDenyNone;
}

int open_entry_file(RequestContext& ctx, OpenFileEntry& entry, const Values<6>& values) {
  if (entry.name.empty()) {
    log_write(ctx.thread_id, LOG_ERROR, "Error: vyxfileopen without a file name\n");
    return write_page(ctx, msg::kIncludeFileUnusable);
  }
  const std::string_view mode = open_mode_of(entry.mode);
  std::string physical;
  if (!resolve_file_path(ctx, entry.name, physical, mode, text_of(values[kOpenPassword]))) return TAG_STOP;
  log_line(ctx.thread_id, LOG_TRACE, "File Name=", physical);
  entry.file = locked_fsopen(physical, mode, share_mode_of(entry.lock_mode));
  const bool open = entry.file.is_open();
  const bool not_regular = !open && log_if_not_regular_file(ctx, entry.name);
  set_ret(ctx, values[kOpenRet], open);
  if (not_regular) return write_page(ctx, msg::kIncludeFileUnusable);
  if (!open && values[kOpenRet])
    log_line(ctx.thread_id, LOG_WARNING, "Warning: File open on ", entry.name + " failed!");
  return TAG_CONTINUE;
}

// ---- reads

enum GetAttr { kGetFile, kGetResult };
constexpr std::array<Attribute, 2> kGetAttributes{{
    {"file", Read::kOpenFile, kAttributeValueSize},
    {"result", Read::kAsWritten, kAttributeValueSize},
}};

// A read of one line or one character; at_end: the read stopped at the end of the file.
struct ReadResult {
  std::string text;
  bool at_end = false;
};

bool is_line_end(int c) {
  return c == '\n' || c == '\r';
}

// The reads take no lock: the file belongs to this request.
ReadResult read_line(File& file) {
  ReadResult r;
  for (;;) {
    const int c = file.getc();
    if (c == kEof) {
      r.at_end = true;
      return r;
    }
    if (is_line_end(c)) return r;
    r.text += static_cast<char>(c);
    if (r.text.size() < kMaxLineRead) continue;
    // A line end right behind a full piece belongs to it: no empty line follows.
    const int next = file.getc();
    if (next == kEof) {
      r.at_end = true;
    } else if (!is_line_end(next)) {
      file.ungetc(next);
    }
    return r;
  }
}

ReadResult read_char(File& file) {
  ReadResult r;
  const int c = file.getc();
  if (c == kEof) {
    r.at_end = true;
  } else if (!is_line_end(c)) {
    r.text = static_cast<char>(c);
  }
  return r;
}

// Whether the entry's ret variable says the file may be read: its text evaluated, "False" refusing.
bool ret_allows_read(RequestContext& ctx, const OpenFileEntry& entry) {
  if (entry.ret_var.empty()) return true;
  std::string value;
  if (compute_exp(ctx, entry.ret_var, value, kAttributeValueSize) == -1) return false;
  if (!equals_nocase(value, "False")) return true;
  log_write(ctx.thread_id, LOG_ERROR, "Error: File can not be read as it is not opened\n");
  write_error_page(ctx, msg::kIncludeFileUnusable);
  return false;
}

// The entry a file attribute names; null when none (the attribute was checked when read, so only a file
// closed since could be missing).
OpenFileEntry* entry_named(RequestContext& ctx, std::string_view as_name) {
  const auto it = find_open_file(ctx, as_name);
  return it == ctx.open_files.end() ? nullptr : &*it;
}

int read_open_file(RequestContext& ctx, OpenFileEntry* found, bool line_mode, std::string_view result) {
  if (found == nullptr || !found->file.is_open()) return refuse_file_not_open(ctx, found ? found->alias : "");
  OpenFileEntry& entry = *found;
  if (!ret_allows_read(ctx, entry)) return TAG_STOP;
  const ReadResult r = line_mode ? read_line(entry.file) : read_char(entry.file);
  set_variable_subscripted(ctx, result, r.text, {}, ValueMarks{true});
  if (!entry.ret_var.empty()) set_variable_subscripted(ctx, entry.ret_var, r.at_end ? "EOF" : "NOEOF");
  log_line(ctx.thread_id, LOG_TRACE, "File Read Result=", r.text);
  return TAG_CONTINUE;
}

int exec_get(RequestContext& ctx, Lexer& lexer, std::string_view text, bool line_mode) {
  Values<2> values;
  if (!read_attributes(ctx, lexer, text, kGetAttributes, values)) return TAG_STOP;
  // A line with nowhere to go is refused like a character.
  if (!values[kGetFile] || text_of(values[kGetResult]).empty())
    return write_page(ctx, msg::kIncludeFileUnusable);
  return read_open_file(ctx, entry_named(ctx, *values[kGetFile]), line_mode, *values[kGetResult]);
}

// ---- writes

enum PutAttr { kPutFile, kPutValue };
constexpr std::array<Attribute, 2> kPutAttributes{{
    {"file", Read::kOpenFile, kAttributeValueSize},
    {"value", Read::kAsWritten, kValueBufferSize},
}};

// Writes the text and hands it to the file system, so that a disk that refuses it fails this tag rather than
// a close the template may never reach. No lock: the file belongs to this request. 0, or the errno of the
// failure (also of an earlier write of the file, which left a gap).
int write_through(File& file, std::string_view text) {
  errno = 0;
  const bool written = file.write(text.data(), 1, text.size()) == text.size() && file.flush() == 0;
  if (written && file.write_error() == 0) return 0;
  if (file.write_error() != 0) return file.write_error();
  return errno != 0 ? errno : EIO;
}

// A file open for reading takes nothing and the template goes on; a write that fails stops it with page
// 10260.
int write_open_file(RequestContext& ctx, OpenFileEntry* entry, bool line_mode, std::string& text) {
  if (entry == nullptr || !entry->file.is_open()) return refuse_file_not_open(ctx, entry ? entry->alias : "");
  if (open_mode_of(entry->mode).front() == 'r') return TAG_CONTINUE;
  if (line_mode) text += '\n';
  const int error = write_through(entry->file, text);
  if (line_mode) text.pop_back();
  if (error == 0) return TAG_CONTINUE;
  log_file_not_written(ctx.thread_id, entry->name, error);
  return write_page(ctx, msg::kIncludeFileUnusable);
}

// ---- whole files

// A name or physical path of a whole-file tag beyond its limit: refused like a path of no entry.
bool name_fits(RequestContext& ctx, std::string_view name) {
  if (name.size() <= kMaxWholeFileName) return true;
  log_line(ctx.thread_id, LOG_ERROR, "Error: File name over 255 characters: ", name.substr(0, 64));
  write_error_page(ctx, msg::kNoLogicalPath);
  return false;
}

// The physical path of a whole-file tag's name, or nullopt when it is refused (its page and log written).
std::optional<std::string> whole_file_path(RequestContext& ctx, std::string_view name, std::string_view mode,
                                           std::string_view password) {
  std::string physical;
  if (!name_fits(ctx, name) || !resolve_whole_file_path(ctx, name, physical, mode, password) ||
      !name_fits(ctx, physical))
    return std::nullopt;
  return physical;
}

// The line of a whole-file tag ("Delete File: " + name, or "Copy File: " + from + "To File: " + to) with its
// outcome: one message after the checks, so that their own lines never split it.
void log_outcome(RequestContext& ctx, std::string_view head, bool done) {
  if (!log_enabled(LOG_TRACE)) return;
  log_write(ctx.thread_id, LOG_TRACE, std::string(head) + (done ? " succeeded\n" : " failed\n"));
}

enum DeleteAttr { kDeleteName, kDeletePassword, kDeleteRet };
constexpr std::array<Attribute, 3> kDeleteAttributes{{
    {"name", Read::kExpanded, kNameSize},
    {"Password", Read::kSecret, kAttributeValueSize},
    {"ret", Read::kAsWritten, kAttributeValueSize},
}};

enum MoveAttr { kMoveFrom, kMoveTo, kMoveFromPassword, kMoveToPassword, kMoveRet };
constexpr std::array<Attribute, 5> kMoveAttributes{{
    {"from", Read::kExpanded, kNameSize},
    {"to", Read::kExpanded, kNameSize},
    {"fromPassword", Read::kSecret, kAttributeValueSize},
    {"toPassword", Read::kSecret, kAttributeValueSize},
    {"ret", Read::kAsWritten, kAttributeValueSize},
}};

std::string move_head(std::string_view label, const Values<5>& values) {
  return std::string(label) + std::string(text_of(values[kMoveFrom])) +
         "To File: " + std::string(text_of(values[kMoveTo]));
}

constexpr std::size_t kCopyBlock = 1024;

// A move across file systems that failed for want of room or by a failing disk, rather than being refused.
bool is_write_fault(int error) {
  return error == ENOSPC || error == EDQUOT || error == EIO || error == EFBIG;
}

// Every byte of the source into the target; false at a read error or a write that did not take all. No lock:
// both files belong to this request.
bool copy_bytes(File& from, File& to) {
  char block[kCopyBlock];
  for (;;) {
    const std::size_t n = from.read(block, 1, sizeof block);
    if (n > 0 && to.write(block, 1, n) != n) return false;
    if (n < sizeof block) return !from.error();
  }
}

// Copies the bytes exactly. The target is opened without emptying it, so that a target that is the source
// itself is found before anything is lost. A copy that fails once the target was emptied removes it: a
// shorter file under the target's name would pass for a copy. A write the disk refused is logged (level 3)
// under the target's name as the template gave it. A name of something that is no regular file is refused
// with its page and line (kRefused).
enum class Copy { kDone, kFailed, kRefused };

Copy copy_file_checked(RequestContext& ctx, const std::string& from, const std::string& to,
                       const Values<5>& values) {
  const std::string_view to_name = text_of(values[kMoveTo]);
  File source = locked_fsopen(from, "rb", ShareMode::kDenyNone);
  if (!source.is_open())
    return log_if_not_regular_file(ctx, text_of(values[kMoveFrom])) ? Copy::kRefused : Copy::kFailed;
  File target = locked_fsopen(to, "ab", ShareMode::kDenyNone);
  if (!target.is_open() && log_if_not_regular_file(ctx, to_name)) return Copy::kRefused;
  bool done = target.is_open() && !target.same_file(source);
  if (done) {
    const bool emptied = target.truncate() == 0;
    done = emptied && copy_bytes(source, target);
    // Also fails after a failed write; a full disk may show only here.
    const bool closed = locked_fclose(target) == 0;
    if (emptied && !closed) log_file_not_written(ctx.thread_id, to_name, errno);
    done = closed && done;
    if (emptied && !done) locked_remove(to);
  } else if (target.is_open()) {
    locked_fclose(target);
  }
  locked_fclose(source);
  return done ? Copy::kDone : Copy::kFailed;
}

// The paths of a rename: the source is checked as a file to delete (a file leaving an entry is removed
// there), with its write password, the target as a file to write.
bool rename_paths(RequestContext& ctx, const Values<5>& values, std::string& from, std::string& to) {
  const std::optional<std::string> source =
      whole_file_path(ctx, text_of(values[kMoveFrom]), "w", text_of(values[kMoveFromPassword]));
  if (!source) return false;
  const std::optional<std::string> target =
      whole_file_path(ctx, text_of(values[kMoveTo]), "w", text_of(values[kMoveToPassword]));
  if (!target) return false;
  from = *source;
  to = *target;
  return true;
}

// ---- registration

int tag_putline(RequestContext& ctx, Lexer& lexer, std::string_view text, bool) {
  return exec_vyxfileput(ctx, lexer, text, true);
}
int tag_putchar(RequestContext& ctx, Lexer& lexer, std::string_view text, bool) {
  return exec_vyxfileput(ctx, lexer, text, false);
}

}  // namespace

std::list<OpenFileEntry>::iterator find_open_file(RequestContext& ctx, std::string_view as_name) {
  for (auto it = ctx.open_files.begin(); it != ctx.open_files.end(); ++it) {
    if (it->alias.empty()) break;
    if (equals_nocase(it->alias, as_name)) return it;
  }
  return ctx.open_files.end();
}

int exec_vyxfileopen(RequestContext& ctx, Lexer& lexer, std::string_view text) {
  // The entry joins the request's list at once and stays there, also when the tag fails.
  OpenFileEntry& entry = ctx.open_files.emplace_back();
  Values<6> values;
  const bool complete = read_attributes(ctx, lexer, text, kOpenAttributes, values);
  entry.name = text_of(values[kOpenName]);
  entry.mode = text_of(values[kOpenMode]);
  entry.lock_mode = text_of(values[kOpenLock]);
  entry.alias = text_of(values[kOpenAs]);
  entry.ret_var = text_of(values[kOpenRet]);
  if (!complete) return TAG_STOP;
  return open_entry_file(ctx, entry, values);
}

int exec_vyxfilegetline(RequestContext& ctx, Lexer& lexer, std::string_view text) {
  return exec_get(ctx, lexer, text, true);
}

int exec_vyxfilegetchar(RequestContext& ctx, Lexer& lexer, std::string_view text) {
  return exec_get(ctx, lexer, text, false);
}

int exec_vyxfileput(RequestContext& ctx, Lexer& lexer, std::string_view text, bool line_mode) {
  Values<2> values;
  if (!read_attributes(ctx, lexer, text, kPutAttributes, values)) return TAG_STOP;
  if (!values[kPutFile] || text_of(values[kPutValue]).empty())
    return write_page(ctx, msg::kIncludeFileUnusable);
  std::string value = *values[kPutValue];
  ValueMarks marks;
  if (expand_expressions(ctx, ExpandMode::kPlain, value, kValueBufferSize, {}, nullptr, &marks) != 1)
    return TAG_STOP;
  if (!value_is_whole(ctx, marks, "a file tag", msg::kIncludeFileUnusable)) return TAG_STOP;
  if (write_open_file(ctx, entry_named(ctx, *values[kPutFile]), line_mode, value) == TAG_STOP)
    return TAG_STOP;
  log_line(ctx.thread_id, LOG_TRACE, "Write to file with: ", value);
  return TAG_CONTINUE;
}

int exec_vyxfileclose(RequestContext& ctx, Lexer& lexer, std::string_view text) {
  Values<1> values;
  constexpr std::array<Attribute, 1> kCloseAttributes{{{"file", Read::kOpenFile, kAttributeValueSize}}};
  if (!read_attributes(ctx, lexer, text, kCloseAttributes, values)) return TAG_STOP;
  // A close that fails (a write before it, or the file system's own at the close) stops like a failed put.
  if (values[0] && close_file_entry(ctx, find_open_file(ctx, *values[0])) == 0)
    return write_page(ctx, msg::kIncludeFileUnusable);
  return TAG_CONTINUE;
}

int exec_vyxfiledelete(RequestContext& ctx, Lexer& lexer, std::string_view text) {
  Values<3> values;
  if (!read_attributes(ctx, lexer, text, kDeleteAttributes, values)) return TAG_STOP;
  const std::string_view name = text_of(values[kDeleteName]);
  const std::optional<std::string> physical =
      whole_file_path(ctx, name, "w", text_of(values[kDeletePassword]));
  if (!physical) return TAG_STOP;
  const bool done = locked_remove(*physical) == 0;
  log_outcome(ctx, "Delete File: " + std::string(name), done);
  set_ret(ctx, values[kDeleteRet], done);
  return TAG_CONTINUE;
}

int exec_vyxfilecopy(RequestContext& ctx, Lexer& lexer, std::string_view text) {
  Values<5> values;
  if (!read_attributes(ctx, lexer, text, kMoveAttributes, values)) return TAG_STOP;
  // A refused path fails the copy and the template goes on.
  std::optional<std::string> from =
      whole_file_path(ctx, text_of(values[kMoveFrom]), "r", text_of(values[kMoveFromPassword]));
  std::optional<std::string> to;
  if (from) to = whole_file_path(ctx, text_of(values[kMoveTo]), "w", text_of(values[kMoveToPassword]));
  const Copy copy = from && to ? copy_file_checked(ctx, *from, *to, values) : Copy::kFailed;
  if (copy == Copy::kRefused) return write_page(ctx, msg::kIncludeFileUnusable);
  const bool done = copy == Copy::kDone;
  log_outcome(ctx, move_head("Copy File: ", values), done);
  set_ret(ctx, values[kMoveRet], done);
  return TAG_CONTINUE;
}

int exec_vyxfilerename(RequestContext& ctx, Lexer& lexer, std::string_view text) {
  Values<5> values;
  if (!read_attributes(ctx, lexer, text, kMoveAttributes, values)) return TAG_STOP;
  std::string from, to;
  if (!rename_paths(ctx, values, from, to)) return TAG_STOP;
  // Between entries on different file systems the file is copied and the source removed.
  const bool done = locked_move(from, to) == 0;
  if (!done && is_write_fault(errno)) log_file_not_written(ctx.thread_id, text_of(values[kMoveTo]), errno);
  log_outcome(ctx, move_head("Rename File: ", values), done);
  set_ret(ctx, values[kMoveRet], done);
  return TAG_CONTINUE;
}

void register_file_tags() {
  register_tag("vyxfileopen", {ignoring_output_switch<exec_vyxfileopen>});
  register_tag("vyxfilegetline", {ignoring_output_switch<exec_vyxfilegetline>});
  register_tag("vyxfilegetchar", {ignoring_output_switch<exec_vyxfilegetchar>});
  register_tag("vyxfileputline", {tag_putline});
  register_tag("vyxfileputchar", {tag_putchar});
  register_tag("vyxfileclose", {ignoring_output_switch<exec_vyxfileclose>});
  register_tag("vyxFileDelete", {ignoring_output_switch<exec_vyxfiledelete>});
  register_tag("vyxFileCopy", {ignoring_output_switch<exec_vyxfilecopy>});
  register_tag("vyxFileRename", {ignoring_output_switch<exec_vyxfilerename>});
}

}  // namespace vyx
