// The core database cases against a private PostgreSQL cluster through psqlODBC.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "database/data_source.h"
#include "database/sql_exec.h"
#include "database/test_request.h"
#include "runtime/log.h"
#include "tests/support/eventually.h"

namespace vyx {
namespace {

using test::TestRequest;

class Postgres : public test::PostgresSourceTest {
 protected:
  Postgres()
      : PostgresSourceTest(
            "id INTEGER PRIMARY KEY, name VARCHAR(20), price DOUBLE PRECISION, born DATE, note TEXT") {}

  int exec(TestRequest& req, const std::string& sql, std::vector<std::string> params = {}) {
    QueryRecord q;
    q.sql = sql;
    q.params = std::move(params);
    return do_sql(req.ctx, q);
  }
  // A data source whose rows come through a server-side cursor, two per round trip, under a statement
  // time-out of 500 ms; and stop_own_backend(i), which stops the backend that runs it and gives i.
  std::string use_cursor_source() {
    direct_->exec(
        "CREATE OR REPLACE FUNCTION stop_own_backend(i INTEGER) RETURNS INTEGER AS $$ BEGIN "
        "EXECUTE format('COPY (SELECT 1) TO PROGRAM %L', 'kill -STOP ' || pg_backend_pid()); RETURN i; "
        "END $$ LANGUAGE plpgsql");
    const std::string cursor_dsn = dsn_ + "cursor";
    test::OdbcConfig::instance().add_postgres(cursor_dsn, cluster_->port(), "postgres",
                                              "UseDeclareFetch=1\nFetch=2\n");
    DataSourceEntry entry = test::data_source(cursor_dsn);
    entry.user_id = user_;
    entry.password = password_;
    test::set_data_sources({entry});
    connect_all_data_sources();
    set_pool_limits({.statement_timeout_ms = 500});
    return cursor_dsn;
  }
  std::string select(const std::string& sql, std::vector<std::string> params = {}) {
    TestRequest req;
    EXPECT_EQ(use_data_source(req.ctx, dsn_), 1);
    exec(req, sql, std::move(params));
    return req.reply();
  }
};

TEST_F(Postgres, ConnectsWithTheConfiguredUserAndPassword) {
  EXPECT_EQ(data_source_status(dsn_).state, DS_CONNECTED);
  DataSourceEntry wrong = test::data_source("vyxpg-wrong");
  test::OdbcConfig::instance().add_postgres("vyxpg-wrong", cluster_->port(), "postgres");
  wrong.user_id = user_;
  wrong.password = "not the password";
  test::set_data_sources({wrong});
  connect_all_data_sources();
  EXPECT_EQ(data_source_status("vyxpg-wrong").state, DS_FAILED);
}

TEST_F(Postgres, ValuesParametersAndCounts) {
  TestRequest req;
  ASSERT_EQ(use_data_source(req.ctx, dsn_), 1);
  const std::string hostile = "O'Brien' OR 1=1 --";
  ASSERT_EQ(exec(req, "INSERT INTO t VALUES (?, ?, ?, ?, ?)",
                 {"2147483647", hostile, "3.14159265358979", "2024-02-29", "note"}),
            1)
      << req.reply();
  ASSERT_EQ(exec(req, "INSERT INTO t (id, name) VALUES (-5, NULL), (7, 'x')"), 1) << req.reply();
  EXPECT_EQ(select("SELECT id, name, price, born, note FROM t ORDER BY id DESC"),
            "=2147483647|" + hostile + "|3.14159265358979|2024-02-29|note\n+7|x|||\n+-5||||\n");
  EXPECT_EQ(select("SELECT id FROM t WHERE name = ?", {"' OR 1=1 --"}), "");
  EXPECT_EQ(select("SELECT id FROM t WHERE name = ?", {hostile}), "=2147483647\n");

  req.ctx.transaction_state = 1;
  ASSERT_EQ(exec(req, "UPDATE t SET note = 'y' WHERE id = 99"), 1);
  EXPECT_EQ(req.ctx.transaction_state, -1);  // no row changed
  EXPECT_EQ(select("SELECT nope FROM t").rfind("[page 10023]", 0), 0u);
}

// The statements of test::statement_steps(), each in a request of its own on the pool's one connection.
TEST_F(Postgres, EachStatementOfAConnectionRunsAsOnANewOne) {
  direct_->exec(test::kStatementStepRows);
  for (const test::StatementStep& step : test::statement_steps()) {
    SCOPED_TRACE(step.name);
    TestRequest run;
    ASSERT_EQ(use_data_source(run.ctx, dsn_), 1);
    run.ctx.print.max_rows = step.max_rows;
    QueryRecord q;
    q.sql = step.sql;
    q.params = step.params;
    const int result = do_sql(run.ctx, q);
    test::expect_step_result(step, result, run.reply());
  }
  EXPECT_EQ(data_source_status(dsn_).total, 1);  // one connection served every step
}

TEST_F(Postgres, TransactionsEndWithTheBlockOrTheLease) {
  {
    TestRequest req;
    req.ctx.transaction_state = 1;
    ASSERT_EQ(use_data_source(req.ctx, dsn_), 1);
    ASSERT_EQ(exec(req, "INSERT INTO t (id) VALUES (1)"), 1);
  }
  EXPECT_EQ(direct_->rows("SELECT COUNT(*) FROM t"), std::vector<std::string>{"0"});
  for (const bool commit : {false, true}) {
    TestRequest req;
    req.ctx.transaction_state = 1;
    ASSERT_EQ(use_data_source(req.ctx, dsn_), 1);
    ASSERT_EQ(exec(req, "INSERT INTO t (id) VALUES (2)"), 1);
    EXPECT_EQ(end_transaction(req.ctx, commit), 1);
    EXPECT_EQ(direct_->rows("SELECT COUNT(*) FROM t"), std::vector<std::string>{commit ? "1" : "0"});
  }
  // A commit that fails is reported and fails the block.
  direct_->exec("CREATE TABLE d (a INTEGER UNIQUE DEFERRABLE INITIALLY DEFERRED)");
  TestRequest req;
  req.ctx.transaction_state = 1;
  ASSERT_EQ(use_data_source(req.ctx, dsn_), 1);
  ASSERT_EQ(exec(req, "INSERT INTO d VALUES (1), (1)"), 1);
  EXPECT_EQ(end_transaction(req.ctx, true), 0);
  EXPECT_EQ(req.reply().rfind("[page 10023]", 0), 0u) << req.reply();
  EXPECT_TRUE(current_connection(req.ctx)->autocommit());
}

// Where the server cannot say how it reads backslashes (its answer fails: here, in a transaction aborted by
// an earlier error), a statement with a backslash and a bound value is refused, not run on a guess.
TEST_F(Postgres, AnUnreadableAnswerOnBackslashesRefusesBoundValues) {
  // Without the driver's rollback of the failed statement alone, the error aborts the transaction.
  const std::string dsn = dsn_ + "aborting";
  test::OdbcConfig::instance().add_postgres(dsn, cluster_->port(), "postgres", "Protocol=7.4-0\n");
  DataSourceEntry entry = test::data_source(dsn);
  entry.user_id = user_;
  entry.password = password_;
  test::set_data_sources({entry});
  connect_all_data_sources();
  const test::TempDir logs;
  log_open(logs.path(), false, LOG_ERROR);
  TestRequest req;
  req.ctx.transaction_state = 1;
  ASSERT_EQ(use_data_source(req.ctx, dsn), 1);
  ASSERT_EQ(exec(req, "INSERT INTO t (id) VALUES (1)"), 1) << req.reply();
  EXPECT_EQ(exec(req, "SELECT 1 / 0 FROM t"), 0);
  EXPECT_EQ(exec(req, "SELECT id FROM t WHERE name <> 'C:\\' AND name = ?", {"x"}), 0);
  log_open("", false, 0);
  EXPECT_NE(
      logs.read("vyx.log").find("Error: SQL statement refused: the data source did not tell how it reads "
                                "backslashes in literals"),
      std::string::npos)
      << logs.read("vyx.log");
}

TEST_F(Postgres, LostConnectionIsDiscarded) {
  {
    TestRequest req;
    ASSERT_EQ(use_data_source(req.ctx, dsn_), 1);
    direct_->exec(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND "
        "backend_type = 'client backend'");
    EXPECT_EQ(exec(req, "SELECT 1"), 0);
    EXPECT_TRUE(database_session(req.ctx).current->broken) << req.reply();
  }
  EXPECT_EQ(data_source_status(dsn_).total, 0);
  direct_ = std::make_unique<test::DirectConnection>(dsn_, &user_, &password_);
  TestRequest req;
  ASSERT_EQ(use_data_source(req.ctx, dsn_), 1);
  EXPECT_EQ(exec(req, "INSERT INTO t (id) VALUES (3)"), 1) << req.reply();
  EXPECT_EQ(direct_->rows("SELECT id FROM t"), std::vector<std::string>{"3"});
}

// A statement past its time-out ends with page 10023, whether the server ends it at the time-out the driver
// passed on, or does not answer at all (its backend stopped): then the watchdog ends the driver's wait for
// the answer, and the connection, lost now, is not used again.
TEST_F(Postgres, AStatementPastItsTimeOutEndsWithItsPage) {
  struct Case {
    const char* name;
    const char* sql;
    bool stop_backend;
  };
  for (const Case c : {Case{"a statement the server runs on", "SELECT pg_sleep(30)", false},
                       Case{"a server that does not answer", "SELECT 1", true}}) {
    SCOPED_TRACE(c.name);
    set_pool_limits({.statement_timeout_ms = 1000});
    TestRequest req;
    ASSERT_EQ(use_data_source(req.ctx, dsn_), 1);
    ASSERT_EQ(exec(req, "SELECT pg_backend_pid()"), 1);
    const std::string pid_row = req.reply();  // "=pid\n"
    const pid_t backend = std::stoi(pid_row.substr(1));
    test::Stopped stopped;
    if (c.stop_backend) stopped.stop(backend);
    std::promise<int> result;
    std::thread run([&] { result.set_value(exec(req, c.sql)); });
    // A bound for the test's own sake only: without an end to the statement it would wait forever.
    std::future<int> ended = result.get_future();
    const bool in_time = ended.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    stopped.resume();
    run.join();
    EXPECT_TRUE(in_time);
    EXPECT_EQ(ended.get(), 0);
    EXPECT_EQ(req.reply().substr(pid_row.size()).rfind("[page 10023]", 0), 0u) << req.reply();
    if (c.stop_backend) {
      EXPECT_TRUE(database_session(req.ctx).current->broken);
    }
  }
  TestRequest after;
  ASSERT_EQ(use_data_source(after.ctx, dsn_), 1);
  EXPECT_EQ(exec(after, "INSERT INTO t (id) VALUES (4)"), 1) << after.reply();
}

// A statement still running on the server once its time-out has passed (the server's own time-out, in whole
// seconds, comes later) is stopped by the server: what it would have written does not stay.
TEST_F(Postgres, AStatementPastItsTimeOutIsStoppedByTheServer) {
  set_pool_limits({.statement_timeout_ms = 1001});
  {
    TestRequest req;
    ASSERT_EQ(use_data_source(req.ctx, dsn_), 1);
    EXPECT_EQ(exec(req, "INSERT INTO t (id) SELECT 1 FROM pg_sleep(1.9)"), 0);
    EXPECT_EQ(req.reply().rfind("[page 10023]", 0), 0u) << req.reply();
  }
  // Whatever the server did with the statement is done once no backend runs one.
  EXPECT_TRUE(test::eventually([this] {
    return direct_->rows(
               "SELECT COUNT(*) FROM pg_stat_activity WHERE backend_type = 'client backend' AND "
               "state <> 'idle' AND pid <> pg_backend_pid()") == std::vector<std::string>{"0"};
  }));
  EXPECT_EQ(direct_->rows("SELECT COUNT(*) FROM t"), std::vector<std::string>{"0"});
}

// A commit the server does not answer (its backend stopped, as a lost synchronous standby leaves every
// commit) ends with page 10023 once its time-out has passed and its connection is not used again; meanwhile
// the watchdog goes on ending another request's statement on a silent server.
TEST_F(Postgres, ACommitTheServerDoesNotAnswerEndsAtItsTimeOut) {
  set_pool_limits({.statement_timeout_ms = 500});
  struct Silent {
    TestRequest req;
    test::Stopped stopped;
    std::size_t seen = 0;
  };
  Silent committing, querying;
  for (Silent* s : {&committing, &querying}) {
    s->req.ctx.transaction_state = s == &committing ? 1 : 0;
    ASSERT_EQ(use_data_source(s->req.ctx, dsn_), 1);
    ASSERT_EQ(exec(s->req, "SELECT pg_backend_pid()"), 1);
    s->seen = s->req.reply().size();
  }
  ASSERT_EQ(exec(committing.req, "INSERT INTO t (id) VALUES (5)"), 1) << committing.req.reply();
  for (Silent* s : {&committing, &querying}) s->stopped.stop(std::stoi(s->req.reply().substr(1)));
  std::future<int> committed =
      std::async(std::launch::async, [&] { return end_transaction(committing.req.ctx, true); });
  std::future<int> queried = std::async(std::launch::async, [&] { return exec(querying.req, "SELECT 1"); });
  // A bound for the test's own sake only: without an end to the calls they would wait for the server.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  const bool in_time = committed.wait_until(deadline) == std::future_status::ready &&
                       queried.wait_until(deadline) == std::future_status::ready;
  for (Silent* s : {&committing, &querying}) s->stopped.resume();
  EXPECT_TRUE(in_time);
  EXPECT_EQ(committed.get(), 0);
  EXPECT_EQ(queried.get(), 0);
  for (Silent* s : {&committing, &querying}) {
    EXPECT_EQ(s->req.reply().substr(s->seen).rfind("[page 10023]", 0), 0u) << s->req.reply();
    EXPECT_TRUE(database_session(s->req.ctx).current->broken);
  }
}

// The process that started another (a backend's postmaster), -1 when unknown.
pid_t parent_of(pid_t pid) {
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // "pid (name) state ppid ...": fields are counted after the name's ')'.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  pid_t parent = -1;
  fields >> state >> parent;
  return parent;
}

// A commit whose deferred trigger runs on past the time-out (the server's own statement time-out does not
// cover the work of a commit). The cancel ends it: the page says the commit failed and, once the trigger's
// time would have passed, no row stays. When the server answers neither the commit nor the cancel (its
// backend and postmaster stopped), the connection is cut a short while later, and the page says that the
// commit's outcome is unknown.
TEST_F(Postgres, ACommitPastItsTimeOutIsCancelledOrItsOutcomeUnknown) {
  direct_->exec(
      "CREATE OR REPLACE FUNCTION sleep_at_commit() RETURNS trigger AS $$ BEGIN "
      "PERFORM pg_sleep(4); RETURN NULL; END $$ LANGUAGE plpgsql");
  direct_->exec(
      "CREATE CONSTRAINT TRIGGER sleep_at_commit AFTER INSERT ON t DEFERRABLE INITIALLY DEFERRED "
      "FOR EACH ROW EXECUTE FUNCTION sleep_at_commit()");
  set_pool_limits({.statement_timeout_ms = 1000});
  const auto other_backends = [this] {
    return direct_->rows(
        "SELECT COUNT(*) FROM pg_stat_activity WHERE backend_type = 'client backend' AND "
        "pid <> pg_backend_pid()");
  };
  // The request, with the commit's page; its discarded connection has gone once its backend has ended.
  const auto commit_past_time_out = [this](bool silent) {
    TestRequest req;
    req.ctx.transaction_state = 1;
    EXPECT_EQ(use_data_source(req.ctx, dsn_), 1);
    EXPECT_EQ(exec(req, "SELECT pg_backend_pid()"), 1);
    const std::size_t seen = req.reply().size();
    const pid_t backend = std::stoi(req.reply().substr(1));
    EXPECT_EQ(exec(req, "INSERT INTO t (id) VALUES (1)"), 1) << req.reply();
    test::Stopped backend_stopped, postmaster_stopped;
    if (silent) {
      backend_stopped.stop(backend);
      postmaster_stopped.stop(parent_of(backend));
    }
    std::future<int> committed =
        std::async(std::launch::async, [&] { return end_transaction(req.ctx, true); });
    // A bound for the test's own sake only: without an end to the commit it would wait for the server.
    const bool in_time = committed.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    postmaster_stopped.resume();
    backend_stopped.resume();
    EXPECT_TRUE(in_time);
    EXPECT_EQ(committed.get(), 0);
    return req.reply().substr(seen);
  };
  for (const bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "a server that answers nothing" : "a server that runs the trigger");
    const std::string page = commit_past_time_out(silent);
    EXPECT_EQ(page.rfind("[page 10023]", 0), 0u) << page;
    EXPECT_EQ(page.find("outcome unknown") != std::string::npos, silent) << page;
    // Whatever the server did with the commit is done once the backend has ended.
    EXPECT_TRUE(test::eventually([&] { return other_backends() == std::vector<std::string>{"0"}; }));
    if (!silent) {
      EXPECT_EQ(direct_->rows("SELECT COUNT(*) FROM t"), std::vector<std::string>{"0"});
    }
    direct_->exec("DELETE FROM t");
  }
}

// A backend that stops itself goes on again when the test ends.
struct ContinuedAtEnd {
  pid_t pid;
  ~ContinuedAtEnd() { ::kill(pid, SIGCONT); }
};

// A way to read a result, what it gives and what the reply then holds (the rows before a page, if any).
struct StoppingRead {
  const char* name;
  int (*read)(RequestContext& ctx, QueryRecord& q);
  int result;
  const char* reply;
};

// Reads the result of `sql`, which stops the backend that runs it, in a request of its own on the data
// source: the read ends with its result although the server does not answer, and the connection is not used
// again. The reply after the backend's row.
std::string read_while_backend_stops(const std::string& dsn, const std::string& sql, const StoppingRead& c) {
  TestRequest req;
  EXPECT_EQ(use_data_source(req.ctx, dsn), 1);
  QueryRecord pid;
  pid.sql = "SELECT pg_backend_pid()";
  EXPECT_EQ(do_sql(req.ctx, pid), 1) << req.reply();
  const std::string pid_row = req.reply();
  const ContinuedAtEnd continued{std::stoi(pid_row.substr(1))};
  QueryRecord q;
  q.sql = sql;
  std::future<int> read = std::async(std::launch::async, [&] { return c.read(req.ctx, q); });
  // A bound for the test's own sake only: without an end to the wait it would wait for the server.
  const bool in_time = read.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  ::kill(continued.pid, SIGCONT);
  EXPECT_TRUE(in_time);
  EXPECT_EQ(read.get(), c.result);
  EXPECT_TRUE(database_session(req.ctx).current->broken);
  return req.reply().substr(pid_row.size());
}

// Rows that come from the server in several round trips (a cursor fetched two rows at a time) while the
// backend stops itself as it makes the third: the fetch that waits for that row ends once its time-out has
// passed, with page 10023 after the rows already read, and the connection is not used again; whatever reads
// the rows.
TEST_F(Postgres, AFetchTheServerDoesNotAnswerEndsAtItsTimeOut) {
  const std::string cursor_dsn = use_cursor_source();
  const std::string sql =
      "SELECT CASE WHEN i = 3 THEN stop_own_backend(i) ELSE i END FROM generate_series(1, 6) i";
  const StoppingRead cases[] = {
      {"rows to the row templates", [](RequestContext& ctx, QueryRecord& q) { return do_sql(ctx, q); }, 0,
       "=1\n+2\n"},
      {"rows to a table",
       [](RequestContext& ctx, QueryRecord& q) {
         ctx.print.group_output = false;
         ctx.print.output_kind = kOutputTable;
         return do_sql(ctx, q);
       },
       0, nullptr},
      {"rows counted", [](RequestContext& ctx, QueryRecord& q) { return count_result_rows(ctx, q, 0); }, 1,
       ""},
  };
  for (const StoppingRead& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = read_while_backend_stops(cursor_dsn, sql, c);
    const std::size_t page = reply.find("[page 10023]");
    ASSERT_NE(page, std::string::npos) << reply;
    if (c.reply != nullptr) {
      EXPECT_EQ(reply.substr(0, page), c.reply);
    }
  }
}

// A cursor closed before its last row (a row limit reached, one row read, a result not read at all) tells
// the server; when the backend stops then (here at the commit that ends the cursor's own transaction, which
// runs a trigger deferred by the first row), the close ends once its time-out has passed and the connection
// is not used again; page 10023 where the statement had gone well, else only its own page.
TEST_F(Postgres, ACloseTheServerDoesNotAnswerEndsAtItsTimeOut) {
  const std::string cursor_dsn = use_cursor_source();
  direct_->exec(
      "CREATE OR REPLACE FUNCTION stop_at_commit() RETURNS trigger AS $$ BEGIN "
      "PERFORM stop_own_backend(0); RETURN NULL; END $$ LANGUAGE plpgsql");
  direct_->exec(
      "CREATE CONSTRAINT TRIGGER stop_at_commit AFTER INSERT ON t DEFERRABLE INITIALLY DEFERRED "
      "FOR EACH ROW EXECUTE FUNCTION stop_at_commit()");
  direct_->exec("CREATE SEQUENCE IF NOT EXISTS noted_ids");
  direct_->exec(
      "CREATE OR REPLACE FUNCTION noted(i INTEGER) RETURNS INTEGER AS $$ BEGIN "
      "IF i = 1 THEN INSERT INTO t (id) VALUES (nextval('noted_ids')); END IF; RETURN i; END $$ "
      "LANGUAGE plpgsql");
  const std::string sql = "SELECT noted(i) FROM generate_series(1, 6) i";
  const StoppingRead cases[] = {
      {"rows up to the row limit",
       [](RequestContext& ctx, QueryRecord& q) {
         q.max_rows = 2;
         return do_sql(ctx, q);
       },
       0, "=1\n+2\n[page 10023]"},
      {"the first row", [](RequestContext& ctx, QueryRecord& q) { return fetch_first_row(ctx, q); }, 0,
       "[page 10023]"},
      {"rows counted up to a limit",
       [](RequestContext& ctx, QueryRecord& q) { return count_result_rows(ctx, q, 2); }, 1, "[page 10023]"},
      {"no row read", [](RequestContext& ctx, QueryRecord& q) { return exec_statement(ctx, q); }, 0,
       "[page 10023]"},
      {"a result too wide, refused",
       [](RequestContext& ctx, QueryRecord& q) {
         for (int i = 0; i < kMaxResultColumns; ++i) q.sql.insert(q.sql.find(" FROM"), ", 0");
         return do_sql(ctx, q);
       },
       0, "[page 12040]"},
  };
  for (const StoppingRead& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_while_backend_stops(cursor_dsn, sql, c), c.reply);
  }
}

TEST_F(Postgres, ConcurrentRequestsNeverShareAConnection) {
  set_pool_limits({.max_connections = 3, .wait_ms = 60000, .login_timeout_seconds = 10});
  std::mutex mutex;
  std::map<const OdbcConnection*, int> holders;
  int shared_use = 0, failures = 0;
  constexpr int kThreads = 6, kRequests = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequests; ++i) {
        TestRequest req;
        int ok = use_data_source(req.ctx, dsn_);
        const OdbcConnection* conn = current_connection(req.ctx);
        {
          std::lock_guard lock(mutex);
          if (ok && holders[conn]++ != 0) ++shared_use;
        }
        ok = ok && exec(req, "INSERT INTO t (id) VALUES (?)", {std::to_string(t * 1000 + i)});
        std::lock_guard lock(mutex);
        if (!ok) ++failures;
        if (conn != nullptr) --holders[conn];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(shared_use, 0);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(direct_->rows("SELECT COUNT(*) FROM t"),
            std::vector<std::string>{std::to_string(kThreads * kRequests)});
}

}  // namespace
}  // namespace vyx
