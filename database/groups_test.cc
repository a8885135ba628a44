/*
 * Runs print and mail templates against a small staff table and checks the replies, the spool and
 * the mails a local SMTP server receives. The fixtures build on one another: the first fills the
 * table, the second adds a temporary directory with a configuration and File IO entries, the third
 * a spool and the server. Each set-up calls its base first, because it uses what the base made. A
 * template reaches the code through the template runner, with a query tag put before it where rows
 * are needed. The configuration and the log outlive a single request, so a test that changes them
 * loads or closes them itself.
 */
#include "database/groups.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "database/query_test_support.h"
#include "database/sql_exec.h"
#include "runtime/config.h"
#include "runtime/html_escape.h"
#include "runtime/log.h"
#include "services/mail_sender.h"
#include "services/mail_spool.h"
#include "template/evaluate.h"
#include "template/language_tags.h"
#include "tests/support/descriptors_used_up.h"
#include "tests/support/smtp_server.h"
#include "tests/support/temp_dir.h"

namespace vyx {
namespace {

using test::TestRequest;

// The ORDER BY matters: a group breaks where the field's value differs from the last row's, so the
// rows of a department must stand together. The rows come as ann, bob, cy, which makes the groups
// A, A and B.
constexpr const char* kStaff =
    R"~(<vyxdbquery name=q datasource=DS sql="SELECT dept, name, mail FROM staff ORDER BY dept, name">)~";

// Two departments of different size: A has two rows, so a row that continues its group is covered,
// and B has one, whose first row is also its last.
class PrintGroups : public test::QuerySourceTest {
 protected:
  void SetUp() override {
    test::QuerySourceTest::SetUp();
    direct_->exec("CREATE TABLE staff (dept VARCHAR(10), name VARCHAR(10), mail VARCHAR(40))");
    direct_->exec(
        "INSERT INTO staff VALUES ('A', 'ann', 'ann@example.com'), ('A', 'bob', 'bob@example.com'), "
        "('B', 'cy', 'cy@example.com')");
  }
  // Makes a new request for each call, so variables set by one body are not seen by the next.
  // Gives back the reply alone; tests that need the result code or URL values run the template
  // themselves.
  std::string print(const std::string& body) {
    TestRequest req;
    req.ctx.var_exist_check = 0;
    return test::run_template(req, std::string(kStaff) + body, dsn_).reply;
  }
};

// Trace of the dept case: ann opens the level with "[A:" and writes "ann,"; bob continues the
// group and adds "bob,"; cy breaks it, so the footer is written first, still with bob's row, as
// "bob]". Then "[B:" opens, and the end of the rows closes it with "cy]".
TEST_F(PrintGroups, LevelsOpenAndCloseAtGroupBreaks) {
  // In the case of two levels breaking together the innermost text "." names no column, so it is
  // written once per group and not once per row: bob adds nothing, and group A reads
  // "H1h2ann.t2T1". In the vyxset case the variable keeps the last row's value after the tag,
  // hence "cy".
  const struct {
    const char* name;
    const char* body;
    const char* reply;
  } cases[] = {
      {"a row template writes every row", "<vyxprint query=q>#name#;</vyxprint>", "ann;bob;cy;"},
      {"a group header and footer around each department; the footer sees the group's last row",
       "<vyxprint query=q group=dept>[#dept#:<vyxprint>#name#,</vyxprint>#name#]</vyxprint>",
       "[A:ann,bob,bob][B:cy,cy]"},
      {"texts naming no column open once and close after the last row",
       "<vyxprint query=q>(<vyxprint>#name#</vyxprint>)</vyxprint>", "(annbobcy)"},
      {"two levels breaking together: inner tail, outer tail, outer head, inner head",
       "<vyxprint query=q group=dept>H1<vyxprint "
       "group=dept>h2#name#<vyxprint>.</vyxprint>t2</vyxprint>T1</vyxprint>",
       "H1h2ann.t2T1H1h2cy.t2T1"},
      {"no rows: nothing at all",
       "<vyxdbquery name=none datasource=DS sql=\"SELECT * FROM staff WHERE 1 = 0\">"
       "<vyxprint query=none>head<vyxprint>#name#</vyxprint>tail</vyxprint>",
       ""},
      {"without a query the text is written once with variables only", "<vyxprint>once #1 + 1#</vyxprint>",
       "once 2"},
      {"a failing expression leaves its place empty", "<vyxprint query=q>#name#=#nosuch#.</vyxprint>",
       "ann=.bob=.cy=."},
      {"vyxif inside a row template",
       "<vyxprint query=q><vyxif #dept eq \"A\"#>a:#name#<vyxelse>b:#name#</vyxif>,</vyxprint>",
       "a:ann,a:bob,b:cy,"},
      {"other tags are text, vyxinclude too",
       "<vyxprint query=q maxrows=1><vyxinclude file=\"x\"><b>#name#</b></vyxprint>",
       "<vyxinclude file=\"x\"><b>ann</b>"},
      {"vyxset sees the row",
       "<vyxprint query=q><vyxset last = #name#></vyxprint><vyxprint>#last#</vyxprint>", "cy"},
      {"## gives one #, doubled quotes in a quoted stretch one", "<vyxprint>a##b \"c\"\"d\"</vyxprint>",
       "a#b \"c\"d\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(print(c.body), c.reply);
  }
}

// A print body read from a kept template (kept by its place after the first request) gives what scanning it
// afresh gives, on every request and with the request's own values; nested print tags are scanned each time.
TEST_F(PrintGroups, KeptPrintBodiesGiveWhatAFreshScanGives) {
  // Each body holds #url.u#, which changes from round to round, so a value kept by mistake from an
  // earlier request would show in the reply.
  const char* const bodies[] = {
      "<vyxprint query=q>#name#:#url.u#;</vyxprint>",
      "<vyxprint query=q group=dept>[#dept#<vyxprint>#name##url.u#,</vyxprint>]</vyxprint>",
      "<vyxprint>a##b \"c\"\"d\" #url.u#</vyxprint> after <vyxprint query=q maxrows=1>#name#</vyxprint>",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    const std::string text = test::with_source(std::string(kStaff) + body, dsn_);
    // Declared outside the rounds: the first round finds no kept print bodies and adds them, the
    // second and third read them back.
    KeptTokens kept;
    keep_tokens(text, kept);
    for (const char* u : {"1", "2", "3"}) {
      TestRequest fresh;
      fresh.ctx.var_exist_check = 0;
      test::add_url(fresh.ctx, "u", u);
      // This lexer gets no kept tokens, so its run scans the text from the start and gives the
      // reply to compare with.
      Lexer fresh_lexer;
      run_template_text(fresh.ctx, fresh_lexer, text, 1);
      TestRequest req;
      req.ctx.var_exist_check = 0;
      test::add_url(req.ctx, "u", u);
      Lexer lexer;
      // Must be in place before the run and last until it ends. It takes the same string that was
      // scanned into the kept tokens, since kept bodies are found by their place in the text.
      const KeptTokensScope scope(lexer, &kept, text);
      run_template_text(req.ctx, lexer, text, 1);
      EXPECT_EQ(req.reply(), fresh.reply());
      // Equal replies alone would also pass if both were empty; this proves that the request's own
      // value was written.
      EXPECT_NE(req.reply().find(u), std::string::npos);
    }
  }
}

// The row writer reads each column an expression names by its place, found once per query, and copies a
// plain value straight in; a value with marks, a name that is no column, a reference with a subscript and any
// other expression give what the evaluator gives them. A traced request takes the general way: the same
// reply.
TEST_F(PrintGroups, RowValuesGiveWhatTheEvaluatorGives) {
  direct_->exec("CREATE TABLE marks (id INTEGER, name VARCHAR(20), note VARCHAR(40))");
  // The marks sit at chosen places: in row 4 the pair ## begins at offset 8 and the doubled quote
  // at offset 7, in row 5 a single # is the last of 16 characters, and the note there is 16
  // characters without a mark. Row 3 holds a lone quote and a lone #, which stay as they are.
  direct_->exec(
      "INSERT INTO marks VALUES (1, 'plain', '\"quoted\"'), (2, 'a##b', 'say \"\"hi\"\"'), "
      "(3, '\"', '#'), (4, 'abcdefgh##ijklmn', 'abcdefg\"\"'), (5, 'abcdefghijklmno#', 'abcdefghijklmnop')");
  direct_->exec("CREATE TABLE long (big TEXT)");
  // 5000 zero bytes give 10000 hex digits 0, each replaced by x, so the stored value is longer
  // than what a value holds.
  direct_->exec("INSERT INTO long VALUES (replace(hex(zeroblob(5000)), '0', 'x'))");
  const std::string big(kValueBufferSize - 1, 'x');  // as much of the long value as a value holds
  std::string cut = big + "." + big + "." + big + "." + big + "." + big;
  // The row text keeps 32767 characters, one less than the work size. The five values and four
  // points must together be at least that long, since resize would fill up a shorter string with
  // zero bytes and the comparison would fail.
  cut.resize(kGroupTextSize - 1);
  // In the subscript case the first character of ",p,q,r,s" is the separator, so items[0] is p.
  // For id 2 the row gives items[1] = q, 2 * 2 - 1 = 3, items[2] = r and "x2". In the case before
  // it items is not set, so #items[1]# leaves its place empty.
  const struct {
    const char* name;
    const char* body;
    std::string reply;
  } cases[] = {
      {"marks in values: quotes stripped, doubled marks single",
       "<vyxdbquery name=m datasource=DS sql=\"SELECT id, name, note FROM marks ORDER BY id\">"
       "<vyxprint query=m>[#name#|#note#]</vyxprint>",
       "[plain|quoted][a#b|say \"hi\"][\"|#][abcdefgh#ijklmn|abcdefg\"][abcdefghijklmno#|abcdefghijklmnop]"},
      {"names in any case; other references and expressions as the evaluator gives them",
       "<vyxdbquery name=m datasource=DS sql=\"SELECT id, name FROM marks ORDER BY id\">"
       "<vyxprint query=m>#ID#:#Name#:#v#:#items[1]#:#id * 2#:#url.u#;</vyxprint>",
       "1:plain:::2:;2:a#b:::4:;3:\":::6:;4:abcdefgh#ijklmn:::8:;5:abcdefghijklmno#:::10:;"},
      {"subscripts and expressions taken from the row's columns",
       "<vyxprint><vyxset #items[]# = \",p,q,r,s\"></vyxprint>"
       "<vyxdbquery name=m datasource=DS sql=\"SELECT id FROM marks ORDER BY id LIMIT 3\">"
       "<vyxprint query=m>#id#:#items[id - 1]#/#id * id - 1#/#items[id]#/#\"x\" & id#;</vyxprint>",
       "1:p/0/q/x1;2:q/3/r/x2;3:r/8/s/x3;"},
      {"of two columns of one name the first answers",
       "<vyxdbquery name=m datasource=DS sql=\"SELECT name, note AS NAME FROM marks WHERE id = 1\">"
       "<vyxprint query=m>#name#</vyxprint>",
       "plain"},
      {"a long value as far as a value holds it, the row text cut to the level's",
       "<vyxdbquery name=m datasource=DS sql=\"SELECT big FROM long\">"
       "<vyxprint query=m>#big#.#big#.#big#.#big#.#big#</vyxprint>",
       cut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(print(c.body), c.reply);
    test::TempDir log_dir;
    // From here the same body runs again with the trace on, which sends the values through the
    // general way; both runs must give the same reply.
    ASSERT_EQ(log_open(log_dir.path(), false, LOG_TRACE), 1);
    EXPECT_EQ(print(c.body), c.reply);
    // Ends the trace before log_dir goes out of scope, and lets the next case begin with an
    // untraced run again.
    log_open("", false, 0);
  }
}

// Eight requests print one kept template at once: the kept bodies, row cuts and parses are shared, each
// level's prepared rows are its own.
TEST_F(PrintGroups, EightRequestsPrintOneKeptTemplateAtOnce) {
  const std::string text = test::with_source(
      std::string(kStaff) +
          "<vyxprint query=q group=dept>[#dept#<vyxprint>#name#:#url.u#,</vyxprint>]</vyxprint>"
          "<vyxprint query=q>#NAME#|#mail#;</vyxprint><vyxprint>#url.u#</vyxprint>",
      dsn_);
  KeptTokens kept;
  keep_tokens(text, kept);
  // Request, lexer and scope are made anew inside each call, so the threads share nothing but the
  // text and the kept tokens. Without kept tokens the scope gets null and the text is scanned.
  const auto run = [&](const std::string& u, bool with_kept) {
    TestRequest req;
    req.ctx.var_exist_check = 0;
    test::add_url(req.ctx, "u", u);
    Lexer lexer;
    const KeptTokensScope scope(lexer, with_kept ? &kept : nullptr, text);
    run_template_text(req.ctx, lexer, text, 1);
    return req.reply();
  };
  constexpr int kThreads = 8;
  constexpr int kRounds = 10;
  // Sized before the threads start: each thread writes its own element and the vector does not
  // grow, so no lock is needed.
  std::vector<std::string> want(kThreads), got(kThreads);
  // The expected replies are made one after another and without the kept tokens, before any thread
  // runs, so they do not depend on what is under test.
  for (int n = 0; n < kThreads; ++n) want[static_cast<std::size_t>(n)] = run(std::to_string(n), false);
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; ++n) {
    // The number is captured by value because the loop goes on changing it; the rest is captured
    // by reference and lives until the threads are joined.
    threads.emplace_back([&, n] {
      // The replies of the ten rounds are appended, so one wrong round shows in the final
      // comparison even if the later ones are right.
      for (int r = 0; r < kRounds; ++r) got[static_cast<std::size_t>(n)] += run(std::to_string(n), true);
    });
  }
  // Has to come before the results are read, and before the text and the kept tokens, which the
  // threads use, go out of scope.
  for (std::thread& t : threads) t.join();
  for (int n = 0; n < kThreads; ++n) {
    std::string rounds;
    for (int r = 0; r < kRounds; ++r) rounds += want[static_cast<std::size_t>(n)];
    EXPECT_EQ(got[static_cast<std::size_t>(n)], rounds);
  }
  // Pins one expected reply as text, so that the comparison above does not rest on two equal but
  // wrong results. The first print gives one bracket per department, the second a line per row,
  // with #NAME# finding the column name in another case, and the last the bare URL value 3.
  EXPECT_EQ(want[3], "[Aann:3,bob:3,][Bcy:3,]ann|ann@example.com;bob|bob@example.com;cy|cy@example.com;3");
}

// Three ways to break the nesting: a tag that is not closed, a closing tag with something after
// its name, and two print tags side by side inside one level, where the levels form a single
// chain. The run must give 0 and not reach the text that follows.
TEST_F(PrintGroups, MalformedTagsFail) {
  for (const char* body : {"<vyxprint query=q>#name#", "<vyxprint query=q>a</vyxprint x>",
                           "<vyxprint query=q>a<vyxprint>b</vyxprint><vyxprint>c</vyxprint></vyxprint>"}) {
    SCOPED_TRACE(body);
    TestRequest req;
    const test::TemplateRun run = test::run_template(req, std::string(kStaff) + body + "after", dsn_);
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.reply.find("after"), std::string::npos);
  }
}

// The border and a column text are set by hand, as if left over from an earlier tag. A print that
// names neither must still clear them, and the output kind goes back to 1, not 0.
TEST_F(PrintGroups, PrintSettingsAreResetAfterAPrint) {
  TestRequest req;
  req.ctx.print.border = 3;
  req.ctx.print.col_text[5] = "x";
  test::run_template(req, "<vyxprint>x</vyxprint>", dsn_);
  EXPECT_EQ(req.ctx.print.border, 0);
  EXPECT_FALSE(req.ctx.print.col_text[5].has_value());
  EXPECT_EQ(req.ctx.print.output_kind, 1);
}

// Print levels with a site of their own: File IO paths \inc (open) and \locked (read password "Key") over
// directories of the test, and the messages of the file access pages.
class SiteFiles : public PrintGroups {
 protected:
  // The directory "outside" really exists and holds a file, but no File IO entry names it, so a
  // refusal there comes from the entries and not from a missing file.
  void SetUp() override {
    PrintGroups::SetUp();
    for (const char* sub : {"inc", "locked", "outside"}) ::mkdir(dir_.file(sub).c_str(), 0700);
    // One line ends in CR LF and the other in LF, and the text holds an entity already: both line
    // ends must come out alike, and the & of the entity is escaped again to &amp;amp;.
    dir_.write("inc/notes.txt", "<b>&amp;\r\nline \"2\"\n");
    dir_.write("locked/notes.txt", "secret\n");
    dir_.write("outside/notes.txt", "outside\n");
    dir_.write("vyx_msg.ini", test::marked_messages("10510c=no such path\n10660c=wrong password\n"));
    load_site("");
  }
  // Writes the whole configuration anew, so settings from an earlier call are gone unless passed
  // again. The extra text directly follows the File IO keys: further File IO entries must come
  // first in it, and any other section needs its own header.
  void load_site(const std::string& more) {
    dir_.write("doruze.ini",
               "[File IO]\nFileIOLogicalPath1=\\inc\nFileIOPhysicalPath1=" + dir_.file("inc") +
                   "\nFileRead1=1\nFileWrite1=0\nFileIOLogicalPath2=\\locked\nFileIOPhysicalPath2=" +
                   dir_.file("locked") + "\nFileRead2=1\nFileWrite2=0\nFileReadPassword2=Key\n" + more);
    ::chmod(dir_.file("doruze.ini").c_str(), 0600);
    // The program directory is set before the load, because that is where the new file lies.
    config_set_program_dir(dir_.path());
    config_load(true);
    // The file written above names no data source, so the test's own is set after the load.
    test::set_data_sources({test::data_source(dsn_)});
  }

