// Tests of the expression parser: postfix order, precedence and grouping, operands, errors and limits.
#include "template/parser.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace vyx {
namespace {

// The postfix list as texts: operands by their text, operators by their operator text.
std::vector<std::string> postfix(const ExprList& list) {
  std::vector<std::string> out;
  // Precedence and the lookup flag drop out here, so the table compares order and text alone;
  // OperatorWordsStoreSymbols and ConstantsNeedNoLookup look at those fields on the nodes
  // themselves.
  for (const ExprNode& n : list) out.push_back(n.kind == NODE_OPERAND ? n.text : n.op);
  return out;
}

// Whether a walk of the list leaves exactly one value and every operator finds its operands.
bool well_formed(const ExprList& list) {
  // Counts the values a walk would hold without computing them. For a b + - the count runs 1, 2,
  // 1, 1: an operand adds a value, a prefix operator replaces one, a binary operator turns two
  // into one.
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
      // Group and bracket kinds belong on the node stack; one of them in the output means a marker
      // leaked out of the parse.
      return false;
    }
  }
  // An empty list ends at 0 and two operands without an operator at 2, so both are refused.
  return values == 1;
}

// The table runs in one test: a row takes microseconds, a process of its own many milliseconds. Each row's
// name shows in the trace of a failure.
struct PostfixCase {
  const char* name;
  std::string input;
  std::vector<std::string> expected;
};

