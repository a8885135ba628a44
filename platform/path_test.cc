/*
 * Pins separator conversion and joining on mixed, empty and already terminated input.
 */
#include "platform/path.h"

#include <gtest/gtest.h>

namespace vyx {
namespace {

TEST(PathTest, FormsAndJoin) {
  EXPECT_EQ(internal_path("/a/b\\c/"), "\\a\\b\\c\\");
  EXPECT_EQ(native_path("\\a\\b/c"), "/a/b/c");
  EXPECT_EQ(native_path(""), "");
  EXPECT_EQ(join_path("dir", "name"), "dir\\name");
  EXPECT_EQ(join_path("dir\\", "name"), "dir\\name");
  // The '/' already there is kept: joining does not convert.
  EXPECT_EQ(join_path("dir/", "name"), "dir/name");
  EXPECT_EQ(join_path("", "name"), "name");
}

}  // namespace
}  // namespace vyx