  test::TempDir dir_;
};

// Most bodies use maxrows=1, so ann is the one row and the file appears once. The case with
// group=dept has two groups, and the file is written again before the second.
TEST_F(SiteFiles, IncludeFilesPassTheFileAccessCheck) {
  const struct {
    const char* name;
    const char* body;
    const char* reply;  // the reply, or after "..." its end, an error page before it
  } cases[] = {
      {"lines escaped, each line end a <BR>",
       "<vyxprint query=q maxrows=1 File=\"\\inc\\notes.txt\">#name#</vyxprint>",
       "&lt;b&gt;&amp;amp;<BR>\nline &quot;2&quot;<BR>\nann"},
      {"preformatted in any case, line ends kept",
       "<vyxprint query=q maxrows=1 File=\"/inc/notes.txt\" preformat=\"On\">#name#</vyxprint>",
       "<PRE>\n&lt;b&gt;&amp;amp;\nline &quot;2&quot;\n</PRE>\nann"},
      {"the file of a level opens with each of its groups",
       "<vyxprint query=q group=dept File=\"\\inc\\notes.txt\" preformat=\"on\">[#dept#]</vyxprint>",
       "<PRE>\n&lt;b&gt;&amp;amp;\nline &quot;2&quot;\n</PRE>\n[A]<PRE>\n&lt;b&gt;&amp;amp;\nline "
       "&quot;2&quot;\n</PRE>\n[B]"},
      {"with the entry's read password",
       "<vyxprint query=q maxrows=1 File=\"\\locked\\notes.txt\" password=\"Key\">#name#</vyxprint>",
       "secret<BR>\nann"},
      {"no password attribute is the empty one: refused, the level opens without the file",
       "<vyxprint query=q maxrows=1 File=\"\\locked\\notes.txt\">#name#</vyxprint>", "...10660ann"},
      {"a path outside every File IO entry",
       "<vyxprint query=q maxrows=1 File=\"\\outside\\notes.txt\">#name#</vyxprint>", "...10510ann"},
      {"a climb out of the entry: \"..\\\" after a separator names no file, refused as a name of no entry",
       "<vyxprint query=q maxrows=1 File=\"\\inc\\..\\outside\\notes.txt\">#name#</vyxprint>", "...10510ann"},
      {"an allowed file that cannot be opened",
       "<vyxprint query=q maxrows=1 File=\"\\inc\\none.txt\">#name#</vyxprint>", "[page 10260]ann"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = print(c.body);
    const std::string_view want = c.reply;
    // In "...10660ann" the five characters from offset 3 are the error code and the rest from
    // offset 8 is how the reply must end: the error page comes first, then the level's own text,
    // which is printed although the file was refused.
    if (!want.starts_with("...")) {
      EXPECT_EQ(reply, want);
      continue;
    }
    EXPECT_NE(reply.find("Error Code = " + std::string(want.substr(3, 5))), std::string::npos) << reply;
    EXPECT_TRUE(reply.ends_with(want.substr(8))) << reply;
    EXPECT_EQ(reply.find("secret"), std::string::npos);
    // Looks for the word with its <BR>, as the file's line would be written, because the word
    // alone is also part of the path the tag names.
    EXPECT_EQ(reply.find("outside<BR>"), std::string::npos);
  }
}

TEST_F(SiteFiles, LongLinesAndAPieceTooLongToEscape) {
  // A line is copied in pieces of 1023 characters: only the piece that ends the line ends in <BR>.
  dir_.write("inc/long.txt", std::string(1500, 'a') + "\nb");
  // The 1500 characters are copied as 1023 and 477; the first piece gets no line end, the second
  // gets the <BR>. The last line, "b", has no line end in the file and so gets none in the reply.
  EXPECT_EQ(print("<vyxprint File=\"\\inc\\long.txt\">.</vyxprint>"), std::string(1500, 'a') + "<BR>\nb.");
  // 600 quotes escape to 3600 bytes, more than a piece may take: the copy stops there, the block is closed.
  dir_.write("inc/quotes.txt", "x\n" + std::string(600, '"') + "\ny\n");
  const std::string reply = print("<vyxprint File=\"\\inc\\quotes.txt\" preformat=ON>.</vyxprint>");
  // The line before the long piece is out already, and the quotes escaped up to the stop are kept
  // as well.
  EXPECT_TRUE(reply.starts_with("<PRE>\nx\n&quot;&quot;")) << reply.substr(0, 40);
  EXPECT_TRUE(reply.ends_with("&quot;</PRE>\n.")) << reply.substr(reply.size() - 40);
  // The line after the long piece must be missing, which shows that the copy ended there and did
  // not skip to the next line.
  EXPECT_EQ(reply.find("y\n"), std::string::npos);
}

// The profile tags run for each row of a row template, their expressions seeing the row's columns.
TEST_F(SiteFiles, ProfileTagsRunInRowTemplates) {
  ::mkdir(dir_.file("prof").c_str(), 0700);
  // The two standing entries do not allow writing, so the put needs a third one that does.
  load_site("FileIOLogicalPath3=\\prof\nFileIOPhysicalPath3=" + dir_.file("prof") +
            "\nFileRead3=1\nFileWrite3=1\n");
  EXPECT_EQ(print("<vyxprint query=q><vyxputprofile file=\"\\prof\\staff.ini\" section=#dept# key=#name# "
                  "value=#mail#><vyxgetprofile file=\"\\prof\\staff.ini\" section=#dept# key=#name# "
                  "result=m size=4>#name#:#m#;</vyxprint>"),
            "ann:ann;bob:bob;cy:cy@;");
  // The file holds the full addresses, so the size cut only what was read. Rows of one department
  // share a section.
  EXPECT_EQ(dir_.read("prof/staff.ini"),
            "[A]\nann=ann@example.com\nbob=bob@example.com\n[B]\ncy=cy@example.com\n");
  // A failing tag ends the row template: a put refused by the read-only entry.
  const std::string reply = print(
      "<vyxprint query=q>#name#<vyxputprofile file=\"\\inc\\x.ini\" section=s key=k "
      "value=v>after;</vyxprint>");
  EXPECT_EQ(reply.find("after"), std::string::npos) << reply;
}

// Table cells expand through the row templates, so the profile tags run there too.
TEST_F(SiteFiles, ProfileTagsRunInTableCells) {
  ::mkdir(dir_.file("prof").c_str(), 0700);
  // The keys are written directly, as the entry is loaded without write access. There are keys for
  // ann and bob alone, which is why the table stops after two rows.
  dir_.write("prof/staff.ini", "[A]\nann=first\nbob=second\n");
  load_site("FileIOLogicalPath3=\\prof\nFileIOPhysicalPath3=" + dir_.file("prof") +
            "\nFileRead3=1\nFileWrite3=0\n");
  // The tag stands inside a quoted attribute, so its own quotes are doubled and become single
  // before the tag runs. The lookup puts out nothing itself; the cell shows just the name and the
  // value found.
  EXPECT_EQ(
      print(
          "<vyxprinttable query=q htmltable maxrows=2><vyxprinttablecol text=\"<vyxgetprofile "
          "file=\"\"\\prof\\staff.ini\"\" section=#dept# key=#name# result=m>#name#=#m#\"></vyxprinttable>"),
      "<TABLE CELLSPACING=\"2\" ><TR><TD ALIGN=LEFT>ann=first</TD></TR>\n"
      "<TR><TD ALIGN=LEFT>bob=second</TD></TR>\n</TABLE>");
}

TEST_F(SiteFiles, IncludeFilesEscapeAsHtmlEditFormatDoes) {
  const std::string text = "caf\xC3\xA9 \xE9 <`>";  // a UTF-8 character stays whole, a lone byte 233 does not
  dir_.write("inc/text.txt", text);
  std::string escaped;
  // The expected text is made by html_escape itself and checked first, so the include file is then
  // held to the same rules. The file has no line end, so no <BR> stands before the point.
  ASSERT_TRUE(html_escape(escaped, 8192, text, false));
  EXPECT_EQ(escaped, "caf\xC3\xA9 &#233; &lt;&#96;&gt;");
  EXPECT_EQ(print("<vyxprint File=\"\\inc\\text.txt\">.</vyxprint>"), escaped + ".");
}

// Group mail into a spool that the mail sender delivers to a real SMTP server.
class GroupMail : public SiteFiles {
 protected:
  // The site is loaded a second time here, because the mail settings need the port of the server,
  // which is known after it has started.
  void SetUp() override {
    SiteFiles::SetUp();
    for (const char* sub : {"spool", "log", "err", "received"}) ::mkdir(dir_.file(sub).c_str(), 0700);
    set_spool_sequences(1, 1);
    server_ = std::make_unique<test::SmtpTestServer>(dir_.file("received"));
    // Stops the set-up if the server did not start, since the settings below would have no usable
    // port.
    ASSERT_TRUE(server_->ok()) << server_->error();
    load_site(smtp_ini());
  }
  // Begins with its own section header, so in the text given to load_site it has to come after any
  // further File IO entries.
  std::string smtp_ini() const {
    return "[SMTP]\nSMTP_Server=127.0.0.1\nSMTP_Port=" + std::to_string(server_->port()) +
           "\nMailSpoolPath=" + dir_.file("spool") + "\nMailLogPath=" + dir_.file("log") +
           "\nMailErrorPath=" + dir_.file("err") + "\n";
  }
  // Mails stay in the spool until this call, so a test can count them there first and then look at
  // what the server received.
  std::vector<test::SmtpTestServer::Message> deliver() {
    flush_mail_spool(SmtpOptions{.retry_wait_ms = 1, .io_timeout_ms = 10000});
    return server_->messages();
  }
  // Counts the regular files directly in the spool directory, a mail that is begun but not
  // committed included. The directory must exist, or the iterator throws.
  std::size_t spooled() const {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.file("spool")))
      n += entry.is_regular_file();
    return n;
  }

