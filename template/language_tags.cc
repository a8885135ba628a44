/*
 * Carries out the tags that set variables, evaluate code, include templates and reload the
 * configuration, and registers them, with the two header tags, under their names. A handler takes
 * its tokens from the lexer, expands the values and then acts, returning 0 when the tag fails.
 * Marks travel with an expanded value and tell whether it came from outside or was cut to fit;
 * some handlers refuse on them and others store them with the variable. vyxset can also keep its
 * parsed form in a slot, so that later runs skip the reading.
 */
#include "template/language_tags.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "runtime/config.h"
#include "runtime/config_reload.h"
#include "runtime/ini_value.h"
#include "runtime/log.h"
#include "runtime/message_codes.h"
#include "runtime/request_context.h"
#include "runtime/strings.h"
#include "template/error_page.h"
#include "template/evaluate.h"
#include "template/expand.h"
#include "template/file_access.h"
#include "template/header_tags.h"
#include "template/lexer.h"
#include "template/loader.h"
#include "template/request_scopes.h"
#include "template/runner.h"
#include "template/tag_attributes.h"
#include "template/template_paths.h"
#include "template/variables.h"

namespace vyx {
namespace {

// The code of vyxeval is read within 8192 bytes.
constexpr std::size_t kCodeSize = kValueBufferSize;

// set_variable_list of the variable `name` (already read from its reference).
int set_named_list(RequestContext& ctx, std::string_view name, std::string_view value, ValueMarks marks) {
  // The value's first character is its separator: ",a,b" sets element 0 to a and element 1 to b,
  // and "," alone sets element 0 to empty. An empty value has no separator, sets nothing and still
  // succeeds.
  if (value.empty()) return 1;
  const char separator = value.front();
  std::string_view rest = value.substr(1);
  for (int32_t index = 0;; ++index) {
    const std::size_t cut = rest.find(separator);
    // A failure ends the list at once; the elements set before it stay set. With no further
    // separator cut is npos and the piece is all that is left.
    if (!set_named_variable(ctx, name, rest.substr(0, cut), index, marks)) return 0;
    if (cut == std::string_view::npos) return 1;
    rest.remove_prefix(cut + 1);
  }
}

// Puts the message into the reply as well as the log, and returns 0 so that the tag fails.
int refuse_illegal_reference(RequestContext& ctx, std::string_view reference) {
  log_write(ctx.thread_id, LOG_ERROR, "Error: Illegal variable name in VyxSet\n");
  ctx.channel.reply_write("Error: Illegal variable: ");
  ctx.channel.reply_write(reference);
  ctx.channel.reply_write("in VyxSet<BR>\n");
  return 0;
}

// ---- vyxeval

struct EvalTag {
  // The later of CodeVar and CodeFile decides, as each overwrites the source; neither leaves
  // kNone, which fails the tag.
  enum class Source { kNone, kVariable, kFile } source = Source::kNone;
  std::string code_var, code_file, ret;
  bool has_ret = false;
};

// Only collects the attributes as written; nothing is expanded until the whole tag has been read.
// Tokens that match no attribute are passed over.
int read_eval_tag(Lexer& lexer, std::string_view text, EvalTag& tag) {
  std::string token;
  for (;;) {
    if (read_token(lexer, text, token) == TOKEN_END) return 0;
    if (token == ">") return 1;
    if (equals_nocase(token, "CodeVar")) {
      if (!read_equals(lexer, text)) return 0;
      if (read_signed_value_token(lexer, text, false, tag.code_var) == TOKEN_END) return 0;
      tag.source = EvalTag::Source::kVariable;
    } else if (equals_nocase(token, "CodeFile")) {
      if (!read_equals(lexer, text)) return 0;
      if (read_value_token(lexer, text, false, tag.code_file) == TOKEN_END) return 0;
      tag.source = EvalTag::Source::kFile;
    } else if (equals_nocase(token, "Ret")) {
      if (!read_equals(lexer, text)) return 0;
      if (read_value_token(lexer, text, false, tag.ret) == TOKEN_END) return 0;
      tag.has_ret = true;
    }
  }
}

// The code held in a variable. Code from the client is never evaluated: it could call any built-in; nor is
// code cut to fit a size, which is other code than the template made, as a code file too long is.
int code_from_variable(RequestContext& ctx, const EvalTag& tag, std::string& code) {
  ValueMarks marks;
  const int r = compute_exp(ctx, tag.code_var, code, kCodeSize, {}, &marks);
  if (r == -1) return 0;
  // A result of 0 makes the attribute's own text the code; only -1 is an error.
  if (r == 0) code = tag.code_var;
  if (marks.outside) {
    log_write(ctx.thread_id, LOG_ERROR, "Error: Code from the client is not evaluated, VyxEval refused\n");
    write_error_page(ctx, msg::kExpressionSyntax);
    return 0;
  }
  // Must come before retokenise_code, which itself shortens to the size and would leave no mark of
  // it.
  if (!value_is_whole(ctx, marks, "VyxEval", msg::kIncludeFileUnusable)) return 0;
  return retokenise_code(code, kCodeSize);
}

// The code held in a file, reached through the File IO paths like every file of a template.
int code_from_file(RequestContext& ctx, const EvalTag& tag, std::string& code) {
  std::string path = tag.code_file;
  ValueMarks marks;
  // The path may hold expressions, so it is expanded first and then resolved; a path cut to fit is
  // refused because it would name another file.
  if (expand_expressions(ctx, ExpandMode::kPlain, path, kCodeSize, {}, nullptr, &marks) != 1) return 0;
  if (!value_is_whole(ctx, marks, "VyxEval", msg::kNoLogicalPath)) return 0;
  std::string physical;
  if (!resolve_file_path(ctx, path, physical, "r", "")) return 0;
  if (!load_template(ctx, physical, code)) {
    log_line(ctx.thread_id, LOG_ERROR, "Error: Code file could not be read, VyxEval refused: ", physical);
    write_error_page(ctx, msg::kIncludeFileUnusable);
    return 0;
  }
  // A file of exactly 8191 characters still passes. Unlike code from a variable, the text is not
  // put through retokenise_code.
  if (code.size() > kCodeSize - 1) {
    log_line(ctx.thread_id, LOG_ERROR,
             "Error: Code file longer than 8191 characters, VyxEval refused: ", physical);
    write_error_page(ctx, msg::kIncludeFileUnusable);
    return 0;
  }
  return 1;
}

// ---- vyxinclude

// The rights of the running template, restored when the included template ends.
class RightsScope {
 public:
  // Saves the five rights in a fixed order that the destructor and narrow_to must share: file
  // read, file write, database, run, mail.
  explicit RightsScope(InterpreterContext& ctx)
      : ctx_(ctx),
        saved_{ctx.allow_file_read, ctx.allow_file_write, ctx.allow_database, ctx.allow_run, ctx.allow_mail} {
  }
  // Runs on every way out of the include, so the including template goes on with the rights it
  // had.
  ~RightsScope() {
    ctx_.allow_file_read = saved_[0];
    ctx_.allow_file_write = saved_[1];
    ctx_.allow_database = saved_[2];
    ctx_.allow_run = saved_[3];
    ctx_.allow_mail = saved_[4];
  }
  RightsScope(const RightsScope&) = delete;
  RightsScope& operator=(const RightsScope&) = delete;

