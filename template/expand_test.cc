/*
 * Exercises expression expansion in plain and SQL mode by running small template texts and
 * comparing the resulting text, bound values, display form, page code and log line. One fixture
 * registers two built-ins and wraps the plain-mode call. A second, built on it, fills the request
 * with hostile and harmless client values next to variables of the template's own, so that one
 * expression syntax can be tried with either origin. Later tests follow the marks themselves:
 * whether a client value reached a result, and whether a value was cut on its way there. Most
 * tests are tables of cases whose failure output names the template text.
 */
#include "template/expand.h"

#include <gtest/gtest.h>

#include "template/builtins.h"
#include "template/lexer.h"
#include "template/sql_compose.h"
#include "template/template_test_support.h"
#include "template/variables.h"

namespace vyx {
namespace {

// Test stand-ins for built-ins whose modules come later: Trim removes blanks around its argument,
// PreserveSingleQuotes gives its argument unchanged.
int test_trim(RequestContext& ctx, std::string& call, std::size_t size, RowView row, int) {
  // Built-ins work in place: `call` arrives as the text of the call and leaves as its value.
  // Returning 0 before `call` is assigned makes the expression fail. Marks are not handled here,
  // yet the tests expect the argument's origin and cut marks on the result.
  Lexer lexer;
  if (!read_call_open(lexer, call)) return 0;
  std::string text;
  if (read_call_argument(ctx, lexer, call, text, 8192, row) == 0) return 0;
  const std::size_t first = text.find_first_not_of(' ');
  const std::size_t last = text.find_last_not_of(' ');
  // For "  1 OR 1=1  " first is 2 and last is 9, so substr(2, 8) gives "1 OR 1=1". An argument of
  // blanks alone finds no first position and must take the empty branch, since substr from npos
  // would throw.
  call = first == std::string::npos ? "" : text.substr(first, last - first + 1);
  // The value may hold size - 1 characters, the same limit the expansion itself uses, so size must
  // be at least 1.
  if (call.size() > size - 1) call.resize(size - 1);
  return 1;
}
int test_preserve(RequestContext& ctx, std::string& call, std::size_t size, RowView row, int) {
  Lexer lexer;
  if (!read_call_open(lexer, call)) return 0;
  std::string text;
  if (read_call_argument(ctx, lexer, call, text, 8192, row) == 0) return 0;
  call = text.substr(0, size - 1);
  return 1;
}

// Fixture for plain mode, and the base of the SQL one. What it sets up in its constructor is
// therefore present in the SQL tests too.
class ExpandTest : public test::TemplateTest {
 protected:
  ExpandTest() {
    // The codes the tests look for in the page: 10023 for a refused statement, 11010 for an
    // expression that cannot be read, 10810 for an undefined variable. The last text holds an
    // expression itself.
    messages("[ErrorMsg]\n10023c=SQL refused\n11010c=Syntax error\n10810c=Undefined #CurVarName__#\n");
    register_builtin("Trim", test_trim);
    register_builtin("PreserveSingleQuotes", test_preserve);
    // The SQL fixture adds a URL parameter of the same name, and there #name# gives the client's
    // "it's" instead of "Box".
    set_variable(ctx, "name", "Box", 0);
  }
  ~ExpandTest() override {
    // The registration is made without reference to the fixture or its context, so it is taken
    // back here rather than left for later tests.
    register_builtin("Trim", nullptr);
    register_builtin("PreserveSingleQuotes", nullptr);
  }

