// Tests of the expression parser: postfix order, precedence and grouping, operands, errors and limits.
#include "template/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vyx {
namespace {

// The postfix list as texts: operands by their text, operators by their operator text.
std::vector<std::string> postfix(const ExprList& list) {
  std::vector<std::string> out;
  for (const ExprNode& n : list) out.push_back(n.kind == NODE_OPERAND ? n.text : n.op);
  return out;
}

// Whether a walk of the list leaves exactly one value and every operator finds its operands.
bool well_formed(const ExprList& list) {
  int values = 0;
  for (const ExprNode& n : list) {
    if (n.kind == NODE_OPERAND) {
      ++values;
    } else if (n.kind == NODE_PREFIX) {
      if (values < 1) return false;
    } else if (n.kind == NODE_BINARY) {
      if (values < 2) return false;
      --values;
    } else {
      return false;
    }
  }
  return values == 1;
}

struct PostfixCase {
  std::string input;
  std::vector<std::string> expected;
};

class PostfixTable : public testing::TestWithParam<PostfixCase> {};

TEST_P(PostfixTable, GivesPostfixOrder) {
  const PostfixCase& c = GetParam();
  ExprList list;
  ASSERT_TRUE(parse_expression_list(c.input, list)) << c.input;
  EXPECT_EQ(postfix(list), c.expected) << c.input;
  EXPECT_TRUE(well_formed(list)) << c.input;
}

const PostfixCase kPostfixCases[] = {
    {"a", {"a"}},
    {"a - b - c", {"a", "b", "-", "c", "-"}},
    {"2 ^ 3 ^ 2", {"2", "3", "^", "2", "^"}},
    {"-a ^ 2", {"a", "2", "^", "-"}},
    {"-a * 2", {"a", "-", "2", "*"}},
    {"2 ^ -1", {"2", "1", "-", "^"}},
    {"(a) + !b", {"a", "b", "!", "+"}},
    {"!a = 1", {"a", "1", "=", "!"}},
    {"!a && b", {"a", "!", "b", "&&"}},
    {"a = 1 || b = 2 && c", {"a", "1", "=", "b", "2", "=", "c", "&&", "||"}},
    {"(a + b) * c", {"a", "b", "+", "c", "*"}},
    {"a + b * c = 7 && !x", {"a", "b", "c", "*", "+", "7", "=", "x", "!", "&&"}},
    {"a + b * c ^ d", {"a", "b", "c", "d", "^", "*", "+"}},
    {"a * b + c", {"a", "b", "*", "c", "+"}},
    {"a & b & c", {"a", "b", "&", "c", "&"}},
    {"a % b / c", {"a", "b", "%", "c", "/"}},
    {"a && b + 1", {"a", "b", "1", "+", "&&"}},
    {"a = b = c", {"a", "b", "=", "c", "="}},
    {"(a) * 2", {"a", "2", "*"}},
    {"(a) ^ -b * 2", {"a", "b", "-", "^", "2", "*"}},
    {"(a) * -b ^ 2", {"a", "b", "2", "^", "-", "*"}},
    {"-(a + b)", {"a", "b", "+", "-"}},
    {"+a", {"a", "+"}},
    {"((a))", {"a"}},
    {"a || b || c", {"a", "b", "||", "c", "||"}},
    {"a && b && c", {"a", "b", "&&", "c", "&&"}},
    {"a and not b", {"a", "b", "!", "&&"}},
    {"a AND b OR NOT c", {"a", "b", "&&", "c", "!", "||"}},
    {"a EQ b", {"a", "b", "EQ"}},
    {"a gte 1 && b !=$ \"x\"", {"a", "1", "gte", "b", "\"x\"", "!=$", "&&"}},
    {"a ? \"b\"", {"a", "\"b\"", "?"}},
    {"a !? b", {"a", "b", "!?"}},
    {"(a) || b", {"a", "b", "||"}},
    {"(a) = 1 && b", {"a", "1", "=", "b", "&&"}},
    // Inputs where reducing past a waiting prefix operator would build a broken list.
    {"(a) + !b = c", {"a", "b", "c", "=", "!", "+"}},
    {"2 ^ -1 ^ 2", {"2", "1", "2", "^", "-", "^"}},
    {"(a) * !b + c", {"a", "b", "c", "+", "!", "*"}},
    {"(a) ^ !b * c", {"a", "b", "c", "*", "!", "^"}},
    {"a * -b ^ c ^ d", {"a", "b", "c", "^", "d", "^", "-", "*"}},
    // Operands.
    {"Len(x, 2) + 1", {"Len(x, 2)", "1", "+"}},
    {"Len (x)", {"Len(x)"}},
    {"Len(\"a\"\"b\")", {"Len(\"a\"\"b\")"}},
    {"Len( \"(\" , 2 )", {"Len( \"(\" , 2 )"}},
    {"Mid(Left(a, 3), 1, 2) & b", {"Mid(Left(a, 3), 1, 2)", "b", "&"}},
    {"Len(#x#) + Len(\"##\")", {"Len(#x#)", "Len(\"##\")", "+"}},
    {"q.col", {"q.col"}},
    {"q. col", {"q.col"}},
    {"a[i + 1]", {"a[i + 1]"}},
    {"a [b[1]] * 2", {"a[b[1]]", "2", "*"}},
    {"#x# + 1", {"#x#", "1", "+"}},
    {"\"a\"\"b\" & c", {"\"a\"b\"", "c", "&"}},
    {"a #", {"a"}},
    {"", {""}},
    {"a +", {"a", "", "+"}},
};

INSTANTIATE_TEST_SUITE_P(Parser, PostfixTable, testing::ValuesIn(kPostfixCases));

TEST(ParserTest, OperatorWordsStoreSymbols) {
  ExprList list;
  ASSERT_TRUE(parse_expression_list("a and b or not c", list));
  EXPECT_EQ(postfix(list), (std::vector<std::string>{"a", "b", "&&", "c", "!", "||"}));
  EXPECT_EQ(list[2].kind, NODE_BINARY);
  EXPECT_EQ(list[2].precedence, PRECEDENCE_AND);
  EXPECT_EQ(list[4].kind, NODE_PREFIX);
  EXPECT_EQ(list[4].precedence, PRECEDENCE_NOT);
  EXPECT_EQ(list[5].precedence, PRECEDENCE_OR);
}

TEST(ParserTest, ConstantsNeedNoLookup) {
  const struct {
    std::string input;
    bool lookup;
  } cases[] = {
      {"a", true},      {"7", false},    {"1.5", false}, {"\"text\"", false}, {"#x#", true},
      {"Len(a)", true}, {"q.col", true}, {"", true},     {"\"\"", false},     {".5", false},
  };
  for (const auto& c : cases) {
    ExprList list;
    ASSERT_TRUE(parse_expression_list(c.input, list)) << c.input;
    ASSERT_EQ(list.size(), 1u) << c.input;
    EXPECT_EQ(list[0].kind, NODE_OPERAND);
    EXPECT_EQ(list[0].precedence, -1);
    EXPECT_EQ(list[0].lookup, c.lookup) << c.input;
  }
}

TEST(ParserTest, SyntaxErrors) {
  const std::string cases[] = {
      "a b",
      "(a",
      "Len(x",
      "a[1",
      "a < b",
      "a > b",
      "Len(\"#\")",
      "a <= b",
      "()",
      "(a))",
      "a )",
      "Len(\"x)",
      "a + #" + std::string(2000, 'x') + "#",  // an expression token cut at its limit
      "Len(" + std::string(1100, 'x') + ")",   // a call longer than a token may be
      "a[" + std::string(1100, 'x') + "]",
  };
  for (const std::string& input : cases) {
    Lexer lexer;
    EXPECT_EQ(parse_expression(lexer, input), 0) << input.substr(0, 40);
    EXPECT_TRUE(lexer.output.empty());
    EXPECT_EQ(lexer.depth(), 0);
  }
}

TEST(ParserTest, NodeStackLimit) {
  const auto nested = [](std::size_t n) { return std::string(n, '(') + "a" + std::string(n, ')'); };
  ExprList list;
  EXPECT_TRUE(parse_expression_list(nested(kMaxNodeStack - 1), list));
  EXPECT_EQ(postfix(list), std::vector<std::string>{"a"});
  EXPECT_FALSE(parse_expression_list(nested(kMaxNodeStack), list));
  EXPECT_FALSE(parse_expression_list(nested(100000), list));

  std::string signs;
  for (int i = 0; i < 200; ++i) signs += "-(";
  EXPECT_FALSE(parse_expression_list(signs + "a" + std::string(200, ')'), list));

  // Long flat chains need no depth at all.
  std::string chain = "a";
  for (int i = 0; i < 20000; ++i) chain += (i % 3 == 0) ? " || b" : (i % 3 == 1) ? " + c" : " && d";
  ASSERT_TRUE(parse_expression_list(chain, list));
  EXPECT_TRUE(well_formed(list));
}

TEST(ParserTest, CheckModeNamesCalls) {
  const struct {
    std::string input;
    bool ok;
    std::string printed;
  } cases[] = {
      {"Foo(1)", false, "Illegal function name: Foo\n"},
      {"UploadFile(x)", false, "Illegal function name: UploadFile\n"},
      {"len(1)", true, ""},
      {"VYXINIGET(a, b)", true, ""},
      {"1x(2)", false, ""},
      {"a[1]", true, ""},
      {"1[2]", false, ""},
      {"Foo", true, ""},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    ExprList list;
    const bool ok = parse_expression_list(c.input, list, /*check_names=*/true);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ok, c.ok) << c.input;
    EXPECT_EQ(printed, c.printed) << c.input;
  }
  ExprList list;
  EXPECT_TRUE(parse_expression_list("Foo(1)", list));  // without the check any name may be called
}

