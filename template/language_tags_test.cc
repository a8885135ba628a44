/*
 * Drives the tags of language_tags.h by running template text and checking what it leaves behind:
 * the reply, the log, the variables and the loaded configuration. LanguageTagsTest runs text
 * against one request context per test, so variables, output and settings carry over from one run
 * call to the next and the order of the steps matters. IncludeTest writes template files into a
 * site and requests them through a harness, because an include has to find its file by path and
 * the whole reply, header line included, is of interest.
 */
#include "template/language_tags.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/config.h"
#include "template/lexer.h"
#include "template/runner.h"
#include "template/template_test_support.h"
#include "template/variables.h"
#include "tests/support/request_harness.h"

namespace vyx {
namespace {

using test::RequestHarness;

// Runs template text in a request of its own (reply held), as the runner runs a template file.
class LanguageTagsTest : public test::TemplateTest {
 protected:
  LanguageTagsTest() {
    register_language_tags();
    // Texts for the error pages the tests provoke: 10520 when file reading is denied, 10660 for a
    // wrong file password and 10710 for a wrong administrator password.
    messages("[ErrorMsg]\n10520c=read denied\n10660c=wrong password\n10710c=wrong admin password\n");
  }

  // The Lexer is new on each call, so reading starts at the beginning of the text, while ctx
  // stays: a variable set in one call can be read in the next.
  int run(std::string_view text) {
    Lexer lexer;
    return run_template_text(ctx, lexer, text, 1);
  }
  // A missing variable or element also gives false, so only a true result proves that the element
  // exists.
  bool client_origin(std::string_view name, int32_t index = 0) {
    const TemplateVariable* v = variable_table(ctx).find(name);
    return v != nullptr && v->element(index) != nullptr && v->element(index)->marks.outside;
  }
};

TEST_F(LanguageTagsTest, SetScalarsSubscriptsAndLists) {
  EXPECT_EQ(run("<vyxset x = \"a #1+1# b\"><vyxset n = -5><vyxset #y# = word>"), 1);
  EXPECT_EQ(eval("#x#"), "a 2 b");
  EXPECT_EQ(eval("#n#"), "-5");
  EXPECT_EQ(eval("#y#"), "word");

  // The bare name and its numbered elements live side by side: setting z[2] leaves z at "first". A
  // subscript may be an expression, here 1+2 for element 3, and a doubled quote inside a string
  // stands for one quote.
  EXPECT_EQ(run("<vyxset z = first><vyxset #z[2]# = 5><vyxset #z[1+2]# = \"\"\"q\"\"\">"), 1);
  EXPECT_EQ(eval("#z#"), "first");
  EXPECT_EQ(eval("#z[2]#"), "5");

  // The leading comma is the separator. The empty piece between two commas still takes an index,
  // so ",a,b,,c" puts "" at 2 and c at 3.
  EXPECT_EQ(run("<vyxset #l[]# = \",a,b,,c\">"), 1);
  EXPECT_EQ(eval("#l[0]#"), "a");
  EXPECT_EQ(eval("#l[1]#"), "b");
  EXPECT_EQ(eval("#l[2]#"), "");
  EXPECT_EQ(eval("#l[3]#"), "c");
  EXPECT_EQ(run("<vyxset #l[]# = \";x\">"), 1);  // higher elements set earlier stay
  EXPECT_EQ(eval("#l[0]#"), "x");
  EXPECT_EQ(eval("#l[3]#"), "c");
  EXPECT_EQ(run("<vyxset #e[]# = \"\">"), 1);  // no separator: nothing set
  EXPECT_EQ(variable_table(ctx).find("e"), nullptr);
}

TEST_F(LanguageTagsTest, SetFaultsStopTheTemplate) {
  // The text before the faulty tag has already been written and stays; the 0 stops the run, so "b"
  // never appears.
  EXPECT_EQ(run("a<vyxset #form.x# = 1>b"), 0);
  EXPECT_EQ(output(), "aError: Illegal variable: #form.x#in VyxSet<BR>\n");
  EXPECT_NE(log().find("Error: Illegal variable name in VyxSet\n"), std::string::npos);
  EXPECT_EQ(run("<vyxset x 1>"), 0);
  EXPECT_EQ(run("<vyxset x = "), 0);
  EXPECT_EQ(run("<vyxset #x[nosuch]# = 1>"), 0);  // a subscript that cannot be evaluated
}

TEST_F(LanguageTagsTest, SetKeepsTheClientOrigin) {
  add_url("a", "1 OR 1=1");
  // The tags cover a literal, a bare client value, a client value inside a longer string, a list
  // and a copy of a marked variable.
  EXPECT_EQ(run("<vyxset plain = \"lit #1#\"><vyxset direct = #url.a#><vyxset mixed = \"x #url.a# y\">"
                "<vyxset #list[]# = \",#url.a#,b\"><vyxset copy = #direct#>"),
            1);
  EXPECT_FALSE(client_origin("plain"));
  EXPECT_TRUE(client_origin("direct"));
  EXPECT_TRUE(client_origin("mixed"));
  EXPECT_TRUE(client_origin("list", 0));
  // The piece "b" is a literal, yet it is marked too: the mark belongs to the whole list value and
  // is given to both elements.
  EXPECT_TRUE(client_origin("list", 1));
  EXPECT_TRUE(client_origin("copy"));
  EXPECT_EQ(eval("#mixed#"), "x 1 OR 1=1 y");
}

TEST_F(LanguageTagsTest, EvalCodeInAVariable) {
  set_variable(ctx, "code", "#6 * 7#", 0);
  set_variable(ctx, "text", "hello there", 0);
  // The attributes may come in either order, Ret may name an element, and without Ret the result
  // is dropped, as the empty output at the end confirms.
  EXPECT_EQ(run("<vyxeval CodeVar=#code# Ret=r><vyxeval Ret=#t[3]# CodeVar=#text#><vyxeval CodeVar=12>"), 1);
  EXPECT_EQ(eval("#r#"), "42");
  EXPECT_EQ(eval("#t[3]#"), "hello there");
  // The doubled marks let vyxset store the expression as text instead of working it out, so the
  // sum is done only by vyxeval.
  EXPECT_EQ(run("<vyxset held = \"##2 + 3##\"><vyxeval CodeVar=#held# Ret=h>"), 1);
  EXPECT_EQ(eval("#h#"), "5");
  EXPECT_EQ(run("<vyxeval Ret=r>"), 0);  // no code
  EXPECT_EQ(run("<vyxeval CodeVar #code#>"), 0);
  EXPECT_EQ(output(), "");
}

TEST_F(LanguageTagsTest, EvalRefusesCodeFromTheClient) {
  add_url("c", "#6 * 7#");
  EXPECT_EQ(run("<vyxeval CodeVar=#url.c# Ret=r>"), 0);
  EXPECT_NE(log().find("Error: Code from the client is not evaluated, VyxEval refused\n"), std::string::npos);
  EXPECT_EQ(variable_table(ctx).find("r"), nullptr);
}

TEST_F(LanguageTagsTest, EvalCodeInAFileThroughTheFileAccessPaths) {
  // Both logical paths lead to the same directory and differ only in the read password, so a
  // refusal under \locked comes from the password and not from the file.
  load_config("[File IO]\nFileIOLogicalPath1=\\code\nFileIOPhysicalPath1=" + dir.path() +
              "\nFileRead1=1\nFileWrite1=0\nFileIOLogicalPath2=\\locked\nFileIOPhysicalPath2=" + dir.path() +
              "\nFileRead2=1\nFileWrite2=0\nFileReadPassword2=pw\n");
  dir.write("f.txt", "<!-- a comment -->#6 * 7#");
  set_variable(ctx, "name", "f", 0);
  // The variable inside the path is expanded first, and forward slashes match a logical path
  // configured with backslashes. The comment at the head of the file adds nothing to the result.
  EXPECT_EQ(run("<vyxeval CodeFile=\"/code/#name#.txt\" Ret=r>"), 1);
  EXPECT_EQ(eval("#r#"), "42");
  std::string result = "r";
  ValueMarks marks;
  ASSERT_EQ(get_variable_element(ctx, result, 0, kValueBufferSize, &marks), 1);
  EXPECT_TRUE(marks.outside);  // a file's text: the result goes into a statement as a value from outside
  EXPECT_EQ(eval("#CurFileName__#"), "/code/f.txt");
  EXPECT_EQ(run("<vyxeval CodeFile=\"\\locked\\f.txt\" Ret=s>"), 0);
  EXPECT_NE(output().find("Error Code = 10660"), std::string::npos);
  EXPECT_EQ(run("<vyxeval CodeFile=\"\\code\\missing.txt\" Ret=s>"), 0);
  // The request's own switch outranks the path's FileRead1=1: the same file that was read above is
  // now denied.
  ctx.allow_file_read = 0;
  EXPECT_EQ(run("<vyxeval CodeFile=\"\\code\\f.txt\" Ret=s>"), 0);
  EXPECT_NE(output().find("Error Code = 10520"), std::string::npos);
  EXPECT_EQ(variable_table(ctx).find("s"), nullptr);
}

TEST_F(LanguageTagsTest, VarExistCheck) {
  EXPECT_EQ(run("<vyxvarexistcheck Off>"), 1);
  EXPECT_EQ(ctx.var_exist_check, 0);
  EXPECT_EQ(run("<vyxvarexistcheck ON>"), 1);
  EXPECT_EQ(ctx.var_exist_check, 1);
  set_variable(ctx, "m", "off", 0);
  EXPECT_EQ(run("<vyxvarexistcheck #m#>"), 1);
  EXPECT_EQ(ctx.var_exist_check, 0);
  EXPECT_EQ(run("<vyxvarexistcheck maybe>"), 1);  // neither: unchanged
  EXPECT_EQ(ctx.var_exist_check, 0);
  EXPECT_EQ(run("<vyxvarexistcheck"), 0);
}

TEST_F(LanguageTagsTest, IniRefreshChecksTheAdministratorPassword) {
  load_config("[Admin]\nAdminIniPasswordRequired=1\nAdminPassword=Adm1nPass\n");
  // TmpExtension serves as the marker of a reload: it changes in the loaded configuration only
  // when the file has been read again. The log path and the password are repeated so that logging
  // and the later password checks still work after the reload.
  const auto rewrite = [&](std::string_view extension) {
    dir.write("doruze.ini", "[Log]\nLogLevel=1\nLogFilePath=" + dir.path() +
                                "\n[Admin]\nAdminIniPasswordRequired=1\nAdminPassword=Adm1nPass\n[Template]\n"
                                "TmpExtension=" +
                                std::string(extension) + "\n");
  };
  rewrite("one");
  EXPECT_EQ(run("<vyxinirefresh Password=\"wrong-Secret\">after"), 1);  // the template goes on
  EXPECT_NE(output().find("Error Code = 10710"), std::string::npos);
  EXPECT_NE(output().find("after"), std::string::npos);
  EXPECT_EQ(config_snapshot()->tmp_extension, "vtp");
  EXPECT_NE(log().find("Error: Wrong Admin Password, VyxTag VyxRefresh failed\n"), std::string::npos);
  EXPECT_EQ(log().find("wrong-Secret"), std::string::npos);

  set_variable(ctx, "pw", "Adm1nPass", 0);
  // An unknown word before the attribute is skipped, spaces around "=" are allowed and the
  // password may come from a variable.
  EXPECT_EQ(run("<vyxinirefresh other Password = #pw#>"), 1);
  EXPECT_EQ(config_snapshot()->tmp_extension, "one");
  EXPECT_EQ(log().find("Adm1nPass"), std::string::npos);
  EXPECT_EQ(run("<vyxinirefresh Password=\"adm1npass\">"), 1);  // case counts
  EXPECT_EQ(run("<vyxinirefresh Password=x"), 0);
}

TEST_F(LanguageTagsTest, IniRefreshWithoutPassword) {
  load_config("[Admin]\nAdminIniPasswordRequired=0\nAdminPassword=Adm1nPass\n[Template]\nTmpExtension=a\n");
  dir.write("doruze.ini", "[Admin]\nAdminIniPasswordRequired=1\n[Template]\nTmpExtension=b\n");
  EXPECT_EQ(run("<vyxinirefresh>"), 1);  // not required: reloads
  EXPECT_EQ(config_snapshot()->tmp_extension, "b");
  dir.write("doruze.ini", "[Admin]\nAdminIniPasswordRequired=1\n[Template]\nTmpExtension=c\n");
  EXPECT_EQ(run("<vyxinirefresh>"), 1);  // required, configured password empty: the empty one matches
  EXPECT_EQ(config_snapshot()->tmp_extension, "c");
  // The loaded configuration still has an empty password, but the file now holds "p". The refusal
  // shows that the given text is compared with the file as it stands, not with what was loaded
  // before, so the extension stays "c".
  dir.write("doruze.ini",
            "[Admin]\nAdminIniPasswordRequired=1\nAdminPassword=p\n[Template]\nTmpExtension=d\n");
  EXPECT_EQ(run("<vyxinirefresh>"), 1);
  EXPECT_EQ(config_snapshot()->tmp_extension, "c");
}

TEST(Retokenise, DoubledHashInsideAnExpressionBecomesOne) {
  RequestContext ctx;
  // White space between tokens survives, at both ends too. In the last expression "Len(a" does not
  // parse on its own, so the "##" after it is an escaped mark and not the end of the expression.
  std::string text = " ##6 * 7## #Len(a##b)# ";
  EXPECT_EQ(retokenise_code(text, 100), 1);
  EXPECT_EQ(text, " #6 * 7# #Len(a#b)# ");
  text = "abcdef";
  // A size of 4 leaves room for 3 characters.
  retokenise_code(text, 4);
  EXPECT_EQ(text, "abc");
}

// ---- vyxinclude, end to end

class IncludeTest : public ::testing::Test {
 protected:
  IncludeTest() {
    register_language_tags();
    // Pages under narrow and main2 may not read files, while \files itself allows reading, so a
    // denial in these tests comes from the page's limits.
    h.configure(
        "[Template]\nUntrustedScript1=\\site\\narrow\nUntrustedScriptAllowOnly1=0\n"
        "UntrustedScript2=\\site\\main2\nUntrustedScriptAllowOnly2=0\n[File IO]\nFileIOLogicalPath1=\\files\n"
        "FileIOPhysicalPath1=" +
        h.dir().file("site") + "\nFileRead1=1\nFileWrite1=0\n");
    h.messages("[ErrorMsg]\n10220c=cannot open\n10520c=read denied\n");
    h.site_file("code.txt", "#40 + 2#");
  }

