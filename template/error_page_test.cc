/*
 * Drives write_error_page against small message files and compares the reply, the return value and
 * the error mail. The fixture puts record_mail in the mail seam, so a mail ends up in g_sent
 * instead of being sent. A test sets up texts with messages() or load_config(), writes a page and
 * reads output(), which keeps growing across pages of one test. Exact comparisons therefore pin
 * down the order of the pieces as well as their text.
 */
#include "template/error_page.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/layer_seams.h"
#include "template/template_test_support.h"
#include "template/variables.h"
#include "tests/support/descriptors_used_up.h"

namespace vyx {
namespace {

// Owns copies of both texts: the address it is given is a view into a configuration snapshot that
// send_error_mail holds only until it returns.
struct SentMail {
  std::string to;
  std::string code;
};
// At namespace scope because record_mail is a free function with no fixture to write to.
std::vector<SentMail> g_sent;

void record_mail(int, std::string_view to, std::string_view code) {
  g_sent.push_back({std::string(to), std::string(code)});
}

class ErrorPageTest : public test::TemplateTest {
 protected:
  // g_sent outlives each fixture, so it is emptied here or one test would count another's mails.
  ErrorPageTest() {
    g_sent.clear();
    LayerSeams seams;
    seams.send_error_mail = record_mail;
    install_layer_seams(seams);
  }
  // Empty seams leave send_error_mail unset, which the page code tests before calling, so
  // record_mail does not stay installed.
  ~ErrorPageTest() override { install_layer_seams({}); }
};

// Spelled out apart from default_footer so that a change of wording shows, but with the address
// constant, so a build that overrides the address still matches.
const std::string kDefaultFooter =
    "\n</TD></TR></TABLE> Please inform the <A HREF=\"mailto:" + std::string(kErrorFooterMailAddress) +
    "\">site administrator</A> \nthat this error has occurred (be sure to include the contents of this page "
    "in your message to the administrator). <HR>\n";

// Captions are written even when the code has no "e" or "t" text, and the message line ends
// without a newline, so the next caption follows it directly.
TEST_F(ErrorPageTest, MessageOnlyGivesTheDefaultFrame) {
  messages("[ErrorMsg]\n10220c=Cannot open the template\n");
  EXPECT_EQ(write_error_page(ctx, "10220"), 1);
  EXPECT_EQ(output(),
            "<HR><H2> Vyx&#153 Encountered Error(s) While Processing Request </H2><TABLE BORDER><TR><TD>\n"
            "<h3>Error Message:</h3><p>\n"
            "Error Code = 10220: Cannot open the template"
            "<h3>Explanation:</h3><p>\n"
            "<h3>Troubleshooting Information:</h3><p>\n" +
                kDefaultFooter);
}

TEST_F(ErrorPageTest, EveryPieceFromTheFileIsExpanded) {
  // The name holds single backslashes, which must come through both expansion and the collapsing
  // of doubled marks.
  set_variable(ctx, "CurTemplateName__", "\\shop\\cart.vyx", 0);
  messages(
      "[ErrorMsg]\n10220c=Template #CurTemplateName__# not found\n10220e=Use ## to mark, \"\"quoted\"\"\n"
      "10220t=Check #1 + 1# things\n00000header=<H1>#2 * 2#</H1>\n00000c=[c]\n00000e=[e]\n00000t=[t]\n"
      "00000footer=[end ##]\n");
  EXPECT_EQ(write_error_page(ctx, "10220"), 1);
  EXPECT_EQ(
      output(),
      "<H1>4</H1>[c]Error Code = 10220: Template \\shop\\cart.vyx not found[e]Use # to mark, \"quoted\"[t]"
      "Check 2 things[end #]");
}

TEST_F(ErrorPageTest, ValuesAreShownAsTextAndTheFilesMarkupAsMarkup) {
  // A template name as a client sent it: on the page it must stay text.
  set_variable(ctx, "CurTemplateName__", "site/<img src=x onerror=alert('1')>&\"", 0);
  messages(
      "[ErrorMsg]\n10220c=<B>No</B> #CurTemplateName__#\n10220e=<I>#CurTemplateName__#</I>\n"
      "10220t=#CurTemplateName__#<BR>\n00000header=<H1>#CurTemplateName__#</H1>\n00000c=[c]\n00000e=[e]\n"
      "00000t=[t]\n00000footer=[end]\n");
  EXPECT_EQ(write_error_page(ctx, "10220"), 1);
  // The escaped quote brings in a "#" of its own; collapsing runs after expansion, and a single
  // mark stays as it is.
  const std::string name = "site/&lt;img src=x onerror=alert(&#39;1&#39;)&gt;&amp;&quot;";
  EXPECT_EQ(output(), "<H1>" + name + "</H1>[c]Error Code = 10220: <B>No</B> " + name + "[e]<I>" + name +
                          "</I>[t]" + name + "<BR>[end]");
}

TEST_F(ErrorPageTest, NoMessageNoPage) {
  messages("[ErrorMsg]\n10220e=Only an explanation\n");
  EXPECT_EQ(write_error_page(ctx, "10220"), 0);
  // An empty file and, below, a missing one both count as read but without a message, so the
  // result is 0 and not the default frame.
  messages("");
  EXPECT_EQ(write_error_page(ctx, "10220"), 0);
  ::unlink(dir.file("vyx_msg.ini").c_str());
  config_load(false);
  EXPECT_EQ(write_error_page(ctx, "10220"), 0);
  EXPECT_EQ(output(), "");
}

// The texts were read with the configuration: a page written with no descriptor left has them all the same.
TEST_F(ErrorPageTest, ThePageNeedsNoDescriptorForItsTexts) {
  messages("[ErrorMsg]\n10220c=Cannot open the template\n");
  {
    test::DescriptorsUsedUp used_up;
    EXPECT_EQ(write_error_page(ctx, "10220"), 1);
  }
  EXPECT_NE(output().find("Error Code = 10220: Cannot open the template"), std::string::npos) << output();
}

// A message file that is there but cannot be read: the page is the default frame around its code; a reload
// that cannot read it keeps the texts it had.
TEST_F(ErrorPageTest, TextsThatCannotBeReadStillNameTheCode) {
  ASSERT_EQ(::mkdir(dir.file("vyx_msg.ini").c_str(), 0700), 0);  // it cannot be read as a file
  // With no earlier texts to keep, the snapshot has no messages at all; the empty message also
  // drops the ": " after the code.
  load_config("");
  EXPECT_EQ(write_error_page(ctx, "10220"), 1);
  EXPECT_EQ(output(),
            "<HR><H2> Vyx&#153 Encountered Error(s) While Processing Request </H2><TABLE BORDER><TR><TD>\n"
            "<h3>Error Message:</h3><p>\n"
            "Error Code = 10220"
            "<h3>Explanation:</h3><p>\n"
            "<h3>Troubleshooting Information:</h3><p>\n" +
                kDefaultFooter);
  ASSERT_EQ(::rmdir(dir.file("vyx_msg.ini").c_str()), 0);
  // Gives the configuration good texts first, so that the failing reload below has something to
  // keep.
  messages("[ErrorMsg]\n10220c=Cannot open\n");
  ASSERT_EQ(::unlink(dir.file("vyx_msg.ini").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.file("vyx_msg.ini").c_str(), 0700), 0);
  config_load(false);
  // The first page is still in the output, so the search starts behind it.
  const std::size_t before = output().size();
  EXPECT_EQ(write_error_page(ctx, "10220"), 1);
  EXPECT_NE(output().find("Error Code = 10220: Cannot open", before), std::string::npos) << output();
  ASSERT_EQ(::rmdir(dir.file("vyx_msg.ini").c_str()), 0);
}

TEST_F(ErrorPageTest, AMissingVariableEndsThePageWithoutAPageOfItsOwn) {
  messages("[ErrorMsg]\n10220c=Template #nosuch#\n10810c=Undefined\n");
  // The message is expanded before the header is written, so a failure there leaves the reply
  // empty. 10810 has a text, so a page raised by the missing variable would show in the output.
  EXPECT_EQ(write_error_page(ctx, "10220"), 0);
  EXPECT_EQ(output(), "");
  EXPECT_EQ(ctx.var_exist_check, 1);

  messages("[ErrorMsg]\n10220c=Cannot open\n10220e=About #nosuch#\n10810c=Undefined\n00000header=[h]\n");
  EXPECT_EQ(write_error_page(ctx, "10220"), 0);
  // The explanation is expanded only after its caption is out; what was written by then stays in
  // the reply although the result is 0.
  EXPECT_EQ(output(),
            "[h]<h3>Error Message:</h3><p>\nError Code = 10220: Cannot open<h3>Explanation:</h3><p>\n");
  EXPECT_EQ(ctx.var_exist_check, 1);
}

TEST_F(ErrorPageTest, APageDoesNotRepeatInsideItself) {
  // The message of 11010 has a syntax error itself: its expansion would raise 11010 again without end.
  messages("[ErrorMsg]\n11010c=Syntax error in #1 2#\n");
  EXPECT_EQ(write_error_page(ctx, "11010"), 0);
  EXPECT_EQ(output(), "");

  messages("[ErrorMsg]\n11010c=Syntax error\n11010e=See #1 2#\n00000header=[h]\n");
  EXPECT_EQ(write_error_page(ctx, "11010"), 0);
  const std::string out = output();
  // First and last position differ as soon as the line appears twice, as it would with a nested
  // page.
  EXPECT_EQ(out.find("Error Code = 11010"), out.rfind("Error Code = 11010")) << out;
  // The guard is per page being written: the next page of that code is written again.
  messages("[ErrorMsg]\n11010c=Syntax error\n");
  EXPECT_EQ(write_error_page(ctx, "11010"), 1);
}

TEST_F(ErrorPageTest, ErrorMailWhenConfigured) {
  messages("[ErrorMsg]\n10220c=Cannot open\n");
  write_error_page(ctx, "10220");
  load_config("[Log]\nLogSendEmail=1\n");
  write_error_page(ctx, "10220");
  // Covers both calls above: the first without LogSendEmail, the second with it but without an
  // address.
  EXPECT_TRUE(g_sent.empty());  // no address
  load_config("[Log]\nLogSendEmail=1\n[Admin]\nAdminEmail=admin@example.org\n");
  write_error_page(ctx, "10220");
  write_error_page(ctx, "10999");  // no page, no mail
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0].to, "admin@example.org");
  EXPECT_EQ(g_sent[0].code, "10220");
}

}  // namespace
}  // namespace vyx
