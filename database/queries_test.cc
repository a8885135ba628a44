/*
 * Runs small templates through the tag runner and checks two results: the reply text, and the rows
 * left in the SQLite table t. Most tests are tables of cases passed to run_cases with a callback
 * that prepares t, while the others build a TestRequest to set URL values, permissions or kept
 * tokens. The fixture's direct_ connection seeds and clears t outside the templates, and templates
 * reach the same table through the data source DS. The error pages are part of the expected
 * replies, so a case also pins where a template stops: text after a failing tag must be missing.
 */
#include "database/queries.h"

#include <gtest/gtest.h>

#include <thread>

#include "database/query_test_support.h"
#include "runtime/request_context.h"

namespace vyx {
namespace {

using test::TestRequest;

class QueryTags : public test::QuerySourceTest {
 protected:
  // Needs t without ids 1 to 3, because t.id is unique and a second fill would fail. Row 3 has a
  // NULL price, which the null column case reads.
  void fill() {
    direct_->exec("INSERT INTO t (id, name, price) VALUES (1, 'ann', 1.5), (2, 'bob', 2), (3, 'cy', NULL)");
  }
};

// The timing follows from what comes after the tag. With no vyxdbquerymore next, add_query gets
// run_now and the INSERT runs at once; otherwise the entry stays pending until run_last_query, so
// leaving out the end tag leaves t empty. The stray end tag finds pending already false and
// returns 1 without a second insert. In "maxrows : 5" the colon is skipped unread as the "=", so 5
// is still taken as the number.
TEST_F(QueryTags, RegistrationRunsChangingStatementsAndDefersSelects) {
  const std::vector<test::Case> cases = {
      {"insert runs at once",
       R"~(<vyxdbquery name="a" datasource="DS" sql="INSERT INTO t (id, name) VALUES (1, 'x')">ok)~",
       "ok",
       {"1|x"}},
      {"querymore joins the text, the end tag runs it",
       R"~(<vyxdbquery name=a datasource=DS sql="INSERT INTO t (id, name)"><vyxdbquerymore sql="VALUES (2, 'y')"></vyxdbquery>ok)~",
       "ok",
       {"2|y"}},
      {"without its end tag the joined statement never runs",
       R"~(<vyxdbquery name=a datasource=DS sql="INSERT INTO t (id, name)"><vyxdbquerymore sql="VALUES (2, 'y')">ok)~",
       "ok",
       {}},
      {"a stray end tag does not insert twice",
       R"~(<vyxdbquery name=a datasource=DS sql="INSERT INTO t (id, name) VALUES (5, 'z')"></vyxdbquery>ok)~",
       "ok",
       {"5|z"}},
      {"a select waits until it is read",
       R"~(<vyxdbquery name=q datasource=DS sql="SELECT * FROM t">ok)~",
       "ok",
       {}},
      {"attribute names ignore case; maxrows takes any token as its =",
       R"~(<VYXDBQUERY NAME=a DataSource=DS maxrows : 5 debug SQL="INSERT INTO t (id, name) VALUES (7, 'w')">ok)~",
       "ok",
       {"7|w"}},
      {"a failing statement writes its page and stops the template",
       R"~(<vyxdbquery name=a datasource=DS sql="INSERT INTO nowhere VALUES (1)">after)~",
       "[page 10023][SQLite]no such table: nowhere (1)",
       {}},
  };
  // The callback has to run before each case, since the expected rows are those of one case alone.
  run_cases(cases, [&] { direct_->exec("DELETE FROM t"); });
}

// Whether a query tag waits for a vyxdbquerymore is kept for each place of a kept template: a query followed
// by one and a query not followed by one in the same text run rightly on every request.
TEST_F(QueryTags, AKeptTemplateFindsItsQueryMoreOnEveryRequest) {
  // The lookahead from query a meets another vyxdbquery first and answers no, so a runs at once.
  // From query b it meets vyxdbquerymore and b waits. The two answers differ within one text, so
  // they have to be kept by position and not by text alone.
  const std::string text = test::with_source(
      R"~(<vyxdbquery name=a datasource=DS sql="INSERT INTO t (id, name) VALUES (#url.n#, 'alone')">)~"
      R"~(<vyxdbquery name=b datasource=DS sql="INSERT INTO t (id, name)">)~"
      R"~(<vyxdbquerymore sql="VALUES (#url.m#, 'joined')"></vyxdbquery>ok)~",
      dsn_);
  KeptTokens kept;
  keep_tokens(text, kept);
  // The lookahead cache is static and outlives a request. Where a place has a key, the first round
  // stores its answer and the next two read it, so a wrong kept answer would show in rounds 2 and
  // 3.
  for (const char* n : {"1", "2", "3"}) {
    SCOPED_TRACE(n);
    TestRequest req;
    test::add_url(req.ctx, "n", n);
    // Puts a 1 before n, giving 11, 12 and 13, so the joined inserts cannot collide with ids 1, 2
    // and 3 of the first query.
    test::add_url(req.ctx, "m", std::string("1") + n);
    Lexer lexer;
    // Takes the same string that keep_tokens was given. Being declared after the lexer, the scope
    // ends before the lexer is destroyed.
    const KeptTokensScope scope(lexer, &kept, text);
    EXPECT_EQ(run_template_text(req.ctx, lexer, text, 1), 1);
    EXPECT_EQ(req.reply(), "ok");
  }
  EXPECT_EQ(
      rows("SELECT id, name FROM t ORDER BY id"),
      (std::vector<std::string>{"1|alone", "2|alone", "3|alone", "11|joined", "12|joined", "13|joined"}));
}

// Inside a print the columns come from the row being written; outside it they come from the first
// row, hence "/ann" after three printed rows. A print with maxrows=2 leaves a row count of 2, and
// record_count counts afresh just while the count is -1, so "=2" follows although t holds 3 rows.
// With two queries named q, find_entry returns the first while vyxdbquerymore extends the last, so
// the print gives ann and not bob.
TEST_F(QueryTags, ColumnsRecordCountAndPrint) {
  fill();
  const std::vector<test::Case> cases = {
      {"first row kept",
       R"~(<vyxdbquery name=q datasource=DS sql="SELECT id, name FROM t ORDER BY id"><vyxprint>#q.name#,#q.id#</vyxprint>)~",
       "ann,1",
       {"1|ann", "2|bob", "3|cy"}},
      {"recordcount counts before any print",
       R"~(<vyxdbquery name=q datasource=DS sql="SELECT id FROM t"><vyxprint>#q.recordcount#</vyxprint>)~",
       "3",
       {"1|ann", "2|bob", "3|cy"}},
      {"print writes every row, the row template sees the current row",
       R"~(<vyxdbquery name=q datasource=DS sql="SELECT id, name FROM t ORDER BY id"><vyxprint query=q>[#id#:#q.name#]</vyxprint><vyxprint>/#q.name#</vyxprint>)~",
       "[1:ann][2:bob][3:cy]/ann",
       {"1|ann", "2|bob", "3|cy"}},
      {"recordcount after a print with maxrows",
       R"~(<vyxdbquery name=q datasource=DS sql="SELECT id FROM t ORDER BY id"><vyxprint query=q maxrows=2>#id#</vyxprint><vyxprint>=#q.recordcount#</vyxprint>)~",
       "12=2",
       {"1|ann", "2|bob", "3|cy"}},
      {"two queries of one name: the first is read, querymore extends the last",
       R"~(<vyxdbquery name=q datasource=DS sql="SELECT name FROM t WHERE id = 1"><vyxdbquery name=q datasource=DS sql="SELECT name FROM t"><vyxdbquerymore sql="WHERE id = 2"></vyxdbquery><vyxprint query=q>#name#</vyxprint>)~",
       "ann",
       {"1|ann", "2|bob", "3|cy"}},
      {"a null column reads empty",
       R"~(<vyxdbquery name=q datasource=DS sql="SELECT price FROM t WHERE id = 3"><vyxprint>[#q.price#]</vyxprint>)~",
       "[]",
       {"1|ann", "2|bob", "3|cy"}},
      {"a print of an unknown query fails with its page",
       R"~(<vyxprint query=nothing>x</vyxprint>after)~",
       "[page 10023]",
       {"1|ann", "2|bob", "3|cy"}},
  };
  // Nothing to prepare: these cases only read, so the rows from the one fill above stay valid
  // throughout.
  run_cases(cases, [] {});
}

TEST_F(QueryTags, ChangingStatementsNeverRunAgainOnReadPaths) {
  TestRequest req;
  req.ctx.var_exist_check = 0;
  const test::TemplateRun run = test::run_template(
      req,
      R"~(<vyxdbquery name=a datasource=DS sql="INSERT INTO t (id, name) VALUES (1, 'x')"><vyxprint query=a>row</vyxprint>[#a.recordcount#]<vyxdbquery name=b datasource=DS sql="INSERT INTO t (id, name) VALUES (2, 'y')">#b.id#)~",
      dsn_);
  EXPECT_EQ(rows("SELECT id, name FROM t ORDER BY id"), (std::vector<std::string>{"1|x", "2|y"}));
  // handle_sql returns 1 for a changing statement without calling do_sql, so the print succeeds
  // but its row text is not written.
  EXPECT_EQ(run.reply.find("row"), std::string::npos) << run.reply;
}

// record_count runs a counting query for a SELECT alone; for other statements it reports the
// row_count left by their one run. A count of 0 is a real answer, as for the DELETE of id 99, and
// differs from -1, which makes record_count fail.
TEST_F(QueryTags, RecordCountOfAChangingStatementIsItsRowCount) {
  const std::vector<test::Case> cases = {
      {"an update of two rows",
       R"~(<vyxdbquery name=a datasource=DS sql="UPDATE t SET name = 'z' WHERE id <= 2"><vyxprint>#a.recordcount#</vyxprint>)~",
       "2",
       {"1|z", "2|z", "3|cy"}},
      {"a delete that matched nothing",
       R"~(<vyxdbquery name=a datasource=DS sql="DELETE FROM t WHERE id = 99"><vyxprint>#a.recordcount#</vyxprint>)~",
       "0",
       {"1|ann", "2|bob", "3|cy"}},
      {"an insert, read twice: it never runs again",
       R"~(<vyxdbquery name=a datasource=DS sql="INSERT INTO t (id, name) VALUES (4, 'dee')"><vyxprint>#a.recordcount#,#a.recordcount#</vyxprint>)~",
       "1,1",
       {"1|ann", "2|bob", "3|cy", "4|dee"}},
      {"a statement joined from pieces and run by the end tag",
       R"~(<vyxdbquery name=a datasource=DS sql="DELETE FROM t"><vyxdbquerymore sql="WHERE id >= 2"></vyxdbquery><vyxprint>#a.recordcount#</vyxprint>)~",
       "2",
       {"1|ann"}},
  };
  // Delete first, then fill: the cases change and remove rows, and filling over leftovers would
  // break the unique id.
  run_cases(cases, [&] {
    direct_->exec("DELETE FROM t");
    fill();
  });
}

TEST_F(QueryTags, ClientValuesAreBoundAcrossQueryPieces) {
  TestRequest req;
  test::add_url(req.ctx, "n", "O'Brien' OR 1=1 --");
  test::add_url(req.ctx, "id", "4");
  // The literal opens in the tag and closes in the querymore piece; the value inside stays one parameter.
  test::run_template(
      req,
      R"~(<vyxdbquery name=a datasource=DS sql="INSERT INTO t (id, name) VALUES (#url.id#, 'Mr #url.n#"><vyxdbquerymore sql="')"></vyxdbquery>)~",
      dsn_);
  // The trailing blank belongs to the value. exec_vyxdbquerymore adds a space before its piece,
  // and the literal is still open there, so the space lands inside it: "Mr " + the URL value + "
  // ".
  EXPECT_EQ(rows("SELECT id, name FROM t"), (std::vector<std::string>{"4|Mr O'Brien' OR 1=1 -- "}));
  // A client value that would change the statement outside a literal is refused with its page.
  TestRequest bad;
  // Here the value stands outside a literal, so compose_piece fails and add_query returns before
  // anything is registered or run.
  test::add_url(bad.ctx, "id", "1; DELETE FROM t");
  const test::TemplateRun run = test::run_template(
      bad, R"~(<vyxdbquery name=d datasource=DS sql="DELETE FROM t WHERE id = #url.id#">after)~", dsn_);
  EXPECT_EQ(run.reply, "[page 10023]");
  // Row 4 would be lost if the stacked DELETE had run; a DELETE for id 1 alone would not touch it,
  // so the reply check above is needed too.
  EXPECT_EQ(rows("SELECT id FROM t"), (std::vector<std::string>{"4"}));
}

TEST_F(QueryTags, EchoSqlListsTheQueries) {
  TestRequest req;
  test::add_url(req.ctx, "n", "x");
  test::run_template(
      req, R"~(<vyxdbquery name=q datasource=DS sql="SELECT * FROM t WHERE name = '#url.n#'">)~", dsn_);
  std::vector<std::string> listed;
  list_query_sql(req.ctx, listed);
  // The value appears in place because the display text is listed, not record.sql with its
  // parameters. The SELECT is listed although nothing has read it, since registration alone adds
  // it.
  EXPECT_EQ(listed, (std::vector<std::string>{"SELECT * FROM t WHERE name = 'x'"}));
  free_request_state(req.ctx);
  // list_query_sql appends to the vector, so the earlier entry must go before the second check
  // means anything.
  listed.clear();
  list_query_sql(req.ctx, listed);
  EXPECT_TRUE(listed.empty());
}

class QueryRights : public test::QuerySourceTest {};

// Each case withholds a single right and grants the rest, so the page number tells which right was
// checked. In "SELECT 1; DELETE FROM t" selects_only is false, so the rights of both statements
// are checked and the DELETE is refused even though SELECT is granted.
TEST_F(QueryRights, RefusedRightsWritePagesAndRegisterNothing) {
  const struct {
    const char* sql;
    int select, insert, update, del, sp;
    const char* page;
  } cases[] = {
      {"INSERT INTO t (id) VALUES (1)", 1, 0, 1, 1, 1, "[page 10420]"},
      {"UPDATE t SET name = 'a'", 1, 1, 0, 1, 1, "[page 10430]"},
      {"DELETE FROM t", 1, 1, 1, 0, 1, "[page 10440]"},
      {"SELECT * FROM t", 0, 1, 1, 1, 1, "[page 10410]"},
      {"CREATE TABLE u (x INTEGER)", 1, 1, 1, 1, 0, "[page 10450]"},
      // Every statement of a stacked text is checked.
      {"SELECT 1; DELETE FROM t", 1, 1, 1, 0, 1, "[page 10440]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    test::set_data_sources({test::data_source(dsn_, c.select, c.insert, c.update, c.del, c.sp)});
    TestRequest req;
    // The SQL goes between double quotes in the tag, so a case may use single quotes only.
    const std::string tmpl = std::string("<vyxdbquery name=q datasource=DS sql=\"") + c.sql + "\">after";
    const test::TemplateRun run = test::run_template(req, tmpl, dsn_);
    EXPECT_EQ(run.reply, c.page);
    EXPECT_EQ(run.result, 0);
    std::vector<std::string> listed;
    list_query_sql(req.ctx, listed);
    // add_query checks the rights before it appends the entry, so a refused query leaves no trace
    // in the list.
    EXPECT_TRUE(listed.empty());
  }
}

// Permission is asked when a statement is due to run, not when it is registered. The INSERT
// therefore fails in its own tag, while the SELECT registers quietly and its page appears at the
// first read, be it a column, recordcount or a print.
TEST_F(QueryRights, DatabaseUseWithheldFromTheTemplate) {
  direct_->exec("INSERT INTO t (id, name) VALUES (1, 'a')");
  const struct {
    const char* tmpl;
    const char* reply;
  } cases[] = {
      {R"~(<vyxdbquery name=q datasource=DS sql="INSERT INTO t (id) VALUES (2)">after)~", "[page 10920]"},
      {R"~(<vyxdbquery name=q datasource=DS sql="SELECT name FROM t">registered)~", "registered"},
      {R"~(<vyxdbquery name=q datasource=DS sql="SELECT name FROM t"><vyxprint>[#q.name#]</vyxprint>)~",
       "[page 10920]["},
      {R"~(<vyxdbquery name=q datasource=DS sql="SELECT name FROM t"><vyxprint>[#q.recordcount#]</vyxprint>)~",
       "[page 10920]["},
      {R"~(<vyxdbquery name=q datasource=DS sql="SELECT name FROM t"><vyxprint query=q>#name#</vyxprint>after)~",
       "[page 10920]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    TestRequest req;
    req.ctx.allow_database = 0;
    req.ctx.var_exist_check = 0;
    // Compares only as many characters as the case expects, leaving open what the print writes
    // after its "[".
    EXPECT_EQ(test::run_template(req, c.tmpl, dsn_).reply.substr(0, std::string(c.reply).size()), c.reply);
  }
  EXPECT_EQ(rows("SELECT id FROM t"), (std::vector<std::string>{"1"}));
}

class Transactions : public test::QuerySourceTest {};

// A block commits unless its run returns TAG_STOP or transaction_state has gone negative. The end
// of an inner block sets the state to 0, so the outer block's later insert of row 3 stands despite
// the vyxdbrollback after it. A missing end tag is found while the body is copied, before any of
// it runs. A loop exit does not count as a stop: both rows commit, and the prints after the block
// still give "12".
TEST_F(Transactions, BlocksCommitOrRollBack) {
  const std::vector<test::Case> cases = {
      {"a block commits",
       R"~(<vyxdbtransaction><vyxdbquery name=a datasource=DS sql="INSERT INTO t (id, name) VALUES (1, 'a')"></vyxdbtransaction>done)~",
       "done",
       {"1|a"}},
      {"an update that changes no row rolls the block back",
       R"~(<vyxdbtransaction><vyxdbquery name=a datasource=DS sql="INSERT INTO t (id, name) VALUES (1, 'a')"><vyxdbquery name=b datasource=DS sql="UPDATE t SET name = 'z' WHERE id = 99"></vyxdbtransaction>done)~",
       "done",
       {}},
      {"vyxdbrollback rolls back",
       R"~(<vyxdbtransaction><vyxdbquery name=a datasource=DS sql="INSERT INTO t (id, name) VALUES (1, 'a')"><vyxdbrollback></vyxdbtransaction>done)~",
       "done",
       {}},
      {"a failing tag rolls back and stops",
       R"~(<vyxdbtransaction><vyxdbquery name=a datasource=DS sql="INSERT INTO t (id, name) VALUES (1, 'a')"><vyxdbquery name=b datasource=DS sql="INSERT INTO t (id, name) VALUES (1, 'dup')"></vyxdbtransaction>done)~",
       "[page 10023][SQLite]UNIQUE constraint failed: t.id (19)",
       {}},
      {"an inner block commits everything so far; the rest of the outer block runs with automatic commit",
       R"~(<vyxdbtransaction><vyxdbquery name=a datasource=DS sql="INSERT INTO t (id, name) VALUES (1, 'a')"><vyxdbtransaction><vyxdbquery name=b datasource=DS sql="INSERT INTO t (id, name) VALUES (2, 'b')"></vyxdbtransaction><vyxdbquery name=c datasource=DS sql="INSERT INTO t (id, name) VALUES (3, 'c')"><vyxdbrollback></vyxdbtransaction>done)~",
       "done",
       {"1|a", "2|b", "3|c"}},
      {"a block without its end tag runs nothing",
       R"~(<vyxdbtransaction><vyxdbquery name=a datasource=DS sql="INSERT INTO t (id, name) VALUES (1, 'a')">)~",
       "",
       {}},
      {"a loop exit inside a block ends the block only",
       R"~(<vyxfor i = 1 to 2><vyxdbtransaction><vyxdbquery name=a datasource=DS sql="INSERT INTO t (id, name) VALUES (#i#, 'x')"><vyxexitfor></vyxdbtransaction><vyxprint>#i#</vyxprint></vyxfor>)~",
       "12",
       {"1|x", "2|x"}},
      {"a select in a block runs at registration and again when printed",
       R"~(<vyxdbtransaction><vyxdbquery name=a datasource=DS sql="INSERT INTO t (id, name) VALUES (1, 'a')"><vyxdbquery name=q datasource=DS sql="SELECT name FROM t"><vyxprint query=q>#name#</vyxprint></vyxdbtransaction>)~",
       "a",
       {"1|a"}},
  };
  run_cases(cases, [&] { direct_->exec("DELETE FROM t"); });
}

TEST_F(Transactions, ConcurrentRequestsOnOneDataSource) {
  constexpr int kThreads = 8;
  // Even rounds commit and odd ones roll back, so the expected replies below are written for
  // exactly 10 rounds. More than 100 would make the ids of neighbouring threads overlap.
  constexpr int kRounds = 10;
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread appends to its own element without a lock and
  // the vector never moves.
  std::vector<std::string> replies(kThreads);
  for (int n = 0; n < kThreads; ++n) {
    // n is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, n] {
      for (int r = 0; r < kRounds; ++r) {
        // Gives every insert its own id, for example 709 for thread 7 in round 9, so no insert
        // fails on the unique id.
        const int id = n * 100 + r;
        TestRequest req;
        const std::string tmpl =
            "<vyxdbtransaction><vyxdbquery name=a datasource=DS sql=\"INSERT INTO t (id, name) VALUES (" +
            std::to_string(id) + ", 'w" + std::to_string(n) + "')\">" + (r % 2 ? "<vyxdbrollback>" : "") +
            "</vyxdbtransaction><vyxdbquery name=q datasource=DS sql=\"SELECT count(*) AS c FROM t WHERE "
            "name = 'w" +
            std::to_string(n) + "'\"><vyxprint>#q.c#,</vyxprint>";
        replies[static_cast<std::size_t>(n)] += test::run_template(req, tmpl, dsn_).reply;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // The query counts just the thread's own name, so other threads cannot change it. Round 0
  // commits and gives 1, round 1 rolls back and still gives 1, round 2 gives 2, up to 5.
  for (int n = 0; n < kThreads; ++n) EXPECT_EQ(replies[static_cast<std::size_t>(n)], "1,1,2,2,3,3,4,4,5,5,");
  // Half of the 8 * 10 inserts were committed, so 40 rows remain.
  EXPECT_EQ(rows("SELECT count(*) FROM t"),
            (std::vector<std::string>{std::to_string(kThreads * kRounds / 2)}));
}

}  // namespace
}  // namespace vyx