  // Destroyed before dir_, which belongs to the base class, so the server is gone before the
  // directory it was given.
  std::unique_ptr<test::SmtpTestServer> server_;
};

// The header templates are expanded for the row that opens the group: ann opens the mail for A,
// bob is added to its body without changing the recipient, and cy breaks the group, which finishes
// that mail and begins the one for B.
TEST_F(GroupMail, OneMailPerGroupAddressedByItsFirstRow) {
  const std::string reply = print(
      "<vyxmail query=q group=dept from=\"vyx@localhost\" to=\"#mail#\" subject=\"Dept #dept#\">"
      "Staff of #dept#:\n<vyxprint>- #name#\n</vyxprint>end\n</vyxmail>");
  // The text of a mail level goes into the mail, so nothing of it may show up in the page.
  EXPECT_EQ(reply, "");
  EXPECT_EQ(spooled(), 2u);
  const auto messages = deliver();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].recipients, std::vector<std::string>{"ann@example.com"});
  // Compared in full to fix the form of the mail: an empty line between header and body, and each
  // line feed of the template sent as CR LF.
  EXPECT_EQ(messages[0].content,
            "From: vyx@localhost\r\nTo: ann@example.com\r\nSubject: Dept A\r\n\r\n"
            "Staff of A:\r\n- ann\r\n- bob\r\nend\r\n\r\n");
  EXPECT_EQ(messages[1].recipients, std::vector<std::string>{"cy@example.com"});
  EXPECT_NE(messages[1].content.find("Subject: Dept B\r\n\r\nStaff of B:\r\n- cy\r\nend\r\n"),
            std::string::npos)
      << messages[1].content;
}

