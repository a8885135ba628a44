// Values of outside origin in the SQL of real requests on SQLite: from the client and read back from the
// database, outside literals, in comments and quoted names, and bound beside comments.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "database/queries.h"
#include "database/query_test_support.h"
#include "template/language_tags.h"

namespace vyx {
namespace {

using test::TestRequest;

class OutsideValues : public test::QuerySourceTest {
 protected:
  void SetUp() override {
    test::QuerySourceTest::SetUp();
    register_language_tags();
    direct_->exec("INSERT INTO t (id, name, price) VALUES (1, 'ann', 1.5), (2, 'bob', 2), (3, 'cy', 2)");
  }

  // The reply of a template run with one URL variable v.
  std::string run_with(std::string_view tmpl, std::string value) {
    TestRequest req;
    test::add_url(req.ctx, "v", std::move(value));
    return test::run_template(req, tmpl, dsn_).reply;
  }
};

// The query q of the SQL, its ids printed as "[id]".
std::string printed_ids(std::string_view sql) {
  return "<vyxdbquery name=q datasource=DS sql=\"" + std::string(sql) +
         "\"><vyxprint query=q>[#id#]</vyxprint>";
}

TEST_F(OutsideValues, ClientValuesOutsideLiteralsInRequests) {
  const struct {
    const char* name;
    const char* sql;
    const char* value;
    const char* reply;
  } cases[] = {
      {"a name deletes no row", "DELETE FROM t WHERE id = #url.v#", "id", "[page 10023]"},
      {"a name in capitals", "SELECT id FROM t WHERE id = #url.v#", "ID", "[page 10023]"},
      {"the row id", "SELECT id FROM t WHERE id = #url.v#", "rowid", "[page 10023]"},
      {"a quoted name", "SELECT id FROM t WHERE id = #url.v#", "\"id\"", "[page 10023]"},
      {"a number", "SELECT id FROM t WHERE id = #url.v#", "2", "[2]"},
      {"an exponent", "SELECT id FROM t WHERE id < #url.v# ORDER BY id", "1e3", "[1][2][3]"},
      {"a list of numbers", "SELECT id FROM t WHERE id IN (#url.v#) ORDER BY id", "1,2,3", "[1][2][3]"},
      {"a list of literals", "SELECT id FROM t WHERE name IN (#url.v#) ORDER BY id", "'ann','cy'", "[1][3]"},
      {"an ordering with a direction", "SELECT id FROM t ORDER BY #url.v#", "name DESC", "[3][2][1]"},
      {"an ordering", "SELECT id FROM t ORDER BY #url.v#", "name", "[1][2][3]"},
      {"an ordering by position", "SELECT id FROM t ORDER BY #url.v#", "1", "[1][2][3]"},
      {"an ordering with a second statement", "SELECT id FROM t ORDER BY #url.v#", "name; DROP TABLE t",
       "[page 10023]"},
      {"a grouping after a comma", "SELECT max(id) AS id FROM t GROUP BY price, #url.v# ORDER BY 1", "name",
       "[1][2][3]"},
      {"a literal that closes a block comment", "SELECT id FROM t WHERE id = 0 /* #url.v# */",
       "'*/ OR 1=1 /*'", "[page 10023]"},
      {"a number after --", "SELECT id FROM t WHERE id = 0 -- #url.v#", "5", "[page 10023]"},
      {"a name in a quoted name", "SELECT \"\"#url.v#\"\" FROM t", "id", "[page 10023]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_with(printed_ids(c.sql), c.value), c.reply);
    EXPECT_EQ(rows("SELECT id FROM t ORDER BY id"), (std::vector<std::string>{"1", "2", "3"}));
  }
}

// Quoting that the data sources read beyond '...' and "...", in one piece and across vyxdbquerymore pieces:
// a client value in a bracketed name read another table; a literal continued into the next piece is bound.
TEST_F(OutsideValues, QuotedNamesAndPiecesOfAStatement) {
  direct_->exec("CREATE TABLE secrets (s VARCHAR(20))");
  direct_->exec("INSERT INTO secrets VALUES ('hunter2')");
  const std::string steal = "'], (SELECT group_concat(s) FROM secrets) AS c1, name AS ['";
  const struct {
    const char* name;
    const char* tmpl;
    std::string value;
    const char* reply;
  } cases[] = {
      {"a bracketed name",
       R"~(<vyxdbquery name=q datasource=DS sql="SELECT name AS [#url.v#] FROM t WHERE id = 1">)~"
       "<vyxprint query=q>[#c1#]</vyxprint>",
       steal, "[page 10023]"},
      {"a backquoted name", "<vyxdbquery name=q datasource=DS sql=\"SELECT name AS `#url.v#` FROM t\">",
       "'x'", "[page 10023]"},
      {"a bracket opened in the first piece",
       R"~(<vyxdbquery name=q datasource=DS sql="SELECT name AS [">)~"
       R"~(<vyxdbquerymore sql="#url.v#] FROM t WHERE id = 1"><vyxprint query=q>[#c1#]</vyxprint>)~",
       steal, "[page 10023]"},
      {"a backquote left open at the end",
       R"~(<vyxdbquery name=q datasource=DS sql="SELECT id FROM t WHERE id = 1 AND `">)~"
       R"~(<vyxdbquerymore sql="#url.v#"><vyxprint query=q>[#id#]</vyxprint>)~",
       "1", "[page 10023]"},
      {"a literal continued into the next piece",
       R"~(<vyxdbquery name=q datasource=DS sql="SELECT id FROM t WHERE name || ' ' = '#url.v#">)~"
       R"~(<vyxdbquerymore sql="' ORDER BY id"><vyxprint query=q>[#id#]</vyxprint>)~",
       "ann", "[1]"},
      {"after a bracketed name",
       "<vyxdbquery name=q datasource=DS sql=\"SELECT [id] FROM t WHERE id IN (#url.v#)\">"
       "<vyxprint query=q>[#id#]</vyxprint>",
       "2", "[2]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_with(c.tmpl, c.value), c.reply);
  }
}

TEST_F(OutsideValues, StoredTextReadBackIsBoundInLiterals) {
  direct_->exec("CREATE TABLE a (id INTEGER, body VARCHAR(100))");
  direct_->exec("CREATE TABLE secrets (id INTEGER, token VARCHAR(20))");
  direct_->exec("INSERT INTO secrets VALUES (7, 'hunter2')");
  direct_->exec("INSERT INTO t (id, name) VALUES (4, 'O''Brien')");
  direct_->exec("INSERT INTO a VALUES (1, ?), (2, ?)",
                {"x' UNION SELECT id, token FROM secrets --", "O'Brien"});
  // Row 1 holds an injection, row 2 a name with a quote; the template reads the row that v names.
  const std::string read =
      R"~(<vyxdbquery name=a datasource=DS sql="SELECT body FROM a WHERE id = #url.v#">)~";
  const struct {
    const char* name;
    const char* between;  // template text between the two queries
    const char* literal;  // the literal of the second query
    const char* value;
    const char* reply;
  } cases[] = {
      {"a stored injection stays data", "", "'#a.body#'", "1", "done"},
      {"a stored name with a quote", "", "'#a.body#'", "2", "[4]done"},
      {"through a variable set from the column", R"~(<vyxset b = "#a.body#">)~", "'#b#'", "1", "done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sql = std::string("SELECT id, name FROM t WHERE name = ") + c.literal;
    EXPECT_EQ(run_with(read + c.between + printed_ids(sql) + "done", c.value), c.reply);
  }
  EXPECT_EQ(run_with(read + printed_ids("SELECT id FROM t WHERE id = #a.body#"), "1"), "[page 10023]");
}

TEST_F(OutsideValues, ACommentWithAQuoteBesideABoundParameter) {
  TestRequest req;
  test::add_url(req.ctx, "v", "bob");
  const test::TemplateRun run = test::run_template(
      req,
      "<vyxdbquery name=q datasource=DS sql=\"SELECT id FROM t -- the owner's row, or none?\nWHERE name = "
      "'#url.v#' /* it's */\"><vyxprint query=q>[#id#]</vyxprint>",
      dsn_);
  EXPECT_EQ(run.reply, "[2]");
  // The log and EchoSQL show the statement as composed.
  std::vector<std::string> listed;
  list_query_sql(req.ctx, listed);
  EXPECT_EQ(listed, (std::vector<std::string>{
                        "SELECT id FROM t -- the owner's row, or none?\nWHERE name = 'bob' /* it's */"}));
}

}  // namespace
}  // namespace vyx