  // An included template's own limits can only narrow the ones in force.
  void narrow_to(std::string_view name) {
    // This call sets the flags from the included template's own limits, and the ANDs then take
    // away what was not allowed before. With reading allowed and writing not, a template whose own
    // limits allow both ends with reading only.
    set_script_permissions(ctx_, name);
    ctx_.allow_file_read &= saved_[0];
    ctx_.allow_file_write &= saved_[1];
    ctx_.allow_database &= saved_[2];
    ctx_.allow_run &= saved_[3];
    ctx_.allow_mail &= saved_[4];
  }

 private:
  InterpreterContext& ctx_;
  uint8_t saved_[5];
};

// Three spellings of one attribute, all handled alike.
bool is_include_attribute(std::string_view name) {
  return equals_nocase(name, "template") || equals_nocase(name, "script") || equals_nocase(name, "code");
}

// The included template's name: expanded, then confined like a client's name, since an expression may carry
// client data. nullopt when it fails or is refused (the page is written).
std::optional<std::string> include_path(RequestContext& ctx, std::string& name) {
  ValueMarks marks;
  // Expands the name in place, so the caller's string holds the final name afterwards;
  // run_included relies on that for the rights.
  if (expand_expressions(ctx, ExpandMode::kPlain, name, kAttributeValueSize, {}, nullptr, &marks) != 1)
    return std::nullopt;
  if (!value_is_whole(ctx, marks, "VyxInclude", msg::kTemplateUnavailable)) return std::nullopt;
  // Passes on whether any of the name came from outside, so that the path rules can take it into
  // account.
  std::optional<std::string> path = resolve_template_path(ctx, name, marks.outside);
  if (!path) {
    log_line(ctx.thread_id, LOG_ERROR, "Error: VyxInclude refused the template name: ", name);
    write_error_page(ctx, msg::kTemplateUnavailable);
  }
  return path;
}

// Sets up the include depth, the nesting level and the rights in that order and then runs the
// file. Each is a scope object, undone in reverse order on return, so an early return leaves
// nothing raised.
int run_included(RequestContext& ctx, const std::string& name, const std::string& path) {
  const CounterScope depth(ctx.include_depth, kMaxIncludeDepth);
  if (!depth.entered()) {
    log_line(ctx.thread_id, LOG_ERROR,
             "Error: VyxInclude nested deeper than 16 levels, the level ends: ", path);
    return 0;
  }
  const NestingScope level(ctx);
  if (!level.entered()) return 0;
  RightsScope rights(ctx);
  // The limits are looked up by the template's name, not by its resolved path.
  rights.narrow_to(name);
  log_line(ctx.thread_id, LOG_TRACE, "Read in VYXINCLUDE file: ", path);
  const int result = run_template_file(ctx, path);
  log_line(ctx.thread_id, LOG_TRACE, "Handle over the vyxInclude file: ", path);
  // A loop exit inside the included template stops at its border; passed on, it would end a loop
  // of the including template.
  return result == TAG_EXIT_LOOP ? TAG_CONTINUE : result;
}

// ---- vyxset

// The tokens of vyxset after its name: the reference, "=", the value (quotes kept) and the ">".
struct SetTag {
  std::string reference;
  std::string value;
};

// Reads without expanding, so the result depends on the text alone and can be kept. False means
// the text ended early or the "=" was not there.
bool read_set_tag(Lexer& lexer, std::string_view text, SetTag& tag) {
  if (read_value_token(lexer, text, false, tag.reference) == TOKEN_END) return false;
  std::string token;
  if (read_value_token(lexer, text, false, token) == TOKEN_END || token != "=") return false;
  // The quotes stay on for now, because they are taken off only after expansion.
  if (read_signed_value_token(lexer, text, true, tag.value) == TOKEN_END) return false;
  return skip_token(lexer, text);  // the tag's ">"
}

// A vyxset tag read once: what its reference names and its value's expansion, parsed.
struct PreparedSet final : PreparedTag {
  // Its address, not its value, is handed to the base to mark which kind of prepared tag this is.
  static constexpr char kKind = 0;

