// The checks that only the command-line checker makes: the body of a print table with its column tags,
// vyxlocation without messages, and its run over one file with the report on standard output.
#include <cstdio>

#include "checker/attribute_check.h"
#include "checker/tag_checks.h"
#include "runtime/strings.h"

namespace vyx {
namespace {

int unbalanced_print_table(CheckScan& s) {
  checker_report(s, "%d: Unbalanced vyxPrintTable and /vyxPrintTable\n");
  return 0;
}

}  // namespace

int check_vyxprinttablecol(CheckScan& s) {
  return check_attributes(s, kPrintTableColRules, "vyxprinttablecol");
}

// Up to the first closing vyxprinttable tag: other tags inside, nested tables included, are not checked.
int check_vyxprinttable_body(CheckScan& s) {
  std::string token;
  if (checker_next_value(s, token) == TOKEN_END) return unbalanced_print_table(s);
  for (;;) {
    if (token != "<") {
      if (checker_next_value(s, token) == TOKEN_END) return unbalanced_print_table(s);
      continue;
    }
    if (checker_next_value(s, token) == TOKEN_END) return unbalanced_print_table(s);
    if (equals_nocase(token, "vyxprinttablecol")) {
      if (!check_vyxprinttablecol(s)) return 0;
      if (checker_next_value(s, token) == TOKEN_END) return unbalanced_print_table(s);
    } else if (token == "/") {
      if (checker_next_value(s, token) == TOKEN_END) return unbalanced_print_table(s);
      if (equals_nocase(token, "vyxprinttable"))
        return close_block_tag(s, "%d: Missing > in /vyxCol\n", "%d: Inproper end of /vyxCol\n",
                               CheckRead::kValue);
    }
  }
}

int lint_check_vyxlocation(CheckScan& s) {
  std::string token;
  if (checker_next_value(s, token) == TOKEN_END || !equals_nocase(token, "URL")) return 0;
  if (checker_next_token(s, token) == TOKEN_END || token != "=") return 0;
  if (checker_next_value(s, token) == TOKEN_END) return 0;
  return checker_next_token(s, token) != TOKEN_END ? 1 : 0;  // whatever it is
}

int lint_check_template_file(std::string_view path) {
  CheckerContext checker([](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); });
  checker.profile = CheckProfile::kLint;
  return check_template_file(checker, path);
}

}  // namespace vyx
