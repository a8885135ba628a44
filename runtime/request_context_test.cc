#include "runtime/request_context.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/path.h"
#include "runtime/locked.h"
#include "runtime/log.h"
#include "tests/support/temp_dir.h"

namespace vyx {
namespace {

class RequestContextTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(log_open(dir_.path(), false, 1), 1); }
  std::string log() const { return dir_.read("vyx.log"); }
  void open_file(RequestContext& ctx, const std::string& name) {
    OpenFileEntry& entry = ctx.open_files.emplace_back();
    entry.name = name;
    entry.file = locked_fopen(internal_path(dir_.file(name)), "w");
    ASSERT_TRUE(entry.file.is_open());
    entry.file.printf("%s", "data\n");
  }
  test::TempDir dir_;
};

TEST_F(RequestContextTest, StartsWithItsInitialValues) {
  auto ctx = std::make_unique<RequestContext>();
  EXPECT_EQ(ctx->thread_id, 0);
  EXPECT_EQ(ctx->action, kActionNone);
  EXPECT_EQ(ctx->var_exist_check, 1);
  EXPECT_EQ(ctx->allow_database, 1);
  EXPECT_EQ(ctx->print.max_rows, -1);
  EXPECT_EQ(ctx->print.table_style, 2);
  EXPECT_EQ(ctx->print.group_output, 1);
  EXPECT_FALSE(ctx->print.col_text[511].has_value());
  EXPECT_EQ(ctx->channel.var_count, 0);
  EXPECT_FALSE(ctx->template_path.has_value());
}

TEST_F(RequestContextTest, NoOpenFileNoCloseLine) {
  { auto ctx = std::make_unique<RequestContext>(); }
  EXPECT_EQ(log().find("Close File"), std::string::npos);
}

TEST_F(RequestContextTest, FilesLeftOpenAreClosedAndLogged) {
  {
    auto ctx = std::make_unique<RequestContext>();
    ctx->thread_id = 42;
    open_file(*ctx, "a.txt");
    open_file(*ctx, "b.txt");
    ctx->location_header = "Location: x";
    ctx->cookie_headers = "Set-Cookie: a=b";
  }
  const std::string text = log();
  const std::size_t a = text.find("Close File: a.txt\n");
  const std::size_t b = text.find("Close File: b.txt\n");
  ASSERT_NE(a, std::string::npos) << text;
  ASSERT_NE(b, std::string::npos) << text;
  EXPECT_LT(a, b);
  EXPECT_EQ(text.rfind("TID=42, ", a), 0u);   // one prefixed line per close
  EXPECT_EQ(dir_.read("a.txt"), "data\r\n");  // flushed by the close (text mode)
}

TEST_F(RequestContextTest, NestingBudgetEndsTheLevelWithALogLine) {
  auto ctx = std::make_unique<RequestContext>();
  ctx->nesting = kNestingBudget - 1;
  {
    NestingScope last(*ctx);
    EXPECT_TRUE(last.entered());
    NestingScope beyond(*ctx);
    EXPECT_FALSE(beyond.entered());
    EXPECT_EQ(ctx->nesting, kNestingBudget);
  }
  EXPECT_EQ(ctx->nesting, kNestingBudget - 1);
  EXPECT_NE(log().find("nesting too deep"), std::string::npos);
}

TEST_F(RequestContextTest, CloseOneEntry) {
  auto ctx = std::make_unique<RequestContext>();
  open_file(*ctx, "a.txt");
  open_file(*ctx, "b.txt");
  EXPECT_EQ(close_file_entry(*ctx, std::next(ctx->open_files.begin())), 1);
  ASSERT_EQ(ctx->open_files.size(), 1u);
  EXPECT_EQ(ctx->open_files.front().name, "a.txt");
  EXPECT_EQ(close_file_entry(*ctx, ctx->open_files.end()), 1);  // no entry: nothing to do
}

}  // namespace
}  // namespace vyx
