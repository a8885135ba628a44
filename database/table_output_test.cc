/*
 * Runs whole templates through the interpreter and compares what the table tags write, byte for
 * byte, with the reply expected. The fixture fills a three-row table, and its helper puts the
 * query in front of the markup under test, so a case states only its table tags. Most tests look
 * at the reply; others read the request's print settings, its held output or the log file after
 * the run. The last test calls the width count behind preformatted padding directly, without a
 * database.
 */
#include "database/table_output.h"

#include <gtest/gtest.h>

#include <string>

#include "database/query_test_support.h"
#include "runtime/log.h"
#include "runtime/request_context.h"
#include "template/language_tags.h"
#include "tests/support/temp_dir.h"

namespace vyx {
namespace {

using test::TestRequest;

// Rows in the order of the query: fig 12, pear 3, plum 7.
constexpr const char* kItems =
    R"~(<vyxdbquery name=q datasource=DS sql="SELECT name, qty FROM items ORDER BY name">)~";

// Gives an empty string when times is zero or negative, as the loop then never runs.
std::string repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// Adds the items table to the base's data source. The templates reach it through dsn_, while
// direct_ changes it from outside the interpreter.
class TableOutput : public test::QuerySourceTest {
 protected:
  // The base's SetUp comes first because direct_ is used right after it. The rows go in as pear,
  // fig, plum, out of name order, so the expected replies also depend on the query's ORDER BY.
  void SetUp() override {
    test::QuerySourceTest::SetUp();
    register_language_tags();
    direct_->exec("CREATE TABLE items (name VARCHAR(20), qty INTEGER)");
    direct_->exec("INSERT INTO items VALUES ('pear', 3), ('fig', 12), ('plum', 7)");
  }
  // Runs the body after the query that defines q. Each call has a request of its own, so settings
  // and variables of one case cannot reach the next; a test that must look at the request
  // afterwards makes its own instead.
  test::TemplateRun table(const std::string& body) {
    TestRequest req;
    req.ctx.var_exist_check = 0;
    return test::run_template(req, std::string(kItems) + body, dsn_);
  }
};

TEST_F(TableOutput, TemplatesGiveTheirTables) {
  // Sized so that three cells pass the row buffer: each takes 15 + 900 + 5 = 920 bytes with its
  // tags, and with the 4 bytes of the row's opening that makes 2764.
  const std::string long_cell = repeated("x", 900);
  const std::string long_column = "<vyxprinttablecol text=\"" + long_cell + "\">";
  // The row as it would be uncut, without its closing tag. The case below keeps its first 2047
  // bytes: the opening, two whole cells (1844 bytes so far), then the third cell's tag and 188 of
  // its x's.
  const std::string long_row = "<TR>" + repeated("<TD ALIGN=LEFT>" + long_cell + "</TD>", 3);
  // In pixel style the spacing counts between columns only: 100, then 4 + 50, then 4 for the
  // column without a width, gives 158, and a single column of 30 stays 30. In the other styles no
  // table width is written.
  const struct {
    std::string name;
    // Follows the definition of q, so a case may name q at once, or define a further query or
    // variable before its table.
    std::string body;
    // The entire reply, blanks and line ends included. In preformatted output the column spacing
    // follows each cell, the last one too: "[fig]" centred in 10 has 5 over, so 2 blanks go before
    // it and 2 after, then 2 of spacing, which makes the 4 blanks seen at the end.
    std::string reply;
  } cases[] = {
      {"pixel widths add up with their spacing, a column without width counts its spacing only",
       "<vyxprinttable query=q htmltable widthstyle=pixel colspacing=4 maxrows=1><vyxprinttablecol width=100 "
       "text=\"#name#\"><vyxprinttablecol width=50 text=#qty#><vyxprinttablecol text=x></vyxprinttable>",
       "<TABLE WIDTH=\"158\" CELLSPACING=\"4\" ><TR><TD WIDTH=100 ALIGN=LEFT>fig</TD><TD WIDTH=50 "
       "ALIGN=LEFT>12</TD><TD ALIGN=LEFT>x</TD></TR>\n</TABLE>"},
      {"widthstyle is evaluated and compared ignoring case",
       "<vyxprinttable query=q htmltable widthstyle=\"PIXEL\" maxrows=1><vyxprinttablecol width=#3*10# "
       "text=#name#></vyxprinttable>",
       "<TABLE WIDTH=\"30\" CELLSPACING=\"2\" ><TR><TD WIDTH=30 ALIGN=LEFT>fig</TD></TR>\n</TABLE>"},
      {"pixel widths without any width: no table width",
       "<vyxprinttable query=q htmltable widthstyle=pixel maxrows=1><vyxprinttablecol "
       "text=#name#></vyxprinttable>",
       "<TABLE CELLSPACING=\"2\" ><TR><TD ALIGN=LEFT>fig</TD></TR>\n</TABLE>"},
      {"widths in percent without widthstyle",
       "<vyxprinttable query=q htmltable maxrows=1><vyxprinttablecol width=30 text=#name#></vyxprinttable>",
       "<TABLE CELLSPACING=\"2\" ><TR><TD WIDTH=30% ALIGN=LEFT>fig</TD></TR>\n</TABLE>"},
      {"border, header row by alignment, a column without templates gets openings only",
       "<vyxprinttable query=q htmltable border maxrows=1><vyxprinttablecol header=\"Name\" text=#name# "
       "align=right><vyxprinttablecol width=10 header=\"Qty #1+1#\" align=center "
       "text=#qty#><vyxprinttablecol "
       "align=left></vyxprinttable>",
       "<TABLE CELLSPACING=\"2\"  BORDER><TR><TH ALIGN=RIGHT>Name</TH><TH WIDTH=10% ALIGN=MIDDLE>Qty "
       "2</TH><TH ALIGN=LEFT></TR>\n<TR><TD ALIGN=RIGHT>fig</TD><TD WIDTH=10% ALIGN=MIDDLE>12</TD><TD "
       "ALIGN=LEFT></TR>\n</TABLE>"},
      {"any other alignment word is the middle; a header that fails to evaluate is dropped",
       "<vyxprinttable query=q htmltable maxrows=1><vyxprinttablecol header=\"a #nosuch# b\" align=top "
       "text=#name#></vyxprinttable>",
       "<TABLE CELLSPACING=\"2\" ><TR><TH ALIGN=MIDDLE>a  b</TH></TR>\n<TR><TD "
       "ALIGN=MIDDLE>fig</TD></TR>\n</TABLE>"},
      {"preformatted, centred: an odd difference leaves the cell one short",
       "<vyxprinttable query=q maxrows=2><vyxprinttablecol width=10 align=center "
       "text=\"[#name#]\"></vyxprinttable>",
       "<PRE><TT>\n  [fig]    \n  [pear]    \n</TT></PRE>"},
      {"preformatted right and left, the default width 20, bold and links not counted",
       "<vyxprinttable query=q maxrows=1 colspacing=1><vyxprinttablecol width=8 align=right "
       "text=\"<b>word</b>\"><vyxprinttablecol text=\"<A HREF=x.vtp?n=#name#>go</a>|\"></vyxprinttable>",
       "<PRE><TT>\n    <b>word</b> <A HREF=x.vtp?n=fig>go</a>|" + std::string(17, ' ') + " \n</TT></PRE>"},
      {"a cell wider than its column is not cut",
       "<vyxprinttable query=q maxrows=1><vyxprinttablecol width=2 text=#name#></vyxprinttable>",
       "<PRE><TT>\nfig  \n</TT></PRE>"},
      {"preformatted header: padded, then headerlines line ends",
       "<vyxprinttable query=q maxrows=2><vyxprinttablecol width=5 header=N text=#name#><vyxprinttablecol "
       "width=3 text=#qty# align=right></vyxprinttable>",
       "<PRE><TT>\nN      \n\nfig     12  \npear     3  \n</TT></PRE>"},
      {"headerlines 0: the first row goes on on the header's line",
       "<vyxprinttable query=q headerlines=0 maxrows=2><vyxprinttablecol width=5 header=N "
       "text=#name#></vyxprinttable>",
       "<PRE><TT>\nN      fig    \npear   \n</TT></PRE>"},
      {"no rows: the opening and the closing only",
       "<vyxdbquery name=none datasource=DS sql=\"SELECT name FROM items WHERE 1 = 0\"><vyxprinttable "
       "query=none htmltable><vyxprinttablecol header=H text=#name#></vyxprinttable>",
       "<TABLE CELLSPACING=\"2\" ></TABLE>"},
      {"text and other tags between the columns are not written",
       "<vyxprinttable query=q htmltable maxrows=1>junk <b>bold</b><vyxprinttablecol text=#name#> more "
       "</i></vyxprinttable>after",
       "<TABLE CELLSPACING=\"2\" ><TR><TD ALIGN=LEFT>fig</TD></TR>\n</TABLE>after"},
      {"without a query nothing is written and the template goes on",
       "a<vyxprinttable htmltable><vyxprinttablecol text=x></vyxprinttable>b", "ab"},
      {"a table to a file writes nothing either",
       "a<vyxprinttable File=\"out#1#.txt\" password=\"pw\" delimiter=\",\"><vyxprinttablecol "
       "text=x></vyxprinttable>b",
       "ab"},
      {"cells run vyxif and vyxset with the row",
       "<vyxset n = 0><vyxprinttable query=q htmltable><vyxprinttablecol text=\"<vyxset n = #n + "
       "1#>#n#:#name#\">"
       "<vyxprinttablecol text=\"<vyxif #qty gt 5#>big<vyxelse>small</vyxif>\"></vyxprinttable>",
       "<TABLE CELLSPACING=\"2\" ><TR><TD ALIGN=LEFT>1:fig</TD><TD ALIGN=LEFT>big</TD></TR>\n<TR><TD "
       "ALIGN=LEFT>2:pear</TD><TD ALIGN=LEFT>small</TD></TR>\n<TR><TD ALIGN=LEFT>3:plum</TD><TD "
       "ALIGN=LEFT>big</TD></TR>\n</TABLE>"},
      {"an HTML row is cut to its 2048-byte buffer, losing its end",
       "<vyxprinttable query=q htmltable maxrows=1>" + repeated(long_column, 3) + "</vyxprinttable>",
       "<TABLE CELLSPACING=\"2\" >" + long_row.substr(0, 2047) + "</TABLE>"},
      {"600 columns are kept",
       "<vyxprinttable query=q maxrows=1>" + repeated("<vyxprinttablecol width=1 text=x>", 599) +
           "<vyxprinttablecol width=1 text=#name#></vyxprinttable>",
       "<PRE><TT>\n" + repeated("x  ", 599) + "fig  \n</TT></PRE>"},
  };
  // The checks do not stop the loop, so one failing case still lets the later ones run, and the
  // trace names the case that failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::TemplateRun run = table(c.body);
    EXPECT_EQ(run.reply, c.reply);
  }
}

// A header row longer than it may be is cut, never inside a character: the page stays UTF-8.
TEST_F(TableOutput, AHeaderRowCutKeepsWholeCharacters) {
  // Each character is two bytes in UTF-8, so the value is 8400 bytes long.
  const std::string accents = repeated("\xC3\xA9", 4200);
  direct_->exec("CREATE TABLE wide (w TEXT)");
  direct_->exec("INSERT INTO wide VALUES ('" + accents + "')");
  // The leads are 0, 1, 3 and 3 bytes long. An odd lead moves the two-byte characters by one, so
  // the same byte offset starts a character in one round and falls inside one in another.
  for (const std::string lead : {"", "a", "a b", "ab "}) {
    SCOPED_TRACE(lead);
    // The header's value holds 4,095 of the characters; with the lead the row passes its limit.
    const test::TemplateRun run = table(
        "<vyxdbquery name=w datasource=DS sql=\"SELECT w FROM wide\"><vyxprinttable query=w htmltable>"
        "<vyxprinttablecol header=\"" +
        lead + "#w#\" text=x></vyxprinttable>");
    const std::string opening = "<TABLE CELLSPACING=\"2\" ><TR><TH ALIGN=LEFT>" + lead;
    // Stops the test on a mismatch, because the offsets below are counted from the end of this
    // opening.
    ASSERT_EQ(run.reply.rfind(opening, 0), 0u) << run.reply.substr(0, 100);
    // The first data row marks where the header row ends. The header's own cells open with TH, so
    // they cannot match.
    const std::size_t end = run.reply.find("<TR><TD", opening.size());
    ASSERT_NE(end, std::string::npos);
    const std::string shown = run.reply.substr(opening.size(), end - opening.size());
    // Whole characters up to the row's limit, then what fitted of the row's end.
    const std::size_t kept = std::min(shown.find_first_not_of("\xC3\xA9"), shown.size());
    // The search for the end of the accents goes by bytes, so half a character left by a cut would
    // be counted too and make the number odd.
    EXPECT_EQ(kept % 2, 0u) << "a character split";
    // Guards against a cut that keeps characters whole by dropping far too much: the value can
    // give at most 4095 * 2 = 8190 bytes.
    EXPECT_GT(kept, 8000u);
    // Whatever follows the accents must be a beginning of the row's end, possibly an empty one.
    // Searching from position 0 only makes this a prefix test.
    EXPECT_EQ(std::string("</TH></TR>\n").rfind(shown.substr(kept), 0), 0u) << shown.substr(kept);
    // Without the table's opening, the offset of the first data row is the length of the header
    // row in bytes, lead and tags included.
    EXPECT_LE(end - std::string("<TABLE CELLSPACING=\"2\" >").size(), kHeaderRowLimit);
  }
}

// Covers tags left open, a stray word in a tag, numeric attributes that fail to evaluate and a
// query name that is not defined. A header that fails to evaluate, or a table without a query
// attribute, does not end the template, as the cases above show.
TEST_F(TableOutput, MalformedTagsFailAndWriteNothing) {
  for (const char* body : {
           "<vyxprinttable query=q><vyxprinttablecol text=#name#>",
           "<vyxprinttable query=q><vyxprinttablecol text=#name#></vyxprinttable x>",
           "<vyxprinttable query=q><vyxprinttablecol text=#name#",
           "<vyxprinttable query=q maxrows x><vyxprinttablecol text=#name#></vyxprinttable>",
           "<vyxprinttable query=q colspacing=#nosuch(1)#><vyxprinttablecol text=#name#></vyxprinttable>",
           "<vyxprinttable query=q><vyxprinttablecol width=#1 +# text=#name#></vyxprinttable>",
           "<vyxprinttable query=q htmltable",
           "<vyxprinttable query=nosuch><vyxprinttablecol text=#name#></vyxprinttable>",
       }) {
    SCOPED_TRACE(body);
    // The word added at the end would show in the reply if the template went on after the bad tag.
    const test::TemplateRun run = table(std::string(body) + "after");
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.reply.find("after"), std::string::npos) << run.reply;
    // Both table openings are looked for, as the bodies use both styles; neither may be written
    // before the error is found.
    EXPECT_EQ(run.reply.find("<TABLE"), std::string::npos) << run.reply;
    EXPECT_EQ(run.reply.find("<PRE>"), std::string::npos) << run.reply;
  }
}