TEST(ParserTest, KeepDoubledQuotesReachesOperands) {
  ExprList list;
  ASSERT_TRUE(parse_expression_list("\"a\"\"b\"", list, false, /*keep_doubled_quotes=*/true));
  EXPECT_EQ(list[0].text, "\"a\"\"b\"");
}

// Odd inputs either fail or give a list that a walk can take apart.
TEST(ParserTest, OddInputsNeverGiveBrokenLists) {
  const std::string cases[] = {
      "!(",
      "- - a",
      ")",
      "a (",
      "((a)",
      "a ) b",
      "!",
      "-",
      "(-)",
      "a = = b",
      "a && && b",
      "!!a",
      "a + + b",
      "(a) + !b = c || -d ^ -e",
      "(a) * (b) ^ !c = d",
      "a.",
      "Len()",
      "[",
      "a[]",
      "#",
      "##",
      "a # b",
      "\"",
      "\"a",
      "a ? ? b",
      "(a) gt !b lt c",
      "NOT NOT a",
      "(!a) ^ -(-b)",
  };
  for (const std::string& input : cases) {
    ExprList list;
    if (parse_expression_list(input, list)) {
      EXPECT_TRUE(well_formed(list)) << input;
    }
  }
}

TEST(ParserTest, LexerStateForTheCaller) {
  Lexer lexer;
  lexer.position = 7;
  lexer.hash_mode = -1;
  ASSERT_EQ(parse_expression(lexer, "a + 1"), 1);
  EXPECT_EQ(lexer.depth(), 0);
  EXPECT_EQ(finish_parse(lexer), 1);  // nothing left to reduce
  EXPECT_EQ(postfix(lexer.output), (std::vector<std::string>{"a", "1", "+"}));
  // A second parse with the same Lexer starts afresh.
  ASSERT_EQ(parse_expression(lexer, "b"), 1);
  EXPECT_EQ(postfix(lexer.output), std::vector<std::string>{"b"});
}

