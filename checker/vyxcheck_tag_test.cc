// The vyxcheck tag through the worker's request path: code from a variable or a file, the report file and
// the verdict variable, refusals, and the nesting budget of the request.
#include "checker/vyxcheck_tag.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "template/language_tags.h"
#include "tests/support/request_harness.h"

namespace vyx {
namespace {

class VyxCheckTag : public ::testing::Test {
 protected:
  VyxCheckTag() {
    register_language_tags();
    register_check_tag();
    std::filesystem::create_directories(harness_.dir().file("data"));
    std::filesystem::create_directories(harness_.dir().file("ro"));
    harness_.configure(
        "[File IO]\nFileIOLogicalPath1=\\data\nFileIOPhysicalPath1=" + harness_.dir().file("data") +
        "\nFileRead1=1\nFileWrite1=1\nFileIOLogicalPath2=\\ro\nFileIOPhysicalPath2=" +
        harness_.dir().file("ro") + "\nFileRead2=1\nFileWrite2=0\n");
  }

  // Runs a page whose code variable comes in the URL; the reply's text.
  std::string run(std::string_view page, std::string_view code = "") {
    harness_.site_file("p.vtp", page);
    test::RelayRequest request;
    request.remote_addr("127.0.0.1").url_var("template", "site/p").url_var("src", std::string(code));
    return harness_.serve(request).text;
  }
  void data_file(std::string_view name, std::string_view content) {
    harness_.dir().write("data/" + std::string(name), content);
  }
  std::string report(std::string_view name) const { return harness_.dir().read("data/" + std::string(name)); }
  bool exists(std::string_view path) const { return std::filesystem::exists(harness_.dir().file(path)); }