// With no group field, a level whose texts name a column breaks at each row, so three rows give
// three mails, delivered in row order.
TEST_F(GroupMail, WithoutAGroupAMailNamingAColumnGoesPerRow) {
  print("<vyxmail query=q from=\"vyx@localhost\" to=\"#mail#\" subject=\"Hello\">Hi #name#</vyxmail>");
  const auto messages = deliver();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[2].recipients, std::vector<std::string>{"cy@example.com"});
  EXPECT_NE(messages[2].content.find("\r\n\r\nHi cy"), std::string::npos);
}

TEST_F(GroupMail, HeaderValuesLoseLineBreaks) {
  TestRequest req;
  // The value tries to begin a second header line. With the CR and LF taken out it stays part of
  // the subject, as "HiBcc: ...", and adds no recipient.
  test::add_url(req.ctx, "s", "Hi\r\nBcc: victim@example.com");
  test::run_template(
      req, "<vyxmail from=\"vyx@localhost\" to=\"a@example.com\" subject=\"#url.s#\">body</vyxmail>", dsn_);
  const auto messages = deliver();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].recipients, std::vector<std::string>{"a@example.com"});
  EXPECT_NE(messages[0].content.find("Subject: HiBcc: victim@example.com\r\n"), std::string::npos)
      << messages[0].content;
}

