#include "template/value_marks.h"

#include <gtest/gtest.h>

namespace vyx {
namespace {

TEST(ValueMarksTest, ACutNeverSplitsAUtf8Character) {
  const struct {
    std::string text;
    std::size_t max;
    std::size_t length;
  } cases[] = {
      {"abcdef", 4, 4},
      {"abc", 4, 3},
      {"ab\xC3\xA9", 3, 2},           // a two-byte character across the cut
      {"ab\xC3\xA9z", 4, 4},          // it ends at the cut
      {"a\xE2\x82\xAC", 2, 1},        // a three-byte character, cut after its first byte
      {"a\xE2\x82\xAC", 3, 1},        // ... after its second
      {"a\xF0\x9F\x98\x80", 4, 1},    // a four-byte one, cut after its third
      {"a\xF0\x9F\x98\x80", 5, 5},    // whole
      {"ab\x80\x80\x80\x80z", 4, 4},  // bytes of no character: cut where the size says
      {"\xC3\xA9\xC3\xA9", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cut_length(c.text, c.max), c.length);
    std::string text = c.text;
    EXPECT_EQ(cut_to_fit(text, c.max), c.text.size() > c.max);
    EXPECT_EQ(text, c.text.substr(0, c.length));
  }
}

TEST(ValueMarksTest, MarksJoinAndKeepTheFirstCut) {
  ValueMarks marks;
  EXPECT_FALSE(marks.is_cut());
  marks |= ValueMarks{true};
  EXPECT_TRUE(marks.outside);
  marks.mark_cut(1023);
  marks.mark_cut(8191);
  marks |= ValueMarks{false, 255};
  EXPECT_EQ(marks.cut_size, 1023u);
  EXPECT_TRUE(marks.outside);
  marks = {};
  marks.mark_cut(0);  // a size of nothing still counts as a cut
  EXPECT_TRUE(marks.is_cut());
}

}  // namespace
}  // namespace vyx