  test::RequestHarness harness_;
};

TEST_F(VyxCheckTag, CodeVariableIsCheckedCommentsIncluded) {
  const std::string text = run(
      "<vyxcheck CodeVar=#url.src# RetFile=\"\\data\\r.txt\" RetVar=v><vyxif #v# = 1>[1]<vyxelse>[0]</vyxif>",
      "a <!-- <vyxfoo> -->\n<vyxif");
  EXPECT_NE(text.find("[1]"), std::string::npos) << text;
  EXPECT_EQ(report("r.txt"),
            "Error! Wrong vyxTag: vyxfoo\r\n<vyxif\r\n2: Missing conditional expression in vyxIf\r\n");
}

TEST_F(VyxCheckTag, CodeFileLosesItsCommentsAndTheirLines) {
  data_file("code.vtp", "<!-- one\ntwo\n<vyxfoo>\n-->\nx\n<vyxdbquery bogus>\n");
  const std::string text =
      run("<vyxcheck CodeFile=\"\\data\\code.vtp\" RetFile=\"\\data\\r.txt\" RetVar=#v#><vyxif #v# = "
          "1>[1]<vyxelse>[0]</vyxif>");
  EXPECT_NE(text.find("[1]"), std::string::npos) << text;
  EXPECT_EQ(report("r.txt"), "<vyxdbquery bogus>\r\n3: Illegal symbol bogus in vyxQuery\r\n");
}

TEST_F(VyxCheckTag, CrLfCodeFileGivesTheSameReport) {
  data_file("lf.vtp", "a\n<!-- c\n-->\n<vyxset x = 1>\n<vyxwhile #a#>\n");
  data_file("crlf.vtp", "a\r\n<!-- c\r\n-->\r\n<vyxset x = 1>\r\n<vyxwhile #a#>\r\n");
  run("<vyxcheck CodeFile=\"\\data\\lf.vtp\" RetFile=\"\\data\\lf.txt\">"
      "<vyxcheck CodeFile=\"\\data\\crlf.vtp\" RetFile=\"\\data\\crlf.txt\">");
  EXPECT_EQ(report("lf.txt"),
            "<vyxset x = 1>\r\n2: Syntax error with the variable in vyxSet\r\n"
            "Error: vyxWhile and /vyxWhile are unbalanced\r\n");
  EXPECT_EQ(report("crlf.txt"), report("lf.txt"));
}

TEST_F(VyxCheckTag, TheLaterCodeAttributeDecides) {
  data_file("code.vtp", "<vyxbar>");
  run("<vyxcheck CodeVar=#url.src# CodeFile=\"\\data\\code.vtp\" RetFile=\"\\data\\r.txt\">", "<vyxfoo>");
  EXPECT_EQ(report("r.txt"), "Error! Wrong vyxTag: vyxbar\r\n");
  run("<vyxcheck CodeFile=\"\\data\\code.vtp\" CodeVar=#url.src# RetFile=\"\\data\\r.txt\">", "<vyxfoo>");
  EXPECT_EQ(report("r.txt"), "Error! Wrong vyxTag: vyxfoo\r\n");
}

TEST_F(VyxCheckTag, FileNamesAreExpandedAndConfined) {
  data_file("code.vtp", "<vyxbar>");
  run("<vyxset #n# = \"code\"><vyxcheck CodeFile=\"\\data\\#n#.vtp\" RetFile=\"\\data\\#url.src#.txt\">",
      "named");
  EXPECT_EQ(report("named.txt"), "Error! Wrong vyxTag: vyxbar\r\n");
  const std::string text = run("<vyxcheck CodeVar=x RetFile=\"\\data\\#url.src#\">after", "../escaped.txt");
  EXPECT_EQ(text.find("after"), std::string::npos) << text;
  EXPECT_FALSE(exists("escaped.txt"));
}

TEST_F(VyxCheckTag, LoneLessThanGivesVerdictZeroAndTheTemplateGoesOn) {
  const std::string text =
      run("<vyxcheck CodeVar=#url.src# RetVar=v><vyxif #v# = 1>[1]<vyxelse>[0]</vyxif> after", "x <");
  EXPECT_NE(text.find("[0] after"), std::string::npos) << text;
}

TEST_F(VyxCheckTag, ReportFileInAMissingFolderIsLostTheVerdictIsNot) {
  const std::string text =
      run("<vyxcheck CodeVar=#url.src# RetFile=\"\\data\\none\\r.txt\" RetVar=v><vyxif #v# = "
          "1>[1]<vyxelse>[0]</vyxif> after",
          "<vyxfoo>");
  EXPECT_NE(text.find("[1] after"), std::string::npos) << text;
  EXPECT_FALSE(exists("data/none"));
}

TEST_F(VyxCheckTag, RefusedReportFileStopsTheLevel) {
  const std::string text =
      run("<vyxcheck CodeVar=#url.src# RetFile=\"\\ro\\r.txt\" RetVar=v><vyxif #v# = "
          "1>[1]<vyxelse>[0]</vyxif> after",
          "<vyxfoo>");
  EXPECT_EQ(text.find("after"), std::string::npos) << text;
  EXPECT_FALSE(exists("ro/r.txt"));
}

TEST_F(VyxCheckTag, NoCodeOrAnIncompleteTagStopsTheLevel) {
  EXPECT_EQ(run("<vyxcheck RetVar=v>after").find("after"), std::string::npos);
  EXPECT_EQ(run("<vyxcheck CodeVar #url.src#>after", "x").find("after"), std::string::npos);
}

TEST_F(VyxCheckTag, MissingCodeFileIsReportedAndGivesVerdictZero) {
  const std::string text =
      run("<vyxcheck CodeFile=\"\\data\\nosuch.vtp\" RetFile=\"\\data\\r.txt\" RetVar=v><vyxif #v# = "
          "1>[1]<vyxelse>[0]</vyxif> after");
  EXPECT_NE(text.find("[0] after"), std::string::npos) << text;
  EXPECT_EQ(report("r.txt"), "Error: Open Template Failed\r\n");
}

// Checked code cannot nest deeper than the request's budget: the check stops there, one log line says so.
TEST_F(VyxCheckTag, TenThousandNestedBlocksMeetTheNestingBudget) {
  std::string code;
  for (int i = 0; i < 10000; ++i) code += i % 2 == 0 ? "<vyxif #a#>\n" : "<vyxwhile #b#>\n";
  data_file("deep.vtp", code);
  const std::string text =
      run("<vyxcheck CodeFile=\"\\data\\deep.vtp\" RetFile=\"\\data\\r.txt\" RetVar=v><vyxif #v# = "
          "1>[1]<vyxelse>[0]</vyxif>");
  EXPECT_NE(text.find("[1]"), std::string::npos) << text;
  const std::string log = harness_.log();
  const std::string line = "Error: nesting too deep, the level ends\n";
  const std::size_t first = log.find(line);
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(log.find(line, first + 1), std::string::npos);
}

}  // namespace
}  // namespace vyx
