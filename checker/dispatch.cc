// The tag dispatch: each vyx tag name the checker knows, with the checks that read its tag.
#include <span>

#include "checker/attribute_check.h"
#include "checker/tag_checks.h"
#include "runtime/strings.h"

namespace vyx {
namespace {

using TagCheck = int (*)(CheckScan& s, std::string_view name);

template <const AttributeRules& Rules>
int attributes(CheckScan& s, std::string_view name) {
  return check_attributes(s, Rules, name);
}

template <int (*Check)(CheckScan&)>
int plain(CheckScan& s, std::string_view) {
  return Check(s);
}

// A block: its body is checked when its head was read to the end.
template <int (*Head)(CheckScan&), int (*Body)(CheckScan&)>
int block(CheckScan& s, std::string_view) {
  return Head(s) && Body(s) ? 1 : 0;
}

int print_block(CheckScan& s, std::string_view name) {
  return check_vyxprint_params(s, name) && check_vyxprint_body(s, name) ? 1 : 0;
}

int lint_print_block(CheckScan& s, std::string_view name) {
  return check_vyxprint_params(s, name) && lint_check_vyxprint_body(s, name) ? 1 : 0;
}

int lint_print_table(CheckScan& s, std::string_view name) {
  return check_attributes(s, kPrintTableRules, name) && check_vyxprinttable_body(s) ? 1 : 0;
}

int abort_tag(CheckScan&, std::string_view) {
  return 0;
}

// Tags without attributes: their ">" (or whatever stands there) is read and not looked at.
int one_token(CheckScan& s, std::string_view) {
  std::string token;
  checker_next_token(s, token);
  return 1;
}

int one_raw_token(CheckScan& s, std::string_view) {
  std::string token;
  read_token(s.lexer, s.text, token);
  return 1;
}

struct DispatchRow {
  std::string_view name;
  TagCheck check;
};

// Compared in this order; the first match acts.
constexpr DispatchRow kDispatch[] = {
    {"vyxdbquery", attributes<kDbQueryRules>},
    {"vyxprint", print_block},
    {"vyxprinttable", attributes<kPrintTableRules>},
    {"vyxdbinsert", attributes<kDbInsertUpdateRules>},
    {"vyxdbupdate", attributes<kDbInsertUpdateRules>},
    {"vyxset", plain<check_vyxset>},
    {"vyxrun", attributes<kRunRules>},
    {"vyxfileopen", attributes<kFileOpenRules>},
    {"vyxfilegetline", attributes<kFileGetRules>},
    {"vyxfilegetchar", attributes<kFileGetRules>},
    {"vyxfileputline", attributes<kFilePutRules>},
    {"vyxfileputchar", attributes<kFilePutRules>},
    {"vyxfileclose", attributes<kFileCloseRules>},
    {"vyxFileDelete", attributes<kFileDeleteRules>},
    {"vyxFileCopy", attributes<kFileCopyRules>},
    {"vyxFileRename", attributes<kFileCopyRules>},
    {"vyxdbquerymore", attributes<kDbQueryMoreRules>},
    {"vyxinclude", plain<check_vyxinclude>},
    {"vyxmail", print_block},
    {"vyxlocation", plain<check_vyxlocation>},
    {"vyxcookie", attributes<kCookieRules>},
    {"vyxgetprofile", attributes<kProfileRules>},
    {"vyxputprofile", attributes<kProfileRules>},
    {"vyxdbtransaction", block<check_vyxdbtransaction_head, check_vyxdbtransaction_body>},
    {"vyxabort", abort_tag},
    {"vyxwhile", block<check_vyxwhile, check_vyxwhile_body>},
    {"vyxfor", block<check_vyxfor, check_vyxfor_body>},
    {"vyxselectcase", block<check_vyxselectcase, check_vyxselectcase_body>},
    {"vyxif", block<check_vyxif, check_vyxif_body>},
    {"vyxelseif", block<check_vyxif, check_vyxif_body>},  // outside an if body: the head of a new block
    {"vyxbeep", one_token},
    {"vyxdbrollback", one_token},
    {"vyxexitwhile", one_token},
    {"vyxexitfor", one_token},
    {"vyxinirefresh", one_raw_token},
    {"vyxeval", attributes<kEvalRules>},
    {"vyxcheck", attributes<kEvalRules>},
    {"vyxvarexistcheck", plain<check_vyxvarexistcheck>},
    {"vyxsocketopen", attributes<kSocketOpenRules>},
    {"vyxsocketclose", attributes<kSocketCloseRules>},
    {"vyxsocketsendtext", attributes<kSocketSendRules>},
    {"vyxsocketrcvtext", attributes<kSocketRcvRules>},
};
static_assert(std::size(kDispatch) == 42);

// The rows the command-line checker has otherwise; they take the place of the rows of the same names.
constexpr DispatchRow kLintDispatch[] = {
    {"vyxprint", lint_print_block},
    {"vyxprinttable", lint_print_table},
    {"vyxmail", lint_print_block},
    {"vyxlocation", plain<lint_check_vyxlocation>},
    {"vyxcookie", attributes<kLintCookieRules>},
};

const DispatchRow* find_row(std::span<const DispatchRow> rows, std::string_view name) {
  for (const DispatchRow& row : rows) {
    if (equals_nocase(name, row.name)) return &row;
  }
  return nullptr;
}

// One level of nesting for the tag being checked: the checker's own limit and the caller's budget.
class CheckLevel {
 public:
  explicit CheckLevel(CheckerContext& checker)
      : checker_(checker), entered_(checker.budget == nullptr || checker.budget->enter()) {
    if (entered_ && checker.depth >= kMaxCheckNesting) {
      if (checker.budget != nullptr) checker.budget->leave();
      entered_ = false;
    }
    if (entered_) ++checker_.depth;
  }
  ~CheckLevel() {
    if (!entered_) return;
    --checker_.depth;
    if (checker_.budget != nullptr) checker_.budget->leave();
  }
  CheckLevel(const CheckLevel&) = delete;
  CheckLevel& operator=(const CheckLevel&) = delete;
  bool entered() const { return entered_; }

 private:
  CheckerContext& checker_;
  bool entered_;
};

}  // namespace

int check_vyx_tag(CheckScan& s, std::string_view name) {
  const CheckLevel level(s.checker);
  if (!level.entered()) return 0;
  const DispatchRow* row = s.checker.profile == CheckProfile::kLint ? find_row(kLintDispatch, name) : nullptr;
  if (row == nullptr) row = find_row(kDispatch, name);
  if (row != nullptr) return row->check(s, name);
  checker_message(s, "Error! Wrong vyxTag: %s\n", {name});
  return 1;
}

}  // namespace vyx