// The outer level sends one mail per department and the inner one per row, 2 + 3 = 5. An outer
// mail is still open while the inner ones are written, which works because each level has its own
// composer.
TEST_F(GroupMail, NestedMailLevelsEachSendTheirOwnMail) {
  print(
      "<vyxmail query=q group=dept from=\"vyx@localhost\" to=\"boss@example.com\" subject=\"#dept#\">Dept "
      "#dept#"
      "<vyxmail from=\"vyx@localhost\" to=\"#mail#\" subject=\"you\">Hi #name#</vyxmail></vyxmail>");
  const auto messages = deliver();
  ASSERT_EQ(messages.size(), 5u);
  std::size_t boss = 0;
  for (const auto& m : messages) boss += m.recipients == std::vector<std::string>{"boss@example.com"};
  EXPECT_EQ(boss, 2u);
}

// With mail switched off for the template the tag fails: the reply is the error page alone, the
// text after the tag does not run and no file reaches the spool.
TEST_F(GroupMail, MailDisabledForTheTemplate) {
  TestRequest req;
  req.ctx.allow_mail = 0;
  const test::TemplateRun run =
      test::run_template(req, "<vyxmail to=\"a@example.com\">x</vyxmail>after", dsn_);
  EXPECT_EQ(run.reply, "[page 10930]");
  EXPECT_EQ(spooled(), 0u);
}

