// Value lookup: the order of the tests decides which kind of reference a text is; the first that applies
// answers.
#include "template/lookup.h"

#include <algorithm>
#include <optional>

#include "runtime/connection_count.h"
#include "runtime/layer_seams.h"
#include "runtime/log.h"
#include "runtime/message_codes.h"
#include "runtime/reply_channel.h"
#include "runtime/request_context.h"
#include "runtime/strings.h"
#include "runtime/temp_name.h"
#include "template/builtins.h"
#include "template/error_page.h"
#include "template/lexer.h"
#include "template/numbers.h"
#include "template/request_scopes.h"
#include "template/variables.h"

namespace vyx {
namespace {

// The value cut to size - 1, never inside a UTF-8 character; a cut is marked.
void put_cut(std::string& buffer, std::string_view value, std::size_t size, ValueMarks& marks) {
  const std::size_t max = size > 0 ? size - 1 : 0;
  buffer.assign(value.substr(0, cut_length(value, max)));
  if (value.size() > max) marks.mark_cut(max);
}

bool put_found(std::string& buffer, const std::optional<std::string>& value, std::size_t size,
               ValueMarks& marks) {
  if (!value) return false;
  put_cut(buffer, *value, size, marks);
  return true;
}

enum class Scope { kCgi, kUrl, kForm, kVariables, kCookie, kQuery };

Scope scope_of(std::string_view name) {
  static constexpr struct {
    std::string_view name;
    Scope scope;
  } kScopes[] = {{"cgi", Scope::kCgi},
                 {"url", Scope::kUrl},
                 {"form", Scope::kForm},
                 {"variables", Scope::kVariables},
                 {"cookie", Scope::kCookie}};
  for (const auto& s : kScopes) {
    if (equals_nocase(name, s.name)) return s.scope;
  }
  return Scope::kQuery;
}

// #scope.member# or #query.column#: every scope gives as much of its value as the buffer holds.
int member_value(RequestContext& ctx, std::string_view name, std::string_view member, std::string& buffer,
                 std::size_t size, RowView row, ValueMarks& marks) {
  std::string work(member.substr(0, kMaxTokenLength));
  const Scope scope = scope_of(name);
  // Request data and query columns are of outside origin; a template variable carries its own.
  marks.outside = scope != Scope::kVariables;
  bool found = false;
  switch (scope) {
    case Scope::kCgi:
      return put_found(buffer, ctx.channel.get_cgi_variable(work), size, marks) ? 1 : 0;
    case Scope::kUrl:
      return put_found(buffer, ctx.channel.get_url_variable(work), size, marks) ? 1 : 0;
    case Scope::kForm:
      return put_found(buffer, ctx.channel.get_form_variable(work), size, marks) ? 1 : 0;
    case Scope::kVariables:
      found = get_variable_element(ctx, work, -1, size, &marks);
      break;
    case Scope::kCookie:
      found = get_cookie(work, size, ctx.channel, &marks);
      break;
    case Scope::kQuery: {
      // Asked for one character more than fits, so that a column that does not fit is seen to be cut.
      const auto query_value = layer_seams().query_value;
      found = query_value && query_value(ctx, name, work, size + 1, row);
      break;
    }
  }
  if (!found) return 0;
  put_cut(buffer, work, size, marks);
  return 1;
}

// The names the lookup answers itself.
int answer_in_place(RequestContext& ctx, std::string_view name, std::string& buffer, std::size_t size,
                    ValueMarks& marks) {
  if (equals_nocase(name, "VyxGetConnection")) {
    put_cut(buffer, format_int(connection_count_get()), size, marks);
    return 1;
  }
  if (equals_nocase(name, "GetTempFileName")) {
    std::string logical, physical;
    if (!get_temp_file_name(logical, physical)) {
      log_write(ctx.thread_id, LOG_ERROR,
                "Errorr: Missing Logical and Physical Temporary Path definition in doruze.ini\n");
      write_error_page(ctx, msg::kNoTempFolder);
      return 0;
    }
    put_cut(buffer, logical, size, marks);
    return 1;
  }
  put_cut(buffer, ctx.template_dir, size, marks);  // CurrentPath
  return 1;
}

int call_builtin(RequestContext& ctx, const BuiltinEntry& entry, std::string& buffer, std::size_t size,
                 RowView row, ValueMarks& marks) {
  if (entry.flags & kBuiltinAnsweredInPlace) return answer_in_place(ctx, entry.name, buffer, size, marks);
  if (!entry.handler) return 0;
  CallMarksFrame frame(ctx);
  RedactionScope redaction(ctx, (entry.flags & kBuiltinRedactArguments) != 0);
  const int result = entry.handler(ctx, buffer, size, row, entry.variant);
  // The frame holds the marks of the arguments and the cut put_value made: a result made of a cut argument,
  // or cut itself, is no whole value.
  marks = frame.marks();
  if (size > 0 && cut_to_fit(buffer, size - 1)) marks.mark_cut(size - 1);  // one written past put_value
  return result;
}

// Whether the request holds URL (form) values at all: a name the request lacks is then known to be none of
// them without a scan. Counts out of range are read as the lookups clamp them.
bool has_url_values(const ReplyChannel& channel) {
  return channel.url_count > 0;
}

bool has_form_values(const ReplyChannel& channel) {
  return channel.var_count > std::max(channel.url_count, 0) || channel.upload_count > 0;
}

// A bare name: the row, the CGI, URL and form variables, the cookies, then the template variables. All but
// the last are of outside origin.
// `cgi_name`: the buffer holds a CGI variable's name (else that lookup is known to find nothing).
int bare_name_value(RequestContext& ctx, std::string& buffer, std::size_t size, RowView row, bool cgi_name,
                    ValueMarks& marks) {
  marks.outside = true;
  for (uint16_t i = 0; i < row.count && row.names && row.values; ++i) {
    if (equals_nocase(row.names[i], buffer)) {
      put_cut(buffer, row.values[i], size, marks);
      return 1;
    }
  }
  if (cgi_name && put_found(buffer, ctx.channel.get_cgi_variable(buffer), size, marks)) return 1;
  if (has_url_values(ctx.channel) && put_found(buffer, ctx.channel.get_url_variable(buffer), size, marks))
    return 1;
  if (has_form_values(ctx.channel) && put_found(buffer, ctx.channel.get_form_variable(buffer), size, marks))
    return 1;
  if (get_cookie(buffer, size, ctx.channel, &marks)) return 1;
  marks.outside = false;
  return get_variable_element(ctx, buffer, 0, size, &marks);
}

// What the log may show of a reference or a value.
std::string_view loggable(RequestContext& ctx, std::string_view reference, std::string_view text) {
  if (redaction_active(ctx)) return kRedactedMark;
  // A secret's call anywhere in the reference, also inside another call (Trim(DecodeCC(...))), hides it.
  const std::string_view name = redacted_call_in(reference);
  return name.empty() ? text : name;
}

}  // namespace

ParsedReference parse_reference(std::string_view text) {
  ParsedReference parsed;
  parsed.text.assign(text);
  Lexer lexer;
  std::string second;
  if (read_token(lexer, parsed.text, parsed.name) == TOKEN_END) return parsed;
  read_token(lexer, parsed.text, second);
  if (second == ".") {
    if (read_token(lexer, parsed.text, parsed.member) == TOKEN_END) return parsed;
    parsed.form = ParsedReference::Form::kMember;
  } else if (second == "[") {
    parsed.form = ParsedReference::Form::kSubscript;
    parsed.has_subscript = subscript_expression(parsed.text, parsed.subscript);
  } else if ((parsed.builtin = find_builtin(parsed.name)) != nullptr) {
    parsed.form = ParsedReference::Form::kBuiltin;
  } else {
    parsed.form = ParsedReference::Form::kBare;
    parsed.cgi_name = ReplyChannel::is_cgi_name(parsed.text);
  }
  return parsed;
}

namespace {

// The value of a parsed reference; buffer holds its text on entry.
int parsed_value(RequestContext& ctx, const ParsedReference& parsed, std::string& buffer, std::size_t size,
                 RowView row, ValueMarks* marks) {
  ValueMarks found;
  if (marks) *marks = {};
  int result = 0;
  switch (parsed.form) {
    case ParsedReference::Form::kNone:
      return 0;
    case ParsedReference::Form::kMember:
      result = member_value(ctx, parsed.name, parsed.member, buffer, size, row, found);
      break;
    case ParsedReference::Form::kSubscript: {
      int32_t index = 0;
      if (!parsed.has_subscript) return 0;
      const bool indexed = parsed.prepared_subscript
                               ? eval_prepared_subscript(ctx, *parsed.prepared_subscript, index, row)
                               : eval_subscript_expression(ctx, parsed.subscript, index, row);
      if (!indexed) return 0;
      buffer = parsed.name;
      result = get_variable_element(ctx, buffer, index, size, &found);
      break;
    }
    case ParsedReference::Form::kBuiltin:
      result = call_builtin(ctx, *parsed.builtin, buffer, size, row, found);
      break;
    case ParsedReference::Form::kBare:
      result = bare_name_value(ctx, buffer, size, row, parsed.cgi_name, found);
      break;
  }
  if (marks && result == 1) *marks = found;
  return result;
}

// A lookup that found nothing: buffer holds what parsed_value left there.
int no_definition(RequestContext& ctx, const std::string& buffer) {
  if (!ctx.in_parameter_exists && ctx.var_exist_check && is_plain_reference(buffer)) {
    // The reference may be text of outside origin (code that vyxeval read from a file).
    set_variable(ctx, "CurVarName__", buffer, 0, ValueMarks{true});
    write_error_page(ctx, msg::kVariableUndefined);
  }
  log_write(ctx.thread_id, LOG_ERROR, "Error: No definition for this variable\n");
  return 0;
}

// A lookup with its log lines: `given` is the reference as it was asked for, `get` puts its value in buffer.
template <typename Get>
int traced_lookup(RequestContext& ctx, std::string_view given, std::string& buffer, Get get) {
  const bool trace = log_enabled(LOG_TRACE);
  std::string reference;
  if (trace) {
    reference = given;
    strip_delimiters(reference, '#');
    std::string line = "Get value for: ";
    line += loggable(ctx, reference, given);
    line += "\n";
    log_write(ctx.thread_id, LOG_TRACE, line);
  }
  if (get()) {
    if (trace) {
      std::string line = "The value is: ";
      line += loggable(ctx, reference, buffer);
      line += "\n";
      log_write(ctx.thread_id, LOG_TRACE, line);
    }
    return 1;
  }
  return no_definition(ctx, buffer);
}

}  // namespace

int get_value(RequestContext& ctx, int token_code, std::string& buffer, std::size_t size, RowView row,
              ValueMarks* marks) {
  if (marks) *marks = {};
  if (token_code != TOKEN_EXPRESSION && (buffer.empty() || buffer.front() != '#')) return 1;
  strip_delimiters(buffer, '#');
  return parsed_value(ctx, parse_reference(buffer), buffer, size, row, marks);
}

int lookup_value(RequestContext& ctx, int token_code, std::string& buffer, std::size_t size, RowView row,
                 ValueMarks* marks) {
  const std::string given = log_enabled(LOG_TRACE) ? buffer : std::string();
  return traced_lookup(ctx, given, buffer,
                       [&] { return get_value(ctx, token_code, buffer, size, row, marks); });
}

int lookup_parsed(RequestContext& ctx, const ParsedReference& parsed, std::string& buffer, std::size_t size,
                  RowView row, ValueMarks* marks) {
  buffer.assign(parsed.text);
  if (!log_enabled(LOG_TRACE)) {  // the common case: no line to write unless nothing is found
    if (parsed_value(ctx, parsed, buffer, size, row, marks) != 0) return 1;
    return no_definition(ctx, buffer);
  }
  const std::string given = "#" + parsed.text + "#";
  return traced_lookup(ctx, given, buffer,
                       [&] { return parsed_value(ctx, parsed, buffer, size, row, marks); });
}

}  // namespace vyx
