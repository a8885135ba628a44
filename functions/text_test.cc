/*
 * Evaluates template expressions that call text and number functions and compares each result with
 * a literal. The fixture's constructor sets up a message and the variables in the request context,
 * then each test starts from that fresh state. Plain values go through one table handed to
 * expect_values. The other tests need more than a value: an output that stays empty, a size limit,
 * log text, or the mark that tells where a value came from.
 */
#include <string>

#include <gtest/gtest.h>

#include "functions/function_test_support.h"
#include "template/lexer.h"
#include "template/lookup.h"
#include "template/variables.h"

namespace vyx {
namespace {

// The variables are set here once because the table can only hold expression text; a row that
// needs a raw CR, a tab or a byte above 127 refers to them by name.
class TextFunctionsTest : public test::FunctionTest {
 protected:
  TextFunctionsTest() {
    // Gives the undefined-variable message a text, which the tests of ParameterExists expect not
    // to see in the output.
    messages("[ErrorMsg]\n10810c=Undefined #CurVarName__#\n");
    // The values sit at indexes 1, 2 and 5, so ArrayCount(list) must give 3, the number of
    // elements, and not 5, the highest index.
    set_variable(ctx, "list", "a", 1);
    set_variable(ctx, "list", "b", 2);
    set_variable(ctx, "list", "c", 5);
    // A single byte, 233 unsigned. Asc reads it as a signed char, so the expected result is 233 -
    // 256 = -23.
    set_variable(ctx, "e", "\xE9", 0);
    // Four bytes; StripCR takes out the CR alone, so the length checked afterwards is 3.
    set_variable(ctx, "crlf", "a\r\nb", 0);
    // Trim removes blanks only, so both tabs stay and the length is still 3.
    set_variable(ctx, "tabbed", "\ta\t", 0);
  }
};

TEST_F(TextFunctionsTest, Values) {
  // Each row holds a label, an expression and the expected text, with <fail> where the evaluation
  // must fail. Some results are easy to break: Right with a count beyond the length gives nothing
  // while Left gives the whole text, and InStr finds an empty part at 1 except in an empty text,
  // where it gives 0. Chr keeps the low eight bits, so 321 - 256 = 65 gives "A", and 256 gives the
  // same empty text as 0. Abs on text drops the first minus sign only, and IncrementValue wraps at
  // the 32-bit limit.
  const test::FunctionCase cases[] = {
      {"len empty", "#Len(\"\")#", "0"},
      {"len blank inside", "#Len(\"a b\")#", "3"},
      {"strcat three", "#StrCat(\"a\", 1, \"b\")#", "a1b"},
      {"strcat one", "#StrCat(\"a\")#", "a"},
      {"left longer", "#Left(\"abc\", 5)#", "abc"},
      {"right longer", "#Right(\"abc\", 5)#", ""},
      {"left zero", "#Left(\"abc\", 0)#", ""},
      {"right zero", "#Right(\"abc\", 0)#", ""},
      {"right two", "#Right(\"abc\", 2)#", "bc"},
      {"left quoted count", "#Left(\"abc\", \"2\")#", "ab"},
      {"left decimal count", "#Left(\"abc\", 1.5)#", "<fail>"},
      {"left one argument", "#Left(\"abc\")#", "<fail>"},
      {"mid count", "#Mid(\"abcdef\", 3, 2)#", "cd"},
      {"mid rest", "#Mid(\"abcdef\", 3)#", "cdef"},
      {"mid past end", "#Mid(\"abc\", 4)#", ""},
      {"mid long count", "#Mid(\"abc\", 2, 10)#", "bc"},
      {"mid start below one", "#Mid(\"abc\", -3, 2)#", "ab"},
      {"mid one argument", "#Mid(\"abc\")#", "<fail>"},
      {"instr", "#InStr(\"abcabc\", \"c\")#", "3"},
      {"instr start", "#InStr(4, \"abcabc\", \"c\")#", "6"},
      {"instr case", "#InStr(\"abc\", \"B\")#", "0"},
      {"instr nocase", "#InStr(\"abc\", \"B\", 1)#", "2"},
      {"instr empty part", "#InStr(\"abc\", \"\")#", "1"},
      {"instr both empty", "#InStr(\"\", \"\")#", "0"},
      {"instr start past", "#InStr(5, \"abc\", \"a\")#", "0"},
      {"instr number text", "#InStr(1, 12345, 3)#", "3"},
      {"instr start below one", "#InStr(-2, \"abc\", \"a\")#", "1"},
      {"ucase", "#UCase(\"abc1\xE9\")#", "ABC1\xE9"},
      {"lcase", "#LCase(\"AbC\")#", "abc"},
      {"asc", "#Asc(\"A\")#", "65"},
      {"asc empty", "#Asc(\"\")#", "0"},
      {"asc high byte", "#Asc(e)#", "-23"},
      {"chr", "#Chr(65)#", "A"},
      {"chr low bits", "#Chr(321)#", "A"},
      {"chr zero", "#Chr(0)#", ""},
      {"chr 256", "#Chr(256)#", ""},
      {"chr text", "#Chr(\"x\")#", "<fail>"},
      {"trim", "#Trim(\"  a b  \")#", "a b"},
      {"ltrim", "#LTrim(\" a \")#", "a "},
      {"rtrim", "#RTrim(\" a \")#", " a"},
      {"trim spaces only", "#Trim(\"   \")#", ""},
      {"trim keeps tabs", "#Len(Trim(tabbed))#", "3"},
      {"strreplace", "#StrReplace(\"a.b.c\", \".\", \"-\")#", "a-b-c"},
      {"strreplace nocase", "#StrReplace(\"aXbx\", \"x\", \"y\", 1)#", "ayby"},
      {"strreplace empty text", "#StrReplace(\"\", \"a\", \"b\")#", ""},
      {"strreplace empty old", "#StrReplace(\"abc\", \"\", \"x\")#", "abc"},
      {"strreplace no overlap", "#StrReplace(\"aaa\", \"aa\", \"b\")#", "ba"},
      {"strreplace two arguments", "#StrReplace(\"abc\", \"b\")#", "<fail>"},
      {"stripcr", "#Len(StripCR(crlf))#", "3"},
      {"escape sum", "#Escape(a + b)#", "a + b"},
      {"escape call", "#Escape(f(1, 2))#", "f(1, 2)"},
      {"escape quoted", "#Escape(\"x y\")#", "x y"},
      {"arraycount", "#ArrayCount(list)#", "3"},
      {"arraycount none", "#ArrayCount(nosuch)#", "0"},
      {"isnumeric whole", "#IsNumeric(\"12\")#", "1"},
      {"isnumeric negative", "#IsNumeric(\"-1.5\")#", "1"},
      {"isnumeric leading point", "#IsNumeric(\".5\")#", "1"},
      {"isnumeric trailing point", "#IsNumeric(\"3.\")#", "1"},
      {"isnumeric exponent", "#IsNumeric(\"1e5\")#", "0"},
      {"isnumeric empty", "#IsNumeric(\"\")#", "0"},
      {"isnumeric two points", "#IsNumeric(\"1.2.3\")#", "0"},
      {"isnumeric point", "#IsNumeric(\".\")#", "0"},
      {"abs negative", "#Abs(-5)#", "5"},
      {"abs positive", "#Abs(5)#", "5"},
      {"abs text", "#Abs(\"a-b-c\")#", "ab-c"},
      {"int", "#Int(3.9)#", "3"},
      {"int negative", "#Int(-3.9)#", "-3"},
      {"int whole", "#Int(7)#", "7"},
      {"int empty whole part", "#Int(\".5\")#", "0"},
      {"int text", "#Int(\"abc\")#", "<fail>"},
      {"int leading number", "#Int(\"12abc\")#", "12"},
      {"int leading blanks", "#Int(\" 7\")#", "7"},
      {"int leading signed number then decimals", "#Int(\" -7x.9\")#", "-7"},
      {"int blanks then text", "#Int(\" abc\")#", "<fail>"},
      {"int sign alone", "#Int(\"-x\")#", "<fail>"},
      {"int too large", "#Int(\"2147483648abc\")#", "<fail>"},
      {"increment", "#IncrementValue(41)#", "42"},
      {"decrement", "#DecrementValue(-1)#", "-2"},
      {"increment decimal", "#IncrementValue(1.5)#", "<fail>"},
      {"increment wraps", "#IncrementValue(2147483647)#", "-2147483648"},
      {"preserve", "#PreserveSingleQuotes(\"it's\")#", "it's"},
      {"parameterexists constant", "#ParameterExists(1)#", "1"},
  };
  expect_values(cases);
}

// ParameterExists must answer 0 for a missing name without the error page that reading an
// undefined variable could otherwise write, both for a form field and for a plain name.
TEST_F(TextFunctionsTest, ParameterExistsWritesNoPage) {
  add_form("name", "x");
  EXPECT_EQ(eval("#ParameterExists(form.name)#"), "1");
  EXPECT_EQ(eval("#ParameterExists(form.other)#"), "0");
  EXPECT_EQ(eval("#ParameterExists(nosuchvariable)#"), "0");
  // Checked after all three calls, so a page written by any one of them fails the test.
  EXPECT_EQ(output(), "");
}

// The inner call ends before nosuch is read. If its end switched the protection off outright,
// nosuch would be read unprotected inside the outer call.
TEST_F(TextFunctionsTest, NestedParameterExistsKeepsTheOuterProtection) {
  EXPECT_EQ(eval("#ParameterExists(StrCat(ParameterExists(a1), nosuch))#"), "0");
  EXPECT_EQ(output(), "");
  // Entering and leaving must balance; a value left above 0 would keep later expressions of the
  // request protected too.
  EXPECT_EQ(ctx.in_parameter_exists, 0);
}

// The size counts a terminator: 4 leaves room for three characters, so six fail and three just
// fit.
TEST_F(TextFunctionsTest, StripCrFailsWhenTheResultDoesNotFit) {
  // The buffer carries the expression in and the value out, so it has to be filled again before
  // the second call.
  std::string buffer = "#StripCR(\"abcdef\")#";
  EXPECT_EQ(get_value(ctx, TOKEN_EXPRESSION, buffer, 4, {}), 0);
  buffer = "#StripCR(\"abc\")#";
  EXPECT_EQ(get_value(ctx, TOKEN_EXPRESSION, buffer, 4, {}), 1);
  EXPECT_EQ(buffer, "abc");
}

// Pins the log labels exactly, including "Strcat" with a small c, which differs from the function
// name StrCat logged behind it.
TEST_F(TextFunctionsTest, LogLinesOfStrCatAndStrReplace) {
  eval("#StrCat(\"p\", \"q\")#");
  eval("#StrReplace(\"a\", \"a\", \"b\")#");
  eval("#InStr(\"a\", \"a\")#");
  // Taken once after the three evaluations, so each search looks through the lines of all of them.
  const std::string log_text = log();
  EXPECT_NE(log_text.find("In Strcat: StrCat(\"p\", \"q\")"), std::string::npos);
  EXPECT_NE(log_text.find("Out Strcat: pq"), std::string::npos);
  EXPECT_NE(log_text.find("In StrReplace: "), std::string::npos);
  EXPECT_NE(log_text.find("In InStr: "), std::string::npos);
}

// A value computed from a form field keeps the outside mark through UCase, while the same call on
// a literal has none.
TEST_F(TextFunctionsTest, ResultsOfOutsideArgumentsStayMarked) {
  add_form("name", "abc");
  ValueMarks marks;
  std::string out;
  ASSERT_EQ(compute_exp(ctx, "#UCase(form.name)#", out, 8192, {}, &marks), 1);
  EXPECT_EQ(out, "ABC");
  EXPECT_TRUE(marks.outside);
  // The same marks object is passed again on purpose: the mark left by the first call must be
  // cleared, not added to.
  ASSERT_EQ(compute_exp(ctx, "#UCase(\"abc\")#", out, 8192, {}, &marks), 1);
  EXPECT_FALSE(marks.outside);
}

}  // namespace
}  // namespace vyx