// A mail that cannot be spooled fails its tag as mail switched off does: its page, and nothing after it runs
// as if the mail had gone.
TEST_F(GroupMail, AMailThatCannotBeSpooledFailsTheTag) {
  const std::string page = "<vyxmail from=\"vyx@localhost\" to=\"a@example.com\">x</vyxmail>after";
#ifndef __SANITIZE_ADDRESS__  // the sanitizers check memory through a pipe: with no descriptor left they fail
  {
    // Confined to this block, so that the descriptors are free again for the steps below.
    test::DescriptorsUsedUp used_up;
    TestRequest req;
    EXPECT_EQ(test::run_template(req, page, dsn_).reply, "[page 10230]");
  }
#endif
  // Removing a directory works only when it is empty, so this also shows that the failed attempt
  // left no file. The second run then fails because the spool directory is missing.
  ASSERT_EQ(::rmdir(dir_.file("spool").c_str()), 0);
  TestRequest req;
  EXPECT_EQ(test::run_template(req, page, dsn_).reply, "[page 10230]");
  // The directory must be back before the count, which walks through it.
  ASSERT_EQ(::mkdir(dir_.file("spool").c_str(), 0700), 0);
  EXPECT_EQ(spooled(), 0u);
}

TEST_F(GroupMail, AMailNeverCommittedLeavesNoSpoolFile) {
  // Levels freed while their mail is open, as after a print that broke off in the middle.
  TestRequest req;
  // The level stack is built by hand with its own deleter, to stop at a point a whole template run
  // would pass: the mail is begun, but its level is not closed.
  req.ctx.groups = LayerState<GroupStack>(new GroupStack, [](GroupStack* s) { delete s; });
  auto level = std::make_unique<GroupLevel>();
  // Filling this field is what makes the level a mail level.
  level->mail.emplace();
  level->mail->to = "x@example.com";
  req.ctx.groups->levels.push_back(std::move(level));
  // Begins the mail with an empty row, as no template here names a column, and thereby creates the
  // file counted next.
  EXPECT_EQ(email_header(req.ctx, 0, {}), 1);
  EXPECT_EQ(spooled(), 1u);
  // Frees the levels, and the destructor of the open one removes its unfinished file.
  free_group(req.ctx);
  EXPECT_EQ(spooled(), 0u);
}