TEST(ParserTest, PushNodeBuildsGroups) {
  Lexer lexer;
  ASSERT_EQ(push_node(lexer, "a", true, NODE_OPERAND, {}, -1), 1);
  ASSERT_EQ(push_node(lexer, {}, false, NODE_BINARY, "*", PRECEDENCE_PRODUCT), 1);
  ASSERT_EQ(push_node(lexer, "b", true, NODE_OPERAND, {}, -1), 1);
  ASSERT_EQ(push_node(lexer, {}, false, NODE_BINARY, "+", PRECEDENCE_SUM), 1);  // reduces "*"
  EXPECT_EQ(lexer.depth(), 2);
  ASSERT_EQ(push_node(lexer, "c", true, NODE_OPERAND, {}, -1), 1);
  ASSERT_EQ(finish_parse(lexer), 1);
  EXPECT_EQ(postfix(lexer.output), (std::vector<std::string>{"a", "b", "*", "c", "+"}));

  Lexer broken;  // an operator with nothing to take
  ASSERT_EQ(push_node(broken, {}, false, NODE_BINARY, "+", PRECEDENCE_SUM), 1);
  EXPECT_EQ(finish_parse(broken), 0);
  Lexer two;  // two values side by side do not form one expression
  push_node(two, "a", true, NODE_OPERAND, {}, -1);
  push_node(two, "b", true, NODE_OPERAND, {}, -1);
  EXPECT_EQ(finish_parse(two), 0);
}

}  // namespace
}  // namespace vyx