  // Does the work that needs no request: it takes no context, so what it builds can serve later
  // runs with other variable values.
  PreparedSet(const SetTag& tag, TagEnd tag_end)
      : PreparedTag(&kKind),
        end(std::move(tag_end)),
        reference(tag.reference),
        kind(classify_variable_reference(tag.reference)),
        name(variable_name_of(tag.reference)),
        value(prepare_expansion(tag.value)) {
    // A value without expressions is the same on each run, so its final text and marks are worked
    // out once.
    if (value.stands) {
      // As expand_prepared gives it, cut to the attribute's size.
      standing_value = value.text;
      if (cut_to_fit(standing_value, kAttributeValueSize - 1))
        standing_marks.mark_cut(kAttributeValueSize - 1);
      // Quotes go after the cut, the same order set_value keeps. A quoted text one character too
      // long loses its closing quote in the cut, and the opening one then stays.
      if (is_quoted(standing_value)) standing_value = standing_value.substr(1, standing_value.size() - 2);
    }
    if (kind != 1 && kind != 2) return;
    // As set_variable_subscripted reads the subscript: from the name on.
    std::string_view rest = reference;
    // The reference may start with '#', which is not part of the name and would stand before it
    // when the subscript is looked for.
    if (!rest.empty() && rest.front() == '#') rest.remove_prefix(1);
    std::string expression;
    has_subscript = subscript_expression(rest, expression);
    if (has_subscript) subscript = prepare_expression(expression);
  }

