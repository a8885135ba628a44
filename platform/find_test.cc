/*
 * Checks the wildcard matcher against a table of patterns, then runs whole searches over real
 * files in a temporary directory. The search tests create their files first and look at the order
 * of names, the fields of a record, changes made during a search, and patterns that find nothing.
 */
#include "platform/find.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vyx {
namespace {

// "x.*" matches "x" only through the retry without ".*". The long run of a's has no 'b', so a
// matcher that tried every split among the stars would take exponential time to fail.
TEST(WildcardTest, MatchTable) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*.txt", "a.txt", true},
      {"*.txt", "A.TXT", true},
      {"*.txt", "a.txt.bak", false},
      {"*.TXT", "x.txt", true},
      {"?.txt", "ab.txt", false},
      {"??.txt", "ab.txt", true},
      {"*", "", true},
      {"*", ".hidden", true},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"*.*", "README", true},
      {"*.*", "a.b", true},
      {"x.*", "x", true},
      {"x.*", "xy", false},
      {"exact", "EXACT", true},
      {"exact", "exactly", false},
      {"", "", true},
      {"", "a", false},
      {"\xc4*", "\xc4x", true},
      {"\xc4*", "\xe4x", false},  // bytes above 127 match only themselves
      {"**a", "bba", true},
      {"*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(wildcard_match(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

class FindTest : public ::testing::Test {
 protected:
  void put(const std::string& name, const std::string& text) const {
    std::ofstream(temp_.file(name)) << text;
  }

  // Runs a search to its end. The loop stores before it advances because find_first has already
  // filled `rec`; with no match there is no handle to close.
  std::vector<std::string> names(const std::string& pattern) const {
    std::vector<std::string> out;
    FindRecord rec;
    const FindHandle h = find_first(pattern, rec);
    if (h == kFindNone) return out;
    FindScope scope(h);
    do out.push_back(rec.name);
    while (find_next(h, rec) == 0);
    return out;
  }

  test::TempDir temp_;
  // Declared after temp_, because members are initialised in declaration order and this one reads
  // it.
  const std::string dir_ = temp_.path();
};

TEST_F(FindTest, MatchesSortedByNameIgnoringCase) {
  for (const char* name : {"b.txt", "A.TXT", "c.log", "a2.txt", "Zed.txt"}) put(name, "x");
  // "A.TXT" precedes "a2.txt" because '.' sorts below '2' once case is ignored.
  const std::vector<std::string> expect = {"A.TXT", "a2.txt", "b.txt", "Zed.txt"};
  EXPECT_EQ(names(dir_ + "\\*.txt"), expect);
  EXPECT_EQ(names(dir_ + "/*.TxT"), expect);  // '/' accepted as well
  // The directory's own "." and ".." entries match "*" as well and are not filtered out.
  const std::vector<std::string> all = {".", "..", "A.TXT", "a2.txt", "b.txt", "c.log", "Zed.txt"};
  EXPECT_EQ(names(dir_ + "\\*"), all);
}

TEST_F(FindTest, RecordFields) {
  put("data.bin", "12345");
  std::filesystem::create_directory(dir_ + "/sub");
  // Clears the owner's write bit, the one that decides kFindReadOnly.
  chmod((dir_ + "/data.bin").c_str(), 0444);
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/data.bin").c_str(), &st), 0);

  FindRecord rec;
  const FindHandle h = find_first(dir_ + "\\data.*", rec);
  ASSERT_NE(h, kFindNone);
  EXPECT_EQ(rec.name, "data.bin");
  EXPECT_EQ(rec.size, 5);
  EXPECT_EQ(rec.attributes & kFindDirectory, 0u);
  EXPECT_NE(rec.attributes & kFindReadOnly, 0u);
  EXPECT_EQ(rec.time_write, st.st_mtime);
  EXPECT_EQ(find_next(h, rec), -1);
  // Reaching the end did not close the search, so this close still succeeds.
  EXPECT_EQ(find_close(h), 0);

  // A pattern without wildcards is also matched against the listing, so "SUB" finds "sub" even on
  // a case-sensitive file system.
  const FindHandle d = find_first(dir_ + "\\SUB", rec);
  ASSERT_NE(d, kFindNone);
  EXPECT_NE(rec.attributes & kFindDirectory, 0u);
  EXPECT_EQ(find_close(d), 0);
  EXPECT_EQ(find_close(d), -1);  // closed already
  EXPECT_EQ(find_next(d, rec), -1);
}

TEST_F(FindTest, SnapshotIsTakenAtTheFirstCall) {
  put("a1", "");
  put("a2", "");
  FindRecord rec;
  const FindHandle h = find_first(dir_ + "\\a*", rec);
  FindScope scope(h);
  put("a3", "");
  // The removed file is still returned and the new "a3" is not, since the list was fixed by
  // find_first.
  std::filesystem::remove(dir_ + "/a2");
  EXPECT_EQ(find_next(h, rec), 0);
  EXPECT_EQ(rec.name, "a2");
  EXPECT_EQ(find_next(h, rec), -1);
}

TEST_F(FindTest, NothingMatches) {
  put("a.txt", "");
  FindRecord rec;
  rec.name = "unchanged";
  EXPECT_EQ(find_first(dir_ + "\\*.doc", rec), kFindNone);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(rec.name, "unchanged");
  EXPECT_EQ(find_first(dir_ + "\\missing\\*", rec), kFindNone);
  // Nothing follows the last backslash, so the name pattern is empty and fits no entry.
  EXPECT_EQ(find_first(dir_ + "\\", rec), kFindNone);
}

}  // namespace
}  // namespace vyx