// Rows follow from comparing an arriving operator with the waiting one. In "-a ^ 2" the sign waits
// at 16 and "^" arrives at 18, so the sign stays and comes out last; in "-a * 2" the "*" arrives
// at 14 and the sign is reduced first. In "(a) + !b = c" the "=" (10) stops at "!" (8) and never
// reaches the "+" (12) below it. A missing operand shows as an empty text, because the parser
// takes the current token as the operand even at the end of the input.
const PostfixCase kPostfixCases[] = {
    {"SingleName", "a", {"a"}},
    {"MinusIsLeftAssociative", "a - b - c", {"a", "b", "-", "c", "-"}},
    {"PowerIsLeftAssociative", "2 ^ 3 ^ 2", {"2", "3", "^", "2", "^"}},
    {"PowerBindsBeforePrefixMinus", "-a ^ 2", {"a", "2", "^", "-"}},
    {"PrefixMinusBindsBeforeTimes", "-a * 2", {"a", "-", "2", "*"}},
    {"PrefixMinusAfterPower", "2 ^ -1", {"2", "1", "-", "^"}},
    {"NotAfterPlus", "(a) + !b", {"a", "b", "!", "+"}},
    {"NotTakesTheComparison", "!a = 1", {"a", "1", "=", "!"}},
    {"NotBindsBeforeAnd", "!a && b", {"a", "!", "b", "&&"}},
    {"AndBindsBeforeOr", "a = 1 || b = 2 && c", {"a", "1", "=", "b", "2", "=", "c", "&&", "||"}},
    {"ParenthesesGroup", "(a + b) * c", {"a", "b", "+", "c", "*"}},
    {"FourLevelsOfPrecedence", "a + b * c = 7 && !x", {"a", "b", "c", "*", "+", "7", "=", "x", "!", "&&"}},
    {"PowerBeforeTimesBeforePlus", "a + b * c ^ d", {"a", "b", "c", "d", "^", "*", "+"}},
    {"TimesBeforePlus", "a * b + c", {"a", "b", "*", "c", "+"}},
    {"ConcatenationIsLeftAssociative", "a & b & c", {"a", "b", "&", "c", "&"}},
    {"ModuloAndDivideLeftToRight", "a % b / c", {"a", "b", "%", "c", "/"}},
    {"PlusBindsBeforeAnd", "a && b + 1", {"a", "b", "1", "+", "&&"}},
    {"ComparisonsLeftToRight", "a = b = c", {"a", "b", "=", "c", "="}},
    {"GroupThenTimes", "(a) * 2", {"a", "2", "*"}},
    {"GroupToTheNegatedPowerThenTimes", "(a) ^ -b * 2", {"a", "b", "-", "^", "2", "*"}},
    {"GroupTimesNegatedPower", "(a) * -b ^ 2", {"a", "b", "2", "^", "-", "*"}},
    {"MinusBeforeAGroup", "-(a + b)", {"a", "b", "+", "-"}},
    {"PrefixPlus", "+a", {"a", "+"}},
    {"NestedParentheses", "((a))", {"a"}},
    {"OrIsLeftAssociative", "a || b || c", {"a", "b", "||", "c", "||"}},
    {"AndIsLeftAssociative", "a && b && c", {"a", "b", "&&", "c", "&&"}},
    {"OperatorWords", "a and not b", {"a", "b", "!", "&&"}},
    {"OperatorWordsIgnoreCase", "a AND b OR NOT c", {"a", "b", "&&", "c", "!", "||"}},
    {"ComparisonWord", "a EQ b", {"a", "b", "EQ"}},
    {"ComparisonWordAndTextComparison",
     "a gte 1 && b !=$ \"x\"",
     {"a", "1", "gte", "b", "\"x\"", "!=$", "&&"}},
    {"Contains", "a ? \"b\"", {"a", "\"b\"", "?"}},
    {"DoesNotContain", "a !? b", {"a", "b", "!?"}},
    {"GroupThenOr", "(a) || b", {"a", "b", "||"}},
    {"GroupComparedThenAnd", "(a) = 1 && b", {"a", "1", "=", "b", "&&"}},
    // Inputs where reducing past a waiting prefix operator would build a broken list.
    {"WaitingNotTakesTheComparison", "(a) + !b = c", {"a", "b", "c", "=", "!", "+"}},
    {"WaitingMinusTakesThePower", "2 ^ -1 ^ 2", {"2", "1", "2", "^", "-", "^"}},
    {"WaitingNotTakesTheSum", "(a) * !b + c", {"a", "b", "c", "+", "!", "*"}},
    {"WaitingNotTakesTheProduct", "(a) ^ !b * c", {"a", "b", "c", "*", "!", "^"}},
    {"WaitingMinusTakesTwoPowers", "a * -b ^ c ^ d", {"a", "b", "c", "^", "d", "^", "-", "*"}},
    // Operands.
    {"CallIsOneOperand", "Len(x, 2) + 1", {"Len(x, 2)", "1", "+"}},
    {"BlankBeforeTheCallParenthesis", "Len (x)", {"Len(x)"}},
    {"CallWithDoubledQuote", "Len(\"a\"\"b\")", {"Len(\"a\"\"b\")"}},
    {"CallWithQuotedParenthesis", "Len( \"(\" , 2 )", {"Len( \"(\" , 2 )"}},
    {"NestedCalls", "Mid(Left(a, 3), 1, 2) & b", {"Mid(Left(a, 3), 1, 2)", "b", "&"}},
    {"CallsWithHashes", "Len(#x#) + Len(\"##\")", {"Len(#x#)", "Len(\"##\")", "+"}},
    {"QueryColumn", "q.col", {"q.col"}},
    {"QueryColumnAfterBlank", "q. col", {"q.col"}},
    {"Subscript", "a[i + 1]", {"a[i + 1]"}},
    {"NestedSubscript", "a [b[1]] * 2", {"a[b[1]]", "2", "*"}},
    {"ExpressionOperand", "#x# + 1", {"#x#", "1", "+"}},
    {"StringWithDoubledQuote", "\"a\"\"b\" & c", {"\"a\"b\"", "c", "&"}},
    {"TrailingHashIgnored", "a #", {"a"}},
    {"EmptyInput", "", {""}},
    {"MissingRightOperand", "a +", {"a", "", "+"}},
};

// One row; a failed parse ends only this row.
void expect_postfix(const PostfixCase& c) {
  ExprList list;
  // A fatal assertion returns from the enclosing function, which must therefore return void; here
  // that is this helper, and the caller's loop goes on with the next row.
  ASSERT_TRUE(parse_expression_list(c.input, list)) << c.input;
  EXPECT_EQ(postfix(list), c.expected) << c.input;
  // Checks the shape apart from the expected texts, so a row whose expectation was copied from a
  // broken list still fails.
  EXPECT_TRUE(well_formed(list)) << c.input;
}

TEST(PostfixTable, GivesPostfixOrder) {
  for (const PostfixCase& c : kPostfixCases) {
    SCOPED_TRACE(c.name);
    expect_postfix(c);
  }
}