// The tag gives each of these settings a value other than the one expected afterwards, such as a
// spacing of 7 against 2, so a setting that was not put back would show.
TEST_F(TableOutput, SettingsAreResetAfterTheTableAndItsRowLimitKept) {
  // Made here and not through table(), whose request is gone when it returns, as the print
  // settings are read from it after the run.
  TestRequest req;
  const std::string tmpl = std::string(kItems) +
                           "<vyxprinttable query=q htmltable border colspacing=7 maxrows=2 headerlines=0>"
                           "<vyxprinttablecol width=3 header=h text=#name#></vyxprinttable>";
  ASSERT_EQ(test::run_template(req, tmpl, dsn_).result, 1);
  const PrintSettings& p = req.ctx.print;
  EXPECT_EQ(p.table_style, kTablePreformatted);
  EXPECT_EQ(p.border, 0);
  EXPECT_EQ(p.col_spacing, 2);
  EXPECT_EQ(p.header_lines, 2);
  EXPECT_EQ(p.column_count, 0);
  // The table had one column, so slot 0 is the one that held a text and a width.
  EXPECT_FALSE(p.col_text[0].has_value());
  EXPECT_FALSE(p.col_width[0].has_value());
  EXPECT_EQ(p.max_rows, 2);
  EXPECT_EQ(p.output_kind, kOutputNone);
}

