/*
 * Checks the functions that turn text into HTML or part of a URL, above all what happens when the
 * result is longer than its room. The fixture stores awkward texts as variables, so that quotes,
 * control characters and high bytes need not be written in the expression. HTML escaping keeps the
 * part that fits and reports the cut, while URL encoding and paragraphs fail as a whole.
 */
#include <string>

#include <gtest/gtest.h>

#include "functions/function_test_support.h"
#include "template/lexer.h"
#include "template/lookup.h"
#include "template/variables.h"

namespace vyx {
namespace {

class HtmlFormatsTest : public test::FunctionTest {
 protected:
  HtmlFormatsTest() {
    set_variable(ctx, "markup", "5 < 6 & \"x\"", 0);
    // A lone byte E9 is not valid UTF-8 and comes out as the numeric escape 233, while the
    // two-byte form in the next variable passes unchanged.
    set_variable(ctx, "cafe", "caf\xE9", 0);
    set_variable(ctx, "utf8", "caf\xC3\xA9", 0);
    set_variable(ctx, "cr", "\r", 0);
    set_variable(ctx, "paragraphs", "one\r\ntwo\r\n\r\nthree", 0);
    set_variable(ctx, "lone", "a\rb\nc", 0);
  }
};

TEST_F(HtmlFormatsTest, Values) {
  const test::FunctionCase cases[] = {
      {"edit", "#HTMLEditFormat(markup)#", "5 &lt; 6 &amp; &quot;x&quot;"},
      {"edit latin-1", "#HTMLEditFormat(cafe)#", "caf&#233;"},
      {"edit UTF-8", "#HTMLEditFormat(utf8)#", "caf\xC3\xA9"},
      {"edit carriage return", "#HTMLEditFormat(cr)#", ""},
      {"code", "#HTMLCodeFormat(\"x\")#", "<PRE>x</PRE>"},
      {"code empty", "#HTMLCodeFormat(\"\")#", "<PRE></PRE>"},
      {"code carriage return", "#HTMLCodeFormat(cr)#", "<PRE></PRE>"},
      {"url", "#URLEncodedFormat(\"a b&c=d\")#", "a+b%26c%3Dd"},
      {"url empty", "#URLEncodedFormat(\"\")#", ""},
      {"url marks", "#URLEncodedFormat(\"x-y_z.*/\")#", "x%2Dy%5Fz%2E%2A%2F"},
      {"url high byte", "#URLEncodedFormat(cafe)#", "caf%E9"},
      {"paragraphs", "#ParagraphFormat(paragraphs)#", "one two<P>\nthree<P>"},
      {"paragraph empty", "#ParagraphFormat(\"\")#", "<P>"},
      {"lone line ends kept", "#ParagraphFormat(lone)#", "a\rb\nc<P>"},
  };
  expect_values(cases);
}

TEST_F(HtmlFormatsTest, RoomOfTheCallBuffer) {
  std::string buffer = "#HTMLEditFormat(\"a<b\")#";
  ValueMarks marks;
  EXPECT_EQ(get_value(ctx, TOKEN_EXPRESSION, buffer, 5, {}, &marks), 1);
  EXPECT_EQ(buffer, "a");  // cut before the escape that does not fit
  // The mark holds the room without its last place, 5 - 1, not the length of the one character
  // kept.
  EXPECT_EQ(marks.cut_size, 4u);
  buffer = "#ParagraphFormat(\"abc\")#";
  // The result has 6 characters and must leave one place free, so a room of 6 fails and 7 just
  // passes.
  EXPECT_EQ(get_value(ctx, TOKEN_EXPRESSION, buffer, 6, {}), 0);
  buffer = "#ParagraphFormat(\"abc\")#";
  EXPECT_EQ(get_value(ctx, TOKEN_EXPRESSION, buffer, 7, {}), 1);
}

// 3,000 '<' escape to 12,000 characters: the part that fits a value, whole escapes only, is marked cut.
TEST_F(HtmlFormatsTest, AnEscapeLongerThanAValueKeepsWholeEscapesMarkedCut) {
  set_variable(ctx, "angles", std::string(3000, '<'), 0);
  const auto escapes = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "&lt;";
    return s;
  };
  // 2,047 escapes take 8,188 characters, and 2,046 after the opening PRE tag take 8,189; one more
  // would make 8,192 and 8,193. The cut text gets no closing tag.
  const struct {
    const char* exp;
    std::string kept;
  } cases[] = {{"#HTMLEditFormat(angles)#", escapes(2047)},
               {"#HTMLCodeFormat(angles)#", "<PRE>" + escapes(2046)}};
  for (const auto& c : cases) {
    std::string out;
    ValueMarks marks;
    // A cut value still counts as a success, so only the marks tell the caller that text is gone.
    ASSERT_EQ(compute_exp(ctx, c.exp, out, kValueBufferSize, {}, &marks), 1) << c.exp;
    EXPECT_EQ(out, c.kept) << c.exp;
    EXPECT_EQ(marks.cut_size, kValueBufferSize - 1) << c.exp;
  }
}

TEST_F(HtmlFormatsTest, UrlEncodingThatDoesNotFitFails) {
  set_variable(ctx, "wide", std::string(3000, '/'), 0);
  EXPECT_EQ(eval("#URLEncodedFormat(wide)#"), "<fail>");
  // Each slash becomes three characters: 2,730 give 8,190, below the limit of 8,192, while 2,731
  // would give 8,193.
  set_variable(ctx, "wide", std::string(2730, '/'), 0);
  EXPECT_EQ(eval("#Len(URLEncodedFormat(wide))#"), "8190");
  std::string buffer = "#URLEncodedFormat(\"//\")#";
  EXPECT_EQ(get_value(ctx, TOKEN_EXPRESSION, buffer, 6, {}), 0);  // never half an escape
}

}  // namespace
}  // namespace vyx
