/*
 * Checks the number formats by evaluating expressions, from grouping and rounding to digit masks
 * and named formats. One table holds expressions with their expected text, including the inputs
 * that must fail because they are not numbers. A separate test feeds form fields whose text looks
 * like arguments or a call, to show that a format treats its value as plain data.
 */
#include <string>

#include <gtest/gtest.h>

#include "functions/function_test_support.h"
#include "template/variables.h"

namespace vyx {
namespace {

class NumberFormatsTest : public test::FunctionTest {
 protected:
  // 400 nines have the shape of a number but exceed the range of a double, about 1.8e308, so the
  // formats that test the number must refuse them.
  NumberFormatsTest() { set_variable(ctx, "long", std::string(400, '9'), 0); }
};

// Amounts are rounded as magnitudes in cents: 1.999 becomes 199.9 + 0.5, cut to 200, which prints
// as 2.000 and is trimmed to 2.00. In DollarFormat -0.001 rounds to 0 and so loses its sign and
// brackets. DecimalFormat neither rounds nor strips, which is why 0012.50 keeps its zeros and
// gains a comma.
TEST_F(NumberFormatsTest, Values) {
  const test::FunctionCase cases[] = {
      {"number grouped", "#NumberFormat(1234567)#", "1,234,567"},
      {"number negative", "#NumberFormat(-1234)#", "-1,234"},
      {"number negative millions", "#NumberFormat(-1234567)#", "-1,234,567"},
      {"number half", "#NumberFormat(0.5)#", "0.5"},
      {"number negative cents", "#NumberFormat(-10.00)#", "-10.00"},
      {"number one decimal", "#NumberFormat(1234.5)#", "1,234.5"},
      {"number rounded", "#NumberFormat(1234.567)#", "1,234.57"},
      {"number carried", "#NumberFormat(1.999)#", "2.00"},
      {"number small negative", "#NumberFormat(-0.25)#", "-0.25"},
      {"number beyond 32 bits", "#NumberFormat(12345678901)#", "12,345,678,901"},
      {"number beyond 32 bits with cents", "#NumberFormat(12345678901.5)#", "12,345,678,901.5"},
      {"number text", "#NumberFormat(\"abc\")#", "<fail>"},
      {"number empty", "#NumberFormat(\"\")#", "<fail>"},
      {"decimal negative", "#DecimalFormat(-123)#", "-123"},
      {"decimal grouped", "#DecimalFormat(123456.7)#", "123,456.7"},
      {"decimal as written", "#DecimalFormat(\"0012.50\")#", "0,012.50"},
      {"dollar negative", "#DollarFormat(-10)#", "$(-10.00)"},
      {"dollar zero", "#DollarFormat(0)#", "$0.00"},
      {"dollar tiny negative", "#DollarFormat(-0.001)#", "$0.00"},
      {"dollar grouped", "#DollarFormat(1234.5)#", "$1,234.50"},
      {"dollar rounded up", "#DollarFormat(0.005)#", "$0.01"},
      {"dollar million", "#DollarFormat(1000000)#", "$1,000,000.00"},
      {"dollar beyond 32 bits", "#DollarFormat(30000000000)#", "$30,000,000,000.00"},
      {"yesno half", "#YesNoFormat(0.5)#", "No"},
      {"yesno negative", "#YesNoFormat(-1)#", "Yes"},
      {"yesno text", "#YesNoFormat(\"yes\")#", "<fail>"},
      {"mask fixed", "#Format(1234.5, \"0.00\")#", "1234.50"},
      {"mask whole", "#Format(1234.5, \"0\")#", "1235"},
      {"mask pi", "#Format(3.14159, \"0.00\")#", "3.14"},
      {"mask half up", "#Format(2.5, \"0\")#", "3"},
      {"mask negative half", "#Format(-2.5, \"0\")#", "-3"},
      {"mask padded", "#Format(5, \"00\")#", "05"},
      {"mask never cuts", "#Format(1234, \"00\")#", "1234"},
      {"mask groups", "#Format(1234567, \"?,???,??0\")#", "1,234,567"},
      {"mask groups negative", "#Format(-1234567, \"?,???,??0\")#", "-1,234,567"},
      {"mask groups dropped", "#Format(45, \"?,???,??0\")#", "45"},
      {"mask zero group", "#Format(45, \"0,000\")#", "0,045"},
      {"mask digits left over", "#Format(1234567, \"0,000\")#", "1234,567"},
      {"mask dollar", "#Format(5, \"$0.00\")#", "$5.00"},
      {"mask dollar negative", "#Format(-5, \"$0.00\")#", "-$5.00"},
      {"mask percent", "#Format(0.125, \"0.00%\")#", "12.50%"},
      {"percent", "#Format(0.5, \"Percent\")#", "50.00%"},
      {"percent whole", "#Format(5, \"Percent\")#", "500.00%"},
      {"fixed", "#Format(1234.5, \"Fixed\")#", "1234.50"},
      {"standard", "#Format(1234.567, \"Standard\")#", "1,234.57"},
      {"currency", "#Format(1234.5, \"Currency\")#", "$1,234.50"},
      {"currency any case", "#Format(-1234.5, \"currency\")#", "$(-1,234.50)"},
      {"discard decimal", "#Format(12.7, \"Discard Decimal\")#", "12"},
      {"discard decimal negative", "#Format(-12.7, \"Discard Decimal\")#", "-12"},
      {"discard decimal leading number", "#Format(\"12abc\", \"Discard Decimal\")#", "12"},
      {"discard decimal leading blanks", "#Format(\" 7.9\", \"Discard Decimal\")#", "7"},
      {"discard decimal text", "#Format(\"abc\", \"Discard Decimal\")#", "<fail>"},
      {"yes/no", "#Format(0, \"Yes/No\")#", "No"},
      {"true/false", "#Format(3, \"True/False\")#", "True"},
      {"on/off", "#Format(0.2, \"On/Off\")#", "Off"},
      {"scientific small", "#Format(0.00123, \"Scientific\")#", "1.23E-03"},
      {"scientific whole", "#Format(12345, \"Scientific\")#", "1.23E+04"},
      {"scientific one decimal", "#Format(1234.5, \"Scientific\")#", "1.23E+03"},
      {"scientific negative", "#Format(-12345, \"Scientific\")#", "-1.23E+04"},
      {"scientific zero", "#Format(0, \"Scientific\")#", "0.00E+00"},
      {"normalised", "#Format(7.000)#", "7.0"},
      {"general number", "#Format(007.500, \"General Number\")#", "7.5"},
      {"one decimal mask", "#Format(12, \"0.0\")#", "12.0"},
      {"question mark decimals", "#Format(1.5, \"0.0?\")#", "1.50"},
      {"question marks print zeros", "#Format(5, \"0.??\")#", "5.00"},
      {"point without places", "#Format(2.5, \"0.\")#", "3."},
      {"text unformatted", "#Format(\"abc\")#", "abc"},
      {"text with a mask", "#Format(\"abc\", \"0.00\")#", "<fail>"},
      {"leading zeros", "#Format(\"007\")#", "7"},
      {"beyond a double", "#Format(long, \"0.00\")#", "<fail>"},
      {"beyond a double, dollars", "#DollarFormat(long)#", "<fail>"},
      {"zeros", "#Format(\"000\")#", "0"},
      {"point five", "#Format(\"00.5\")#", "0.5"},
      {"trailing point", "#Format(\"4.\")#", "4.0"},
  };
  // Format trims its value before any mask or name applies: 007.500 becomes 7.5, and 7.000 keeps
  // one zero as 7.0. Scientific counts the steps to a mantissa from 1 up to 10, so 0.00123 takes
  // three multiplications and ends in E-03; 0 takes none.
  expect_values(cases);
}

TEST_F(NumberFormatsTest, NamedFormatsNeverEvaluateTheValue) {
  // Pasted into a call text, this value would read as two arguments, 1 and 5.
  add_form("amount", "1,5");
  // Pasted in the same way, this one would run as a function call and give a number that formats
  // well; the failures below show that it stays text.
  add_form("draw", "Rnd(3)");
  EXPECT_EQ(eval("#Format(form.amount, \"Currency\")#"), "<fail>");
  EXPECT_EQ(eval("#Format(form.draw, \"Standard\")#"), "<fail>");
  // Yes/No is chosen by a mode number instead of a formatter pointer, so it needs its own check
  // beside Currency and Standard.
  EXPECT_EQ(eval("#Format(form.draw, \"Yes/No\")#"), "<fail>");
  // The refused values must not leave anything in the page either.
  EXPECT_EQ(output(), "");
}

}  // namespace
}  // namespace vyx
