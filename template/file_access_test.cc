/*
 * Checks the mapping from the paths a template writes to physical paths, and the refusals on the
 * way. A fixture loads one set of File IO entries and a few tables of cases run against it through
 * the two resolving functions, comparing the return value, the physical path, the error page and
 * the log. The cases share one request context, so a change to its template directory or rights
 * holds for the rest of that test. Dot-segment resolution and secret comparison are tested
 * directly, without a context.
 */
#include "template/file_access.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/path.h"
#include "template/template_test_support.h"

namespace vyx {
namespace {

class FileAccessTest : public test::TemplateTest {
 protected:
  FileAccessTest() {
    const std::string d = dir.path();
    // The entries overlap on purpose. \data\private lies inside \data, so the longest prefix must
    // win: \data\private\a.txt maps to \secret\a.txt, not \files\private\a.txt. Entry 3 repeats
    // the logical path of entry 1, and the tables expect \files, so the first of two equal
    // prefixes counts. Entry 2 is written with forward slashes and a trailing one, yet must match
    // backslash paths. Changing a right or password here shifts the expected pages in several
    // tests.
    load_config(
        "[File IO]\n"
        "FileIOLogicalPath1=\\data\nFileIOPhysicalPath1=" +
        d +
        "/files\nFileRead1=1\nFileWrite1=1\n"
        "FileIOLogicalPath2=/data/private/\nFileIOPhysicalPath2=" +
        d +
        "/secret\nFileRead2=1\nFileWrite2=0\n"
        "FileReadPassword2=S3cretRead\n"
        "FileIOLogicalPath3=\\data\nFileIOPhysicalPath3=" +
        d +
        "/other\nFileRead3=1\nFileWrite3=1\n"
        "FileIOLogicalPath4=\\ro\nFileIOPhysicalPath4=" +
        d +
        "/ro\nFileRead4=0\nFileWrite4=1\n"
        "FileIOLogicalPath5=\\wp\nFileIOPhysicalPath5=" +
        d +
        "/wp\nFileRead5=1\nFileWrite5=1\n"
        "FileWritePassword5=Wr1tePass\n"
        "FileIOLogicalPath6=\\site\nFileIOPhysicalPath6=" +
        d +
        "/site\nFileRead6=1\nFileWrite6=0\n"
        "FileIOLogicalPath7=\\half\nFileReadPassword7=HalfPass\n");
    messages("[ErrorMsg]\n10510c=a\n10520c=b\n10530c=c\n10650c=d\n10660c=e\n");
    // The configuration takes the directory in the host's form, while resolved paths come back in
    // internal form; expected values are therefore built on this converted copy.
    base = internal_path(d);
  }

