#include "template/builtins.h"

#include <gtest/gtest.h>

#include "template/lexer.h"
#include "template/template_test_support.h"
#include "template/variables.h"

namespace vyx {
namespace {

// Left(text, n) the way a two-argument function reads its call.
int test_left(RequestContext& ctx, std::string& call, std::size_t size, RowView row, int) {
  Lexer lexer;
  if (!read_call_open(lexer, call)) return 0;
  std::string text, count;
  if (read_call_argument(ctx, lexer, call, text, 8192, row) != 1) return 0;
  if (read_call_argument(ctx, lexer, call, count, 8192, row) == 0) return 0;
  strip_outer_quotes(text);
  call = text.substr(0, std::min<std::size_t>(static_cast<std::size_t>(std::stoi(count)), size - 1));
  return 1;
}

// Gives its variant, to show which name was matched.
int test_variant(RequestContext&, std::string& call, std::size_t, RowView, int variant) {
  call = std::to_string(variant);
  return 1;
}

class BuiltinsTest : public test::TemplateTest {
 protected:
  BuiltinsTest() {
    messages("[ErrorMsg]\n10810c=Undefined\n");
    register_builtin("Left", test_left);
    set_variable(ctx, "x", "hello", 0);
    set_variable(ctx, "twice", "\"\"quoted\"\"", 0);
  }
  ~BuiltinsTest() override {
    register_builtin("Left", nullptr);
    for (const char* name : {"LTrim", "RTrim", "Trim"}) register_builtin(name, nullptr);
  }
};

TEST_F(BuiltinsTest, CallsThroughTheFrame) {
  struct Case {
    const char* exp;
    const char* value;
  } cases[] = {
      {"#len(\"abc\")#", "3"},
      {"#LEN(\"abc\")#", "3"},
      {"#Len(\"a, b\")#", "4"},
      {"#Len(\"a\"\"b\")#", "3"},
      {"#Len(Left(\"abcdef\", 4))#", "4"},
      {"#Len(Left(\"abcdef\", 2 + 3))#", "5"},
      {"#Len(\"a\", \"b\")#", "1"},
      {"#Len(x)#", "5"},
      {"#Len(x & x)#", "10"},
      {"#Len((1 + 2) * 3)#", "1"},
      {"#Len(1.50)#", "4"},   // a constant is taken as written
      {"#Len(twice)#", "6"},  // a second pair of quotes is stripped by Len
      {"#Len(x) + Len(\"ab\")#", "7"},
      {"#Left(\"abc\")#", "<fail>"},  // reading the missing argument finds the end of the call
      {"#Len#", "<fail>"},
      {"#Len x#", "<fail>"},
      {"#Len()#", "<fail>"},
      {"#Len(nosuch)#", "<fail>"},
  };
  for (const Case& c : cases) EXPECT_EQ(eval(c.exp), c.value) << c.exp;
}

TEST_F(BuiltinsTest, ArgumentsInOrder) {
  const std::string call = "F(1, \"a, b\", x & \"!\", (1, 2), G(3, 4))";
  Lexer lexer;
  ASSERT_TRUE(read_call_open(lexer, call));
  std::string arg;
  struct Step {
    int result;
    const char* value;
  } steps[] = {{1, "1"}, {1, "a, b"}, {1, "hello!"}, {0, ""}, {0, ""}};
  // "(1, 2)" is one argument, evaluated whole, and is no valid expression.
  for (const Step& s : steps) {
    const int r = read_call_argument(ctx, lexer, call, arg, 8192, {});
    EXPECT_EQ(r, s.result) << s.value;
    if (r != 0) {
      EXPECT_EQ(arg, s.value);
    }
    if (r == 0) break;
  }

  const std::string last = "F(\"x\")";
  Lexer second;
  ASSERT_TRUE(read_call_open(second, last));
  EXPECT_EQ(read_call_argument(ctx, second, last, arg, 8192, {}), 2);
  EXPECT_EQ(arg, "x");
  EXPECT_EQ(read_call_argument(ctx, second, last, arg, 8192, {}), 0);
}

TEST_F(BuiltinsTest, Registry) {
  const char* names[] = {
      "valuelist",
      "quotedvaluelist",
      "preservesinglequotes",
      "URLEncodedFormat",
      "DateFormat",
      "TimeFormat",
      "NumberFormat",
      "DecimalFormat",
      "CurrentDateTime",
      "CurrentTime",
      "CurrentDate",
      "Rnd",
      "DollarFormat",
      "YesNoFormat",
      "StripCR",
      "StrReplace",
      "Format",
      "ParagraphFormat",
      "HTMLCodeFormat",
      "HTMLEditFormat",
      "ParameterExists",
      "IncrementValue",
      "DecrementValue",
      "DefaultFileName",
      "Len",
      "StrCat",
      "Left",
      "Right",
      "Mid",
      "InStr",
      "LCase",
      "UCase",
      "Asc",
      "Chr",
      "Abs",
      "Int",
      "IsNumeric",
      "IsDate",
      "DateDiff",
      "WeekDay",
      "LTrim",
      "RTrim",
      "Trim",
      "ArrayCount",
      "Escape",
      "VyxIniRefresh",
      "VyxGetConnection",
      "VyxIniGet",
      "UploadFile",
      "ValidateCC",
      "DecodeCC",
      "GetTempFileName",
      "CurrentPath",
  };
  EXPECT_EQ(std::size(names), 53u);
  for (const char* name : names) EXPECT_NE(find_builtin(name), nullptr) << name;
  EXPECT_NE(find_builtin("VALUELIST"), nullptr);
  EXPECT_EQ(find_builtin("Lenx"), nullptr);
  EXPECT_FALSE(register_builtin("NoSuchFunction", test_variant));
  EXPECT_FALSE(register_builtin("CurrentPath", test_variant));  // answered by the lookup itself

  // Names that share a handler reach it with their variant.
  for (const char* name : {"LTrim", "RTrim", "Trim"}) ASSERT_TRUE(register_builtin(name, test_variant));
  EXPECT_EQ(eval("#ltrim(1)#"), "1");
  EXPECT_EQ(eval("#RTRIM(1)#"), "2");
  EXPECT_EQ(eval("#Trim(1)#"), "0");
}

// The names whose arguments never reach the log are exactly those flagged in the table.
TEST(RedactedBuiltins, FlaggedNamesAreFoundInAText) {
  struct Case {
    const char* text;
    std::string_view name;
  } cases[] = {
      {"#vyxiniget(\"s\", \"k\")#", "VyxIniGet"},
      {"x & VYXINIREFRESH(p)", "VyxIniRefresh"},
      {"#ValidateCC(n, t)#", "ValidateCC"},
      {"#decodecc(n)#", "DecodeCC"},
      {"#Len(x)# and #UCase(y)#", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redacted_call_in(c.text), c.name) << c.text;
    if (!c.name.empty()) {
      EXPECT_NE(find_builtin(c.name)->flags & kBuiltinRedactArguments, 0u) << c.name;
    }
  }
}

TEST_F(BuiltinsTest, ValuesAreCutToTheCallersBuffer) {
  set_variable(ctx, "long", std::string(3000, 'a'), 0);
  std::string out;
  ASSERT_EQ(compute_exp(ctx, "#Left(long, 2000)#", out, 100), 1);
  EXPECT_EQ(out.size(), 99u);
}

}  // namespace
}  // namespace vyx
