/*
 * Exercises the locked calls on real files in a temporary directory made anew for each fixture
 * test, then the calls that take no lock. Test files are prepared and inspected through standard
 * streams in binary mode, so the checks see the bytes on disk, CR LF included, without relying on
 * the calls under test. The locked calls get backslash paths, the standard streams slash paths to
 * the same directory.
 */
#include "runtime/locked.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/locks.h"

namespace vyx {
namespace {

class LockedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before the first locked call, since the wrappers take a process lock.
    init_process_locks();
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/vyx_locked_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return dir_ + "\\" + name; }
  void put(const std::string& name, const std::string& text) const {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
  }
  std::string content(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Whether another thread could take the file lock now.
  static bool file_lock_free() {
    bool got = false;
    // The try needs a thread of its own: the holder can take the lock again, so a try from the
    // calling thread would not reveal a lock left held. The join makes the result ready before it
    // is read.
    std::thread([&] {
      std::unique_lock lock(process_lock(LockId::kFile), std::try_to_lock);
      got = lock.owns_lock();
    }).join();
    return got;
  }

  std::string dir_;
};

TEST_F(LockedTest, FileCallsWorkWhileThisThreadHoldsTheFileLock) {
  ProcessLock held(LockId::kFile);  // as the spool numbering does around its own calls
  File f = locked_fopen(path("a.txt"), "w+");
  ASSERT_TRUE(f);
  // The count is of characters before translation: 7 here, though the line end goes to disk as CR
  // LF, 8 bytes. With the two bytes of "xy" the length below is 10.
  EXPECT_EQ(locked_fprintf(f, "%s %d\n", "line", 1), 7);
  EXPECT_EQ(locked_fwrite("xy", 1, 2, f), 2u);
  EXPECT_EQ(locked_file_length(f), 10);
  EXPECT_EQ(locked_fseek(f, 0, SeekFrom::kStart), 0);
  EXPECT_EQ(locked_getc(f), 'l');
  EXPECT_EQ(locked_ungetc('L', f), 'L');
  char buf[16] = {};
  EXPECT_EQ(locked_fread(buf, 1, sizeof buf, f), 9u);  // CR LF read back as LF
  EXPECT_STREQ(buf, "Line 1\nxy");
  EXPECT_EQ(locked_fclose(f), 0);
  FindRecord rec;
  // The upper-case pattern finds the lower-case name: matching ignores case.
  const FindHandle h = locked_findfirst(path("*.TXT"), rec);
  ASSERT_NE(h, kFindNone);
  EXPECT_EQ(rec.name, "a.txt");
  EXPECT_EQ(locked_findnext(h, rec), -1);
  EXPECT_EQ(locked_findclose(h), 0);
  EXPECT_EQ(locked_rename(path("a.txt"), path("b.txt")), 0);
  EXPECT_EQ(locked_remove(path("b.txt")), 0);
}

TEST_F(LockedTest, FileLengthKeepsThePosition) {
  put("t", "line1\r\nline2\r\nline3\r\n");
  for (const char* mode : {"rb", "r"}) {
    File f = locked_fopen(path("t"), mode);
    ASSERT_TRUE(f);
    char buf[8];
    ASSERT_EQ(locked_fread(buf, 1, 8, f), 8u);
    const std::int64_t before = f.tell();
    EXPECT_EQ(locked_file_length(f), 21) << mode;
    EXPECT_EQ(f.tell(), before) << mode;
    // Eight characters end at different bytes. Binary mode has read "line1", CR, LF and "l", so
    // "i" follows; text mode counts CR LF as one, has read "li" of the second line, and "n"
    // follows.
    EXPECT_EQ(locked_getc(f), mode[1] == 'b' ? 'i' : 'n') << mode;
  }
  File w = locked_fopen(path("w"), "wb");
  locked_fwrite("12345", 1, 5, w);
  locked_fseek(w, 2, SeekFrom::kStart);
  EXPECT_EQ(locked_file_length(w), 5);  // pending bytes count
  EXPECT_EQ(w.tell(), 2);
}

TEST_F(LockedTest, FindFirstWithoutMatchLeavesTheLockFree) {
  put("a.txt", "");
  FindRecord rec;
  EXPECT_EQ(locked_findfirst(path("*.doc"), rec), kFindNone);
  EXPECT_TRUE(file_lock_free());
  EXPECT_EQ(locked_findfirst(path("nodir\\*"), rec), kFindNone);
  EXPECT_TRUE(file_lock_free());
  // A handle that no search returned is refused with -1, and the lock is still released.
  EXPECT_EQ(locked_findnext(12345, rec), -1);
  EXPECT_EQ(locked_findclose(12345), -1);
  EXPECT_TRUE(file_lock_free());
}

TEST_F(LockedTest, RenameNeverReplacesAndRemoveSparesDirectories) {
  put("a", "A");
  put("b", "B");
  EXPECT_NE(locked_rename(path("a"), path("b")), 0);
  // Both files must be intact: a refused rename neither moves the source nor touches the target.
  EXPECT_EQ(content("a"), "A");
  EXPECT_EQ(content("b"), "B");
  std::filesystem::create_directory(dir_ + "/d");
  EXPECT_NE(locked_remove(path("d")), 0);
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/d"));
}

TEST_F(LockedTest, SharedOpen) {
  put("s", "data");
  File first = locked_fsopen(path("s"), "r", ShareMode::kDenyWrite);
  ASSERT_TRUE(first);
  // The first open denies writing, so an append is refused even though it denies nothing itself,
  // while a second reader gets in. Closing the first lifts the denial.
  EXPECT_FALSE(locked_fsopen(path("s"), "a", ShareMode::kDenyNone));
  EXPECT_TRUE(locked_fsopen(path("s"), "r", ShareMode::kDenyNone));
  EXPECT_EQ(locked_fclose(first), 0);
  EXPECT_TRUE(locked_fsopen(path("s"), "a", ShareMode::kDenyNone));
}

TEST_F(LockedTest, CallsOnOneFileFromManyThreadsNeverInterleave) {
  File f = locked_fopen(path("log"), "a");
  ASSERT_TRUE(f);
  const std::string body(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // One call writes the whole line; split over several calls, lines of different threads could
      // mix.
      for (int i = 0; i < 200; ++i) locked_fprintf(f, "T%d %s %d\n", t, body.c_str(), i);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(locked_fclose(f), 0);
  std::istringstream lines(content("log"));
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    // The thread number is one digit, so the part after "T0" starts at index 2: a space, 300 x's
    // and a space, 302 characters. getline removes only the LF, which leaves the CR last.
    ASSERT_EQ(line.substr(2, body.size() + 2), " " + body + " ") << line;
    ASSERT_EQ(line.back(), '\r');
  }
  EXPECT_EQ(count, 800);
}

TEST(LockedRuntimeTest, NonFileCalls) {
  EXPECT_DOUBLE_EQ(locked_pow(2.0, 10.0), 1024.0);
  EXPECT_TRUE(std::isnan(locked_pow(-1.0, 0.5)));

  char text[] = "abcdef";
  EXPECT_EQ(locked_memmove(text + 1, text, 4), text + 1);  // overlapping ranges
  EXPECT_STREQ(text, "aabcdf");

  char buf[8];
  EXPECT_EQ(locked_sprintf(buf, sizeof buf, "%d-%s", 42, "ab"), 5);
  EXPECT_STREQ(buf, "42-ab");
  EXPECT_EQ(locked_sprintf(buf, sizeof buf, "%s", "longer than eight"), 7);  // cut and terminated
  EXPECT_STREQ(buf, "longer ");
  EXPECT_EQ(locked_sprintf(buf, 0, "%s", "x"), 0);

  std::time_t stored = 0;
  const std::time_t now = locked_time(&stored);
  EXPECT_EQ(stored, now);
  EXPECT_GT(now, 0);

  std::tm fields = locked_localtime(&now);
  const std::tm again = locked_localtime(&stored);  // a copy each time: the first stays as it was
  EXPECT_EQ(fields.tm_sec, again.tm_sec);
  // A negative value lets mktime work out itself whether summer time applies.
  fields.tm_isdst = -1;
  EXPECT_EQ(locked_mktime(&fields), now);
  std::tm overflow = fields;
  // Months count from 0, so 12 is one past December and becomes January, month 0, of the following
  // year. January has 31 days, so no day of the month spills into February.
  overflow.tm_mon = 12;  // normalised in place into the next year
  overflow.tm_isdst = -1;
  EXPECT_NE(locked_mktime(&overflow), static_cast<std::time_t>(-1));
  EXPECT_EQ(overflow.tm_mon, 0);
  EXPECT_EQ(overflow.tm_year, fields.tm_year + 1);
}

}  // namespace
}  // namespace vyx