  TagEnd end;
  std::string reference;
  // 0 sets element 0, 1 the element its subscript names, 2 splits the value into a list; any other
  // kind is refused when the tag runs.
  int kind;          // classify_variable_reference
  std::string name;  // the variable's name
  PreparedExpansion value;
  std::string standing_value;  // the value, when it holds no expression
  ValueMarks standing_marks;   // its marks
  bool has_subscript = false;
  PreparedExpression subscript;
};

// The index a subscripted reference names; false when it names none.
bool prepared_index(RequestContext& ctx, const PreparedSet& set, RowView row, int32_t& index) {
  // A plain reference keeps this 0. A subscripted one whose subscript could not be found returns
  // false, and the tag fails instead of falling back to element 0.
  index = 0;
  if (set.kind != 1 && set.kind != 2) return true;
  return set.has_subscript && eval_prepared_subscript(ctx, set.subscript, index, row);
}

// The value a vyxset gives, its quotes removed: kept when it holds no expression.
bool set_value(RequestContext& ctx, const PreparedSet& set, RowView row, std::string& work,
               std::string_view& value, ValueMarks& marks) {
  // The value is a view into either the prepared tag or work, so both must outlive its use and
  // work must not change meanwhile. Marks are cleared first because the caller's object is filled
  // in here.
  marks = {};
  if (set.value.stands) {
    value = set.standing_value;
    marks = set.standing_marks;
    return true;
  }
  // A value longer than the attribute is kept cut, with the mark that keeps it from being acted on.
  if (!expand_prepared(ctx, set.value, work, kAttributeValueSize, row, &marks)) return false;
  value = work;
  if (is_quoted(value)) value = value.substr(1, value.size() - 2);
  return true;
}

// Expands the value before it looks at the kind or the subscript, as the unprepared path does. A
// value that fails to expand therefore ends the tag before an illegal reference is reported.
int run_prepared_set(RequestContext& ctx, const PreparedSet& set, RowView row) {
  ValueMarks marks;
  std::string work;
  std::string_view value;
  if (!set_value(ctx, set, row, work, value, marks)) return 0;
  if (set.kind == 2) return set_named_list(ctx, set.name, value, marks);
  if (set.kind != 0 && set.kind != 1) return refuse_illegal_reference(ctx, set.reference);
  int32_t index = 0;
  if (!prepared_index(ctx, set, row, index)) return 0;
  return set_named_variable(ctx, set.name, value, index, marks);
}

// vyxset as the runner calls it: outside a row template, with no row.
int tag_vyxset(RequestContext& ctx, Lexer& lexer, std::string_view text, bool) {
  return exec_vyxset(ctx, lexer, text);
}

}  // namespace

// Ties each tag name to its handler; templates can use the tags only after this has run.
void register_language_tags() {
  register_tag("vyxset", {tag_vyxset});
  register_tag("vyxeval", {ignoring_output_switch<exec_vyxeval>});
  register_tag("vyxvarexistcheck", {ignoring_output_switch<exec_vyxvarexistcheck>});
  register_tag("vyxinirefresh", {ignoring_output_switch<exec_vyxinirefresh>});
  // exec_vyxinclude switches the hash mode itself, so the runner is told not to.
  register_tag("vyxinclude", {ignoring_output_switch<exec_vyxinclude>, /*hash_mode_zero=*/false});
  // The level ends after this tag, so the template text following a location on the same level is
  // not run.
  register_tag("vyxlocation",
               {ignoring_output_switch<exec_vyxlocation>, /*hash_mode_zero=*/false, /*ends_level=*/true});
  register_tag("vyxcookie", {ignoring_output_switch<exec_vyxcookie>});
}

int set_variable_list(RequestContext& ctx, std::string_view name, std::string_view value, ValueMarks marks) {
  if (value.empty()) return 1;
  return set_named_list(ctx, variable_name_of(name), value, marks);
}

int retokenise_code(std::string& text, std::size_t size) {
  // Everything from the first NUL on is dropped. The lexer reads from this copy, since text is
  // replaced at the end.
  const std::string source = text.substr(0, text.find('\0'));
  Lexer lexer;
  lexer.hash_mode = kHashUnescaped;
  std::string out, token;
  while (read_token(lexer, source, token) != TOKEN_END) {
    // Each token is put back behind the white space that stood before it, so words stay apart.
    out += lexer.ws;
    out += token;
  }
  // White space at the end has no token after it and is left in the lexer once the end is reached.
  out += lexer.ws;
  // The text is kept one short of the size; a size of 0 gives 0 here, where the unsigned
  // subtraction would wrap to a huge limit.
  const std::size_t limit = size > 0 ? size - 1 : 0;
  if (out.size() > limit) out.resize(limit);
  text = std::move(out);
  return 1;
}

bool admin_password_accepted(std::string_view given) {
  // When the configuration asks for no password, whatever was given is accepted, an empty text
  // included.
  if (config_snapshot()->admin_ini_password_required == 0) return true;
  return same_secret(get_ini_value("AdminPassword"), given);
}

// Works in three ways. With a prepared tag in the slot it skips the reading; with an empty slot it
// reads the tag, publishes the prepared form and runs that; with no slot it expands and sets
// directly. All must give the same result, so a change to one belongs in the others too.
int exec_vyxset(RequestContext& ctx, Lexer& lexer, std::string_view text, RowView row) {
  const PreparedSlot* slot = prepared_slot(lexer, text);
  if (slot != nullptr) {
    if (const PreparedSet* set = prepared_as<PreparedSet>(slot->get())) {
      // The tokens were not read this time, so the lexer has to be moved past the tag by hand;
      // otherwise the runner would go on inside it.
      apply_tag_end(lexer, set->end);
      return run_prepared_set(ctx, *set, row);
    }
  }
  // Taken before the first read, because the stored tag end needs the line the tag started on.
  const int32_t start_line = lexer.line;
  SetTag tag;
  if (!read_set_tag(lexer, text, tag)) return 0;
  if (slot != nullptr) {
    auto set = std::make_unique<PreparedSet>(tag, tag_end_of(lexer, start_line));
    // Runs what publish hands back, as set has been moved from. If that is no PreparedSet, the
    // direct way below still does the work from tag, which was only copied.
    const PreparedSet* kept = prepared_as<PreparedSet>(slot->publish(std::move(set)));
    if (kept != nullptr) return run_prepared_set(ctx, *kept, row);
  }
  ValueMarks marks;
  if (!expand_expressions(ctx, ExpandMode::kPlain, tag.value, kAttributeValueSize, row, nullptr, &marks))
    return 0;
  std::string& value = tag.value;
  // A value cut to fit is not refused here; it is stored with its mark, and whoever uses the
  // variable can tell.
  if (is_quoted(value)) value = value.substr(1, value.size() - 2);
  const std::string& reference = tag.reference;
  switch (classify_variable_reference(reference)) {
    case 0:
    // Kinds 0 and 1 share one call, which looks for the subscript in the reference itself.
    case 1:
      return set_variable_subscripted(ctx, reference, value, row, marks);
    case 2:
      return set_variable_list(ctx, reference, value, marks);
    default:
      return refuse_illegal_reference(ctx, reference);
  }
}

// Fetches the code first and evaluates it second; code that was refused or could not be read never
// reaches the evaluation.
int exec_vyxeval(RequestContext& ctx, Lexer& lexer, std::string_view text) {
  EvalTag tag;
  if (!read_eval_tag(lexer, text, tag)) return 0;
  std::string code;
  switch (tag.source) {
    case EvalTag::Source::kVariable:
      if (!code_from_variable(ctx, tag, code)) return 0;
      break;
    case EvalTag::Source::kFile:
      if (!code_from_file(ctx, tag, code)) return 0;
      break;
    case EvalTag::Source::kNone:
      return 0;
  }
  ValueMarks marks;
  const int r = compute_exp(ctx, code, code, kCodeSize, {}, &marks);
  if (r == -1) return 0;
  // Code read from a file is text from outside the template, like any file's text, and so is its result.
  if (tag.source == EvalTag::Source::kFile) marks.outside = true;
  // Without Ret the code is still evaluated and its result dropped.
  if (tag.has_ret) set_variable_subscripted(ctx, tag.ret, code, {}, marks);
  return 1;
}

int exec_vyxvarexistcheck(RequestContext& ctx, Lexer& lexer, std::string_view text) {
  std::string value;
  if (read_value_token(lexer, text, false, value) == TOKEN_END) return 0;
  // The literal words need no expansion. Anything else is expanded and compared again below, so an
  // expression that gives "on" works too, and any other result leaves the setting as it was.
  const bool plain = equals_nocase(value, "On") || equals_nocase(value, "Off");
  if (!plain && expand_expressions(ctx, ExpandMode::kPlain, value, kAttributeValueSize) != 1) return 0;
  if (equals_nocase(value, "On")) ctx.var_exist_check = 1;
  if (equals_nocase(value, "Off")) ctx.var_exist_check = 0;
  return skip_token(lexer, text) ? 1 : 0;  // the tag's ">"
}

// Reads to the ">" before deciding. A tag without Password reaches the check with an empty one.
int exec_vyxinirefresh(RequestContext& ctx, Lexer& lexer, std::string_view text) {
  std::string token, password;
  for (;;) {
    if (read_token(lexer, text, token) == TOKEN_END) return 0;
    if (token == ">") break;
    if (!equals_nocase(token, "Password")) continue;
    if (!skip_token(lexer, text)) return 0;  // the "=", not looked at
    // Must exist before the password is expanded and holds until this pass of the loop ends.
    const RedactionScope secret(ctx, true);
    if (!read_expanded_value(ctx, lexer, text, password)) return 0;
  }
  if (!admin_password_accepted(password)) {
    write_error_page(ctx, msg::kAdminPasswordWrong);
    log_write(ctx.thread_id, LOG_ERROR, "Error: Wrong Admin Password, VyxTag VyxRefresh failed\n");
    // The error page is written and the configuration left alone, yet the tag counts as done, so 1
    // is returned.
    return 1;
  }
  config_reload();
  return 1;
}

int exec_vyxinclude(RequestContext& ctx, Lexer& lexer, std::string_view text) {
  // In this mode an unquoted expression is read as one token, so the template name may be one.
  lexer.hash_mode = kHashExpressions;
  std::string attribute, name;
  // The template attribute has to come first, and exactly one is read.
  if (read_token(lexer, text, attribute) == TOKEN_END || !is_include_attribute(attribute)) return 0;
  if (!skip_token(lexer, text)) return 0;  // the "=", not looked at
  if (read_value_token(lexer, text, false, name) == TOKEN_END) return 0;
  if (!skip_token(lexer, text)) return 0;  // the tag's ">"
  // Set back once the whole tag is read, and before the included template runs.
  lexer.hash_mode = kHashPlain;
  const std::optional<std::string> path = include_path(ctx, name);
  if (!path) return 0;
  // The name was expanded in place by include_path, so the rights are looked up under the name
  // really meant.
  return run_included(ctx, name, *path);
}

}  // namespace vyx
