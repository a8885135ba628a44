#include "checker/vyxcheck_tag.h"

#include <deque>
#include <string>

#include "checker/checker.h"
#include "platform/error_text.h"
#include "runtime/locked.h"
#include "runtime/log.h"
#include "runtime/message_codes.h"
#include "runtime/request_context.h"
#include "runtime/strings.h"
#include "template/evaluate.h"
#include "template/expand.h"
#include "template/file_access.h"
#include "template/language_tags.h"
#include "template/lexer.h"
#include "template/runner.h"
#include "template/tag_attributes.h"
#include "template/variables.h"

namespace vyx {
namespace {

// Code held in a variable is checked within 8192 bytes.
constexpr std::size_t kCodeSize = kValueBufferSize;

struct CheckTag {
  enum class Source { kNone, kVariable, kFile } source = Source::kNone;
  std::string code, ret_file, ret_var;
};

// A file name expanded within the attribute's size; one cut to fit it is no name the template wrote, and is
// refused as a name no logical path covers.
bool expand_file_name(RequestContext& ctx, std::string& name) {
  ValueMarks marks;
  return expand_expressions(ctx, ExpandMode::kPlain, name, kAttributeValueSize, {}, nullptr, &marks) == 1 &&
         value_is_whole(ctx, marks, "VyxCheck", msg::kNoLogicalPath);
}

// One reader per attribute: the value, quotes removed; RetFile also expanded.
int read_check_tag(RequestContext& ctx, Lexer& lexer, std::string_view text, CheckTag& tag) {
  std::string token;
  for (;;) {
    if (read_token(lexer, text, token) == TOKEN_END) return 0;
    if (token == ">") return 1;
    if (equals_nocase(token, "CodeVar")) {
      if (!read_equals(lexer, text) || read_signed_value_token(lexer, text, false, tag.code) == TOKEN_END)
        return 0;
      tag.source = CheckTag::Source::kVariable;
    } else if (equals_nocase(token, "CodeFile")) {
      if (!read_equals(lexer, text) || read_value_token(lexer, text, false, tag.code) == TOKEN_END) return 0;
      tag.source = CheckTag::Source::kFile;
    } else if (equals_nocase(token, "RetFile")) {
      if (!read_equals(lexer, text) || read_value_token(lexer, text, false, tag.ret_file) == TOKEN_END)
        return 0;
      if (!expand_file_name(ctx, tag.ret_file)) return 0;
    } else if (equals_nocase(token, "RetVar")) {
      if (!read_equals(lexer, text) || read_value_token(lexer, text, false, tag.ret_var) == TOKEN_END)
        return 0;
    }
  }
}

// The request's nesting budget, one level per tag being checked; a spent budget is logged once a check.
class RequestNestingBudget : public NestingBudget {
 public:
  explicit RequestNestingBudget(InterpreterContext& ctx) : ctx_(ctx) {}
  bool enter() override {
    if (refused_ && ctx_.nesting >= kNestingBudget) return false;
    levels_.emplace_back(ctx_);
    if (levels_.back().entered()) return true;
    levels_.pop_back();
    refused_ = true;
    return false;
  }
  void leave() override { levels_.pop_back(); }

 private:
  InterpreterContext& ctx_;
  std::deque<NestingScope> levels_;
  bool refused_ = false;
};

// The verdict on code held in a variable: expanded, then re-tokenised as vyxeval does.
int check_code_variable(RequestContext& ctx, CheckerContext& checker, std::string code, int& verdict) {
  if (expand_expressions(ctx, ExpandMode::kPlain, code, kCodeSize) != 1) return 0;
  if (!retokenise_code(code, kCodeSize)) return 0;
  verdict = check_template_text(checker, code);
  return 1;
}

// The verdict on a code file, reached through the File IO paths like every file of a template.
int check_code_file(RequestContext& ctx, CheckerContext& checker, std::string name, int& verdict) {
  if (!expand_file_name(ctx, name)) return 0;
  std::string physical;
  if (!resolve_file_path(ctx, name, physical, "r", "")) return 0;
  verdict = check_template_file(checker, physical);
  return 1;
}

// Checks the code the tag names and stores the verdict. 1, or 0 when the level stops.
int run_check(RequestContext& ctx, CheckerContext& checker, CheckTag& tag) {
  int verdict = 0;
  switch (tag.source) {
    case CheckTag::Source::kNone:
      return 0;
    case CheckTag::Source::kVariable:
      if (!check_code_variable(ctx, checker, std::move(tag.code), verdict)) return 0;
      break;
    case CheckTag::Source::kFile:
      if (!check_code_file(ctx, checker, std::move(tag.code), verdict)) return 0;
      break;
  }
  if (!tag.ret_var.empty()) set_variable_subscripted(ctx, tag.ret_var, verdict == 1 ? "1" : "0");
  return 1;
}

// Closes the report file. One that the disk refused (full, failing) lacks messages and would read as a
// report of fewer problems: it goes, as a report that cannot be opened is never made, and a level-3 line
// names it.
void finish_report(RequestContext& ctx, CheckerContext& checker, const std::string& name,
                   const std::string& physical) {
  const int error = checker.close_sink();
  if (error == 0) return;
  locked_remove(physical);
  log_line(ctx.thread_id, LOG_ERROR,
           "Error: Check report could not be written (" + error_text(error) + "): ", name);
}

}  // namespace

int exec_vyxcheck(RequestContext& ctx, Lexer& lexer, std::string_view text) {
  CheckTag tag;
  if (!read_check_tag(ctx, lexer, text, tag)) return 0;
  RequestNestingBudget budget(ctx);
  CheckerContext checker;
  checker.budget = &budget;
  std::string report;  // the physical path of an open report file
  if (!tag.ret_file.empty()) {
    if (!resolve_file_path(ctx, tag.ret_file, report, "w", "")) return 0;
    // A report that cannot be opened is lost; the check still runs.
    if (!checker.open_sink(report)) report.clear();
  }
  const int result = run_check(ctx, checker, tag);
  if (!report.empty()) finish_report(ctx, checker, tag.ret_file, report);
  return result;
}

void register_check_tag() {
  register_tag("vyxcheck", {ignoring_output_switch<exec_vyxcheck>});
}

}  // namespace vyx