TEST(ParserTest, OperatorWordsStoreSymbols) {
  ExprList list;
  ASSERT_TRUE(parse_expression_list("a and b or not c", list));
  EXPECT_EQ(postfix(list), (std::vector<std::string>{"a", "b", "&&", "c", "!", "||"}));
  // The list is a, b, &&, c, !, ||, so indexes 2, 4 and 5 are the operators. AND, OR and NOT are
  // stored as symbols, whereas a comparison word keeps its own spelling, as the "EQ" row of the
  // table shows.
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
    // Fatal, since the checks below index the first node.
    ASSERT_EQ(list.size(), 1u) << c.input;
    EXPECT_EQ(list[0].kind, NODE_OPERAND);
    // Operands carry -1, which lies below the operator precedences.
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
  // The inputs fail at different stages. "a b" parses "a" and then finds a token left over; in
  // "()" the ")" is taken as the operand, so the closing bracket is missing; "Len(x" runs out of
  // text inside the call.
  for (const std::string& input : cases) {
    Lexer lexer;
    // Only the first 40 characters go into a failure message, as some inputs run past a thousand.
    EXPECT_EQ(parse_expression(lexer, input), 0) << input.substr(0, 40);
    // "a b" has already put "a" in the output when it fails, so this holds only because the
    // failure path clears both lists.
    EXPECT_TRUE(lexer.output.empty());
    EXPECT_EQ(lexer.depth(), 0);
  }
}

TEST(ParserTest, NodeStackLimit) {
  const auto nested = [](std::size_t n) { return std::string(n, '(') + "a" + std::string(n, ')'); };
  ExprList list;
  // Each open "(" holds one stack entry until its ")" arrives, and the operand needs one more:
  // kMaxNodeStack - 1 brackets fill the stack exactly.
  EXPECT_TRUE(parse_expression_list(nested(kMaxNodeStack - 1), list));
  EXPECT_EQ(postfix(list), std::vector<std::string>{"a"});
  // Here the brackets alone take the whole stack and the operand finds no room.
  EXPECT_FALSE(parse_expression_list(nested(kMaxNodeStack), list));
  // The stack limit also bounds the recursion: the first "(" that does not fit is refused before
  // the parser descends again, so 100000 brackets cannot exhaust the call stack.
  EXPECT_FALSE(parse_expression_list(nested(100000), list));

  std::string signs;
  // Each repeat leaves two entries waiting, the sign and the bracket, so 200 repeats ask for 400
  // before the operand.
  for (int i = 0; i < 200; ++i) signs += "-(";
  EXPECT_FALSE(parse_expression_list(signs + "a" + std::string(200, ')'), list));

  // Long flat chains need no depth at all.
  std::string chain = "a";
  // Gives a || b + c && d || b and so on. An arriving operator reduces the waiting ones of equal
  // or higher precedence, and the next "||" folds the whole chain so far into one value, so the
  // stack never holds more than five entries.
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
  // A message appears only for a call whose name is a valid identifier but unknown. "1x(2)" fails
  // the identifier test first and prints nothing, a subscript is tested for an identifier alone,
  // and a bare "Foo" is not checked.
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    ExprList list;
    // The result is kept and compared after the capture ends; a failure reported earlier would
    // land in the captured text.
    const bool ok = parse_expression_list(c.input, list, /*check_names=*/true);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ok, c.ok) << c.input;
    EXPECT_EQ(printed, c.printed) << c.input;
  }
  ExprList list;
  EXPECT_TRUE(parse_expression_list("Foo(1)", list));  // without the check any name may be called
}