  std::string body(std::string_view name) {
    const test::RelayReply reply = h.get(name);
    EXPECT_TRUE(reply.ended) << reply.error;
    return reply.text;
  }

  RequestHarness h;
};

constexpr std::string_view kHeader = "Content-type: text/html\n\n";

TEST_F(IncludeTest, SharesVariablesAndStopsWithTheIncludedTemplate) {
  h.site_file("inc.vtp", "<vyxset v = 7>inc");
  // Variables pass both ways: n, set here, picks the included file, and v, set there, decides the
  // vyxif here. The name is given without its extension.
  h.site_file("main.vtp", "<vyxset n = inc>a<vyxinclude template=\"site/#n#\">b<vyxif #v = 7#>seven</vyxif>");
  // An abort in the included template ends the including one as well: neither "y" nor "b" is
  // written.
  h.site_file("abort.vtp", "x<vyxabort>y");
  h.site_file("main3.vtp", "a<vyxinclude SCRIPT=\"site/abort\">b");
  h.site_file("loop.vtp", "<vyxexitfor>z");
  h.site_file("main4.vtp", "<vyxfor i = 1 to 2>a<vyxinclude code=\"site/loop\">b</vyxfor>");
  h.site_file("i.vtp", "");
  h.site_file("x.vtp", "<vyxset i = 5>");
  EXPECT_EQ(body("site/main"), std::string(kHeader) + "aincbseven");
  EXPECT_EQ(body("site/main3"), std::string(kHeader) + "ax");
  EXPECT_EQ(body("site/main4"), std::string(kHeader) + "abab");  // -1 of the included run counts as 1
  const std::string log = h.log();
  EXPECT_NE(log.find("Read in VYXINCLUDE file: "), std::string::npos);
  EXPECT_NE(log.find("Handle over the vyxInclude file: "), std::string::npos);
}

TEST_F(IncludeTest, SelfIncludeEndsAtTheDepthLimit) {
  h.site_file("self.vtp", "s<vyxinclude template=\"site/self\">after");
  // The requested page and 16 nested includes each write one "s". The refused include then ends
  // every level on the way out, so "after" is never reached.
  EXPECT_EQ(body("site/self"), std::string(kHeader) + std::string(17, 's'));
  EXPECT_NE(h.log().find("Error: VyxInclude nested deeper than 16 levels, the level ends: "),
            std::string::npos);
}

TEST_F(IncludeTest, NamesAreConfinedToTheTemplatePaths) {
  // This file lies one level above the site directory, where the first name would lead if ".."
  // were followed.
  h.dir().write("doruze.vtp", "secret");
  for (const char* name : {"site/../doruze", "/etc/passwd", "nosuch/x"}) {
    SCOPED_TRACE(name);
    h.site_file("main.vtp", std::string("a<vyxinclude template=\"") + name + "\">AFTER");
    const std::string reply = body("site/main");
    EXPECT_NE(reply.find("cannot open"), std::string::npos);
    EXPECT_EQ(reply.find("secret"), std::string::npos);
    EXPECT_EQ(reply.find("AFTER"), std::string::npos);
    // The search starts at 1 to pass over the header that opens the reply; a hit would be a second
    // header.
    EXPECT_EQ(reply.find("Content-type", 1), std::string::npos);
  }
  h.site_file("main.vtp", "a<vyxinclude name=\"site/x\">b");
  EXPECT_EQ(body("site/main"), std::string(kHeader) + "a");
}

TEST_F(IncludeTest, UntrustedLimitsOnlyNarrowAndAreRestored) {
  h.site_file("narrow.vtp", "i");
  // The included page's read ban must end with it: the vyxeval that follows reads code.txt and
  // gets 42.
  h.site_file("main.vtp",
              "<vyxinclude template=\"site/narrow\"><vyxeval CodeFile=\"\\files\\code.txt\" Ret=r>"
              "<vyxif #r = 42#>read</vyxif>");
  EXPECT_EQ(body("site/main"), std::string(kHeader) + "iread");

  h.site_file("narrow.vtp", "<vyxeval CodeFile=\"\\files\\code.txt\" Ret=r>never");
  EXPECT_NE(body("site/main").find("read denied"), std::string::npos);

  h.site_file("wide.vtp", "<vyxeval CodeFile=\"\\files\\code.txt\" Ret=r>never");
  // The wide page has no limits of its own, but main2 does, and an included page cannot gain
  // rights its includer lacks.
  h.site_file("main2.vtp", "<vyxinclude template=\"site/wide\">");
  const std::string reply = body("site/main2");
  EXPECT_NE(reply.find("read denied"), std::string::npos);
  EXPECT_EQ(reply.find("never"), std::string::npos);
}

// Waits for the runner: its page for a template that cannot be opened still writes a Content-type line into
// held output.
TEST_F(IncludeTest, MissingIncludedFileWritesNoSecondHeader) {
  h.site_file("main.vtp", "a<vyxinclude template=\"site/missing\">b");
  const std::string reply = body("site/main");
  // With a start position of 0, rfind can match only at the very beginning, so this is a
  // starts-with test.
  EXPECT_EQ(reply.rfind(kHeader, 0), 0u);
  EXPECT_NE(reply.find("cannot open"), std::string::npos);
  EXPECT_EQ(reply.find("Content-type", 1), std::string::npos) << reply;
}

// Case values are read as they always were, with "##" standing for "#" and expressions evaluated; also in a
// kept template, where they come from the kept tokens when they hold no "#".
TEST_F(LanguageTagsTest, SelectCaseValues) {
  // In the fourth page the sign and the digits are joined without the space, so "- 3" equals -3;
  // the first match wins and "neg" is not written. In the fifth, "q""" reads as q followed by one
  // quote on both sides.
  struct SelectCase {
    const char* page;
    const char* reply;
  } const cases[] = {
      {"<vyxselectcase \"a\"><vyxcase \"a\">A<vyxcase \"b\">B</vyxselectcase>", "A"},
      {"<vyxset v = 2><vyxselectcase #v#><vyxcase #1 + 1#>two<vyxcaseelse>else</vyxselectcase>", "two"},
      {"<vyxselectcase #\"x##\"#><vyxcase \"x##\">hash<vyxcaseelse>none</vyxselectcase>", ""},
      {"<vyxselectcase -3><vyxcase - 3>spaced<vyxcase -3>neg</vyxselectcase>", "spaced"},
      {"<vyxselectcase \"q\"\"\"><vyxcase \"q\"\"\">quote<vyxcaseelse>none</vyxselectcase>", "quote"},
  };
  for (const SelectCase& c : cases) {
    // Each page gets its own request, so neither variables nor output reach the next one;
    // buffering keeps the reply in the channel, where its chunks are joined for the comparison.
    RequestContext request;
    request.channel.buffering = 1;
    Lexer lexer;
    run_template_text(request, lexer, c.page, 1);
    std::string out;
    for (const OutputChunk& chunk : request.channel.chunks()) out += chunk.view();
    EXPECT_EQ(out, c.reply) << c.page;
  }
}

}  // namespace
}  // namespace vyx
