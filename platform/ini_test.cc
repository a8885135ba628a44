#include "platform/ini.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "platform/locks.h"
#include "tests/support/temp_dir.h"

namespace vyx {
namespace {

class IniTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_ + "\\t.ini";  // internal form, as callers give it
    native_ = temp_.file("t.ini");
  }
  void put(const std::string& text) const { std::ofstream(native_, std::ios::binary) << text; }
  std::string content() const {
    std::ifstream in(native_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::size_t files_in_dir() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir_), {}));
  }

  test::TempDir temp_;
  const std::string dir_ = temp_.path();
  std::string file_, native_;
};

TEST_F(IniTest, ReadTable) {
  struct Case {
    std::string text;
    const char* section;
    const char* key;
    const char* expect;  // "DEF" is the fallback
  } cases[] = {
      {"[Main]\nName=value\n", "main", "NAME", "value"},  // names ignore case
      {"[Main]\n  Name  =  spaced value  \n", "Main", "Name", "spaced value"},
      {"  [ Main ]  \nName=v\n", "Main", "Name", "v"},
      {"[Main]\n;Name=commented\nName=real\n", "Main", "Name", "real"},
      {"[Main]\n  ; Name=commented\n", "Main", "Name", "DEF"},
      {"[Main]\nName=a ; not a comment\n", "Main", "Name", "a ; not a comment"},
      {"[Main]\nName=\"quoted \"\n", "Main", "Name", "quoted "},  // one pair of outer quotes
      {"[Main]\nName='single'\n", "Main", "Name", "single"},
      {"[Main]\nName=\"\"twice\"\"\n", "Main", "Name", "\"twice\""},
      {"[Main]\nName=\"open\n", "Main", "Name", "\"open"},
      {"[Main]\r\nName=crlf\r\nNext=x\r\n", "Main", "Name", "crlf"},
      {"\xEF\xBB\xBF[Main]\nName=bom\n", "Main", "Name", "bom"},
      {"[Main]\nName=first\nName=second\n", "Main", "Name", "first"},  // duplicates: the first wins
      {"[Main]\nA=1\n[main]\nName=later\n", "Main", "Name", "later"},
      {"[Main]\nName=\n", "Main", "Name", "DEF"},  // empty and missing are alike
      {"[Main]\nName=\"\"\n", "Main", "Name", "DEF"},
      {"[Main]\nOther=1\n", "Main", "Name", "DEF"},
      {"[Other]\nName=1\n", "Main", "Name", "DEF"},
      {"Name=outside\n[Main]\n", "Main", "Name", "DEF"},  // before any section: no section
      {"[Main]\nName=a=b\n", "Main", "Name", "a=b"},
      {"[Main]\nName=no newline at end", "Main", "Name", "no newline at end"},
      {"[Main]\nName\n", "Main", "Name", "DEF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    put(c.text);
    EXPECT_EQ(ini_read(file_, c.section, c.key, "DEF"), c.expect);
  }
}

TEST_F(IniTest, SnapshotAndMissingFile) {
  EXPECT_FALSE(IniFile::load(file_).exists());
  EXPECT_EQ(ini_read(file_, "a", "b", "fallback"), "fallback");
  put("[S]\nk=v\n");
  const IniFile ini = IniFile::load(file_);
  put("[S]\nk=changed\n");
  EXPECT_TRUE(ini.exists());
  EXPECT_EQ(ini.get("s", "K"), "v");  // one read: later changes are not seen
}

TEST_F(IniTest, WriteTable) {
  struct Case {
    std::string before;
    const char* section;
    const char* key;
    const char* value;
    std::string after;
  } cases[] = {
      // Replace in place; every other line, comments and spacing included, stays as it was.
      {"; top\n[A]\nx = 1\nKey = old\n\n[B]\nKey=b\n", "a", "key", "new",
       "; top\n[A]\nx = 1\nKey=new\n\n[B]\nKey=b\n"},
      {"[A]\r\nKey=old\r\nz=2\r\n", "A", "Key", "new", "[A]\r\nKey=new\r\nz=2\r\n"},
      {"\xEF\xBB\xBFKey=top\n[A]\nKey=old", "A", "Key", "v", "\xEF\xBB\xBFKey=top\n[A]\nKey=v"},
      {"[A]\nKey=first\nKey=second\n", "A", "Key", "v", "[A]\nKey=v\nKey=second\n"},
      // Add to an existing section after its last key; trailing blank lines and the next section stay.
      {"[A]\nx=1\n; note\n\n[B]\ny=2\n", "A", "new", "v", "[A]\nx=1\nnew=v\n; note\n\n[B]\ny=2\n"},
      {"[A]\r\nx=1\r\n", "A", "n", "v", "[A]\r\nx=1\r\nn=v\r\n"},
      {"[A]\nx=1", "A", "n", "v", "[A]\nx=1\nn=v\n"},
      {"[A]\n", "A", "n", "v", "[A]\nn=v\n"},
      // A missing section is added at the end in the file's line style.
      {"[A]\nx=1\n", "B", "n", "v", "[A]\nx=1\n[B]\nn=v\n"},
      {"[A]\r\nx=1", "B", "n", "v", "[A]\r\nx=1\r\n[B]\r\nn=v\r\n"},
      // An empty value deletes every line of the key and nothing else.
      {"[A]\nx=1\nKey=old\ny=2\nkey=dup\n[B]\nKey=b\n", "A", "KEY", "", "[A]\nx=1\ny=2\n[B]\nKey=b\n"},
      {"[A]\nx=1\nKey=last", "A", "Key", "", "[A]\nx=1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    put(c.before);
    ASSERT_TRUE(ini_write(file_, c.section, c.key, c.value));
    EXPECT_EQ(content(), c.after);
    EXPECT_EQ(files_in_dir(), 1u);  // no temp file left behind
  }
}

TEST_F(IniTest, WriteCreatesFileAndReadsBack) {
  EXPECT_TRUE(ini_write(file_, "Sec", "Key", "value with spaces"));
  EXPECT_EQ(content(), "[Sec]\nKey=value with spaces\n");
  EXPECT_EQ(ini_read(file_, "SEC", "key"), "value with spaces");
  // Deleting in a missing file creates nothing.
  const std::string other = dir_ + "\\none.ini";
  EXPECT_TRUE(ini_write(other, "Sec", "Key", ""));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/none.ini"));
  EXPECT_FALSE(ini_write(dir_ + "\\missing_dir\\x.ini", "S", "K", "v"));
}

TEST_F(IniTest, RefusedWritesChangeNothing) {
  put("[A]\nk=v\n");
  struct Case {
    const char* section;
    const char* key;
    const char* value;
  } cases[] = {
      {"A\r", "k", "v"}, {"A", "k\n", "v"}, {"A", "k", "a\nb"}, {"A", "k", "a\rb"}, {"A", "", "v"},
      {"", "k", "v"},    {"A", "k=x", "v"}, {"A]", "k", "v"},   {"A", ";k", "v"},   {"A", "[k", "v"},
  };
  for (const Case& c : cases) EXPECT_FALSE(ini_write(file_, c.section, c.key, c.value)) << c.key << c.value;
  EXPECT_EQ(content(), "[A]\nk=v\n");
  EXPECT_EQ(files_in_dir(), 1u);
}

TEST_F(IniTest, ReplaceIsAtomicAndKeepsPermissions) {
  put("[A]\nk=v\n");
  ASSERT_EQ(chmod(native_.c_str(), 0600), 0);
  struct stat before {};
  ASSERT_EQ(stat(native_.c_str(), &before), 0);
  ASSERT_TRUE(ini_write(file_, "A", "k", "w"));
  struct stat after {};
  ASSERT_EQ(stat(native_.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);  // a new file took the name: readers see old or new, never half
  EXPECT_EQ(after.st_mode & 07777, 0600u);
}

TEST_F(IniTest, WriteThroughLinkKeepsTheLink) {
  put("[A]\nk=v\n");
  const std::string link = dir_ + "/link.ini";
  ASSERT_EQ(symlink(native_.c_str(), link.c_str()), 0);
  ASSERT_TRUE(ini_write(dir_ + "\\link.ini", "A", "k", "w"));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(content(), "[A]\nk=w\n");
}

TEST_F(IniTest, WriteWaitsForTheFileLock) {
  put("[A]\nk=v\n");
  std::unique_lock held(process_lock(LockId::kFile));
  bool written = false;
  std::thread writer([&] { written = ini_write(file_, "A", "k", "w"); });
  // The writer cannot have replaced the file while this thread holds the lock.
  EXPECT_EQ(content(), "[A]\nk=v\n");
  held.unlock();
  writer.join();
  EXPECT_TRUE(written);
  EXPECT_EQ(content(), "[A]\nk=w\n");
}

}  // namespace
}  // namespace vyx