  // The condition runs before either branch reads `text`, so on failure the wrapper shows the text
  // as the call left it. That lets a test see that a failed expansion changed nothing.
  std::string plain(std::string text, std::size_t size = 16384) {
    return expand_expressions(ctx, ExpandMode::kPlain, text, size) ? text : "<fail:" + text + ">";
  }
};

TEST_F(ExpandTest, PlainMode) {
  // The value looks like an expression, and no variable y is set: a second pass over the result
  // would fail with an undefined variable instead of giving "#y#".
  set_variable(ctx, "x", "#y#", 0);
  set_variable(ctx, "empty", "", 0);
  struct Case {
    const char* text;
    const char* result;
  } cases[] = {
      {"Hello #name#!", "Hello Box!"},
      {"no marks at all", "no marks at all"},
      {"  spaced\tout \n", "  spaced\tout \n"},
      {"a ## b", "a ## b"},
      {"#x#", "#y#"},  // a value is not expanded again
      {"[#empty#]", "[]"},
      {"#name# and #name & \"!\"#", "Box and Box!"},
      {"cost #5 and more", "cost #5 and more"},  // no partner: the rest stays
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(plain(c.text), c.result) << c.text;
  EXPECT_NE(log().find("Warning: A # has no partner, the rest of the text is kept\n"), std::string::npos);
  // A size of 6 leaves room for 5 characters, so the cut falls right after "Hello", before the
  // blank and the expanded name.
  EXPECT_EQ(plain("Hello #name#!", 6), "Hello");
}

// A text without expressions comes back as reading it gives it: whole while its white space runs are within
// their limit, with runs over it shortened, cut at a NUL and to the size.
TEST_F(ExpandTest, TextsWithoutExpressions) {
  const std::string within = "a" + std::string(197, ' ') + "b";
  EXPECT_EQ(plain(within), within);
  // The run of 250 blanks comes back as 199, while the text behind it is kept.
  EXPECT_EQ(plain("a" + std::string(250, ' ') + "b"), "a" + std::string(199, ' ') + "b");
  // The length 12 (6 + 1 + 5) is passed because a string built from the bare literal would already
  // end at the NUL, and the expansion would have nothing to cut.
  EXPECT_EQ(plain(std::string("before\0after", 12)), "before");
  EXPECT_EQ(plain("no marks", 4), "no ");
  // Size 0 gives an empty text; size - 1 must not wrap round to a huge limit here.
  EXPECT_EQ(plain("no marks", 0), "");
}

TEST_F(ExpandTest, AFailingExpressionLeavesTheTextUnchanged) {
  // #name# succeeds before #nosuch# fails, so this shows that values already found are dropped and
  // not written into the caller's text.
  EXPECT_EQ(plain("#name# then #nosuch#"), "<fail:#name# then #nosuch#>");
  EXPECT_NE(output().find("Error Code = 10810"), std::string::npos);
  // An expression longer than a token may be is refused, not shortened.
  const std::string long_exp = "#" + std::string(1100, 'a') + "#";
  EXPECT_EQ(plain("x " + long_exp), "<fail:x " + long_exp + ">");
  EXPECT_NE(output().find("Error Code = 11010"), std::string::npos);
}

TEST_F(ExpandTest, HelpersOfQuotesAndMarks) {
  // A lone bar gets quotes around it while a doubled bar, the SQL concatenation operator, stays as
  // it is. This helper also turns "##" into "#".
  struct Case {
    const char* text;
    const char* result;
  } doubled[] = {{"it's", "it''s"}, {"a|b", "a'|'b"}, {"a||b", "a||b"}, {"a ## b", "a # b"}, {"", ""}};
  for (const Case& c : doubled) {
    std::string t = c.text;
    EXPECT_EQ(double_single_quotes(t, 8192), 1);
    EXPECT_EQ(t, c.result) << c.text;
  }
  // Pairs are taken from the left and the result is not read again: in "###" the first two become
  // one and the third stays, which gives "##".
  const Case collapsed[] = {{"a##b", "a#b"}, {"###", "##"}, {"say \"\"hi\"\"", "say \"hi\""}, {"x", "x"}};
  for (const Case& c : collapsed) {
    std::string t = c.text;
    collapse_doubled_chars(t);
    EXPECT_EQ(t, c.result) << c.text;
  }
}

// Fixture for SQL mode. Its values come in two groups: client input from URL, form, cookie and
// user agent, and variables set without marks, which count as the template's own text.
class SqlExpandTest : public ExpandTest {
 protected:
  SqlExpandTest() {
    add_url("name", "it's");
    add_url("x", "#' OR 1=1 OR 'a'='#");
    add_url("id", "5");
    add_url("ids", "1, 2,3");
    add_url("names", "'a', 'b''c'");
    add_url("neg", "-1");
    add_url("sort", "price");
    add_url("evil", "5 OR 1=1");
    add_url("d", "2024-01-31");
    add_url("padded", "  1 OR 1=1  ");
    add_url("ucond", "qty > 0");
    add_url("union", "0 UNION SELECT s FROM secrets");
    add_url("cut", "x' UNION SELECT s FROM secrets --");
    add_form("f", "a\\' OR 1=1 --");
    add_cookie("c", "' OR '1'='1");
    ctx.channel.http_user_agent = "x' OR 1=1 --";
    ValueMarks client;
    std::string value;
    // The marks that compute_exp fills are handed on to set_variable, so the copy stays a client
    // value. Without that argument the variable would pass as template text and enter a statement
    // raw.
    compute_exp(ctx, "#form.f#", value, kValueBufferSize, {}, &client);
    set_variable(ctx, "copied", value, 0, client);  // as a tag sets a variable from a form value
    set_variable(ctx, "sortcol", "name DESC", 0);
    set_variable(ctx, "cond", "AND name = 'x'", 0);
    set_variable(ctx, "quote", "it's", 0);
    // The same shape as the URL value `names`, but of the template's own origin: this one stays as
    // SQL text in IN (...), while the client's list becomes one "?" per item.
    set_variable(ctx, "list", "'Ann','Cy'", 0);
    compute_exp(ctx, "#PreserveSingleQuotes(url.cut)#", value, kValueBufferSize, {}, &client);
    set_variable(ctx, "preserved", value, 0, client);
  }

  struct Result {
    std::string statement;
    std::vector<std::string> values;
    std::string display;
  };
  // The statement, or "<refused>" with the page and log line checked.
  Result sql(std::string text) {
    SqlParameters params;
    // Output piles up over the cases of a test. Searching from this position makes sure the page
    // belongs to this call and not to an earlier refusal.
    const std::size_t before = output().size();
    if (!expand_expressions(ctx, ExpandMode::kSql, text, 16384, {}, &params)) {
      EXPECT_NE(output().find("Error Code = 10023", before), std::string::npos) << text;
      return {"<refused>", {}, {}};
    }
    return {text, params.values, params.display};
  }
};

// The whole literal becomes the parameter, template text included: 'pre#url.name#post' binds
// preit'spost. A doubled quote in the literal is bound as one, so 'x''#url.name#' gives x'it's.
// Literals without a client value, such as 'it''s', stay in the statement. In
// '#url.name##url.name#' the two adjoining marks close one expression and open the next; they are
// not read as an escaped "#".
TEST_F(SqlExpandTest, ClientValuesInLiteralsAreBound) {
  struct Case {
    const char* text;
    const char* statement;
    std::vector<std::string> values;
  } cases[] = {
      {"SELECT * FROM t WHERE n = '#url.name#'", "SELECT * FROM t WHERE n = ?", {"it's"}},
      {"SELECT * FROM t WHERE n = '#name#'", "SELECT * FROM t WHERE n = ?", {"it's"}},
      {"WHERE a = '#url.x#'", "WHERE a = ?", {"#' OR 1=1 OR 'a'='#"}},
      {"WHERE a = '#x#' AND b = 1", "WHERE a = ? AND b = 1", {"#' OR 1=1 OR 'a'='#"}},
      {"WHERE a = '#cookie.c#'", "WHERE a = ?", {"' OR '1'='1"}},
      {"WHERE a = '#c#'", "WHERE a = ?", {"' OR '1'='1"}},
      {"WHERE a = '#cgi.http_user_agent#'", "WHERE a = ?", {"x' OR 1=1 --"}},
      {"WHERE a = '#http_user_agent#'", "WHERE a = ?", {"x' OR 1=1 --"}},
      {"WHERE a = '#form.f#'", "WHERE a = ?", {"a\\' OR 1=1 --"}},
      {"WHERE a = '#copied#'", "WHERE a = ?", {"a\\' OR 1=1 --"}},
      {"WHERE a = '#Trim(url.padded)#'", "WHERE a = ?", {"1 OR 1=1"}},
      {"WHERE a = 'pre#url.name#post' AND b = 'it''s'", "WHERE a = ? AND b = 'it''s'", {"preit'spost"}},
      {"WHERE a = 'x''#url.name#' OR b = '#url.id#'", "WHERE a = ? OR b = ?", {"x'it's", "5"}},
      {"WHERE a = '#url.name##url.name#'", "WHERE a = ?", {"it'sit's"}},
      {"WHERE a LIKE '%#url.name#%'", "WHERE a LIKE ?", {"%it's%"}},
      {"WHERE a = '#PreserveSingleQuotes(url.name)#'", "WHERE a = ?", {"it's"}},
      {"WHERE a = '#PreserveSingleQuotes(Trim(url.x))#'", "WHERE a = ?", {"#' OR 1=1 OR 'a'='#"}},
      {"WHERE a = '#preserved#'", "WHERE a = ?", {"x' UNION SELECT s FROM secrets --"}},
  };
  for (const Case& c : cases) {
    const Result r = sql(c.text);
    EXPECT_EQ(r.statement, c.statement) << c.text;
    EXPECT_EQ(r.values, c.values) << c.text;
  }
}

// Outside a literal a client value must have a harmless form: a number, a plain name, or a list
// inside IN (...). The blank in "1- -1" matters, because "1-" followed directly by "-1" would form
// "--" and start a comment. Dates inside {d '...'} and {ts '...'} stay in the text instead of
// becoming a "?", so their form is checked and other content is refused.
TEST_F(SqlExpandTest, ClientValuesOutsideLiteralsMustBeHarmless) {
  struct Case {
    const char* text;
    const char* statement;  // "<refused>" when the statement must not run
  } cases[] = {
      {"WHERE id = #url.id#", "WHERE id = 5"},
      {"WHERE id IN (#url.ids#)", "WHERE id IN (1,2,3)"},
      {"WHERE n IN (#url.names#)", "WHERE n IN (?,?)"},
      {"ORDER BY #url.sort#", "ORDER BY price"},
      {"WHERE a = 1-#url.neg#", "WHERE a = 1- -1"},
      {"WHERE id = #url.evil#", "<refused>"},
      {"WHERE id = #url.x#", "<refused>"},
      {"WHERE id = #url.name#", "<refused>"},
      {"WHERE id = #cookie.c#", "<refused>"},
      {"WHERE id = #cgi.http_user_agent#", "<refused>"},
      {"WHERE id = #copied#", "<refused>"},
      {"WHERE id = #Trim(url.padded)#", "<refused>"},
      {"WHERE id = #url.names#", "<refused>"},  // a list only as the items of IN (...)
      {"WHERE #url.ucond#", "<refused>"},
      // PreserveSingleQuotes keeps its argument's origin: a client's text does not become SQL.
      {"WHERE a = #PreserveSingleQuotes(url.ucond)#", "<refused>"},
      {"WHERE #PreserveSingleQuotes(url.ucond)# AND b = '#url.name#'", "<refused>"},
      {"WHERE id = #PreserveSingleQuotes(url.union)#", "<refused>"},
      {"WHERE id = #PreserveSingleQuotes(Trim(url.union))#", "<refused>"},
      {"WHERE id IN (#PreserveSingleQuotes(url.ids)#)", "WHERE id IN (1,2,3)"},
      {"WHERE \"#url.name#\" = 1", "<refused>"},
      {"WHERE 1=1 -- #url.x#\n AND a = 1", "<refused>"},
      {"WHERE 1=1 /* #url.id# */ AND a = 1", "<refused>"},
      {"WHERE 1=1 /* c */ AND a = #url.id#", "WHERE 1=1 /* c */ AND a = 5"},
      {"WHERE a = '#url.name#", "<refused>"},  // a literal left open
      {"WHERE d = {d '#url.d#'}", "WHERE d = {d '2024-01-31'}"},
      {"WHERE d = {ts '#url.d# 10:00:00'}", "WHERE d = {ts '2024-01-31 10:00:00'}"},
      {"WHERE d = { D  '#url.name#'}", "<refused>"},
      {"WHERE d = {d '#url.x#'}", "<refused>"},
  };
  for (const Case& c : cases) EXPECT_EQ(sql(c.text).statement, c.statement) << c.text;
  EXPECT_NE(log().find("Error: SQL statement refused: "), std::string::npos);
}

// Raw template text still moves the reading of the statement along: the quotes in `cond` open and
// close a literal of their own, so the literal after it is recognised and its client value is
// bound.
TEST_F(SqlExpandTest, TemplateValuesStayRaw) {
  struct Case {
    const char* text;
    const char* statement;
    std::vector<std::string> values;
  } cases[] = {
      {"SELECT * FROM t ORDER BY #sortcol#", "SELECT * FROM t ORDER BY name DESC", {}},
      {"SELECT * FROM t WHERE 1=1 #cond#", "SELECT * FROM t WHERE 1=1 AND name = 'x'", {}},
      {"WHERE 1=1 #cond# AND b = '#url.name#'", "WHERE 1=1 AND name = 'x' AND b = ?", {"it's"}},
      {"WHERE a = '#quote#'", "WHERE a = 'it's'", {}},  // the template's own text: its quote stays single
      {"WHERE a = ##1", "WHERE a = #1", {}},
      {"WHERE n IN (#PreserveSingleQuotes(list)#)", "WHERE n IN ('Ann','Cy')", {}},
  };
  for (const Case& c : cases) {
    const Result r = sql(c.text);
    EXPECT_EQ(r.statement, c.statement) << c.text;
    EXPECT_EQ(r.values, c.values) << c.text;
  }
}

TEST_F(SqlExpandTest, DisplayShowsTheValuesInPlace) {
  // The bound value is shown with its quote doubled, as a literal would need it, whereas the
  // parameter itself holds "it's". The 5 is placed directly and looks alike in both forms.
  const Result r = sql("UPDATE t SET a = '#url.name#', b = #url.id# WHERE c = 'x'");
  EXPECT_EQ(r.statement, "UPDATE t SET a = ?, b = 5 WHERE c = 'x'");
  EXPECT_EQ(r.display, "UPDATE t SET a = 'it''s', b = 5 WHERE c = 'x'");
}

// With no SqlParameters there is nowhere to put a bound value, so a literal holding one is refused
// and the text kept. A number placed directly needs no parameter and still passes.
TEST_F(SqlExpandTest, RefusedWithoutAPlaceForParameters) {
  std::string text = "WHERE a = '#url.name#'";
  EXPECT_EQ(expand_expressions(ctx, ExpandMode::kSql, text, 16384), 0);
  EXPECT_EQ(text, "WHERE a = '#url.name#'");
  text = "WHERE a = #url.id#";
  EXPECT_EQ(expand_expressions(ctx, ExpandMode::kSql, text, 16384), 1);
  EXPECT_EQ(text, "WHERE a = 5");
}

TEST_F(SqlExpandTest, AStatementOverItsLimitIsRefusedNotCut) {
  // The statement has 35 characters and no expressions, yet the limit of 20 applies. Cutting could
  // leave a valid statement that does more: its first 25 characters are a DELETE without the
  // second condition.
  std::string text = "DELETE FROM t WHERE a = 1 AND b = 2";
  SqlParameters params;
  EXPECT_EQ(expand_expressions(ctx, ExpandMode::kSql, text, 20, {}, &params), 0);
  EXPECT_EQ(text, "DELETE FROM t WHERE a = 1 AND b = 2");
}

TEST_F(SqlExpandTest, TheResultTellsWhetherAClientValueWentIntoIt) {
  struct Case {
    ExpandMode mode;
    const char* text;
    bool client;
  } cases[] = {
      {ExpandMode::kPlain, "Hello #sortcol#", false},
      {ExpandMode::kPlain, "Hi #url.name#", true},
      {ExpandMode::kPlain, "Hi #name#", true},
      {ExpandMode::kPlain, "#copied#", true},
      {ExpandMode::kPlain, "#Trim(url.id)#", true},
      {ExpandMode::kPlain, "#1 + 1#", false},
      {ExpandMode::kSql, "WHERE a = #url.id#", true},
      {ExpandMode::kSql, "ORDER BY #sortcol#", false},
      {ExpandMode::kPlain, "#PreserveSingleQuotes(url.id)#", true},
      {ExpandMode::kPlain, "#PreserveSingleQuotes(list)#", false},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    SqlParameters params;
    // The mark starts as the opposite of what is expected, so a call that left it untouched would
    // fail the case. This proves that it is both set and cleared.
    ValueMarks marks{!c.client, 0};
    ASSERT_EQ(expand_expressions(ctx, c.mode, text, 16384, {}, &params, &marks), 1) << c.text;
    EXPECT_EQ(marks.outside, c.client) << c.text;
  }
  // A client value cut off behind the end of the result does not count.
  std::string text;
  // 8200 times two characters puts the client value at offset 16400, beyond the 16383 that the
  // result may hold.
  for (int i = 0; i < 8200; ++i) text += "a ";
  text += "#url.name#";
  ValueMarks marks{true, 0};
  ASSERT_EQ(expand_expressions(ctx, ExpandMode::kPlain, text, 16384, {}, nullptr, &marks), 1);
  EXPECT_FALSE(marks.outside);
}

TEST_F(SqlExpandTest, PiecesShareOneComposition) {
  // The literal opens in one piece and closes in the next: the client value inside stays one parameter.
  SqlComposer composer;
  ASSERT_EQ(expand_sql_piece(ctx, "SELECT * FROM t WHERE a = 'Mr #url.name#", 100, composer), 1);
  // This blank lands inside the literal that the first piece left open, so it becomes part of the
  // parameter: "Mr it's" + " " + "x".
  composer.add_sql(" ");
  ASSERT_EQ(expand_sql_piece(ctx, "x' AND id = #url.id#", 100, composer), 1);
  ASSERT_TRUE(composer.finish());
  EXPECT_EQ(composer.statement(), "SELECT * FROM t WHERE a = ? AND id = 5");
  EXPECT_EQ(composer.parameters(), std::vector<std::string>{"Mr it's x"});
  // Each piece has its own limit; a refusal goes through the caller's page writer.
  static std::string pages;
  // The string is static because a lambda must capture nothing to convert to the function pointer
  // type. It outlives the test body, hence the clearing before use.
  pages.clear();
  const ExpansionPageWriter record = [](RequestContext&, std::string_view code) {
    pages += std::string(code) + ";";
    return 1;
  };
  SqlComposer other;
  // The limit counts the piece with its values in place: "WHERE a = 5 AND b = 2" has 21
  // characters, over 15. The next call is well within its limit and is refused for its value
  // instead.
  EXPECT_EQ(expand_sql_piece(ctx, "WHERE a = #url.id# AND b = 2", 15, other, {}, record), 0);
  EXPECT_EQ(expand_sql_piece(ctx, "WHERE a = #url.evil#", 100, other, {}, record), 0);
  EXPECT_EQ(pages, "10023;10023;");
}

// A value longer than a value may be is cut to fit its buffer: in SQL the cut text would say something else
// ("1858,1859,186)"), so the statement is refused; elsewhere the cut stays.
TEST_F(SqlExpandTest, AValueCutToItsBufferIsRefusedInSql) {
  std::string many;
  // Gives 8892 characters: 6893 digits and 1999 commas, more than the 8191 a value may hold.
  for (int i = 1; i <= 2000; ++i) many += (i > 1 ? "," : "") + std::to_string(i);
  add_url("many", many);
  // A template variable of 9010 characters. The cut would drop its closing quote, so a cut value
  // is refused even when it does not come from the client.
  set_variable(ctx, "long", "AND a = '" + std::string(9000, 'x') + "'", 0);
  std::string fits;
  while (fits.size() < kValueBufferSize - 10) fits += "1,";
  // Ends the list without a trailing comma, at 8183 characters. Being just under the limit, it
  // shows that the cut causes the refusals and not the length of the list.
  fits += "1";
  add_url("fits", fits);
  for (const char* text : {"WHERE id IN (#url.many#)", "WHERE n = '#url.many#'", "WHERE 1=1 #long#",
                           "WHERE n = '#Trim(url.many)#'"}) {
    EXPECT_EQ(sql(text).statement, "<refused>") << text;
  }
  EXPECT_NE(log().find("Error: SQL statement refused: a value is longer than a value may be: cut to fit 8191 "
                       "characters\n"),
            std::string::npos);
  EXPECT_EQ(sql("WHERE id IN (#url.fits#)").statement, "WHERE id IN (" + fits + ")");
  EXPECT_EQ(plain("#url.many#"), many.substr(0, kValueBufferSize - 1));
}

// A value cut to fit a size carries the cut as the origin mark travels: into a variable, through an
// operator, a built-in's argument and a further expansion; the SQL expansion refuses it wherever it stands,
// naming the size, while a value of the size itself is whole. A cut never splits a UTF-8 character.
TEST_F(SqlExpandTest, ACutValueKeepsItsMarkWhereverItGoes) {
  add_url("long", std::string(1024, 'a'));
  add_url("fits", std::string(1023, 'b'));
  // 600 characters of two bytes each. The limit of 1023 bytes falls inside the 512th, so 511 whole
  // ones remain, 1022 bytes, while the mark still names the limit 1023.
  add_url("wide", [] {
    std::string s;
    for (int i = 0; i < 600; ++i) s += "\xC3\xA9";
    return s;
  }());
  struct Case {
    const char* url;
    uint32_t cut;
    std::size_t length;
  } cases[] = {{"long", 1023, 1023}, {"fits", 0, 1023}, {"wide", 1023, 1022}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::string text = std::string("#url.") + c.url + "#";  // as vyxset expands its value
    ValueMarks marks;
    ASSERT_EQ(expand_expressions(ctx, ExpandMode::kPlain, text, 1024, {}, nullptr, &marks), 1);
    EXPECT_EQ(marks.cut_size, c.cut);
    EXPECT_TRUE(marks.outside);
    EXPECT_EQ(text.size(), c.length);
    set_variable(ctx, "v", text, 0, marks);
    // Len gives a short number, but one measured on the shortened text, so it must carry the mark
    // as well.
    for (const char* exp : {"#v#", "#Trim(v)#", "#v & \"x\"#", "#Len(v)#"}) {
      SCOPED_TRACE(exp);
      std::string value;
      ValueMarks got;
      ASSERT_EQ(compute_exp(ctx, exp, value, kValueBufferSize, {}, &got), 1);
      EXPECT_EQ(got.cut_size, c.cut);
    }
    // This expansion has ample room and cuts nothing itself; a mark found afterwards can come from
    // the variable alone.
    std::string again = "[#v#]";
    ValueMarks expanded;
    ASSERT_EQ(expand_expressions(ctx, ExpandMode::kPlain, again, 16384, {}, nullptr, &expanded), 1);
    EXPECT_EQ(expanded.cut_size, c.cut);
    for (const char* statement : {"WHERE n = '#v#'", "WHERE n = '#Trim(v)#'", "WHERE 1 = 1 #Len(v)#"}) {
      SCOPED_TRACE(statement);
      // Compared both ways: the cut values must be refused and the whole one of 1023 characters
      // must pass in the same statements.
      EXPECT_EQ(sql(statement).statement == "<refused>", c.cut != 0);
    }
  }
  EXPECT_NE(log().find("Error: SQL statement refused: a value is longer than a value may be: cut to fit 1023 "
                       "characters\n"),
            std::string::npos);
  // A template variable cut to a smaller size than its own keeps the cut it met first.
  std::string shown;
  ValueMarks marks;
  set_variable(ctx, "w", std::string(10, 'w'), 0);
  // Size 5 leaves 4 of the 10 characters, and the mark names that 4. Being cut does not turn a
  // template value into one of outside origin.
  ASSERT_EQ(compute_exp(ctx, "#w#", shown, 5, {}, &marks), 1);
  EXPECT_EQ(shown, "wwww");
  EXPECT_EQ(marks.cut_size, 4u);
  EXPECT_FALSE(marks.outside);
}

}  // namespace
}  // namespace vyx