TEST(ParserTest, NameMessagesGoToTheStreamSet) {
  std::FILE* stream = std::tmpfile();
  ASSERT_NE(stream, nullptr);
  set_parser_message_stream(stream);
  testing::internal::CaptureStdout();
  ExprList list;
  // Not fatal on purpose: an early return here would leave the parser printing to this test's
  // stream and the capture still running.
  EXPECT_FALSE(parse_expression_list("Nope(1)", list, /*check_names=*/true));
  // Must come before the fclose below, or a later name message would be written to a closed
  // stream.
  set_parser_message_stream(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // Goes back to the start of the message; C also requires a repositioning call between writing
  // and reading the same stream.
  std::rewind(stream);
  char buf[64] = {};
  // The string is built from the count fread returns, so a short or missing message shows up as a
  // mismatch.
  EXPECT_EQ(std::string(buf, std::fread(buf, 1, sizeof buf, stream)), "Illegal function name: Nope\n");
  std::fclose(stream);
}

// The checker knows every built-in but the four its table marks.
TEST(ParserTest, CheckModeKnowsTheBuiltinsOfItsTable) {
  for (const std::string name : {"weekday", "Escape", "VyxGetConnection", "IsDate", "CurrentPath"}) {
    const bool known = name == "IsDate" || name == "CurrentPath";
    testing::internal::CaptureStdout();
    ExprList list;
    EXPECT_EQ(parse_expression_list(name + "(x)", list, /*check_names=*/true), known) << name;
    // The message repeats the name as the expression spells it, here "weekday" in lower case,
    // although the lookup ignores case.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), known ? "" : "Illegal function name: " + name + "\n");
  }
}

TEST(ParserTest, KeepDoubledQuotesReachesOperands) {
  ExprList list;
  ASSERT_TRUE(parse_expression_list("\"a\"\"b\"", list, false, /*keep_doubled_quotes=*/true));
  // By default the same input gives "a"b" with the pair folded, as the StringWithDoubledQuote row
  // shows. Text inside a call keeps its pairs in either mode, because it is copied from the
  // source.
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
    // Which inputs parse is left open. A lone ")" is accepted as an operand, for example, so only
    // the shape of a successful result is checked.
    if (parse_expression_list(input, list)) {
      EXPECT_TRUE(well_formed(list)) << input;
    }
  }
}

TEST(ParserTest, LexerStateForTheCaller) {
  Lexer lexer;
  // Position 7 lies beyond the five characters of "a + 1", so the parse succeeds only if it resets
  // the position itself; the hash mode set next is likewise overwritten.
  lexer.position = 7;
  lexer.hash_mode = kHashPlain;
  ASSERT_EQ(parse_expression(lexer, "a + 1"), 1);
  EXPECT_EQ(lexer.depth(), 0);
  // An empty stack with a filled output counts as finished, so a second call is harmless; with
  // both empty the result would be 0.
  EXPECT_EQ(finish_parse(lexer), 1);  // nothing left to reduce
  EXPECT_EQ(postfix(lexer.output), (std::vector<std::string>{"a", "1", "+"}));
  // A second parse with the same Lexer starts afresh.
  ASSERT_EQ(parse_expression(lexer, "b"), 1);
  // Without the clearing at the start of a parse, the three nodes of the first one would still
  // stand before "b".
  EXPECT_EQ(postfix(lexer.output), std::vector<std::string>{"b"});
}

TEST(ParserTest, PushNodeBuildsGroups) {
  Lexer lexer;
  ASSERT_EQ(push_node(lexer, "a", true, NODE_OPERAND, {}, -1), 1);
  ASSERT_EQ(push_node(lexer, {}, false, NODE_BINARY, "*", PRECEDENCE_PRODUCT), 1);
  ASSERT_EQ(push_node(lexer, "b", true, NODE_OPERAND, {}, -1), 1);
  ASSERT_EQ(push_node(lexer, {}, false, NODE_BINARY, "+", PRECEDENCE_SUM), 1);  // reduces "*"
  // "+" (12) meets the waiting "*" (14) and reduces it: the output becomes a, b, * and the stack
  // holds that one value and the "+".
  EXPECT_EQ(lexer.depth(), 2);
  ASSERT_EQ(push_node(lexer, "c", true, NODE_OPERAND, {}, -1), 1);
  ASSERT_EQ(finish_parse(lexer), 1);
  EXPECT_EQ(postfix(lexer.output), (std::vector<std::string>{"a", "b", "*", "c", "+"}));

  Lexer broken;  // an operator with nothing to take
  // The push succeeds because a binary operator looks only at operators already waiting; the
  // missing operands come to light when finish_parse tries to reduce it.
  ASSERT_EQ(push_node(broken, {}, false, NODE_BINARY, "+", PRECEDENCE_SUM), 1);
  EXPECT_EQ(finish_parse(broken), 0);
  Lexer two;  // two values side by side do not form one expression
  push_node(two, "a", true, NODE_OPERAND, {}, -1);
  push_node(two, "b", true, NODE_OPERAND, {}, -1);
  // With no operator there is nothing to reduce, and the two values left on the stack break the
  // rule that exactly one remains.
  EXPECT_EQ(finish_parse(two), 0);
}

}  // namespace
}  // namespace vyx
