/*
 * Runs templates against a test database and checks the lists that ValueList and QuotedValueList
 * build from a query's column. Rows are put in through a direct connection, a template registers
 * the query, and the function then runs its statement again, so a row changed in between shows in
 * the list. Tests that look only at the page use run; those that need the return code, the marks
 * or a changed context keep a TestRequest and call compute_exp on it.
 */
#include <string>

#include <gtest/gtest.h>

#include "database/query_test_support.h"
#include "functions/register.h"
#include "runtime/log.h"
#include "template/evaluate.h"
#include "template/language_tags.h"
#include "tests/support/temp_dir.h"

namespace vyx {
namespace {

// The ORDER BY makes the order of the list certain, which the exact comparisons depend on.
constexpr const char* kQuery =
    R"~(<vyxdbquery name=q datasource=DS sql="SELECT id, name FROM t ORDER BY id">)~";

class ValueListTest : public test::QuerySourceTest {
 protected:
  // The base class sets up first; the tags and functions must be registered before a template that
  // uses them runs.
  void SetUp() override {
    QuerySourceTest::SetUp();
    register_language_tags();
    register_builtin_functions();
  }
  // Goes around the templates, so the test rows do not depend on the code under test.
  void fill(const std::vector<std::string>& statements) {
    for (const std::string& s : statements) direct_->exec(s);
  }
};

TEST_F(ValueListTest, Lists) {
  // The NULL in the middle shows that an empty value keeps its place between two commas, and the
  // quote in the third shows the doubling.
  fill({"INSERT INTO t (id, name) VALUES (1, 'a')", "INSERT INTO t (id, name) VALUES (2, NULL)",
        "INSERT INTO t (id, name) VALUES (3, 'it''s')"});
  // Failing calls leave nothing between the brackets, which looks the same as an empty list here.
  const struct {
    const char* name;
    const char* body;
    const char* reply;
  } cases[] = {
      {"ids", "<vyxprint>[#ValueList(q.id)#]</vyxprint>", "[1,2,3]"},
      {"names ignore case, a NULL is empty", "<vyxprint>[#ValueList(Q.NAME)#]</vyxprint>", "[a,,it's]"},
      {"quoted, quotes doubled", "<vyxprint>[#QuotedValueList(q.name)#]</vyxprint>", "['a','','it''s']"},
      {"no such column", "<vyxprint>[#ValueList(q.nosuch)#]</vyxprint>", "[]"},
      {"no such query", "<vyxprint>[#ValueList(none.id)#]</vyxprint>", "[]"},
      {"no dot", "<vyxprint>[#ValueList(q id)#]</vyxprint>", "[]"},
      {"a row template listing its own query", "<vyxprint query=q>#id#:#ValueList(q.id)#;</vyxprint>",
       "1:1,2,3;2:1,2,3;3:1,2,3;"},
      {"a query with a bound value",
       R"~(<vyxset x="2"><vyxdbquery name=p datasource=DS sql="SELECT id FROM t WHERE id >= #x#"><vyxprint>[#ValueList(p.id)#]</vyxprint>)~",
       "[2,3]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(std::string(kQuery) + c.body).reply, c.reply) << c.name;
  }
}

TEST_F(ValueListTest, LongValuesAreReadWhole) {
  // The first note is 601 characters, more than one read of the 256-byte area can give: with 255
  // characters a piece it takes 255 + 255 + 91.
  fill({"INSERT INTO t (id, name, note) VALUES (1, 'a', printf('%.600c', 'x') || 'y')",
        "INSERT INTO t (id, name, note) VALUES (2, 'b', 'z')"});
  test::TestRequest req;
  test::run_template(req, R"~(<vyxdbquery name=q datasource=DS sql="SELECT note FROM t ORDER BY id">)~",
                     dsn_);
  std::string out;
  ASSERT_EQ(compute_exp(req.ctx, "#ValueList(q.note)#", out, 8192), 1);
  EXPECT_EQ(out, std::string(600, 'x') + "y,z");
  // 601 characters, the comma and "z" make 603, so the nested call receives the list uncut.
  EXPECT_EQ(compute_exp(req.ctx, "#Len(ValueList(q.note))#", out, 8192), 1);
  EXPECT_EQ(out, "603");
  // One value of 9000 characters is already beyond the 8191 a list may have; the query registered
  // earlier sees it because its statement runs again.
  direct_->exec("UPDATE t SET note = printf('%.9000c', 'x') WHERE id = 1");
  EXPECT_EQ(compute_exp(req.ctx, "#ValueList(q.note)#", out, 8192), -1);
}

// A query without rows succeeds with an empty list.
TEST_F(ValueListTest, NoRowsGiveTheEmptyText) {
  EXPECT_EQ(run(std::string(kQuery) + "<vyxprint>[#ValueList(q.id)#]</vyxprint>").reply, "[]");
}

TEST_F(ValueListTest, ValuesAreOfOutsideOrigin) {
  fill({"INSERT INTO t (id, name) VALUES (1, 'a')"});
  test::TestRequest req;
  test::run_template(req, kQuery, dsn_);
  ValueMarks marks;
  std::string out;
  ASSERT_EQ(compute_exp(req.ctx, "#ValueList(q.name)#", out, 8192, {}, &marks), 1);
  EXPECT_EQ(out, "a");
  EXPECT_TRUE(marks.outside);
}

// The single row left in the table shows that the insert ran for the tag and was not repeated by
// ValueList.
TEST_F(ValueListTest, AQueryThatChangesDataNeverRunsAgain) {
  const std::string text =
      R"~(<vyxdbquery name=w datasource=DS sql="INSERT INTO t (id, name) VALUES (7, 'x')">)~"
      "<vyxprint>[#ValueList(w.id)#]</vyxprint>";
  EXPECT_EQ(run(text).reply, "[]");
  EXPECT_EQ(rows("SELECT id, name FROM t ORDER BY id"), std::vector<std::string>{"7|x"});
}

TEST_F(ValueListTest, DatabaseUseOff) {
  test::TestRequest req;
  test::run_template(req, kQuery, dsn_);
  // Turned off only after the query has run, so it is the second run that is refused.
  req.ctx.allow_database = 0;
  std::string out;
  EXPECT_EQ(compute_exp(req.ctx, "#ValueList(q.id)#", out, 8192), -1);
  EXPECT_NE(req.reply().find("[page 10920]"), std::string::npos);
}

TEST_F(ValueListTest, ALongListFailsWhole) {
  // 4096 one-character values and 4095 commas make exactly 8191 characters, the longest list
  // allowed.
  direct_->exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4096) "
      "INSERT INTO t (id, name) SELECT i, '7' FROM n");
  const std::string fits = std::string(kQuery) + "<vyxprint>[#Len(ValueList(q.name))#]</vyxprint>";
  EXPECT_EQ(run(fits).reply, "[8191]");
  // One more row adds a comma and a character, 8193 in all, and the whole list is dropped instead
  // of its end.
  direct_->exec("INSERT INTO t (id, name) VALUES (5000, '7')");
  test::TempDir log_dir;
  ASSERT_EQ(log_open(log_dir.path(), false, LOG_ERROR), 1);
  EXPECT_EQ(run(fits).reply, "[]");
  log_open("", false, 0);
  EXPECT_NE(log_dir.read("vyx.log").find("Error: ValueList longer than 8191 characters, not listed: q"),
            std::string::npos);
}

}  // namespace
}  // namespace vyx
