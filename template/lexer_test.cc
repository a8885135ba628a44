// Tests of the lexer: token tables in the three hash modes, value tokens, limits, lines and classifiers.
#include "template/lexer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/file.h"
#include "tests/support/temp_dir.h"

namespace vyx {
namespace {

// One token as the tables write it: its code, its text and the white space read before it. The
// defaulted comparison covers all three members, so a row also fails when only the white space is
// wrong.
struct Tok {
  int code;
  std::string text;
  // Empty by default, so a row names white space only where the lexer should report some. A row
  // that leaves it out still demands that there was none.
  std::string ws = "";
  bool operator==(const Tok&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Tok.
// Without it, a failed comparison would not show readable tokens.
void PrintTo(const Tok& t, std::ostream* os) {
  *os << "{" << t.code << ", \"" << t.text << "\", ws \"" << t.ws << "\"}";
}

// Every token of a text up to the end (the end itself not included).
std::vector<Tok> all_tokens(std::string_view text, int mode) {
  // One lexer serves the whole text: it keeps the read position between calls, while the text
  // itself is passed in again each time.
  Lexer lexer;
  lexer.hash_mode = static_cast<HashMode>(mode);
  std::vector<Tok> out;
  std::string token;
  // The bound turns a lexer that never reports the end into a failed comparison instead of a test
  // that hangs.
  for (int guard = 0; guard < 10000; ++guard) {
    const int code = read_token(lexer, text, token);
    // Whatever the last call left in token and ws is dropped here. Trailing white space and
    // unclosed expressions therefore need tests of their own, further down.
    if (code == TOKEN_END) break;
    out.push_back({code, token, lexer.ws});
  }
  return out;
}

// The same from a file holding the text (binary, so that bytes pass unchanged).
std::vector<Tok> all_file_tokens(std::string_view text, int mode) {
  // Declared before the file, so it is destroyed after it: the file object is gone before the
  // directory object that holds its path.
  test::TempDir dir;
  dir.write("source.vyx", text);
  File file = File::open(dir.file("source.vyx"), "rb");
  // An ASSERT macro returns without a value and would not compile in a function that returns a
  // vector, so a failed open is only recorded and the reading goes on.
  EXPECT_TRUE(file.is_open());
  Lexer lexer;
  lexer.hash_mode = static_cast<HashMode>(mode);
  std::vector<Tok> out;
  std::string token;
  for (int guard = 0; guard < 10000; ++guard) {
    const int code = read_token(lexer, file, token);
    if (code == TOKEN_END) break;
    out.push_back({code, token, lexer.ws});
  }
  EXPECT_EQ(lexer.line, 0);  // lines are counted on text sources only
  return out;
}

// The tables run each in one test: a row takes microseconds, a process of its own many milliseconds. Each
// row's name shows in the trace of a failure.
struct TokenCase {
  const char* name;
  // Cast to HashMode by the helpers: -1 makes each "#" plain punctuation, 0 reads "#...#" as one
  // expression and keeps an escaped "##" as it is, 1 does the same but writes the escaped pair as
  // one "#".
  int mode;
  std::string input;
  std::vector<Tok> expected;
};

// Both sources run these rows, so a new row must hold for text and file alike. A number takes one
// dot: "1.2.3" gives "1.2" and ".3". Digits running straight into letters make a word ("12abc"),
// but after a dot the number ends first ("12.5abc"). In modes 0 and 1 the place of "##" decides
// its meaning: within the parentheses of "#Len(a##b)#" it is an escaped mark, in "#x + 1##y#" it
// closes one expression and opens the next, and outside an expression it is a single punctuation
// token.
const TokenCase kTokenCases[] = {
    {"TwoIdentifiers", 0, "abc def", {{TOKEN_IDENTIFIER, "abc"}, {TOKEN_IDENTIFIER, "def", " "}}},
    {"WhiteSpaceBeforeAToken", 0, "  \r\nx", {{TOKEN_IDENTIFIER, "x", "  \r\n"}}},
    {"CarriageReturnStaysInAWord", 0, "x\r\ny", {{TOKEN_WORD, "x\r"}, {TOKEN_IDENTIFIER, "y", "\n"}}},
    {"TabsAreWhiteSpace", 0, "\tx\ty", {{TOKEN_IDENTIFIER, "x", "\t"}, {TOKEN_IDENTIFIER, "y", "\t"}}},
    {"KeywordsIgnoreCase",
     0,
     "Select FROM where and Or not and2",
     {{TOKEN_SELECT, "Select"},
      {TOKEN_FROM, "FROM", " "},
      {TOKEN_WHERE, "where", " "},
      {TOKEN_AND, "and", " "},
      {TOKEN_OR, "Or", " "},
      {TOKEN_NOT, "not", " "},
      {TOKEN_IDENTIFIER, "and2", " "}}},
    {"NumbersWordsAndIdentifiers",
     0,
     "12 12abc _x x_1 $x",
     {{TOKEN_NUMBER, "12"},
      {TOKEN_WORD, "12abc", " "},
      {TOKEN_WORD, "_x", " "},
      {TOKEN_IDENTIFIER, "x_1", " "},
      {TOKEN_WORD, "$x", " "}}},
    {"DecimalNumbers",
     0,
     "12. .5 3.25",
     {{TOKEN_NUMBER, "12."}, {TOKEN_NUMBER, ".5", " "}, {TOKEN_NUMBER, "3.25", " "}}},
    {"DotBeforeALetter", 0, ".a", {{TOKEN_PUNCT, "."}, {TOKEN_IDENTIFIER, "a"}}},
    {"DotBetweenNames", 0, "a.b", {{TOKEN_IDENTIFIER, "a"}, {TOKEN_PUNCT, "."}, {TOKEN_IDENTIFIER, "b"}}},
    {"SecondDotStartsANumber", 0, "1.2.3", {{TOKEN_NUMBER, "1.2"}, {TOKEN_NUMBER, ".3"}}},
    {"NumberBeforeLetters", 0, "12.5abc", {{TOKEN_NUMBER, "12.5"}, {TOKEN_IDENTIFIER, "abc"}}},
    {"ExclamationOperators",
     0,
     "!= !=$ !? !x",
     {{TOKEN_NOT_EQUAL, "!="},
      {TOKEN_NOT_EQUAL, "!=$", " "},
      {TOKEN_OPERATOR, "!?", " "},
      {TOKEN_PUNCT, "!", " "},
      {TOKEN_IDENTIFIER, "x"}}},
    {"EqualsOperators", 0, "= =$", {{TOKEN_OPERATOR, "="}, {TOKEN_OPERATOR, "=$", " "}}},
    {"DoubledEqualsIsTwoOperators", 0, "==", {{TOKEN_OPERATOR, "="}, {TOKEN_OPERATOR, "="}}},
    {"LessThanThenEquals", 0, "<=", {{TOKEN_PUNCT, "<"}, {TOKEN_OPERATOR, "="}}},
    {"DoubledAndSinglePunctuation",
     0,
     "&& & || | :: : ?",
     {{TOKEN_AND, "&&"},
      {TOKEN_PUNCT, "&", " "},
      {TOKEN_OR, "||", " "},
      {TOKEN_PUNCT, "|", " "},
      {TOKEN_DOUBLE_COLON, "::", " "},
      {TOKEN_PUNCT, ":", " "},
      {TOKEN_PUNCT, "?", " "}}},
    {"ArithmeticOperators",
     0,
     "%*/^+-",
     {{TOKEN_OPERATOR, "%"},
      {TOKEN_OPERATOR, "*"},
      {TOKEN_OPERATOR, "/"},
      {TOKEN_OPERATOR, "^"},
      {TOKEN_PLUS, "+"},
      {TOKEN_MINUS, "-"}}},
    {"MinusBeforeANumber", 0, "-5", {{TOKEN_MINUS, "-"}, {TOKEN_NUMBER, "5"}}},
    {"NegativeNumberAfterEquals",
     0,
     "a=-1",
     {{TOKEN_IDENTIFIER, "a"}, {TOKEN_OPERATOR, "="}, {TOKEN_MINUS, "-"}, {TOKEN_NUMBER, "1"}}},
    {"PunctuationMarks",
     0,
     "\"'(),;<>[\\]{}",
     {{TOKEN_PUNCT, "\""},
      {TOKEN_PUNCT, "'"},
      {TOKEN_PUNCT, "("},
      {TOKEN_PUNCT, ")"},
      {TOKEN_PUNCT, ","},
      {TOKEN_PUNCT, ";"},
      {TOKEN_PUNCT, "<"},
      {TOKEN_PUNCT, ">"},
      {TOKEN_PUNCT, "["},
      {TOKEN_PUNCT, "\\"},
      {TOKEN_PUNCT, "]"},
      {TOKEN_PUNCT, "{"},
      {TOKEN_PUNCT, "}"}}},
    {"CallParentheses",
     0,
     "ab(c)",
     {{TOKEN_IDENTIFIER, "ab"}, {TOKEN_PUNCT, "("}, {TOKEN_IDENTIFIER, "c"}, {TOKEN_PUNCT, ")"}}},
    // "#" in the three hash modes.
    {"NameBetweenHashes_PlainHash",
     -1,
     "#a#",
     {{TOKEN_PUNCT, "#"}, {TOKEN_IDENTIFIER, "a"}, {TOKEN_PUNCT, "#"}}},
    {"DoubledHash_PlainHash", -1, "##", {{TOKEN_PUNCT, "#"}, {TOKEN_PUNCT, "#"}}},
    {"ExpressionThenName_KeepDoubledHash", 0, "#a#b", {{TOKEN_EXPRESSION, "#a#"}, {TOKEN_IDENTIFIER, "b"}}},
    {"ExpressionThenName_HalveDoubledHash", 1, "#a#b", {{TOKEN_EXPRESSION, "#a#"}, {TOKEN_IDENTIFIER, "b"}}},
    {"DoubledHashOutsideAnExpression_KeepDoubledHash",
     0,
     "x ## y",
     {{TOKEN_IDENTIFIER, "x"}, {TOKEN_PUNCT, "##", " "}, {TOKEN_IDENTIFIER, "y", " "}}},
    {"DoubledHashOutsideAnExpression_HalveDoubledHash",
     1,
     "x ## y",
     {{TOKEN_IDENTIFIER, "x"}, {TOKEN_PUNCT, "#", " "}, {TOKEN_IDENTIFIER, "y", " "}}},
    {"ExpressionOverLines_KeepDoubledHash", 0, "# a\n b #", {{TOKEN_EXPRESSION, "# a\n b #"}}},
    {"ExpressionsSideBySide_KeepDoubledHash",
     0,
     "#x + 1##y#",
     {{TOKEN_EXPRESSION, "#x + 1#"}, {TOKEN_EXPRESSION, "#y#"}}},
    {"ExpressionsSideBySide_HalveDoubledHash",
     1,
     "#x + 1##y#",
     {{TOKEN_EXPRESSION, "#x + 1#"}, {TOKEN_EXPRESSION, "#y#"}}},
    {"ShortExpressionsSideBySide_KeepDoubledHash",
     0,
     "#a##b#",
     {{TOKEN_EXPRESSION, "#a#"}, {TOKEN_EXPRESSION, "#b#"}}},
    {"DoubledHashInACall_KeepDoubledHash", 0, "#Len(a##b)#", {{TOKEN_EXPRESSION, "#Len(a##b)#"}}},
    {"DoubledHashInACall_HalveDoubledHash", 1, "#Len(a##b)#", {{TOKEN_EXPRESSION, "#Len(a#b)#"}}},
    {"DoubledHashInACall_PlainHash",
     -1,
     "#Len(a##b)#",
     {{TOKEN_PUNCT, "#"},
      {TOKEN_IDENTIFIER, "Len"},
      {TOKEN_PUNCT, "("},
      {TOKEN_IDENTIFIER, "a"},
      {TOKEN_PUNCT, "#"},
      {TOKEN_PUNCT, "#"},
      {TOKEN_IDENTIFIER, "b"},
      {TOKEN_PUNCT, ")"},
      {TOKEN_PUNCT, "#"}}},
};

TEST(TokenTable, ReadsTokensWithTheirCodesAndWhiteSpace) {
  for (const TokenCase& c : kTokenCases) {
    SCOPED_TRACE(c.name);
    // Whole vectors are compared, so a missing, extra or reordered token fails the row as well as
    // a wrong one.
    EXPECT_EQ(all_tokens(c.input, c.mode), c.expected) << "mode " << c.mode << " input \"" << c.input << "\"";
  }
}

TEST(TokenTable, ReadsTheSameFromAFile) {
  for (const TokenCase& c : kTokenCases) {
    SCOPED_TRACE(c.name);
    // The expected tokens are the same objects as for text, so the two ways of reading cannot
    // drift apart unnoticed on these inputs.
    EXPECT_EQ(all_file_tokens(c.input, c.mode), c.expected)
        << "mode " << c.mode << " input \"" << c.input << "\"";
  }
}

TEST(LexerTest, EndOfSourceGivesEmptyTokenAndTrailingWhiteSpace) {
  Lexer lexer;
  // Starts with old content, so that the check for an empty token proves the lexer cleared it at
  // the end.
  std::string token = "stale";
  const std::string_view text = "a  \n";
  EXPECT_EQ(read_token(lexer, text, token), TOKEN_IDENTIFIER);
  EXPECT_EQ(read_token(lexer, text, token), TOKEN_END);
  EXPECT_EQ(token, "");
  // White space with no token after it is handed over together with the end code.
  EXPECT_EQ(lexer.ws, "  \n");
  // Reading on at the end is allowed and gives the end again, but ws is now empty: the trailing
  // white space is reported once.
  EXPECT_EQ(read_token(lexer, text, token), TOKEN_END);
  EXPECT_EQ(lexer.ws, "");
}

// An expression without its closing mark gives the end code, yet the token holds the text read so
// far. That is how a caller can tell it from a plain end, where the token is empty.
TEST(LexerTest, UnclosedExpressionTokenEndsWithWhatWasRead) {
  for (int mode : {0, 1}) {
    Lexer lexer;
    lexer.hash_mode = static_cast<HashMode>(mode);
    std::string token;
    EXPECT_EQ(read_token(lexer, "#a", token), TOKEN_END);
    EXPECT_EQ(token, "#a");
    // Setting the position back is enough to start on a new text here, because the text comes with
    // each call.
    lexer.position = 0;
    EXPECT_EQ(read_token(lexer, "#", token), TOKEN_END);
    EXPECT_EQ(token, "#");
  }
}

TEST(LexerTest, NulByteEndsATextSource) {
  Lexer lexer;
  std::string token;
  // The length is given because a string built from the literal alone would stop at the NUL byte
  // and never put it before the lexer.
  const std::string text("ab\0cd", 5);
  EXPECT_EQ(read_token(lexer, text, token), TOKEN_IDENTIFIER);
  EXPECT_EQ(token, "ab");
  EXPECT_EQ(read_token(lexer, text, token), TOKEN_END);
  EXPECT_EQ(read_token(lexer, text, token), TOKEN_END);
  // The position stays on the NUL byte (index 2) however often the end is read, so "cd" is never
  // reached.
  EXPECT_EQ(lexer.position, 2);
}

// A byte 0xff held in a signed char has the value -1, which is also the usual value of EOF. The
// file reader must keep the two apart, or the text would end at the first such byte, be it in a
// word or in an expression.
TEST(LexerTest, ByteFFDoesNotEndAFileSource) {
  EXPECT_EQ(
      all_file_tokens("a\xff b \xff", 0),
      (std::vector<Tok>{{TOKEN_WORD, "a\xff"}, {TOKEN_IDENTIFIER, "b", " "}, {TOKEN_WORD, "\xff", " "}}));
  EXPECT_EQ(all_file_tokens("#x\xff#", 0), (std::vector<Tok>{{TOKEN_EXPRESSION, "#x\xff#"}}));
  // A NUL byte, on the other hand, ends a file source just as it ends a text: "b" is not read.
  EXPECT_EQ(all_file_tokens(std::string("a\0b", 3), 0), (std::vector<Tok>{{TOKEN_IDENTIFIER, "a"}}));
}

TEST(LexerTest, ValueTokenFromAFile) {
  test::TempDir dir;
  dir.write("source.vyx", "\"a  \"\" b\" rest");
  File file = File::open(dir.file("source.vyx"), "rb");
  ASSERT_TRUE(file.is_open());
  Lexer lexer;
  std::string token;
  EXPECT_EQ(read_value_token(lexer, file, true, token), TOKEN_STRING);
  // The outer quotes stay because the flag is true, and the doubled quote inside comes out as one.
  EXPECT_EQ(token, "\"a  \" b\"");
  EXPECT_EQ(read_value_token(lexer, file, true, token), TOKEN_IDENTIFIER);
  EXPECT_EQ(token, "rest");
  // The blank after the closing quote is still there for the next token, so reading ahead past the
  // quote loses nothing from a file either.
  EXPECT_EQ(lexer.ws, " ");
}

TEST(LexerTest, OverLongWordIsCutAndReadToItsEnd) {
  const std::string text = std::string(2000, 'w') + " next";
  Lexer lexer;
  std::string token;
  EXPECT_EQ(read_token(lexer, text, token), TOKEN_IDENTIFIER);
  // The token keeps the first kMaxTokenLength characters. The rest of the word is read and
  // dropped; otherwise the next call would return the leftover "w"s as a word of their own.
  EXPECT_EQ(token, std::string(kMaxTokenLength, 'w'));
  EXPECT_TRUE(lexer.token_cut);
  EXPECT_EQ(read_token(lexer, text, token), TOKEN_IDENTIFIER);
  EXPECT_EQ(token, "next");
  // The cut mark belongs to the latest token only and is cleared by the next read, so a caller has
  // to look at it before reading on.
  EXPECT_FALSE(lexer.token_cut);
}

TEST(LexerTest, OverLongWhiteSpaceIsShortened) {
  const std::string text = std::string(300, ' ') + "x";
  Lexer lexer;
  std::string token;
  EXPECT_EQ(read_token(lexer, text, token), TOKEN_IDENTIFIER);
  // Blanks beyond kMaxWhiteSpace are read but not stored: ws is then shorter than the source, and
  // the token behind them still comes out right.
  EXPECT_EQ(lexer.ws, std::string(kMaxWhiteSpace, ' '));
  EXPECT_EQ(token, "x");
}

// A cut expression token must not pass for a complete one: it is marked cut and never ends in its closing
// mark, even when the cut falls right after an escaped "##".
TEST(LexerTest, CutExpressionTokenNeverLooksComplete) {
  // With "#(" in front, the full filler makes kMaxTokenLength - 1 characters, so in the last text
  // the first "#" of the pair would take the final free place. The open parenthesis is what makes
  // "##" an escaped pair; without it the first mark would close the expression.
  const std::string filler(kMaxTokenLength - 3, 'a');
  const std::string inputs[] = {
      "#" + std::string(2000, 'a') + "# next",
      "#(" + filler.substr(1) + "##" + "bbbb# next",  // the escaped pair straddles the limit
      "#(" + filler + "##" + "bbbb# next",            // the limit falls between the two marks
  };
  for (int mode : {0, 1}) {
    for (const std::string& text : inputs) {
      Lexer lexer;
      lexer.hash_mode = static_cast<HashMode>(mode);
      std::string token;
      EXPECT_EQ(read_token(lexer, text, token), TOKEN_EXPRESSION);
      EXPECT_TRUE(lexer.token_cut);
      // An upper bound and not an exact length, as the token may have to stop short of the limit
      // to avoid ending in a mark.
      EXPECT_LE(token.size(), kMaxTokenLength);
      EXPECT_NE(token.back(), '#');
      // The cut expression was read through to its real closing mark, so the next token starts
      // behind it and not among the "b"s.
      EXPECT_EQ(read_token(lexer, text, token), TOKEN_IDENTIFIER);
      EXPECT_EQ(token, "next");
    }
  }
}

TEST(LexerTest, PushBackAcrossLineFeedRestoresLineCount) {
  Lexer lexer;
  const std::string_view text = "a\nb\n";
  std::string token;
  EXPECT_EQ(read_token(lexer, text, token), TOKEN_IDENTIFIER);
  EXPECT_EQ(lexer.line, 0);  // the line feed ending "a" was read and pushed back
  EXPECT_EQ(read_token(lexer, text, token), TOKEN_IDENTIFIER);
  EXPECT_EQ(lexer.line, 1);
  // Reading single characters counts lines as well: this takes the second line feed, and the count
  // goes from 1 to 2.
  EXPECT_EQ(lexer_read_char(lexer, text), '\n');
  EXPECT_EQ(lexer.line, 2);
  lexer_unread_char(lexer, text, '\n');
  EXPECT_EQ(lexer.line, 1);
  // Goes back two characters, from position 3 to 1, and over one line feed, so the line drops from
  // 1 to 0.
  unread_text(lexer, text, "\nb");
  EXPECT_EQ(lexer.position, 1);
  EXPECT_EQ(lexer.line, 0);
  unread_text(lexer, text, "xyz");  // never below the start
  EXPECT_EQ(lexer.position, 0);
}

// One row for read_value_token, which takes a quoted string as a single token and reads other
// input as ordinary tokens.
struct ValueCase {
  const char* name;
  std::string input;
  // True leaves the enclosing quotes in the token, false takes them off. The code is TOKEN_STRING
  // either way, so with false only the code tells a string from a bare word.
  bool with_quotes;
  // Goes into the lexer, not into the call: true leaves a doubled quote inside the string as two
  // characters, false makes it one.
  bool keep_doubled_quotes;
  int code;
  std::string token;
  std::string next;  // the token read after it ("" at the end)
};

// The second token is checked too, as an error in finding the closing quote often shows only
// there. A doubled quote does not end the string, also within an expression inside it. An unclosed
// string takes the rest of the text and gives the end code, not TOKEN_STRING.
const ValueCase kValueCases[] = {
    {"DoubledQuoteGivesOne", "\"a  \"\" b\" rest", true, false, TOKEN_STRING, "\"a  \" b\"", "rest"},
    {"DoubledQuoteKept", "\"a  \"\" b\" rest", true, true, TOKEN_STRING, "\"a  \"\" b\"", "rest"},
    {"QuotesTakenOff", "\"a  \"\" b\" rest", false, false, TOKEN_STRING, "a  \" b", "rest"},
    {"UnclosedStringRunsToTheEnd", "\"abc", true, false, TOKEN_END, "\"abc", ""},
    {"EmptyString", "\"\" x", true, false, TOKEN_STRING, "\"\"", "x"},
    {"BlanksInsideQuotesKept", "\" a \" x", false, false, TOKEN_STRING, " a ", "x"},
    {"TwoStrings", "\"a\" \"b\"", true, false, TOKEN_STRING, "\"a\"", "\"b\""},
    {"DoubledQuoteInAnExpressionGivesOne", "\"x=#a\"\"b#\" y", true, false, TOKEN_STRING, "\"x=#a\"b#\"",
     "y"},
    {"DoubledQuoteInAnExpressionKept", "\"x=#a\"\"b#\" y", true, true, TOKEN_STRING, "\"x=#a\"\"b#\"", "y"},
    {"StringAtTheEnd", "\"a\"", true, false, TOKEN_STRING, "\"a\"", ""},
    {"UnquotedName", "plain more", true, false, TOKEN_IDENTIFIER, "plain", "more"},
    // The white space after the closing quote is read again, whatever its length.
    {"LongWhiteSpaceAfterTheString", "\"a\"" + std::string(300, ' ') + "b", true, false, TOKEN_STRING,
     "\"a\"", "b"},
    {"LongWhiteSpaceThenALongWord", "\"a\"" + std::string(300, ' ') + std::string(1500, 'w') + " b", true,
     false, TOKEN_STRING, "\"a\"", std::string(kMaxTokenLength, 'w')},
};

TEST(ValueTokenTable, ReadsQuotedStringsWhole) {
  for (const ValueCase& c : kValueCases) {
    SCOPED_TRACE(c.name);
    Lexer lexer;
    lexer.keep_doubled_quotes = c.keep_doubled_quotes;
    std::string token;
    EXPECT_EQ(read_value_token(lexer, c.input, c.with_quotes, token), c.code) << c.input;
    EXPECT_EQ(token, c.token) << c.input;
    // The code of this second read is not compared, only its text; an empty expected text stands
    // for the end of the source.
    read_value_token(lexer, c.input, c.with_quotes, token);
    EXPECT_EQ(token, c.next) << c.input;
  }
}

TEST(LexerTest, ValueTokenLeavesWhiteSpaceAfterClosingQuote) {
  Lexer lexer;
  std::string token;
  const std::string_view text = "\"a\"  rest";
  EXPECT_EQ(read_value_token(lexer, text, true, token), TOKEN_STRING);
  // No white space stands before the string: after a quoted value, ws holds what follows the
  // closing quote. The next read reports the same two blanks again, so code that adds up ws over
  // both reads would count them twice.
  EXPECT_EQ(lexer.ws, "  ");
  EXPECT_EQ(read_value_token(lexer, text, true, token), TOKEN_IDENTIFIER);
  EXPECT_EQ(lexer.ws, "  ");
}

TEST(LexerTest, LongQuotedStringIsCutAndReadToItsClosingQuote) {
  Lexer lexer;
  std::string token;
  const std::string text = "\"" + std::string(3000, 's') + "\" after";
  EXPECT_EQ(read_value_token(lexer, text, true, token), TOKEN_STRING);
  // The opening quote counts towards the limit, which leaves kMaxTokenLength - 1 places for the
  // content. The closing quote is read but not stored, so a cut token has no quote at its end.
  EXPECT_EQ(token, "\"" + std::string(kMaxTokenLength - 1, 's'));
  EXPECT_TRUE(lexer.token_cut);
  EXPECT_EQ(read_value_token(lexer, text, true, token), TOKEN_IDENTIFIER);
  EXPECT_EQ(token, "after");

  Lexer small;
  // The last argument sets a smaller limit for this call: 5 places hold the quote and "abcd".
  EXPECT_EQ(read_value_token(small, "\"abcdefgh\" x", true, token, 5), TOKEN_STRING);
  EXPECT_EQ(token, "\"abcd");
}

// One row for read_signed_value_token, which joins a leading sign to the value after it.
struct SignedCase {
  std::string input;
  bool with_quotes;
  int code;
  std::string token;
};

TEST(LexerTest, SignedValueTokens) {
  // The code is that of the value, not of the sign, and white space between them is dropped: "- 5"
  // gives "-5" as a number. A sign with nothing behind it gives the end code but stays in the
  // token. With the quotes off, the sign still goes in front of the bare content.
  const SignedCase cases[] = {
      {"- 5", true, TOKEN_NUMBER, "-5"},
      {"-#x#", true, TOKEN_EXPRESSION, "-#x#"},
      {"+\"a b\"", true, TOKEN_STRING, "+\"a b\""},
      {"+\"a b\"", false, TOKEN_STRING, "+a b"},
      {"-", true, TOKEN_END, "-"},
      {"-x", true, TOKEN_IDENTIFIER, "-x"},
      {"5", true, TOKEN_NUMBER, "5"},
      {"\"-\" 5", false, TOKEN_STRING, "-"},  // a quoted sign is a string, not a sign
  };
  for (const SignedCase& c : cases) {
    Lexer lexer;
    std::string token;
    EXPECT_EQ(read_signed_value_token(lexer, c.input, c.with_quotes, token), c.code) << c.input;
    EXPECT_EQ(token, c.token) << c.input;
  }
}

// The delimiters come off only when the text both starts and ends with them; otherwise it is left
// as it was. A lone "#" counts as its own start and end and gives an empty text, so the function
// must not count on two characters being there.
TEST(LexerTest, StripDelimiters) {
  const struct {
    std::string in;
    bool result;
    std::string out;
  } cases[] = {
      {"#a#", true, "a"}, {"#a", false, "#a"}, {"#", true, ""},
      {"##", true, ""},   {"", false, ""},     {"a#", false, "a#"},
  };
  for (const auto& c : cases) {
    // A copy, because strip_delimiters changes its argument in place.
    std::string text = c.in;
    EXPECT_EQ(strip_delimiters(text, '#'), c.result) << c.in;
    EXPECT_EQ(text, c.out) << c.in;
  }
}

// A line feed belongs to the line it ends, so position 3 still gives "one". The last line gets a
// line feed although the text has none, and a position past the end, such as 500, falls back to
// that last line.
TEST(LexerTest, CurrentLine) {
  const std::string_view text = "one\ntwo\nthree";
  const struct {
    int32_t pos;
    std::string line;
  } cases[] = {
      {0, "one\n"}, {2, "one\n"},   {3, "one\n"},    {4, "two\n"},    {5, "two\n"},
      {7, "two\n"}, {8, "three\n"}, {12, "three\n"}, {13, "three\n"}, {500, "three\n"},
  };
  for (const auto& c : cases) {
    Lexer lexer;
    // The line is found from the token position, not from the read position, which this fresh
    // lexer has never moved.
    lexer.token_pos = c.pos;
    std::string out;
    EXPECT_EQ(lexer_current_line(lexer, text, out), 1);
    EXPECT_EQ(out, c.line) << c.pos;
  }
  Lexer lexer;
  // Position 2 is the second line feed, which makes up an empty line by itself.
  lexer.token_pos = 2;
  std::string out;
  lexer_current_line(lexer, "a\n\nb", out);
  EXPECT_EQ(out, "\n");
  const std::string_view with_nul("ab\ncd\0ef\ngh", 11);
  // Position 3 is the "c", 5 the NUL byte and 6 the "e" behind it.
  for (int32_t pos : {3, 5, 6}) {
    lexer.token_pos = pos;
    lexer_current_line(lexer, with_nul, out);
    EXPECT_EQ(out, "cd\n") << pos;  // the text ends at the NUL byte
  }
}

// A token taken back through its mark is read again with the line count it had, also across line feeds and
// for a signed value whose sign and number stand apart.
TEST(LexerTest, TokenMarkRestoresPositionAndLine) {
  const std::string_view text = "a\n\n- 5\nb";
  Lexer lexer;
  std::string token;
  read_token(lexer, text, token);
  lexer.token_pos = lexer.position;
  lexer.token_line = lexer.line;
  read_signed_value_token(lexer, text, true, token);
  EXPECT_EQ(token, "-5");
  // The read crossed both line feeds in front of the sign; the one after the "5" is not counted.
  EXPECT_EQ(lexer.line, 2);
  lexer_restore(lexer, lexer_token_mark(lexer));
  EXPECT_EQ(lexer.position, 1);
  EXPECT_EQ(lexer.line, 0);
  read_signed_value_token(lexer, text, true, token);
  EXPECT_EQ(token, "-5");
  // This mark is the current place, just after "-5", whereas lexer_token_mark gives the start of
  // the noted token.
  const LexerMark mark = lexer_mark(lexer);
  read_token(lexer, text, token);
  // Getting to "b" crosses the third line feed, so the restore has a line to take back as well as
  // a position.
  EXPECT_EQ(lexer.line, 3);
  lexer_restore(lexer, mark);
  EXPECT_EQ(lexer.line, 2);
  read_token(lexer, text, token);
  EXPECT_EQ(token, "b");
}

TEST(LexerTest, Classifiers) {
  const struct {
    std::string text;
    // In these rows an integer is also a decimal, and a constant is whatever is a decimal or
    // quoted. A sign or a dot without a digit is no number, a single quote is no quoted text, an
    // identifier may contain "_" but not start with it, and leading blanks are not skipped.
    bool integer, decimal, quoted, identifier, constant;
  } cases[] = {
      {"7", true, true, false, false, true},        {"-3", true, true, false, false, true},
      {"+12", true, true, false, false, true},      {".5", false, true, false, false, true},
      {"12.", false, true, false, false, true},     {"-3.25", false, true, false, false, true},
      {"1.2.3", false, false, false, false, false}, {"-", false, false, false, false, false},
      {".", false, false, false, false, false},     {"", false, false, false, false, false},
      {"\"a\"", false, false, true, false, true},   {"\"\"", false, false, true, false, true},
      {"\"", false, false, false, false, false},    {"x_1", false, false, false, true, false},
      {"_x", false, false, false, false, false},    {"1x", false, false, false, false, false},
      {" 1", false, false, false, false, false},    {"a.b", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_integer(c.text), c.integer) << c.text;
    EXPECT_EQ(is_decimal(c.text), c.decimal) << c.text;
    EXPECT_EQ(is_quoted(c.text), c.quoted) << c.text;
    EXPECT_EQ(is_identifier(c.text), c.identifier) << c.text;
    EXPECT_EQ(is_constant(c.text), c.constant) << c.text;
  }
  // The numbers are a start and an end with the end left out: 1 to 3 covers "12". An empty range
  // counts as all digits, so a caller that needs at least one must check for that itself.
  EXPECT_TRUE(all_digits("a12b", 1, 3));
  EXPECT_FALSE(all_digits("a12b", 0, 3));
  EXPECT_TRUE(all_digits("abc", 2, 2));
  EXPECT_TRUE(is_word_char('_'));
  EXPECT_FALSE(is_word_char('$'));
  // A byte above 127 is no word character; where char is signed it arrives as a negative value.
  EXPECT_FALSE(is_word_char('\xe9'));
}

// classify_word judges a word already separated from its source. Keywords match in any case, and
// an empty word gives the end code.
TEST(LexerTest, ClassifyWordAndComparisonCodes) {
  EXPECT_EQ(classify_word(""), TOKEN_END);
  EXPECT_EQ(classify_word("wHeRe"), TOKEN_WHERE);
  EXPECT_EQ(classify_word("42"), TOKEN_NUMBER);
  EXPECT_EQ(classify_word("Abc"), TOKEN_IDENTIFIER);
  EXPECT_EQ(classify_word("a-b"), TOKEN_WORD);
  // Each comparison has a code shared by its symbol and its name, in any case: "=" and "EQ" give
  // 1. The "$" symbols and the names with a final "s" have codes of their own, 11 and 41. Zero
  // means no comparison, which includes "<", ">=" and "==": order is written only as a name, such
  // as "Lt" or "gte".
  const struct {
    std::string text;
    int code;
  } cases[] = {
      {"=", 1},  {"EQ", 1},         {"=$", 11},  {"eqS", 11}, {"gt", 2},  {"Lt", 3},    {"!=", 4},
      {"ne", 4}, {"!=$", 41},       {"NES", 41}, {"gte", 5},  {"LTE", 6}, {"?", 7},     {"Contain", 7},
      {"!?", 8}, {"notcontain", 8}, {"<", 0},    {">=", 0},   {"==", 0},  {"equal", 0}, {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(comparison_code(c.text), c.code) << c.text;
}

}  // namespace
}  // namespace vyx
