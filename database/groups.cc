#include "database/groups.h"

#include <algorithm>

#include "database/kept_place.h"
#include "database/queries.h"
#include "database/query_record.h"
#include "database/row_templates.h"
#include "database/sql_error.h"
#include "runtime/bounded_cache.h"
#include "runtime/html_escape.h"
#include "runtime/locked.h"
#include "runtime/log.h"
#include "runtime/message_codes.h"
#include "runtime/request_context.h"
#include "runtime/strings.h"
#include "services/mail_spool.h"
#include "template/evaluate.h"
#include "template/file_access.h"
#include "template/lexer.h"
#include "template/lookup.h"
#include "template/request_scopes.h"
#include "template/tag_attributes.h"

namespace vyx {
namespace {

constexpr std::size_t kBodyLimit = 1 << 24;  // a print body token is cut far beyond any page

GroupStack& group_stack(RequestContext& ctx) {
  if (!ctx.groups) ctx.groups = LayerState<GroupStack>(new GroupStack, [](GroupStack* s) { delete s; });
  return *ctx.groups;
}

GroupLevel& level_at(RequestContext& ctx, std::size_t level) {
  return *ctx.groups->levels[level];
}

std::size_t level_count(const RequestContext& ctx) {
  return ctx.groups ? ctx.groups->levels.size() : 0;
}

// The row view of a query's column names over a row of values.
RowView view_of(const QueryRecord* query, const std::vector<std::string>* values) {
  if (query == nullptr || values == nullptr) return {};
  std::size_t count = std::min(query->column_names.size(), values->size());
  count = std::min<std::size_t>(count, static_cast<std::size_t>(std::max<int16_t>(query->column_count, 0)));
  return {query->column_names.data(), values->data(), static_cast<uint16_t>(count)};
}

bool is_print_tag(std::string_view name) {
  return equals_nocase(name, "vyxprint") || equals_nocase(name, "vyxmail");
}

// ---- reading the tag

bool read_raw_value(Lexer& lexer, std::string_view text, std::string& value) {
  return read_value_token(lexer, text, false, value) != TOKEN_END;
}

// The mail attributes kept raw, as templates for each group's first row.
std::optional<std::string>* raw_mail_field(MailHeader& mail, std::string_view name) {
  if (equals_nocase(name, "to")) return &mail.to;
  if (equals_nocase(name, "from")) return &mail.from;
  if (equals_nocase(name, "subject")) return &mail.subject;
  if (equals_nocase(name, "cc")) return &mail.cc;
  if (equals_nocase(name, "attach")) return &mail.attach;
  if (equals_nocase(name, "SendMode")) return &mail.send_mode;
  return nullptr;
}

bool is_raw_mail_attribute(std::string_view name) {
  static MailHeader probe;
  return raw_mail_field(probe, name) != nullptr;
}

// Reads one level's attributes up to ">". False when the tag fails.
bool read_level_attributes(RequestContext& ctx, Lexer& lexer, std::string_view text, GroupLevel& level,
                           bool& has_query) {
  std::string token, value;
  for (;;) {
    if (read_token(lexer, text, token) == TOKEN_END) return false;
    if (token == ">") return true;
    if (equals_nocase(token, "query")) {
      if (!read_query_attribute(ctx, lexer, text, level.mail ? "VyxMail" : "VyxPrint")) return false;
      has_query = true;
    } else if (equals_nocase(token, "maxrows")) {
      if (!read_equals(lexer, text) || !read_number_value(ctx, lexer, text, ctx.print.max_rows)) return false;
    } else if (equals_nocase(token, "group")) {
      if (!read_expanded_attribute(ctx, lexer, text, value)) return false;
      if (log_enabled(LOG_TRACE)) log_write(ctx.thread_id, LOG_TRACE, "Group Field=" + value + "\n");
      level.group_field = value;
    } else if (is_raw_mail_attribute(token)) {
      if (!read_equals(lexer, text) || !read_raw_value(lexer, text, value)) return false;
      // A print level has no mail: its mail attributes are read and not used.
      if (level.mail) *raw_mail_field(*level.mail, token) = value;
    } else if (equals_nocase(token, "type")) {
      if (!read_expanded_attribute(ctx, lexer, text, value)) return false;
      if (level.mail) level.mail->type = value;
    } else if (equals_nocase(token, "File")) {
      ValueMarks marks;
      if (!read_expanded_attribute(ctx, lexer, text, value, {}, kAttributeValueSize, &marks)) return false;
      if (!value_is_whole(ctx, marks, "VyxPrint", msg::kIncludeFileUnusable)) return false;
      level.file = value;
    } else if (equals_nocase(token, "password") || equals_nocase(token, "preformat")) {
      const bool password = equals_nocase(token, "password");
      if (!skip_token(lexer, text)) return false;  // taken as the "="
      const RedactionScope secret(ctx, password);
      if (!read_expanded_value(ctx, lexer, text, value)) return false;
      (password ? level.password : level.preformat) = value;
    }
  }
}

GroupLevel& new_group_level(RequestContext& ctx, bool with_mail) {
  auto level = std::make_unique<GroupLevel>();
  if (with_mail) level->mail.emplace();
  GroupStack& stack = group_stack(ctx);
  stack.levels.push_back(std::move(level));
  return *stack.levels.back();
}

// Splits the body into the levels' head and tail texts. False when the tag fails. `nested`: a print tag stood
// in the body.
// A template that ends before the tag's end tag: the page says so rather than ending where the tag stood.
bool refuse_unended_print(RequestContext& ctx) {
  const bool mail = level_at(ctx, 0).mail.has_value();
  log_write(ctx.thread_id, LOG_ERROR,
            mail ? "Error: vyxmail has no end tag\n" : "Error: vyxprint has no end tag\n");
  database_error_page(ctx, mail ? msg::kMailSpoolFailed : msg::kStatementFailed);
  return false;
}

bool scan_print_body(RequestContext& ctx, Lexer& lexer, std::string_view text, bool& has_query,
                     bool& nested) {
  std::string buffer, token, name;
  std::size_t index = 0;
  for (;;) {
    if (read_token(lexer, text, token) == TOKEN_END) return refuse_unended_print(ctx);
    if (token == "\"") {
      // A quoted stretch is read whole, its doubled quotes made single; the white space before it stays.
      buffer += lexer.ws;
      lexer_set_pos(lexer, lexer_get_pos(lexer) - 1);
      if (read_value_token(lexer, text, true, token, kBodyLimit) == TOKEN_END)
        return refuse_unended_print(ctx);
      buffer += token;
      continue;
    }
    if (token != "<") {
      buffer += lexer.ws;
      buffer += token;
      continue;
    }
    // The white space before a print tag's own "<" belongs to the text before it.
    const std::string ws_lt = lexer.ws;
    if (read_token(lexer, text, name) == TOKEN_END) return refuse_unended_print(ctx);
    if (is_print_tag(name)) {
      nested = true;
      GroupLevel& current = level_at(ctx, index);
      if (current.head_text) {
        log_write(ctx.thread_id, LOG_ERROR, "Error: a print level holds one nested print tag only\n");
        return false;
      }
      current.head_text = std::move(buffer += ws_lt);
      buffer.clear();
      GroupLevel& inner = new_group_level(ctx, equals_nocase(name, "vyxmail"));
      ++index;
      if (!read_level_attributes(ctx, lexer, text, inner, has_query)) return false;
      continue;
    }
    if (name != "/") {
      buffer += ws_lt + "<" + lexer.ws + name;
      continue;
    }
    const std::string ws_slash = lexer.ws;
    if (read_token(lexer, text, name) == TOKEN_END) return refuse_unended_print(ctx);
    if (!is_print_tag(name)) {
      buffer += ws_lt + "<" + ws_slash + "/" + lexer.ws + name;
      continue;
    }
    if (read_token(lexer, text, token) == TOKEN_END || token != ">") return false;
    GroupLevel& current = level_at(ctx, index);
    (current.head_text ? current.tail_text : current.head_text) = std::move(buffer += ws_lt);
    buffer.clear();
    if (index == 0) return true;
    --index;
  }
}

// The body of a print tag without a nested print tag, as the scan of a kept text from one place gives it:
// the same text, place and hash mode always give the same body, so it is kept for every request.
struct KeptPrintBody {
  std::string head_text;
  std::shared_ptr<const RowCut> head_cut;  // the text cut for its rows, so that a level starts prepared
  int32_t end = 0;
  std::size_t memory_size() const {
    return sizeof(*this) + head_text.capacity() + (head_cut ? head_cut->memory_size() : 0);
  }
};

BoundedCache<KeptPrintBody>& print_bodies() {
  constexpr std::size_t kPrintBodyBytes = 16u << 20;
  static auto* cache = new BoundedCache<KeptPrintBody>(kPrintBodyBytes);  // never destroyed, as the others
  return *cache;
}

// scan_print_body, or its kept result for a body without nested print tags.
bool read_print_body(RequestContext& ctx, Lexer& lexer, std::string_view text, bool& has_query) {
  const std::string key = kept_place_key(lexer, text, lexer.position, static_cast<char>(lexer.hash_mode));
  if (!key.empty()) {
    if (const std::shared_ptr<const KeptPrintBody> kept = print_bodies().find(key)) {
      GroupLevel& level = level_at(ctx, 0);
      level.head_text = kept->head_text;
      level.head_row.cut = kept->head_cut;
      lexer_set_pos(lexer, kept->end);
      return true;
    }
  }
  bool nested = false;
  if (!scan_print_body(ctx, lexer, text, has_query, nested)) return false;
  if (!key.empty() && !nested && level_at(ctx, 0).head_text) {
    auto body = std::make_shared<KeptPrintBody>();
    body->head_text = *level_at(ctx, 0).head_text;
    body->head_cut = row_cut_of(body->head_text);
    body->end = lexer_get_pos(lexer);
    print_bodies().put(key, body, body->memory_size());
  }
  return true;
}

// ---- output of a level

// A mail of the tag that could not be written or committed: its page now, and the tag fails once its rows
// are out, so that nothing after it runs as if the mail had gone.
void mail_not_spooled(RequestContext& ctx) {
  database_error_page(ctx, msg::kMailSpoolFailed);
  group_stack(ctx).mail_failed = true;
}

// The open mail that a level's output goes into: its own or that of the nearest mail level outside it.
MailComposer* mail_of(RequestContext& ctx, std::size_t level) {
  for (std::size_t i = level + 1; i-- > 0;) {
    GroupLevel& l = level_at(ctx, i);
    if (l.mail) return &l.composer;
  }
  return nullptr;
}

// A mail that must not go out: its spool file is removed, so nothing of it is sent, and the tag fails.
void drop_mail(RequestContext& ctx, std::size_t level) {
  MailComposer* composer = mail_of(ctx, level);
  if (composer == nullptr || composer->spool_path.empty()) return;
  locked_remove(composer->spool_path);
  composer->spool_path.clear();
  mail_not_spooled(ctx);
}

void append_to_mail(RequestContext& ctx, std::size_t level, std::string_view text) {
  MailComposer* composer = mail_of(ctx, level);
  // A mail whose spool file could not be written was reported once already.
  if (composer == nullptr || composer->spool_path.empty()) return;
  if (!mail_append_body(*composer, text)) mail_not_spooled(ctx);
}

// Expands a level text for a row into the reply or the level's mail (the work of replace_field_var, with the
// text prepared once for all the rows).
void write_level_text(RequestContext& ctx, std::size_t level, const std::string& text, PreparedRow& prepared,
                      RowView row) {
  const bool in_mail = level_in_mail(ctx, level);
  log_trace(ctx.thread_id, "DO replace_field_var\n");
  // The memory of the last row's expansion serves the next one; a nested expansion finds none and makes its
  // own.
  thread_local std::string spare;
  std::string buffer = std::move(spare);
  buffer.clear();
  ValueMarks marks;
  if (ctx.print.output_kind != kOutputTable) {
    buffer.reserve(prepared.last_size);
    // Only a mail's text needs its marks: the page shows a cut text as it is.
    expand_kept_row_template(ctx, prepared, text, buffer, kGroupTextSize, row, in_mail ? &marks : nullptr);
    prepared.last_size = buffer.size();
    if (!in_mail) ctx.channel.reply_write(buffer);
  }
  if (in_mail && !value_is_whole(ctx, marks, "VyxMail", {})) {
    drop_mail(ctx, level);
  } else if (in_mail) {
    append_to_mail(ctx, level, buffer);
  }
  if (buffer.capacity() <= kGroupTextSize) spare = std::move(buffer);
}

void close_level(RequestContext& ctx, std::size_t level, RowView previous_row) {
  GroupLevel& l = level_at(ctx, level);
  if (l.tail_text) write_level_text(ctx, level, *l.tail_text, l.tail_row, previous_row);
  l.is_open = false;
  if (l.mail && !l.composer.spool_path.empty() && !mail_commit(l.composer)) mail_not_spooled(ctx);
}

void open_level(RequestContext& ctx, std::size_t level, RowView row) {
  GroupLevel& l = level_at(ctx, level);
  if (l.mail) email_header(ctx, level, row);
  if (l.file) include_group_file(ctx, level_in_mail(ctx, level), level);
  if (l.head_text) write_level_text(ctx, level, *l.head_text, l.head_row, row);
  l.is_open = true;
}

// Whether a level's texts name a column of the query: then it breaks on every row. Known once per query.
bool level_uses_columns(GroupLevel& l, const QueryRecord* query) {
  if (l.uses_column) return *l.uses_column;
  const auto uses = [&](const std::optional<std::string>& text) {
    return text && template_uses_column(*text, query);
  };
  bool found = uses(l.head_text) || uses(l.tail_text);
  if (!found && l.mail) {
    const MailHeader& m = *l.mail;
    found = uses(m.from) || uses(m.to) || uses(m.subject) || uses(m.cc) || uses(m.attach);
  }
  l.uses_column = found;
  return found;
}

// Header fields never carry a line break into the mail.
std::string header_value(std::string text) {
  std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
  return text;
}

// A mail field expanded for the row, cut to size - 1; `marks` gathers its marks and its cut.
std::string build_field(RequestContext& ctx, const std::optional<std::string>& tmpl, std::size_t size,
                        RowView row, ValueMarks& marks) {
  if (!tmpl) return {};
  std::string buffer;
  PrintSettings& print = ctx.print;
  print.column_count = 1;
  print.col_text[0] = *tmpl;
  replace_field_var(ctx, true, row, buffer, size, &marks);
  print.column_count = 0;
  print.col_text[0].reset();
  return buffer;
}

// ---- include files

constexpr std::size_t kIncludePiece = 1023;       // a line is read in pieces of at most this many characters
constexpr std::size_t kIncludeEscapeSize = 3072;  // the escaped form of one piece must fit in this
constexpr std::size_t kIncludeReadBlock = 65536;

// Writes the include file's text where the level's output goes: the open mail or the reply.
void write_include_text(RequestContext& ctx, bool in_mail, std::size_t level, std::string_view text) {
  if (in_mail) {
    append_to_mail(ctx, level, text);
  } else {
    ctx.channel.reply_write(text);
  }
}

// Copies an open include file piece by piece (a line, or 1023 characters of a longer one), escaped;
// preformatted pieces keep their line ends, others end in "<BR>\n" where the line did. False when a
// piece's escaped form did not fit: the copy stops there.
bool copy_include_file(RequestContext& ctx, File& file, bool preformat, bool in_mail, std::size_t level) {
  std::string pending, escaped, out;
  std::vector<char> block(kIncludeReadBlock);
  bool at_end = false;
  while (!at_end || !pending.empty()) {
    if (!at_end) {
      const std::size_t n = locked_fread(block.data(), 1, block.size(), file);
      pending.append(block.data(), n);
      at_end = n < block.size();
    }
    std::size_t from = 0;
    out.clear();
    bool fits = true;
    while (fits && from < pending.size()) {
      const std::size_t newline = pending.find('\n', from);
      std::size_t end = newline == std::string::npos ? pending.size() : newline + 1;
      end = std::min(end, from + kIncludePiece);
      // A piece needs its line end or its full length, unless the file ends.
      if (!at_end && newline == std::string::npos && end - from < kIncludePiece) break;
      std::string_view piece(pending.data() + from, end - from);
      from = end;
      const bool had_line_end = !piece.empty() && piece.back() == '\n';
      if (!preformat && had_line_end) piece.remove_suffix(1);
      fits = html_escape(escaped, kIncludeEscapeSize, piece, false);
      out += escaped;
      if (fits && !preformat && had_line_end) out += "<BR>\n";
    }
    pending.erase(0, from);
    if (!out.empty()) write_include_text(ctx, in_mail, level, out);
    if (!fits) return false;
  }
  return true;
}

}  // namespace

GroupLevel::~GroupLevel() {
  if (!composer.spool_path.empty()) locked_remove(composer.spool_path);
}

bool level_in_mail(RequestContext& ctx, std::size_t level) {
  for (std::size_t i = level + 1; i-- > 0;) {
    if (level_at(ctx, i).mail) return true;
  }
  return false;
}

int outer_group_level(std::size_t level, std::size_t& out) {
  if (level == 0) return 0;
  out = level - 1;
  return 1;
}

int template_uses_column(std::string_view text, const QueryRecord* query) {
  if (query == nullptr || query->column_names.empty()) return 0;
  const std::size_t count = std::min(query->column_names.size(),
                                     static_cast<std::size_t>(std::max<int16_t>(query->column_count, 0)));
  Lexer lexer;
  lexer.hash_mode = kHashExpressions;
  std::string token;
  for (;;) {
    const int code = read_token(lexer, text, token);
    if (code == TOKEN_END) return 0;
    if (code != TOKEN_EXPRESSION) continue;
    strip_delimiters(token, '#');
    for (std::size_t i = 0; i < count; ++i) {
      if (equals_nocase(token, query->column_names[i])) return 1;
    }
  }
}

int free_group(RequestContext& ctx) {
  if (ctx.groups) ctx.groups->levels.clear();
  return 1;
}

int replace_field_var(RequestContext& ctx, bool build_only, RowView row, std::string& buffer,
                      std::size_t size, ValueMarks* marks) {
  log_trace(ctx.thread_id, "DO replace_field_var\n");
  if (ctx.print.output_kind == kOutputTable) return 0;
  buffer.clear();
  const std::optional<std::string>& tmpl = ctx.print.col_text[0];
  if (tmpl) expand_row_template(ctx, *tmpl, buffer, size, row, marks);
  if (!build_only) ctx.channel.reply_write(buffer);
  return 1;
}

bool same_value(RequestContext& ctx, bool more, std::size_t level, const QueryRecord* query,
                const std::vector<std::string>* row) {
  GroupLevel& l = level_at(ctx, level);
  bool own = more;
  if (l.group_field && query != nullptr) {
    std::string value;
    if (compute_exp(ctx, "#" + *l.group_field + "#", value, kValueBufferSize, view_of(query, row)) != 1)
      return false;
    if (!l.last_value || *l.last_value != value) {
      l.last_value = std::move(value);
      return false;
    }
    own = true;
  } else if (level_uses_columns(l, query)) {
    return false;
  }
  std::size_t outer = 0;
  if (outer_group_level(level, outer)) return own && level_at(ctx, outer).same_group;
  return own;
}

int group_out(RequestContext& ctx, bool more, const QueryRecord* query, const std::vector<std::string>* row) {
  log_trace(ctx.thread_id, "In Group_Out\n");
  const std::size_t n = level_count(ctx);
  std::size_t first_break = n;
  for (std::size_t i = 0; i < n; ++i) {
    log_trace(ctx.thread_id, "CALL SAME_VALUE\n");
    const bool same = same_value(ctx, more, i, query, row);
    level_at(ctx, i).same_group = same;
    log_trace(ctx.thread_id, same ? "SAME VALUE\n" : "NOT SAME VALUE\n");
    if (!same && first_break == n) first_break = i;
  }
  if (first_break == n) return 1;
  const RowView previous = query != nullptr ? view_of(query, &query->values) : RowView{};
  for (std::size_t i = n; i-- > first_break;) {
    if (level_at(ctx, i).is_open) close_level(ctx, i, previous);
  }
  const RowView current = view_of(query, row);
  for (std::size_t i = first_break; i < n; ++i) open_level(ctx, i, current);
  return 1;
}

void clear_group_out(RequestContext& ctx, const QueryRecord* query) {
  log_trace(ctx.thread_id, "CLEAR GROUP_OUT\n");
  const RowView last = query != nullptr ? view_of(query, &query->values) : RowView{};
  for (std::size_t i = level_count(ctx); i-- > 0;) {
    if (level_at(ctx, i).is_open) close_level(ctx, i, last);
  }
}

int write_query_row(RequestContext& ctx, const QueryRecord& query, const std::vector<std::string>& row,
                    int more) {
  if (!ctx.groups || ctx.groups->query != &query) return 1;
  return group_out(ctx, more != 0, &query, &row);
}

void end_query_rows(RequestContext& ctx) {
  if (!ctx.groups || ctx.groups->query == nullptr) return;
  clear_group_out(ctx, ctx.groups->query);
}

int queryless_out(RequestContext& ctx) {
  group_out(ctx, false, nullptr, nullptr);
  clear_group_out(ctx, nullptr);
  return 1;
}

namespace {

// The physical path of a mail's attachment; empty for none. nullopt, with its page and line written, when the
// mail must not go: the file access check refuses the name (its own page), or no regular file of that name
// can be read (page 10230), as a file that is not there, a folder or a pipe. A mail without the part the
// page meant, or with an empty one in its place, would pass for the one it meant.
std::optional<std::string> attachment_path(RequestContext& ctx, const std::string& attach) {
  std::string physical;
  if (attach.empty()) return std::string();
  if (!resolve_file_path(ctx, attach, physical, "r", "")) return std::nullopt;
  // Only opened to know it can be: the open never waits, and takes regular files only.
  File file = locked_fopen(physical, "rb");
  if (file) {
    locked_fclose(file);
    return physical;
  }
  log_line(ctx.thread_id, LOG_ERROR, "Error: VyxMail attachment is no file that can be read: ", attach);
  database_error_page(ctx, msg::kMailSpoolFailed);
  return std::nullopt;
}

}  // namespace

int email_header(RequestContext& ctx, std::size_t level, RowView row) {
  GroupLevel& l = level_at(ctx, level);
  const MailHeader& m = *l.mail;
  ValueMarks marks;  // a field cut to its size, or made of a cut value, would send something else
  const std::string from = header_value(build_field(ctx, m.from, 1024, row, marks));
  const std::string to = header_value(build_field(ctx, m.to, 1024, row, marks));
  const std::string subject = header_value(build_field(ctx, m.subject, 1024, row, marks));
  const std::string cc = header_value(build_field(ctx, m.cc, 4096, row, marks));
  const std::string attach = build_field(ctx, m.attach, 256, row, marks);
  const std::string send_mode = build_field(ctx, m.send_mode, 512, row, marks);
  if (!value_is_whole(ctx, marks, "VyxMail", {})) {
    mail_not_spooled(ctx);
    return 1;
  }
  const std::optional<std::string> physical = attachment_path(ctx, attach);
  if (!physical) {
    group_stack(ctx).mail_failed = true;  // its page is written
    return 1;
  }
  if (!mail_begin(l.composer, from, to, cc, subject)) {
    mail_not_spooled(ctx);
    return 1;
  }
  if (!mail_set_attachment(l.composer, *physical) || !mail_set_send_mode(l.composer, send_mode))
    mail_not_spooled(ctx);
  log_trace(ctx.thread_id, "out email_header\n");
  return 1;
}

int include_group_file(RequestContext& ctx, bool in_mail, std::size_t level) {
  const GroupLevel& l = level_at(ctx, level);
  if (!l.file) return 0;
  std::string physical;
  if (!resolve_file_path(ctx, *l.file, physical, "r", l.password.value_or(""))) return 0;
  File file = locked_fopen(physical, "r");
  if (!file) {
    log_if_not_regular_file(ctx, *l.file);
    database_error_page(ctx, msg::kIncludeFileUnusable);
    return 0;
  }
  const bool preformat = l.preformat && equals_nocase(*l.preformat, "ON");
  if (preformat) write_include_text(ctx, in_mail, level, "<PRE>\n");
  const bool copied = copy_include_file(ctx, file, preformat, in_mail, level);
  // The block is closed also after a stop, so the rest of the page is not preformatted.
  if (preformat) write_include_text(ctx, in_mail, level, "</PRE>\n");
  locked_fclose(file);
  return copied ? 1 : 0;
}

int exec_vyxprint(RequestContext& ctx, Lexer& lexer, PrintTag tag, std::string_view text) {
  const bool is_mail = tag == PrintTag::kMail;
  if (is_mail && !ctx.allow_mail) {
    database_error_page(ctx, msg::kMailDisabled);
    log_write(ctx.thread_id, LOG_ERROR, "Error: VyxMail Operation is disabled\n");
    return 0;
  }
  ctx.print.group_output = true;
  free_group(ctx);  // levels a failed tag left behind
  group_stack(ctx).mail_failed = false;
  bool has_query = false;
  GroupLevel& top = new_group_level(ctx, is_mail);
  if (!read_level_attributes(ctx, lexer, text, top, has_query)) return 0;
  log_trace(ctx.thread_id, "Handled vyxPrint HEAD\n");
  if (!read_print_body(ctx, lexer, text, has_query)) return 0;
  log_trace(ctx.thread_id, "OUT OF ALL vyxPrint\n");
  if (has_query) {
    group_stack(ctx).query = find_query(ctx, ctx.query_name);
    const int ran = handle_sql(ctx);
    group_stack(ctx).query = nullptr;
    if (!ran) return 0;
  } else {
    log_trace(ctx.thread_id, "A Pure vyxPrint, Call QuerylessOut\n");
    queryless_out(ctx);
  }
  free_group(ctx);
  log_trace(ctx.thread_id, "End free_group\n");
  return group_stack(ctx).mail_failed ? 0 : 1;
}

}  // namespace vyx