// One file is used both ways, so the two treatments can be told apart: escaped with <BR> at the
// head of the body, and unescaped as an attachment. Both groups must get both.
TEST_F(GroupMail, AttachmentsAndIncludeFilesReachTheMail) {
  const std::string reply = print(
      "<vyxmail query=q group=dept from=\"vyx@localhost\" to=\"#mail#\" subject=\"#dept#\" "
      "attach=\"\\inc\\notes.txt\" File=\"\\inc\\notes.txt\">Dept #dept#</vyxmail>");
  EXPECT_EQ(reply, "");
  const auto messages = deliver();
  ASSERT_EQ(messages.size(), 2u);
  for (const auto& m : messages) {
    // The include file goes into the body, escaped; the attachment arrives as the text file it is.
    EXPECT_NE(m.content.find("\r\n\r\n&lt;b&gt;&amp;amp;<BR>\r\nline &quot;2&quot;<BR>\r\nDept "),
              std::string::npos)
        << m.content;
    EXPECT_NE(
        m.content.find("Content-Type: text/plain; name=\"notes.txt\"\r\n\r\n<b>&amp;\r\nline \"2\"\r\n"),
        std::string::npos)
        << m.content;
  }
}

// Every password attribute a template sets, written as text or read from the client, is used and never
// reaches the trace.
TEST_F(GroupMail, PasswordsNeverReachTheLog) {
  // Each directory gets its own password, so finding one in the log would tell which tag wrote it
  // there.
  for (const char* sub : {"vault1", "vault2"}) ::mkdir(dir_.file(sub).c_str(), 0700);
  dir_.write("vault1/a.txt", "print vault\n");
  dir_.write("vault2/a.txt", "mail vault\n");
  // Two more entries of the File IO section, each with a read password.
  load_site("FileIOLogicalPath3=\\vault1\nFileIOPhysicalPath3=" + dir_.file("vault1") +
            "\nFileRead3=1\nFileWrite3=0\nFileReadPassword3=pw-print-7Q\nFileIOLogicalPath4="
            "\\vault2\nFileIOPhysicalPath4=" +
            dir_.file("vault2") + "\nFileRead4=1\nFileWrite4=0\nFileReadPassword4=pw-mail-3Z\n" + smtp_ini() +
            "[Admin]\nAdminPassword=pw-admin-real\n[Log]\nLogLevel=1\nLogFilePath=" + dir_.path() + "\n");
  register_language_tags();
  // The passwords come both as plain text in the attribute and from a URL value, since the two
  // reach the trace by different ways.
  const struct {
    const char* password;
    const char* tmpl;
  } cases[] = {
      {"pw-print-7Q", "<vyxprint File=\"\\vault1\\a.txt\" password=\"#url.p#\">.</vyxprint>"},
      {"pw-print-7Q", "<vyxprint File=\"\\vault1\\a.txt\" password=\"pw-print-7Q\">.</vyxprint>"},
      {"pw-mail-3Z",
       "<vyxmail from=\"vyx@localhost\" to=\"a@example.com\" subject=\"s\" File=\"\\vault2\\a.txt\" "
       "password=\"#url.p#\">.</vyxmail>"},
      {"pw-refresh-9X", "<vyxinirefresh Password=\"#url.p#\">"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    TestRequest req;
    test::add_url(req.ctx, "p", c.password);
    const std::string reply = test::run_template(req, c.tmpl, dsn_).reply;
    // The print cases prove here that the password was used, by the file's text in the reply; the
    // mail case is proved below by the delivered body.
    if (std::string_view(c.tmpl).find("vault1") != std::string_view::npos) {
      EXPECT_EQ(reply, "print vault<BR>\n.");  // the password was the right one
    }
  }
  const auto messages = deliver();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].content.find("mail vault<BR>"), std::string::npos) << messages[0].content;

  const std::string log = dir_.read("vyx.log");
  // Checked first, because the search for the passwords would prove nothing if no value had been
  // traced at all.
  EXPECT_NE(log.find("The value is: ********\n"), std::string::npos) << log;  // traced, in its place a mark
  for (const auto& c : cases) EXPECT_EQ(log.find(c.password), std::string::npos) << c.password << "\n" << log;
  // Closes the log before the fixture's directory, where the log file lies, is removed.
  log_open("", false, 0);
}

// A mail without the part the page meant would pass for the one it meant: an attachment that the File IO
// rules refuse sends nothing, with the rule's own page, and nothing is spooled.
TEST_F(GroupMail, ARefusedAttachmentSendsNoMail) {
  // Two reasons for refusal: the first path belongs to no File IO entry, the second to one whose
  // read password the tag does not give.
  for (const char* attach : {"\\outside\\notes.txt", "\\locked\\notes.txt"}) {
    SCOPED_TRACE(attach);
    const std::string reply =
        print(std::string("<vyxmail from=\"vyx@localhost\" to=\"a@example.com\" subject=\"s\" attach=\"") +
              attach + "\">body</vyxmail>");
    EXPECT_NE(reply.find("Error Code = 10"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("Error Code = 10230"), std::string::npos) << reply;  // the rule's page alone
    EXPECT_EQ(spooled(), 0u);
  }
  // Asks the server too: after a run of the sender nothing may have arrived.
  EXPECT_TRUE(deliver().empty());
}

}  // namespace
}  // namespace vyx