// A statement that is run at once and gives rows, after a table, writes no table of its own.
TEST_F(TableOutput, LaterStatementsWriteNoTable) {
  const test::TemplateRun run = table(
      "<vyxprinttable query=q htmltable maxrows=1><vyxprinttablecol text=#name#></vyxprinttable>|"
      "<vyxdbquery name=u datasource=DS sql=\"PRAGMA table_info(items)\">|");
  // The two bars stand next to each other because the second query wrote nothing between them.
  EXPECT_EQ(run.reply, "<TABLE CELLSPACING=\"2\" ><TR><TD ALIGN=LEFT>fig</TD></TR>\n</TABLE>||");
}

// A padding no page can hold fills the held output up to its limit and no further; the request goes on.
TEST_F(TableOutput, AHugeColumnWidthStopsAtTheHeldOutputLimit) {
  // The first body asks for over two thousand million blanks after a three-letter name, the second
  // for as many line ends after the header.
  for (const char* body : {"<vyxprinttable query=q maxrows=2><vyxprinttablecol width=2147483647 "
                           "text=#name#></vyxprinttable>",
                           "<vyxprinttable query=q headerlines=2147483647><vyxprinttablecol header=h "
                           "text=#name#></vyxprinttable>"}) {
    SCOPED_TRACE(body);
    TestRequest req;
    req.ctx.var_exist_check = 0;
    test::run_template(req, std::string(kItems) + body, dsn_);
    EXPECT_TRUE(req.ctx.channel.held_output_overflowed());
    // Adds up the raw chunks, so the limit is compared with the bytes held and not with a text in
    // which error pages were shortened.
    std::size_t held = 0;
    for (const OutputChunk& chunk : req.ctx.channel.chunks()) held += chunk.view().size();
    EXPECT_LE(held, kHeldOutputLimit);
  }
}

