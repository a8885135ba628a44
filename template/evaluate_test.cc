/*
 * Checks the expression evaluator from outside: an expression goes in through eval or compute_exp,
 * and the tests compare the value, the error page text in the output and the lines in the log.
 * Tables of cases cover the number, comparison and truth rules, and single tests cover failure,
 * cutting, tracing, nesting and row columns. The tests share the variables that the fixture sets
 * up. Output and log grow during a test, so a check that must concern one evaluation alone
 * remembers the output size before it.
 */
#include "template/evaluate.h"

#include <gtest/gtest.h>

#include "runtime/log.h"
#include "template/builtins.h"
#include "template/lexer.h"
#include "template/lookup.h"
#include "template/template_test_support.h"
#include "template/variables.h"

namespace vyx {
namespace {

class EvaluateTest : public test::TemplateTest {
 protected:
  EvaluateTest() {
    messages(
        "[ErrorMsg]\n10240c=Division by zero\n11010c=Syntax error\n10810c=Undefined #CurVarName__#\n"
        "00000header=[head]\n00000c=[c]\n00000e=[e]\n00000t=[t]\n00000footer=[foot]\n");
    // The values are chosen for their edges. "empty" exists but holds nothing, so a failure with
    // it comes from the value and not from a missing name. "m" is the smallest 32-bit integer, one
    // step from wrapping. "v" has digits before letters and still counts as 12 in a sum. "q"
    // carries quotes of its own, which "#q & 1#" drops to give quoted1.
    set_variable(ctx, "x", "5", 0);
    set_variable(ctx, "empty", "", 0);
    set_variable(ctx, "abc", "abc", 0);
    set_variable(ctx, "m", "-2147483648", 0);
    set_variable(ctx, "v", "12abc", 0);
    set_variable(ctx, "a", "1", 0);
    set_variable(ctx, "b", "0", 0);
    set_variable(ctx, "q", "\"quoted\"", 0);
  }
  // Searches everything written since the test began, so it cannot tell a second page with the
  // same code from the first.
  bool page_written(std::string_view code) const {
    return output().find("Error Code = " + std::string(code)) != std::string::npos;
  }
};

// The arithmetic table checks both the value and the page, and there a null page demands that
// nothing was written. The comparison table checks the value alone.
struct Case {
  const char* exp;
  const char* value;  // "<fail>" for -1
  const char* page;   // the page the evaluation writes, or null
};

TEST_F(EvaluateTest, ConstantsAreNotParsed) {
  EXPECT_EQ(eval("abc"), "abc");
  EXPECT_EQ(eval("\"a b\""), "a b");
  EXPECT_EQ(eval(""), "");
  EXPECT_EQ(eval("1 +"), "1 +");
  std::string out;
  // Size 4 leaves room for three characters: the opening quote, a and b. Without a closing quote
  // there is no pair to strip, so the opening one stays in the value.
  EXPECT_EQ(compute_exp(ctx, "\"abcdef\"", out, 4), 1);
  EXPECT_EQ(out, "\"ab");  // cut first, then no longer quoted
}

TEST_F(EvaluateTest, Arithmetic) {
  // Sums and products of 32-bit integers wrap, so 65536 * 65536 gives 0, while "/" and "^" give a
  // decimal even for 6 / 3. The remainder rows fit adding one half to a decimal and dropping the
  // fraction: 7.6 becomes 8 and 8 % 3 is 2, -2.7 becomes -2, and a divisor of 0.4 becomes 0, hence
  // the page. Division by zero still yields a value, so the page is what tells it apart.
  const Case cases[] = {
      {"#1 + 2#", "3", nullptr},
      {"#7 / 2#", "3.500000000000", nullptr},
      {"#6 / 3#", "2.000000000000", nullptr},
      {"#2 ^ 3#", "8.000000000000", nullptr},
      {"#2 ^ 10#", "1024.000000000000", nullptr},
      {"#7 % 3#", "1", nullptr},
      {"#-7 % 3#", "-1", nullptr},
      {"#7 % -3#", "1", nullptr},
      {"#1.5 + 1#", "2.500000000000", nullptr},
      {"#7.6 % 3#", "2", nullptr},
      {"#-2.7 % 5#", "-2", nullptr},
      {"#2.5 % 2#", "1", nullptr},
      {"#2 * 3 - 4#", "2", nullptr},
      {"#x * 2#", "10", nullptr},
      {"#-x#", "-5", nullptr},
      {"#+x#", "5", nullptr},
      {"#-2.5#", "-2.500000000000", nullptr},
      {"#2147483647 + 1#", "-2147483648", nullptr},
      {"#m - 1#", "2147483647", nullptr},
      {"#m * -1#", "-2147483648", nullptr},
      {"#m % -1#", "0", nullptr},
      {"#65536 * 65536#", "0", nullptr},
      {"#4294967296 + 1#", "4294967297.000000000000", nullptr},
      {"#2147483648 - 1#", "2147483647.000000000000", nullptr},
      {"#999999999 + 1#", "1000000000", nullptr},  // nine digits read in place, ten through the parser
      {"#1000000000 + 1#", "1000000001", nullptr},
      {"#007 + 1#", "8", nullptr},
      {"#99999999999 % 2#", "<fail>", nullptr},
      {"#v + 1#", "13.000000000000", nullptr},
      {"#1 / 0#", "0.000000000000", "10240"},
      {"#5 % 0#", "0", "10240"},
      {"#5.2 % 0.4#", "0", "10240"},
      {"#1 / 0.00000001#", "0.000000000000", "10240"},
      {"#1 / 0.0000001#", "10000000.000000000000", nullptr},
      {"#\"a\" & \"b\"#", "ab", nullptr},
      {"#empty & \"b\"#", "b", nullptr},
      {"#1 & 2#", "12", nullptr},
      {"#q & 1#", "quoted1", nullptr},
      {"#empty + 1#", "<fail>", nullptr},
      {"#-empty#", "<fail>", nullptr},
      {"#\"5\" + 1#", "<fail>", nullptr},
      {"#abc + 1#", "<fail>", nullptr},
      {"#(1 = 1) + 1#", "2", nullptr},
      {"#-(1 = 1)#", "-1", nullptr},
  };
  for (const Case& c : cases) {
    // Earlier rows may have written pages already. Only the text added after this point belongs to
    // the current row.
    const std::size_t before = output().size();
    EXPECT_EQ(eval(c.exp), c.value) << c.exp;
    const std::string page = output().substr(before);
    if (c.page) {
      EXPECT_NE(page.find("Error Code = " + std::string(c.page)), std::string::npos) << c.exp;
    } else {
      EXPECT_EQ(page, "") << c.exp;
    }
  }
}

TEST_F(EvaluateTest, ComparisonsAndLogic) {
  // Quoted operands compare as text: "10" gt "9" is 0 because the character 1 sorts before 9,
  // while the bare numbers give 1. Between two bare numbers both "?" and "!?" give 0, so one is
  // not the negation of the other. The last row shows that a true left side of "||" does not spare
  // the right side its lookup.
  const Case cases[] = {
      {"#1 = 1#", "1", nullptr},
      {"#1 = 1.0#", "1", nullptr},
      {"#\"abc\" eq \"ABC\"#", "0", nullptr},
      {"#\"abc\" =$ \"ABC\"#", "1", nullptr},
      {"#\"abc\" nes \"ABC\"#", "0", nullptr},
      {"#\"abc\" ? \"b\"#", "1", nullptr},
      {"#\"abc\" !? \"b\"#", "0", nullptr},
      {"#\"abc\" ? \"\"#", "1", nullptr},
      {"#123 ? 2#", "0", nullptr},
      {"#123 !? 2#", "0", nullptr},
      {"#10 gt 9#", "1", nullptr},
      {"#\"10\" gt \"9\"#", "0", nullptr},
      {"#2 lte 2.0#", "1", nullptr},
      {"#4294967296 gt 1#", "1", nullptr},
      {"#999999999 lt 1000000000#", "1", nullptr},
      {"#007 = 7#", "1", nullptr},
      {"#1 ne abc#", "1", nullptr},
      {"#\"\xe4\" gt \"a\"#", "1", nullptr},  // bytes compare unsigned
      {"#!0#", "1", nullptr},
      {"#!1#", "0", nullptr},
      {"#!0.0#", "1", nullptr},
      {"#!empty#", "1", nullptr},
      {"#!\"abc\"#", "0", nullptr},
      {"#!\"\"#", "0", nullptr},
      {"#!(1 = 2)#", "1", nullptr},
      {"#0 || empty#", "1", nullptr},
      {"#0 && 1#", "0", nullptr},
      {"#a && !b#", "1", nullptr},
      {"#1 and 0 or 1#", "1", nullptr},
      {"#1 || nosuchvar#", "<fail>", nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(eval(c.exp), c.value) << c.exp;
}

TEST_F(EvaluateTest, TruthRules) {
  // Blanks around a number make it false, since the text must be a number as it stands. A number
  // too large for 32 bits is still true.
  struct Truth {
    const char* value;
    int truth;
  } cases[] = {{"1", 1}, {"-3", 1},  {"0.5", 1}, {"0", 0},  {"-0", 0}, {"0.0", 0},
               {"", 0},  {"abc", 0}, {" 1", 0},  {"1 ", 0}, {"00", 0}, {"99999999999", 1}};
  for (const Truth& c : cases) EXPECT_EQ(is_true(c.value), c.truth) << '"' << c.value << '"';

  // Numbers match by value, so 3 is 3.0, and other texts match without regard to case. Quotes
  // count as characters here, and an operator other than "is" gives 0 even for equal texts.
  struct Is {
    const char* a;
    const char* op;
    const char* b;
    int result;
  } is_cases[] = {{"3", "IS", "3.0", 1}, {"abc", "is", "ABC", 1}, {"1", "is", "x", 0},  {"1.5", "is", "", 0},
                  {"a", "eq", "a", 0},   {"\"a\"", "is", "a", 0}, {"-0", "is", "0", 1}, {"2", "is", "3", 0}};
  for (const Is& c : is_cases) EXPECT_EQ(compare_is(c.a, c.op, c.b), c.result) << c.a << c.op << c.b;
}

TEST_F(EvaluateTest, FailedLookupsAndSyntaxErrors) {
  // With this at 0 the failed lookup is expected to show in the log alone. The check for empty
  // output has to come before the syntax errors below, which do write pages.
  ctx.var_exist_check = 0;
  EXPECT_EQ(eval("##"), "<fail>");
  EXPECT_EQ(output(), "");
  EXPECT_NE(log().find("Error: No definition for this variable\n"), std::string::npos);

  EXPECT_EQ(eval("#1 2#"), "<fail>");
  EXPECT_TRUE(page_written("11010"));
  EXPECT_NE(log().find("Error: Syntax error with #1 2#\n"), std::string::npos);

  // A token cut at its length limit lost its closing mark: never evaluated as a shorter expression.
  const std::size_t before = output().size();
  EXPECT_EQ(eval("#x + 1"), "<fail>");
  // The search starts at the old end of the output because the first syntax error already left an
  // 11010 page there.
  EXPECT_NE(output().find("Error Code = 11010", before), std::string::npos);
  EXPECT_EQ(eval("#"), "<fail>");
}

TEST_F(EvaluateTest, OutIsUnchangedAfterAFailure) {
  std::string out = "kept";
  EXPECT_EQ(compute_exp(ctx, "#nosuch + 1#", out, kValueBufferSize), -1);
  EXPECT_EQ(out, "kept");
  // Evaluating in place: the expression is read before out is written.
  out = "#x + 1#";
  // The expression is only a view of the storage of out, so writing a partial result early would
  // destroy the text still being read.
  EXPECT_EQ(compute_exp(ctx, out, out, kValueBufferSize), 1);
  EXPECT_EQ(out, "6");
}

TEST_F(EvaluateTest, ResultsAreCutToTheCallersSize) {
  // Longer than either size used below, so both results have to be cut: to 1023 for a size of
  // 1024, and to 8191 for the full work buffer.
  set_variable(ctx, "long", std::string(10000, 'z'), 0);
  std::string out;
  ASSERT_EQ(compute_exp(ctx, "#long#", out, 1024), 1);
  EXPECT_EQ(out.size(), 1023u);
  ASSERT_EQ(compute_exp(ctx, "#long & long#", out, kValueBufferSize), 1);
  EXPECT_EQ(out.size(), kValueBufferSize - 1);
}

TEST_F(EvaluateTest, TraceLines) {
  EXPECT_EQ(eval("#x + 1#"), "6");
  const std::string l = log();
  EXPECT_NE(l.find("In compute_exp, exp=#x + 1#\n"), std::string::npos);
  EXPECT_NE(l.find("Get value for: #x#\n"), std::string::npos);
  EXPECT_NE(l.find("The value is: 5\n"), std::string::npos);
  EXPECT_NE(l.find("the exp's value=6\n"), std::string::npos);
}

// A stand-in for VyxIniGet that reads its two arguments the way the real one does.
int read_two_arguments(RequestContext& ctx, std::string& call, std::size_t size, RowView row, int) {
  // One lexer serves the whole call, because its position carries over from the opening to the
  // first argument and on to the second.
  Lexer lexer;
  if (!read_call_open(lexer, call)) return 0;
  std::string key, password;
  if (read_call_argument(ctx, lexer, call, key, 1024, row) != 1) return 0;
  if (read_call_argument(ctx, lexer, call, password, 1024, row) == 0) return 0;
  // The value goes back in the string that brought the call. It is built from the key alone, so
  // the password could reach the log only through the evaluation itself.
  call.assign((key + "-value").substr(0, size - 1));
  return 1;
}

TEST_F(EvaluateTest, SecretsNeverReachTheLog) {
  ASSERT_TRUE(register_builtin("VyxIniGet", read_two_arguments));
  // The secret enters once through a variable and once as a literal, since the lookup trace and
  // the expression trace could each reveal it.
  set_variable(ctx, "pw", "s3cret", 0);
  EXPECT_EQ(eval("#VyxIniGet(\"LogLevel\", pw)#"), "LogLevel-value");
  EXPECT_EQ(eval("#vyxiniget(\"LogLevel\", \"s3cret\")#"), "LogLevel-value");
  const std::string l = log();
  EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
  EXPECT_EQ(l.find("LogLevel-value"), std::string::npos) << l;
  EXPECT_NE(l.find("In compute_exp, exp=VyxIniGet\n"), std::string::npos) << l;
  // Outside the call the trace shows values again.
  EXPECT_EQ(eval("#pw#"), "s3cret");
  EXPECT_NE(log().find("The value is: s3cret"), std::string::npos);
  register_builtin("VyxIniGet", nullptr);
}

TEST_F(EvaluateTest, NestedEvaluationHasABudget) {
  set_variable(ctx, "i", "0", 0);
  // Depth 2 builds "#i[i[0]]#". Each subscript is an expression of its own, so the depth sets how
  // many evaluations are open at once.
  auto nested = [](int depth) {
    std::string e = "#";
    for (int k = 0; k < depth; ++k) e += "i[";
    e += "0";
    e += std::string(static_cast<std::size_t>(depth), ']');
    return e + "#";
  };
  EXPECT_EQ(eval(nested(200)), "0");
  EXPECT_EQ(eval(nested(300)), "<fail>");
  EXPECT_NE(log().find("Error: nesting too deep, the level ends\n"), std::string::npos);
  // The count must return to 0 after the refused expression too, or later evaluations in the same
  // request would start with part of the budget gone.
  EXPECT_EQ(ctx.nesting, 0);
}

TEST_F(EvaluateTest, RowColumnsHideOtherNames) {
  const std::string names[] = {"total", "Name"};
  const std::string values[] = {"42", "row name"};
  const RowView row{names, values, 2};
  set_variable(ctx, "total", "7", 0);
  // The row's 42 wins over the variable's 7, giving 43. The same expression without the row, at
  // the end, gives 8.
  EXPECT_EQ(eval("#total + 1#", row), "43");
  EXPECT_EQ(eval("#name#", row), "row name");
  EXPECT_EQ(eval("#total + 1#"), "8");
}

// A row column that answers a bare name alone gives what the whole evaluation gives: the same value, quotes
// stripped and cut alike; every other expression is left to compute_exp, and so is every one while the log
// traces (it shows each evaluation).
TEST_F(EvaluateTest, ARowColumnAnswersABareNameAsTheEvaluationDoes) {
  // "id" appears twice so that the direct answer and the full evaluation must pick the same
  // column. "len" is a column too, yet the direct answer is expected to decline it.
  const std::string names[] = {"id", "Quoted", "long", "len", "id"};
  const std::string values[] = {"7", "\"q\"", std::string(9000, 'x'), "3", "second"};
  const RowView row{names, values, 5};
  std::string direct;
  // Must run before the log is reopened below: the fixture's log still traces, which alone makes
  // the column go unanswered.
  EXPECT_FALSE(row_column_value(ctx, "id", row, direct, 100));
  log_open(dir.path(), true, LOG_ERROR);
  struct Answer {
    const char* exp;
    bool answered;
  } const answers[] = {{"#id#", true},     {"#ID#", true},      {"#quoted#", true}, {"#long#", true},
                       {"#len#", false},   {"#id + 1#", false}, {"#x#", false},     {"#people.id#", false},
                       {"#id[1]#", false}, {"7", false},        {"#id", false}};
  for (const Answer& a : answers) {
    const std::string name = bare_reference_of(a.exp);
    // An empty name means the expression is not a bare reference, so the row is not asked at all.
    const bool answered = !name.empty() && row_column_value(ctx, name, row, direct, 100);
    EXPECT_EQ(answered, a.answered) << a.exp;
    if (!answered) continue;
    std::string walked;
    ASSERT_EQ(compute_exp(ctx, a.exp, walked, 100, row), 1) << a.exp;
    EXPECT_EQ(direct, walked) << a.exp;
  }
  EXPECT_EQ(ctx.nesting, 0);
}

}  // namespace
}  // namespace vyx