  std::string base;
};

// One call and what it must leave behind. The path is also the expected value of CurFileName__ in
// the logical table, so it must stay exactly as the template would write it.
struct AccessCase {
  const char* path;
  const char* mode;
  const char* password;
  int result;
  const char* physical;  // below the test directory; nullptr: not checked
  const char* page;      // "" for none
};

// The page tells which check refused: 10510 when no entry covers the name, 10520 for reading and
// 10530 for writing without the right, 10660 for a wrong or absent password. On \data\private a
// write gives 10530 even with the read password, since the entry grants no writing.
const AccessCase kLogical[] = {
    {"/data/private/a.txt", "r", "S3cretRead", 1, "\\secret\\a.txt", ""},
    {"data/x.txt", "r", "", 1, "\\files\\x.txt", ""},
    {"\\DATA\\Sub\\x", "r", "", 1, "\\files\\Sub\\x", ""},  // prefix ignoring case, rest kept
    {"\\data", "r", "", 1, "\\files", ""},                  // the entry's own directory
    {"\\database\\x", "r", "", 0, nullptr, "10510"},        // a prefix only at a separator
    {"\\nothing\\x", "r", "", 0, nullptr, "10510"},
    {"\\data\\..", "r", "", 0, nullptr, "10510"},  // resolves to the root: no entry
    {"\\data\\.", "r", "", 1, "\\files", ""},
    {"\\data\\..\\..\\etc", "r", "", 0, nullptr, "10510"},  // a separator before ".\": no name of either kind
    {"\\data\\.\\", "r", "", 0, nullptr, "10510"},
    {"x\\..\\.\\y", "w", "", 0, nullptr, "10510"},
    {"\\data\\private\\a.txt", "r", "", 0, "\\secret\\a.txt", "10660"},
    {"\\data\\private\\a.txt", "r", "s3cretread", 0, nullptr, "10660"},  // case counts
    {"\\data\\private\\a.txt", "w", "S3cretRead", 0, nullptr, "10530"},  // no write right
    {"\\ro\\x", "w", "", 0, nullptr, "10530"},                           // write right without read right
    {"\\ro\\x", "r", "", 0, nullptr, "10520"},
    {"\\wp\\x", "w", "", 0, nullptr, "10660"},
    {"\\wp\\x", "a+", "Wr1tePass", 1, "\\wp\\x", ""},
    {"\\wp\\x", "r", "", 1, "\\wp\\x", ""},               // no read password
    {"\\half\\x", "r", "HalfPass", 0, nullptr, "10510"},  // no physical path: grants nothing
    {"\\site\\a.vtp", "w", "", 0, nullptr, "10530"},
};

TEST_F(FileAccessTest, LogicalPathTable) {
  for (const AccessCase& c : kLogical) {
    SCOPED_TRACE(std::string(c.path) + " " + c.mode);
    // A fresh string for each row, so that a path left by an earlier row cannot satisfy the
    // comparison.
    std::string physical;
    EXPECT_EQ(resolve_file_path(ctx, c.path, physical, c.mode, c.password), c.result);
    if (c.physical != nullptr) {
      EXPECT_EQ(physical, base + c.physical);
    }
    // Rows expecting no page come after refused ones, so this relies on page_code() not reporting
    // a page from an earlier row.
    EXPECT_EQ(page_code(), c.page);
    EXPECT_EQ(eval("#CurFileName__#"), c.path);
  }
  const std::string trace = log();
  EXPECT_NE(trace.find("Error: No such Logical path defined for \\database\\x\n"), std::string::npos);
  EXPECT_NE(trace.find("Error: No such Logical path defined for \\data\\.\\\n"), std::string::npos);
  EXPECT_NE(trace.find("Error: Wrong password for read on file: " + base + "\\secret\\a.txt\n"),
            std::string::npos);
  EXPECT_NE(trace.find("Error: You should have Read and Write permission on file: "), std::string::npos);
  EXPECT_NE(trace.find("Found File's Logical Path=\\data\\private\n"), std::string::npos);
  // The rows above passed these passwords in both granted and refused calls; none may show up in
  // the log.
  for (const char* secret : {"S3cretRead", "Wr1tePass", "HalfPass"})
    EXPECT_EQ(trace.find(secret), std::string::npos);
}

TEST_F(FileAccessTest, TemplateRelativePaths) {
  // Two levels below the test directory, inside the read-only \site entry: one ".." still lands in
  // \site, two reach the directory that holds the entries' folders.
  ctx.template_dir = base + "\\site\\app";
  // A relative path outside the entries gives 10520, not the 10510 of an unknown logical name. In
  // x\y.\z the ".\" ends a longer segment, so the path is not taken as relative to the template;
  // if it were, it would fall under \site and be readable.
  const AccessCase cases[] = {
      {".\\list.txt", "r", "", 1, "\\site\\app\\list.txt", ""},
      {"./data/list.txt", "r", "", 1, "\\site\\app\\data\\list.txt", ""},
      {"..\\x.txt", "r", "", 1, "\\site\\x.txt", ""},
      {"..\\..\\files\\x.txt", "r", "", 1, "\\files\\x.txt", ""},  // another entry's directory
      {"..\\..\\x.txt", "r", "", 0, nullptr, "10520"},             // in no entry's directory
      {".\\list.txt", "w", "", 0, nullptr, "10530"},
      {"x\\y.\\z", "r", "", 0, nullptr, "10510"},
  };
  for (const AccessCase& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.mode);
    std::string physical;
    EXPECT_EQ(resolve_file_path(ctx, c.path, physical, c.mode, c.password), c.result);
    if (c.physical != nullptr) {
      EXPECT_EQ(physical, base + c.physical);
    }
    EXPECT_EQ(page_code(), c.page);
  }
}

TEST_F(FileAccessTest, RelativePathThroughAPasswordEntryAndPrefixBoundary) {
  ctx.template_dir = base + "\\secret";
  std::string physical;
  EXPECT_EQ(resolve_file_path(ctx, ".\\a.txt", physical, "r", ""), 0);
  // The same missing password gives 10650 for a relative path but 10660 for a logical one.
  EXPECT_EQ(page_code(), "10650");
  EXPECT_EQ(resolve_file_path(ctx, ".\\a.txt", physical, "r", "S3cretRead"), 1);
  // \site does not hold \sitex, and the physical directory is compared as the file system does.
  ctx.template_dir = base + "\\sitex";
  EXPECT_EQ(resolve_file_path(ctx, ".\\a.txt", physical, "r", ""), 0);
  EXPECT_EQ(page_code(), "10520");
  // Only the case differs from the entry's \site. Logical prefixes match ignoring case, physical
  // directories here do not.
  ctx.template_dir = base + "\\SITE";
  EXPECT_EQ(resolve_file_path(ctx, ".\\a.txt", physical, "r", ""), 0);
}

// Entry 1 grants both rights, so the refusals come from the context alone. Reading and writing are
// switched separately: with reading off, the write still passes.
TEST_F(FileAccessTest, TemplateRightsNarrowEveryEntry) {
  std::string physical;
  ctx.allow_file_read = 0;
  EXPECT_EQ(resolve_file_path(ctx, "\\data\\x", physical, "r", ""), 0);
  EXPECT_EQ(page_code(), "10520");
  EXPECT_EQ(resolve_file_path(ctx, "\\data\\x", physical, "w", ""), 1);
  ctx.allow_file_write = 0;
  EXPECT_EQ(resolve_file_path(ctx, "\\data\\x", physical, "w", ""), 0);
  EXPECT_EQ(page_code(), "10530");
}

TEST_F(FileAccessTest, LongPathsAndNoEntries) {
  std::string physical;
  EXPECT_EQ(resolve_file_path(ctx, "\\data\\" + std::string(900, 'a'), physical, "r", ""), 1);
  // Within the limit as given, beyond it once mapped: refused, never cut.
  EXPECT_EQ(resolve_file_path(ctx, "\\data\\" + std::string(1010, 'a'), physical, "r", ""), 0);
  EXPECT_EQ(page_code(), "10510");
  // The leading separator makes 1024 characters, one over the limit before any mapping.
  EXPECT_EQ(resolve_file_path(ctx, "\\" + std::string(kMaxFilePathLength, 'a'), physical, "r", ""), 0);
  EXPECT_EQ(page_code(), "10510");
  // The explicit length of 9 keeps the zero byte and the "b" behind it. Without it the string
  // would end at \data\a, a name that entry 1 permits.
  EXPECT_EQ(resolve_file_path(ctx, std::string("\\data\\a\0b", 9), physical, "r", ""), 0);
  EXPECT_EQ(page_code(), "10510");
  load_config("");
  EXPECT_EQ(resolve_file_path(ctx, "\\data\\x", physical, "r", ""), 0);
  EXPECT_EQ(page_code(), "10510");
  EXPECT_EQ(resolve_file_path(ctx, "", physical, "r", ""), 0);
}

TEST_F(FileAccessTest, CurFileNameCarriesTheOutsideMark) {
  std::string physical;
  resolve_file_path(ctx, "\\data\\x.txt", physical, "r", "");
  std::string value;
  ValueMarks marks;
  // An assertion that ends the test, since value and marks say nothing when the evaluation fails.
  ASSERT_EQ(compute_exp(ctx, "#CurFileName__#", value, kValueBufferSize, {}, &marks), 1);
  EXPECT_EQ(value, "\\data\\x.txt");
  EXPECT_TRUE(marks.outside);
}

// A whole-file tag never reaches an entry's folder, nor a folder that holds one, however the name is spelt;
// it is refused before any password or right is looked at.
TEST_F(FileAccessTest, WholeFileNamesAreNoEntryFolders) {
  ctx.template_dir = base + "\\site\\app";
  const struct {
    const char* path;
    const char* mode;
    int result;
    const char* page;
  } cases[] = {
      {"\\data", "w", 0, "10510"},
      {"\\DATA\\", "r", 0, "10510"},
      {"\\data\\.", "w", 0, "10510"},
      {"\\data\\sub\\..", "w", 0, "10510"},
      {"\\data\\private", "r", 0, "10510"},  // its password is not asked for
      {"\\ro", "w", 0, "10510"},             // nor its rights
      {"..\\..\\files", "w", 0, "10510"},    // another entry's folder, reached from the template's
      {".\\..", "r", 0, "10510"},            // the read-only template entry's folder
      {"..\\..\\", "r", 0, "10510"},         // a folder that holds every entry's
      {"\\data\\x", "w", 1, ""},
      {"\\data\\sub", "w", 1, ""},  // a folder inside an entry is not its folder
      {"..\\..\\files\\x", "w", 1, ""},
      {"\\wp\\x", "w", 0, "10660"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.mode);
    std::string physical;
    // The password is empty for all rows, which shows the order of the checks: \data\private
    // itself gives 10510, while \wp\x, a file inside an entry, gets as far as the password and
    // gives 10660.
    EXPECT_EQ(resolve_whole_file_path(ctx, c.path, physical, c.mode, ""), c.result);
    EXPECT_EQ(page_code(), c.page);
  }
  EXPECT_NE(log().find("Error: The folder of a File IO entry is no file to delete, copy or rename: \\data\n"),
            std::string::npos);
  // Other tags still name an entry's folder.
  std::string physical;
  EXPECT_EQ(resolve_file_path(ctx, "\\data", physical, "r", ""), 1);
}

TEST(DotSegments, Resolve) {
  // Traced: a is kept, "." dropped, b added, ".." takes b away, c added, leaving \a\c.
  EXPECT_EQ(resolve_dot_segments("\\a\\.\\b\\..\\c"), "\\a\\c");
  EXPECT_EQ(resolve_dot_segments("\\a\\\\b\\"), "\\a\\b");
  // Taking away the last segment leaves the root, not an empty text or a failure; only a further
  // ".." climbs too high, as in the next case.
  EXPECT_EQ(resolve_dot_segments("\\a\\.."), "\\");
  EXPECT_EQ(resolve_dot_segments("\\.."), std::nullopt);
  EXPECT_EQ(resolve_dot_segments("a\\..\\..\\b"), std::nullopt);
  // A path without a leading separator gets none added.
  EXPECT_EQ(resolve_dot_segments("a\\b"), "a\\b");
}

// Covers the results only, not the timing: case counts, a common beginning is not enough, and two
// empty secrets are equal.
TEST(SameSecret, ComparesExactly) {
  EXPECT_TRUE(same_secret("", ""));
  EXPECT_TRUE(same_secret("abc", "abc"));
  EXPECT_FALSE(same_secret("abc", "ABC"));
  EXPECT_FALSE(same_secret("abc", "abcd"));
  EXPECT_FALSE(same_secret("", "a"));
}

}  // namespace
}  // namespace vyx
