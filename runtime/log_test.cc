#include "runtime/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "tests/support/temp_dir.h"

namespace vyx {
namespace {

class LogTest : public ::testing::Test {
 protected:
  void open(int level, bool append = false) { ASSERT_EQ(log_open(dir_.path(), append, level), 1); }
  std::string log() const { return dir_.read("vyx.log"); }
  test::TempDir dir_;
};

TEST_F(LogTest, PrefixStartsEachRequestLineOnly) {
  open(1);
  log_write(7, LOG_TRACE, "abc");
  log_write(7, LOG_TRACE, "def\n");
  log_write(0, LOG_TRACE, "Finish reading ");  // no thread: never a prefix, leaves the mark alone
  log_write(0, LOG_TRACE, "\n");
  log_write(7, LOG_TRACE, "x\n");
  log_write(7, LOG_TRACE, "x\n");
  const std::regex expected(
      "TID=7, 1\\d\\d-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d: abcdef\n"
      "Finish reading \n"
      "TID=7, 1\\d\\d-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d: x\n"
      "TID=7, 1\\d\\d-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d: x\n");
  EXPECT_TRUE(std::regex_match(log(), expected)) << log();
}

// A line that a thread writes in pieces stays its own: another thread's line, written meanwhile, goes before
// it whole, and the pieces keep together behind their one prefix. A thread that ends leaves its open line.
TEST_F(LogTest, AnOpenLineIsItsThreadsOwn) {
  open(1);
  log_write(3, LOG_TRACE, "start ");
  std::thread([] {
    log_write(4, LOG_TRACE, "other ");
    log_write(4, LOG_TRACE, "line\n");
    log_write(4, LOG_TRACE, "left open");  // ended when its thread ends
  }).join();
  log_write(3, LOG_TRACE, "end\n");
  const std::regex expected(
      "TID=4, 1\\d\\d-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d: other line\n"
      "TID=4, 1\\d\\d-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d: left open\n"
      "TID=3, 1\\d\\d-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d: start end\n");
  EXPECT_TRUE(std::regex_match(log(), expected)) << log();
}

// A message's line end is its last character; every other control character, whichever piece brings it, is
// written as \xHH, so that a value cannot end its line and start one of its own.
TEST_F(LogTest, ControlCharactersAreWrittenEscaped) {
  const struct {
    const char* label;
    std::string value;
    const char* written;
  } cases[] = {
      {"name=", "a\nError: forged", "name=a\\x0AError: forged\n"},
      {"path=", "x\r\ny\r", "path=x\\x0D\\x0Ay\\x0D\n"},
      {"sql=", "\nSELECT\t1\n", "sql=\\x0ASELECT\\x091\\x0A\n"},
      {"", std::string("\x1b[2J\x7f\0z", 7), "\\x1B[2J\\x7F\\x00z\n"},
      {"plain ", "caf\xc3\xa9 \\temp\\x", "plain caf\xc3\xa9 \\temp\\x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    open(1);
    log_line(0, LOG_ERROR, c.label, c.value);
    EXPECT_EQ(log(), c.written);
    open(1);
    log_line(9, LOG_ERROR, c.label, c.value);
    const std::string line = log();
    EXPECT_TRUE(line.ends_with(std::string(": ") + c.written)) << line;
    EXPECT_EQ(std::ranges::count(line, '\n'), 1) << line;
  }
  open(1);
  log_write(0, LOG_TRACE, "one\r\n");
  log_writef(0, LOG_ERROR, "Error: no such file %s\n", "a\nb");
  EXPECT_EQ(log(), "one\\x0D\nError: no such file a\\x0Ab\n");
  open(1);
  log_lines(LOG_ERROR, {"Error: first", "Error: second\nforged"});
  EXPECT_EQ(log(), "Error: first\nError: second\\x0Aforged\n");
}

// A line of label, value and line end is the same bytes as its three writes, a value's own line break
// included.
TEST_F(LogTest, LineIsTheBytesOfItsThreeWrites) {
  const std::string values[] = {"v", "", "two\nlines"};
  for (const std::string& value : values) {
    open(1);
    log_write(5, LOG_TRACE, "label=");
    log_write(5, LOG_TRACE, value);
    log_write(5, LOG_TRACE, "\n");
    const std::string written = std::regex_replace(log(), std::regex("\\d"), "0");
    open(1);
    log_line(5, LOG_TRACE, "label=", value);
    EXPECT_EQ(std::regex_replace(log(), std::regex("\\d"), "0"), written) << value;
  }
  open(3);
  log_line(5, LOG_TRACE, "label=", "v");
  log_trace(5, "t\n");
  EXPECT_EQ(log(), "");
}

TEST_F(LogTest, LevelFilter) {
  struct Case {
    int configured;
    bool trace, warning, error;
  } cases[] = {
      {0, false, false, false}, {1, true, true, true},    {2, false, true, true},
      {3, false, false, true},  {4, false, false, false}, {-1, true, true, true},
  };
  for (const Case& c : cases) {
    open(c.configured);
    log_write(0, LOG_TRACE, "T");
    log_write(0, LOG_WARNING, "W");
    log_write(0, LOG_ERROR, "E");
    std::string want = std::string(c.trace ? "T" : "") + (c.warning ? "W" : "") + (c.error ? "E" : "");
    EXPECT_EQ(log(), want) << "LogLevel " << c.configured;
  }
}

TEST_F(LogTest, OpenTruncatesUnlessAppendAndCreatesPrivately) {
  open(1);
  log_write(0, LOG_TRACE, "one");
  open(1, /*append=*/true);
  log_write(0, LOG_TRACE, "two");
  EXPECT_EQ(log(), "onetwo");
  open(0);  // LogLevel 0 still truncates
  EXPECT_EQ(log(), "");
  struct stat st {};
  ASSERT_EQ(::stat(dir_.file("vyx.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0027, 0u);
}

TEST_F(LogTest, NoFileMeansTheMessageIsLost) {
  EXPECT_EQ(log_open("", false, 1), 0);
  EXPECT_EQ(log_write(0, LOG_TRACE, "x"), 0);
  EXPECT_EQ(log_open(dir_.file("missing/dir"), false, 1), 1);  // made, see below
  dir_.write("plain", "");
  EXPECT_EQ(log_open(dir_.file("plain/dir"), false, 1), 0);
  EXPECT_EQ(log_write(0, LOG_TRACE, "x"), 0);
  EXPECT_EQ(log_write(0, LOG_TRACE, static_cast<const char*>(nullptr)), 1);
}

TEST_F(LogTest, AMissingFolderIsMadeWithItsParents) {
  ASSERT_EQ(log_open(dir_.file("a/b/log"), false, 1), 1);
  EXPECT_EQ(log_open_problem(), "");
  log_write(0, LOG_TRACE, "x\n");
  EXPECT_EQ(dir_.read("a/b/log/vyx.log"), "x\n");
  struct stat st {};
  ASSERT_EQ(::stat(dir_.file("a/b/log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  // Level 0 writes nothing: no folder is made for it and nothing is reported.
  EXPECT_EQ(log_open(dir_.file("quiet/log"), false, 0), 0);
  EXPECT_EQ(log_open_problem(), "");
  EXPECT_FALSE(std::filesystem::exists(dir_.file("quiet")));
}

TEST_F(LogTest, AFolderOrFileThatCannotBeUsedIsNamedWithTheReason) {
  dir_.write("plain", "");
  EXPECT_EQ(log_open(dir_.file("plain/log"), false, 1), 0);
  EXPECT_EQ(log_open_problem(),
            "log folder " + dir_.file("plain/log") + " cannot be created: Not a directory");
  std::filesystem::create_directories(dir_.file("vyx.log"));
  EXPECT_EQ(log_open(dir_.path(), false, 1), 0);
  EXPECT_EQ(log_open_problem(), "log file " + dir_.file("vyx.log") + " cannot be written: Is a directory");
  EXPECT_EQ(log_open("", false, 1), 0);
  EXPECT_EQ(log_open_problem(), "");
}

TEST_F(LogTest, FormattedWrite) {
  open(2);
  log_writef(0, LOG_ERROR, "n=%d s=%s\n", 42, "x");
  log_writef(0, LOG_TRACE, "dropped %d\n", 1);
  EXPECT_EQ(log(), "n=42 s=x\n");
}

}  // namespace
}  // namespace vyx