TEST_F(TableOutput, PasswordsNeverReachTheLog) {
  test::TempDir log_dir;
  // Opened at trace level so that the evaluation of the password expression is logged at all.
  ASSERT_EQ(log_open(log_dir.path(), false, LOG_TRACE), 1);
  TestRequest req;
  test::add_url(req.ctx, "p", "pw-table-4K");
  // Gives the password once through a URL variable and once as plain text. Neither table names a
  // query, so both write nothing and the reply is the closing word alone.
  const std::string tmpl =
      "<vyxprinttable password=\"#url.p#\"><vyxprinttablecol text=x></vyxprinttable>"
      "<vyxprinttable password=\"pw-table-4K\"><vyxprinttablecol text=x></vyxprinttable>done";
  EXPECT_EQ(test::run_template(req, tmpl, dsn_).reply, "done");
  log_open("", false, 0);
  const std::string log = log_dir.read("vyx.log");
  EXPECT_NE(log.find("The value is: ********\n"), std::string::npos) << log;  // traced, in its place a mark
  // An empty log would pass this check too; the masked line found just before shows that tracing
  // was on.
  EXPECT_EQ(log.find("pw-table-4K"), std::string::npos) << log;
}

TEST(VisibleWidth, CountsTextAndSkipsSimpleTagsAndLinks) {
  // Blanks count in full unless a skipped tag follows them: "  two  blanks" is 2 + 3 + 2 + 6 = 13,
  // while "a <i>b</i> c" loses the blank before its first tag and gives 1 + 1 + 2 = 4.
  const struct {
    const char* text;
    int32_t width;
  } cases[] = {
      {"word", 4},
      {"<b>word</b>", 4},
      {"<B>word</B> x", 6},
      {"a <i>b</i> c", 4},  // the white space before a tag goes with it
      {"<a href=\"x.vtp?a=1&b=2\">go</a>", 2},
      {"<A HREF=x>go", 2},
      {"<a href=x", 0},  // a link never closed counts nothing to the end
      {"x < y", 5},
      {"<<b>x", 2},  // a lone "<" counts, the tag after it does not
      {"<br/>", 5},  // more than one token inside: counted
      {"#x#", 3},
      {"  two  blanks", 13},
      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(visible_width(c.text), c.width);
  }
}

}  // namespace
}  // namespace vyx
