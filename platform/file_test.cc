#include "platform/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/fs.h"
#include "tests/support/temp_dir.h"

namespace vyx {
namespace {

class FileTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return temp_.file(name); }
  void put(const std::string& name, const std::string& bytes) const {
    std::ofstream(path(name), std::ios::binary) << bytes;
  }
  std::string bytes(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static std::string read_all(File& f) {
    std::string out;
    for (int c; (c = f.getc()) != kEof;) out += static_cast<char>(c);
    return out;
  }

  test::TempDir temp_;
  const std::string dir_ = temp_.path();
};

TEST_F(FileTest, ReadTranslationTable) {
  struct Case {
    const char* mode;
    std::string on_disk, read;
  } cases[] = {
      {"r", "a\r\nb\r\n", "a\nb\n"},
      {"rt", "a\rb\r", "a\rb\r"},          // a lone CR stays
      {"r", "a\r\r\nb", "a\r\nb"},         // only the pair becomes LF
      {"r", "x\x1Ay", "x\x1Ay"},           // Ctrl-Z is a byte unless asked for
      {"rz", "x\r\n\x1Ay\r\n", "x\n"},     // ... then it ends the file
      {"rb", "a\r\nb\x1A", "a\r\nb\x1A"},  // binary passes all
      {"r", std::string("\0\xff\r\n", 4), std::string("\0\xff\n", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + std::string(" ") + c.on_disk);
    put("t", c.on_disk);
    File f = File::open(path("t"), c.mode);
    ASSERT_TRUE(f);
    EXPECT_EQ(read_all(f), c.read);
    EXPECT_TRUE(f.eof());
    File g = File::open(path("t"), c.mode);
    std::string block(64, '?');
    block.resize(g.read(block.data(), 1, block.size()));
    EXPECT_EQ(block, c.read);
  }
}

TEST_F(FileTest, CtrlZStopsEveryLaterReadAndCanBeSetAfterOpen) {
  put("t",
      "ab\x1A"
      "cd");
  File f = File::open(path("t"), "r");
  f.set_stop_at_ctrl_z(true);
  EXPECT_EQ(read_all(f), "ab");
  EXPECT_EQ(f.getc(), kEof);
  EXPECT_EQ(f.tell(), 2);
}

TEST_F(FileTest, WriteTranslationAndRoundTrip) {
  const std::string text = std::string("line1\nline2\r\n\n\x1A\xff", 16);
  {
    File f = File::open(path("t"), "w");
    ASSERT_TRUE(f);
    EXPECT_EQ(f.write(text.data(), 1, text.size()), text.size());
    EXPECT_EQ(f.close(), 0);
  }
  EXPECT_EQ(bytes("t"), std::string("line1\r\nline2\r\r\n\r\n\x1A\xff", 19));
  {
    File f = File::open(path("b"), "wb");
    EXPECT_EQ(f.write(text.data(), 1, text.size()), text.size());
  }
  EXPECT_EQ(bytes("b"), text);
  // Text written then read in text mode comes back exactly (LF and lone CR; CR before LF gains nothing back).
  const std::string round = std::string("a\nb\rc\n\x1A\n", 8);
  {
    File f = File::open(path("r"), "w");
    f.write(round.data(), 1, round.size());
  }
  File f = File::open(path("r"), "r");
  EXPECT_EQ(read_all(f), round);
}

TEST_F(FileTest, LargeDataCrossesBufferBoundaries) {
  std::string text;
  for (int i = 0; text.size() < 200000; ++i) text += "row " + std::to_string(i) + (i % 7 ? "\n" : "\r");
  {
    File f = File::open(path("big"), "w");
    // Written in pieces of several sizes, so a CR LF pair lands on each side of a buffer end.
    std::size_t at = 0, step = 1;
    while (at < text.size()) {
      const std::size_t n = std::min(step, text.size() - at);
      ASSERT_EQ(f.write(text.data() + at, 1, n), n);
      at += n;
      step = step * 3 % 40000 + 1;
    }
  }
  File f = File::open(path("big"), "r");
  std::string back(text.size() + 10, '\0');
  back.resize(f.read(back.data(), 1, back.size()));
  EXPECT_EQ(back, text);
  EXPECT_EQ(f.tell(), static_cast<std::int64_t>(bytes("big").size()));
  File g = File::open(path("big"), "r");
  EXPECT_EQ(read_all(g), text);
  File b = File::open(path("big"), "rb");
  std::string raw(300000, '\0');
  raw.resize(b.read(raw.data(), 1, raw.size()));
  EXPECT_EQ(raw, bytes("big"));
}

TEST_F(FileTest, ReadCountsWholeItems) {
  put("t", "abcdefg");
  File f = File::open(path("t"), "rb");
  char buf[8];
  EXPECT_EQ(f.read(buf, 3, 3), 2u);  // 7 bytes are two whole items of 3
  EXPECT_TRUE(f.eof());
}

TEST_F(FileTest, OpenModes) {
  put("t", "old");
  {
    File f = File::open(path("t"), "a");
    f.printf("%s", "+new");
  }
  EXPECT_EQ(bytes("t"), "old+new");
  {
    File f = File::open(path("t"), "r+");
    EXPECT_EQ(f.getc(), 'o');
    f.seek(0, SeekFrom::kCurrent);
    f.write("X", 1, 1);  // lands where the reader stood
  }
  EXPECT_EQ(bytes("t"), "oXd+new");
  {
    File f = File::open(path("t"), "a+");
    EXPECT_EQ(f.getc(), 'o');  // a+ reads from the start ...
    f.write("!", 1, 1);        // ... and writes at the end
    f.seek(0, SeekFrom::kStart);
    EXPECT_EQ(read_all(f), "oXd+new!");
  }
  {
    File f = File::open(path("t"), "w+");
    EXPECT_EQ(f.getc(), kEof);
  }
  EXPECT_EQ(bytes("t"), "");
  File r = File::open(path("t"), "r");
  EXPECT_EQ(r.write("x", 1, 1), 0u);
  EXPECT_TRUE(r.error());
  File w = File::open(path("t"), "w");
  EXPECT_EQ(w.getc(), kEof);
}

TEST_F(FileTest, RefusedOpens) {
  for (const char* mode : {"", "x", "rr", "r++", "rbt", "rtb", "rbz", "w q"}) {
    errno = 0;
    EXPECT_FALSE(File::open(path("t"), mode)) << mode;
    EXPECT_EQ(errno, EINVAL) << mode;
  }
  EXPECT_FALSE(File::open(path("missing"), "r"));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(File::open(dir_, "r"));
  EXPECT_EQ(errno, EISDIR);
  File closed;
  EXPECT_EQ(closed.getc(), kEof);
  EXPECT_EQ(closed.close(), kEof);
  EXPECT_EQ(closed.tell(), -1);
}

// A pipe with nothing at its other end would hold a blocking open for ever. Every open comes back at once:
// as a file, refused (ENODEV), before anything could be registered or emptied; where any kind is taken, a
// read end open and non-blocking, a write end refused while there is no reader. A regular file comes back
// with a blocking descriptor.
TEST_F(FileTest, AnOpenNeverWaitsForAPipeAndAFileIsARegularOne) {
  ASSERT_EQ(::mkfifo(path("ff").c_str(), 0600), 0);
  const struct {
    const char* mode;
    FileKind kind;
    int error;  // 0: opened
  } cases[] = {
      {"r", FileKind::kRegular, ENODEV},  {"w", FileKind::kRegular, ENODEV},
      {"a+", FileKind::kRegular, ENODEV}, {"rb", FileKind::kAny, 0},
      {"wb", FileKind::kAny, ENXIO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    errno = 0;
    File f = File::open(path("ff"), c.mode, ShareMode::kDenyReadWrite, c.kind);
    EXPECT_EQ(f.is_open(), c.error == 0);
    if (c.error != 0) {
      EXPECT_EQ(errno, c.error);
    } else {
      EXPECT_NE(::fcntl(f.fd(), F_GETFL) & O_NONBLOCK, 0);
    }
  }
  put("plain", "text");
  File plain = File::open(path("plain"), "r");
  ASSERT_TRUE(plain);
  EXPECT_EQ(::fcntl(plain.fd(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_FALSE(File::open("/dev/null", "w"));  // a device, as the name of a file
  EXPECT_EQ(errno, ENODEV);
}

TEST_F(FileTest, InternalPathFormAndCreatedMode) {
  const mode_t old = umask(027);
  {
    File f = File::open(dir_ + "\\made", "w");
    ASSERT_TRUE(f);
    EXPECT_NE(fcntl(f.fd(), F_GETFD) & FD_CLOEXEC, 0);
  }
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat(path("made").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(FileTest, SeekTellLengthAndUngetc) {
  put("t", "0123456789");
  File f = File::open(path("t"), "rb");
  EXPECT_EQ(f.seek(4, SeekFrom::kStart), 0);
  EXPECT_EQ(f.getc(), '4');
  EXPECT_EQ(f.length(), 10);
  EXPECT_EQ(f.tell(), 5);  // length keeps the position
  EXPECT_EQ(f.getc(), '5');
  EXPECT_EQ(f.seek(-2, SeekFrom::kCurrent), 0);
  EXPECT_EQ(f.getc(), '4');
  EXPECT_EQ(f.seek(-1, SeekFrom::kEnd), 0);
  EXPECT_EQ(f.getc(), '9');
  EXPECT_EQ(f.getc(), kEof);
  EXPECT_TRUE(f.eof());
  EXPECT_EQ(f.ungetc('z'), 'z');
  EXPECT_FALSE(f.eof());
  EXPECT_EQ(f.tell(), 9);
  EXPECT_EQ(f.getc(), 'z');
  EXPECT_EQ(f.ungetc(kEof), kEof);
  EXPECT_EQ(f.seek(-20, SeekFrom::kCurrent), -1);
  EXPECT_EQ(f.tell(), 10);

  File w = File::open(path("w"), "w");
  w.printf("%d\n", 12345);  // pending bytes count in the length
  EXPECT_EQ(w.length(), 7);
  EXPECT_EQ(w.tell(), 7);
}

TEST_F(FileTest, PrintfLongTextAndCount) {
  const std::string long_text(5000, 'q');
  {
    File f = File::open(path("t"), "w");
    EXPECT_EQ(f.printf("%s|%d\n", long_text.c_str(), -7), 5004);
  }
  EXPECT_EQ(bytes("t"), long_text + "|-7\r\n");
}

TEST_F(FileTest, MovedFileKeepsStateAndClosesOnce) {
  put("t", "ab");
  File a = File::open(path("t"), "r");
  EXPECT_EQ(a.getc(), 'a');
  File b = std::move(a);
  EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(b.getc(), 'b');
  EXPECT_EQ(b.close(), 0);
  EXPECT_FALSE(b);
}

TEST_F(FileTest, SameFileAndTruncate) {
  put("t", "abc");
  ASSERT_EQ(::link(path("t").c_str(), path("other name").c_str()), 0);
  File reader = File::open(path("t"), "rb");
  File writer = File::open(path("other name"), "ab");
  File elsewhere = File::open(path("new"), "ab");
  EXPECT_TRUE(writer.same_file(reader));
  EXPECT_FALSE(elsewhere.same_file(reader));
  EXPECT_FALSE(File().same_file(reader));
  EXPECT_EQ(reader.truncate(), -1);  // open for reading only
  EXPECT_EQ(bytes("t"), "abc");
  EXPECT_EQ(writer.write("x", 1, 1), 1u);
  EXPECT_EQ(writer.truncate(), 0);  // what was pending goes first, then everything
  EXPECT_EQ(writer.write("yz", 1, 2), 2u);
  EXPECT_EQ(writer.close(), 0);
  EXPECT_EQ(bytes("t"), "yz");
}

// A write the disk refused leaves the file without those bytes: the close says so even when later writes
// went through, as it does when the close itself fails; the descriptor goes in every case.
TEST_F(FileTest, CloseReportsEveryWriteTheDiskRefused) {
  const struct {
    const char* name;
    FileStep step;
    int error;
    std::size_t size;
  } cases[] = {
      {"a buffered write refused at its flush", FileStep::kWrite, ENOSPC, 10},
      {"a write past the buffer", FileStep::kWrite, EIO, 40000},
      {"a close that reports a delayed error", FileStep::kClose, ENOSPC, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    File f = File::open(path("w"), "wb");
    ASSERT_TRUE(f);
    const int fd = f.fd();
    const std::string data(c.size, 'd');
    fail_next_file_step(c.step, c.error);
    f.write(data.data(), 1, data.size());
    f.flush();
    EXPECT_EQ(f.write_error(), c.step == FileStep::kWrite ? c.error : 0);
    EXPECT_EQ(f.write("later", 1, 5), 5u);
    EXPECT_EQ(f.flush(), 0);
    EXPECT_EQ(f.close(), kEof);
    EXPECT_EQ(errno, c.error);
    EXPECT_FALSE(f);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    fail_next_file_step(c.step, 0);
  }
  // A file whose writes all went through closes cleanly.
  File f = File::open(path("w"), "w");
  EXPECT_EQ(f.write("x\n", 1, 2), 2u);
  EXPECT_EQ(f.close(), 0);
  EXPECT_EQ(bytes("w"), "x\r\n");
}

}  // namespace
}  // namespace vyx
