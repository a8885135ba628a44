#include "platform/share.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/file.h"
#include "tests/support/temp_dir.h"

namespace vyx {
namespace {

class ShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = temp_.file("f");
    std::ofstream(file_) << "content";
  }
  std::string content() const {
    std::ifstream in(file_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  test::TempDir temp_;
  const std::string dir_ = temp_.path();
  std::string file_;
};

struct Open {
  const char* mode;
  ShareMode share;
};

constexpr ShareMode N = ShareMode::kDenyNone, R = ShareMode::kDenyRead, W = ShareMode::kDenyWrite,
                    X = ShareMode::kDenyReadWrite;
// Rows and columns in the same order: "r", "w" and "r+" each with deny none, read, write, read and write.
constexpr Open kOpens[] = {{"r", N}, {"r", R}, {"r", W},  {"r", X},  {"w", N},  {"w", R},
                           {"w", W}, {"w", X}, {"r+", N}, {"r+", R}, {"r+", W}, {"r+", X}};
// Row = first open, column = second open: 'y' when the second open is allowed.
constexpr const char* kAllowed[] = {
    "y.y.y.y.y.y.",  // r  deny none
    "....y.y.....",  // r  deny read
    "y.y.........",  // r  deny write
    "............",  // r  deny read-write
    "yy..yy..yy..",  // w  deny none
    "....yy......",  // w  deny read
    "yy..........",  // w  deny write
    "............",  // w  deny read-write
    "y...y...y...",  // r+ deny none
    "....y.......",  // r+ deny read
    "y...........",  // r+ deny write
    "............",  // r+ deny read-write
};

TEST_F(ShareTest, SecondOpenMatrix) {
  for (int row = 0; row < 12; ++row) {
    File first = File::open(file_, kOpens[row].mode, kOpens[row].share);
    ASSERT_TRUE(first) << row;
    for (int col = 0; col < 12; ++col) {
      const File second = File::open(file_, kOpens[col].mode, kOpens[col].share);
      const int error = errno;
      EXPECT_EQ(second.is_open(), kAllowed[row][col] == 'y') << "first " << row << " second " << col;
      if (!second) {
        EXPECT_EQ(error, EACCES);
      }
    }
  }
}

TEST_F(ShareTest, RefusedWriteOpenDoesNotTruncate) {
  File reader = File::open(file_, "r", ShareMode::kDenyWrite);
  EXPECT_FALSE(File::open(file_, "w"));
  EXPECT_FALSE(File::open(file_, "w+", ShareMode::kDenyNone));
  EXPECT_EQ(content(), "content");
}

TEST_F(ShareTest, EntryEndsWithTheOpen) {
  File first = File::open(file_, "r", ShareMode::kDenyReadWrite);
  EXPECT_FALSE(File::open(file_, "r"));
  File moved = std::move(first);  // the move keeps the entry
  EXPECT_FALSE(File::open(file_, "r"));
  EXPECT_EQ(moved.close(), 0);
  EXPECT_TRUE(File::open(file_, "r"));
  { File scoped = File::open(file_, "r", ShareMode::kDenyReadWrite); }
  EXPECT_TRUE(File::open(file_, "r", ShareMode::kDenyReadWrite));
}

TEST_F(ShareTest, FilesAreKeyedByInodeNotName) {
  const std::string other = dir_ + "/g", alias = dir_ + "/alias";
  std::ofstream(other) << "x";
  ASSERT_EQ(link(file_.c_str(), alias.c_str()), 0);
  File first = File::open(file_, "r", ShareMode::kDenyReadWrite);
  EXPECT_TRUE(File::open(other, "r", ShareMode::kDenyReadWrite));
  EXPECT_FALSE(File::open(alias, "r"));  // another name of the same file
}

TEST_F(ShareTest, LeaseReleasesOnce) {
  ShareLease a = share_acquire(1, 42, true, false, ShareMode::kDenyWrite);
  ASSERT_TRUE(a.held());
  EXPECT_FALSE(share_acquire(1, 42, false, true, ShareMode::kDenyNone).held());
  ShareLease b = std::move(a);
  a.release();  // NOLINT(bugprone-use-after-move): a moved-from lease holds nothing
  EXPECT_FALSE(share_acquire(1, 42, false, true, ShareMode::kDenyNone).held());
  b = ShareLease();
  EXPECT_TRUE(share_acquire(1, 42, false, true, ShareMode::kDenyNone).held());
}

}  // namespace
}  // namespace vyx
