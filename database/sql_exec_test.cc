#include "database/sql_exec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "database/sql_error.h"
#include "database/test_request.h"
#include "runtime/log.h"
#include "runtime/message_codes.h"

extern char** environ;

namespace vyx {
namespace {

using test::TestRequest;

class SqlExec : public test::SqliteSourceTest {
 protected:
  void SetUp() override {
    test::SqliteSourceTest::SetUp();
    ASSERT_EQ(log_open(log_dir_.path(), false, LOG_TRACE), 1);
  }
  void TearDown() override {
    log_open("", false, 0);
    test::SqliteSourceTest::TearDown();
  }
  std::string log() const { return log_dir_.read("vyx.log"); }

  // Runs a statement as a query of a request; the reply, with the rows written by the group output hook.
  std::string run(const std::string& sql, std::vector<std::string> params = {}, int* result = nullptr,
                  int32_t print_max = -1, int32_t query_max = -1) {
    TestRequest req;
    EXPECT_EQ(use_data_source(req.ctx, dsn_), 1);
    req.ctx.print.max_rows = print_max;
    QueryRecord q;
    q.sql = sql;
    q.params = std::move(params);
    q.max_rows = query_max;
    const int r = do_sql(req.ctx, q);
    if (result != nullptr) *result = r;
    return req.reply();
  }

  test::TempDir log_dir_;
};

TEST_F(SqlExec, ClientValuesStayValues) {
  const std::string hostile = "O'Brien' OR 1=1 --";
  int result = 0;
  run("INSERT INTO t (id, name) VALUES (?, ?)", {"1", hostile}, &result);
  ASSERT_EQ(result, 1);
  run("INSERT INTO t (id, name) VALUES (2, 'other')");
  EXPECT_EQ(direct_->rows("SELECT id, name FROM t ORDER BY id"),
            (std::vector<std::string>{"1|" + hostile, "2|other"}));
  // As a compared value it matches only itself.
  EXPECT_EQ(run("SELECT id FROM t WHERE name = ?", {"' OR 1=1 --"}), "");
  EXPECT_EQ(run("SELECT id FROM t WHERE name = ?", {hostile}), "=1\n");
  EXPECT_EQ(run("SELECT ? || ?", {"", "x"}), "=x\n");  // an empty value is bound too
}

TEST_F(SqlExec, RowCountsOfChangingStatements) {
  int result = 0;
  run("INSERT INTO t (id, name) VALUES (1, 'a'), (2, 'b'), (3, 'c')", {}, &result);
  EXPECT_EQ(result, 1);
  run("UPDATE t SET price = 2 WHERE id >= 2", {}, &result);
  EXPECT_EQ(result, 1);
  run("DELETE FROM t WHERE id = 99", {}, &result);
  EXPECT_EQ(result, 1);
  const std::string text = log();
  EXPECT_NE(text.find("3 rows affected.\n"), std::string::npos) << text;
  EXPECT_NE(text.find("2 rows affected.\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Operation successful\nTID="), std::string::npos) << text;
  EXPECT_NE(text.find("Starting execute SQL: DELETE FROM t WHERE id = 99\nTID="), std::string::npos) << text;
  EXPECT_NE(text.find(": at time = "), std::string::npos) << text;
}

TEST_F(SqlExec, ZeroRowChangeInsideABlockAsksForRollback) {
  struct Case {
    const char* sql;
    int32_t state_after;
  };
  const Case cases[] = {
      {"UPDATE t SET name = 'x' WHERE id = 99", -1},
      {"DELETE FROM t WHERE id = 99", -1},
      {"INSERT INTO t (id) SELECT id FROM t WHERE id = 99", -1},
      {"UPDATE t SET name = 'x' WHERE id = 1", 1},
      {"CREATE TABLE other (a INT)", 1},  // not a data change: no verdict from its count
  };
  direct_->exec("INSERT INTO t (id) VALUES (1)");
  for (const Case& c : cases) {
    TestRequest req;
    ASSERT_EQ(use_data_source(req.ctx, dsn_), 1);
    req.ctx.transaction_state = 1;
    QueryRecord q;
    q.sql = c.sql;
    EXPECT_EQ(do_sql(req.ctx, q), 1) << c.sql;
    EXPECT_EQ(req.ctx.transaction_state, c.state_after) << c.sql;
  }
  // Outside a block nothing changes.
  TestRequest req;
  ASSERT_EQ(use_data_source(req.ctx, dsn_), 1);
  QueryRecord q;
  q.sql = "UPDATE t SET name = 'x' WHERE id = 99";
  EXPECT_EQ(do_sql(req.ctx, q), 1);
  EXPECT_EQ(req.ctx.transaction_state, 0);
}

TEST_F(SqlExec, ValuesArriveWithoutLostDigits) {
  direct_->exec(
      "INSERT INTO t VALUES (2147483647, 'exactly twenty chars', 3.14159265358979, '2024-02-29', 'long "
      "note'),"
      " (-5, NULL, -0.000123, '1999-12-31', NULL)");
  TestRequest req;
  ASSERT_EQ(use_data_source(req.ctx, dsn_), 1);
  QueryRecord q;
  q.sql = "SELECT id, name, price, born, note FROM t ORDER BY id DESC";
  ASSERT_EQ(do_sql(req.ctx, q), 1) << req.reply();
  EXPECT_EQ(req.reply(),
            "=2147483647|exactly twenty chars|3.14159265358979|2024-02-29|long note\n"
            "+-5||-0.000123|1999-12-31|\n");
  EXPECT_EQ(q.column_count, 5);
  EXPECT_EQ(q.column_names, (std::vector<std::string>{"id", "name", "price", "born", "note"}));
  EXPECT_EQ(q.row_count, 2);
  EXPECT_EQ(q.values[0], "-5");  // the row last written
  EXPECT_EQ(q.bound[4], kColumnGetData);
  EXPECT_EQ(q.widths[1], 21);
  EXPECT_EQ(q.in_output, 0);
  EXPECT_EQ(q.buffers_ready, 1);
}

// A value comes whole whatever its column declares: characters of several bytes in UTF-8, a value longer
// than SQLite holds to, text in a numeric column, a long value; the display width stays the declared one.
TEST_F(SqlExec, ValuesComeWholeWhateverTheirColumnDeclares) {
  direct_->exec(
      "CREATE TABLE v (id INTEGER, c VARCHAR(10), two VARCHAR(5), three CHAR(3), num INTEGER, long_text "
      "TEXT)");
  const std::string two = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";  // ééééé
  const std::string three = "\xE2\x82\xAC\xE2\x80\xB0\xE2\x84\xA2";    // €‰™
  const struct {
    std::string c, two, three, num, long_text;
  } rows[] = {
      {"abcdefghijk", two, three, "abcdefghijklmnopqrstuvwxyz", std::string(10000, 'z')},
      {std::string(300, 'c'), two + two, three + three, std::string(70000, 'n'), "short"},
  };
  std::string expected;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& r = rows[i];
    direct_->exec("INSERT INTO v VALUES (" + std::to_string(i) + ", ?, ?, ?, ?, ?)",
                  {r.c, r.two, r.three, r.num, r.long_text});
    expected +=
        (i == 0 ? "=" : "+") + r.c + "|" + r.two + "|" + r.three + "|" + r.num + "|" + r.long_text + "\n";
  }
  TestRequest req;
  ASSERT_EQ(use_data_source(req.ctx, dsn_), 1);
  QueryRecord q;
  q.sql = "SELECT c, two, three, num, long_text FROM v ORDER BY id";
  ASSERT_EQ(do_sql(req.ctx, q), 1);
  EXPECT_EQ(req.reply(), expected);
  EXPECT_EQ(q.widths[0], 11);
  EXPECT_EQ(q.widths[1], 6);
  EXPECT_EQ(q.widths[2], 5);  // the name is longer than its three characters
  EXPECT_EQ(log().find("truncated"), std::string::npos) << log();
}

// A result column's name comes whole: of characters of two bytes, and longer than a first look holds.
TEST_F(SqlExec, ColumnNamesComeWhole) {
  const std::string e16 =
      "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
      "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";
  const std::string long_name = std::string(300, 'n') + "1";
  TestRequest req;
  ASSERT_EQ(use_data_source(req.ctx, dsn_), 1);
  QueryRecord q;
  q.sql = "SELECT 1 AS \"" + e16 + "\", 2 AS \"" + long_name + "\", 3 AS \"" + std::string(300, 'n') + "2\"";
  ASSERT_EQ(do_sql(req.ctx, q), 1);
  EXPECT_EQ(q.column_names, (std::vector<std::string>{e16, long_name, std::string(300, 'n') + "2"}));
}

// Long values and values past their bound buffer, of every length around the pieces they are read in, come
// whole, in order.
TEST_F(SqlExec, LongValuesReadInPiecesComeWhole) {
  direct_->exec("CREATE TABLE lv (n INTEGER, long_text TEXT, short VARCHAR(5))");
  const auto text_of = [](std::size_t n) {
    std::string t;
    for (std::size_t i = 0; i < n; ++i) t += static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return t;
  };
  const std::size_t lengths[] = {0, 1, 5, 20, 21, 254, 255, 256, 257, 511, 8189, 8190, 8191, 9000, 70000};
  for (const std::size_t n : lengths)
    direct_->exec("INSERT INTO lv VALUES (" + std::to_string(n) + ", ?, ?)", {text_of(n), text_of(n)});
  direct_->exec("INSERT INTO lv VALUES (-1, NULL, NULL)");
  std::string expected = "=||\n";  // the NULL first; "+" marks the rows after the first
  for (const std::size_t n : lengths) expected += "+|" + text_of(n) + "|" + text_of(n) + "\n";
  EXPECT_EQ(run("SELECT '' AS e, long_text, short FROM lv ORDER BY n"), expected);
}

TEST_F(SqlExec, RowLimits) {
  direct_->exec("INSERT INTO t (id) VALUES (1), (2), (3), (4), (5), (6), (7)");
  struct Case {
    int32_t print_max, query_max;
    int rows;
  };
  const Case cases[] = {{5, 3, 3}, {5, -1, 5}, {-1, 4, 4}, {0, 3, 7}, {5, 0, 7}, {-1, -1, 7}, {2, 6, 2}};
  for (const Case& c : cases) {
    const std::string reply = run("SELECT id FROM t", {}, nullptr, c.print_max, c.query_max);
    EXPECT_EQ(std::count(reply.begin(), reply.end(), '\n'), c.rows) << c.print_max << " " << c.query_max;
  }
  EXPECT_EQ(row_limit(3, 5), 3);
  EXPECT_EQ(row_limit(0, 5), -1);
}

TEST_F(SqlExec, FailuresWritePagesWithTheDriverText) {
  int result = 1;
  const std::string reply = run("SELECT nope FROM missing_table", {}, &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(reply.rfind("[page 10023]", 0), 0u) << reply;
  EXPECT_NE(reply.find("missing_table"), std::string::npos) << reply;
  EXPECT_NE(log().find("Error Message="), std::string::npos);

  std::string wide = "SELECT 1";
  for (int i = 1; i < 512; ++i) wide += ", 1";
  EXPECT_EQ(run(wide, {}, &result), "[page 12040]");
  EXPECT_EQ(result, 0);
}

// A failure for which the driver has no record still ends the page with its error page and a line, never
// silently: a fresh statement holds no record.
TEST_F(SqlExec, AFailureTheDriverGivesNoReasonForStillWritesItsPage) {
  OdbcStatement stmt(direct_->connection().handle());
  TestRequest req;
  report_sql_error(req.ctx, stmt, msg::kColumnsUnreadable);
  EXPECT_EQ(req.reply(), "[page 10022]");
  EXPECT_NE(log().find("Error Message=(the driver gave no reason)\n"), std::string::npos) << log();
}

// A statement SQLite works on for seconds, without a lock to wait for: only an interrupt ends it early.
constexpr const char* kLongStatement =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 6000000) SELECT count(*) FROM "
    "c";

// The SQLite driver ignores the driver's time-out: the watchdog ends the statement. The request fails as
// after any failed statement, and the connection, in doubt now, is not used again.
TEST_F(SqlExec, AStatementPastItsTimeOutEndsWithItsPageAndLeavesNoConnectionBehind) {
  set_pool_limits({.statement_timeout_ms = 100});
  int result = 1;
  const std::string reply = run(kLongStatement, {}, &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(reply.rfind("[page 10023]", 0), 0u) << reply;
  EXPECT_NE(log().find("after its time-out of 100 ms"), std::string::npos) << log();
  EXPECT_EQ(data_source_status(dsn_).total, 0);
  EXPECT_EQ(run("SELECT count(*) FROM t"), "=0\n");  // on a fresh connection, not interrupted
}

// Another process, the sqlite3 shell, holding a database in an exclusive transaction until release().
class ExclusiveHolder {
 public:
  explicit ExclusiveHolder(const std::string& db) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const char* argv[] = {"sqlite3", db.c_str(), nullptr};
    if (::posix_spawnp(&pid_, "sqlite3", &actions, nullptr, const_cast<char**>(argv), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~ExclusiveHolder() {
    release();
    if (output_ >= 0) ::close(output_);
  }
  ExclusiveHolder(const ExclusiveHolder&) = delete;
  ExclusiveHolder& operator=(const ExclusiveHolder&) = delete;

  // Takes the lock; true once the shell says it holds it.
  bool hold() {
    constexpr std::string_view kTake = "BEGIN EXCLUSIVE;\nSELECT 'held';\n";
    if (pid_ < 0 || ::write(input_, kTake.data(), kTake.size()) != static_cast<ssize_t>(kTake.size()))
      return false;
    std::string said;
    char buffer[64];
    for (ssize_t n;
         said.find("held") == std::string::npos && (n = ::read(output_, buffer, sizeof buffer)) > 0;)
      said.append(buffer, static_cast<std::size_t>(n));
    return said.find("held") != std::string::npos;
  }
  // The shell ends at the end of its input, and the lock with it.
  void release() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
};

// A data source whose driver would wait ten minutes for a lock: a statement waiting for one that another
// process holds ends at its own time-out, and once the lock is gone the same connection serves again.
TEST_F(SqlExec, AStatementWaitingForALockEndsAtItsTimeOut) {
  const std::string dsn = dsn_ + "-patient";
  const std::string db = log_dir_.file("patient.db");
  test::OdbcConfig::instance().add_sqlite_file(dsn, db, 600000);
  test::DirectConnection(dsn).exec("CREATE TABLE w (id INTEGER)");
  test::set_data_sources({test::data_source(dsn)});
  connect_all_data_sources();
  set_pool_limits({.statement_timeout_ms = 1000});
  ExclusiveHolder holder(db);
  ASSERT_TRUE(holder.hold());
  TestRequest req;
  ASSERT_EQ(use_data_source(req.ctx, dsn), 1);
  const auto exec = [&req](const char* sql) {
    QueryRecord q;
    q.sql = sql;
    return do_sql(req.ctx, q);
  };
  std::future<int> waited = std::async(std::launch::async, exec, "INSERT INTO w VALUES (1)");
  // A bound for the test's own sake only: without an end to the statement it would wait for the lock.
  const bool in_time = waited.wait_for(std::chrono::seconds(8)) == std::future_status::ready;
  holder.release();
  EXPECT_TRUE(in_time);
  EXPECT_EQ(waited.get(), 0);
  EXPECT_EQ(req.reply().rfind("[page 10023]", 0), 0u) << req.reply();
  const std::size_t seen = req.reply().size();
  EXPECT_EQ(exec("INSERT INTO w VALUES (2)"), 1) << req.reply();
  EXPECT_EQ(exec("SELECT id FROM w"), 1) << req.reply();
  EXPECT_EQ(req.reply().substr(seen), "=2\n");
}

// Statements of a connection run one after another on one kept handle: each must behave as on a new handle,
// whatever the one before left (an open cursor stopped at a row limit, bound columns of another width,
// parameters, a failure), and the connection must hold no lock between requests.
TEST_F(SqlExec, EachStatementOfAConnectionRunsAsOnANewHandle) {
  direct_->exec(test::kStatementStepRows);
  direct_->exec("UPDATE t SET price = 0");
  // Without waiting for a lock: one held by the pooled connection fails the writes at once.
  direct_->exec("PRAGMA busy_timeout = 0");
  for (const test::StatementStep& step : test::statement_steps()) {
    SCOPED_TRACE(step.name);
    int result = -1;
    const std::string reply = run(step.sql, step.params, &result, step.max_rows);
    test::expect_step_result(step, result, reply);
    // Another connection writes between the requests: the pooled one holds no read lock.
    direct_->exec("UPDATE t SET price = price + 1 WHERE id = 1");
  }
  EXPECT_EQ(direct_->rows("SELECT price FROM t WHERE id = 1"), (std::vector<std::string>{"8.0"}));
}

// A statement run while another of the same connection is open takes a handle of its own.
TEST_F(SqlExec, AStatementInsideAnotherOfTheConnectionHasAHandleOfItsOwn) {
  direct_->exec("INSERT INTO t (id, name) VALUES (1, 'a'), (2, 'b')");
  TestRequest req;
  ASSERT_EQ(use_data_source(req.ctx, dsn_), 1);
  OdbcConnection& conn = *current_connection(req.ctx);
  {
    OdbcStatement outer(conn);
    ASSERT_TRUE(odbc_ok(outer.execute("SELECT id FROM t ORDER BY id", {})));
    ASSERT_TRUE(odbc_ok(SQLFetch(outer.handle())));
    {
      OdbcStatement inner(conn);
      EXPECT_NE(inner.handle(), outer.handle());
      ASSERT_TRUE(odbc_ok(inner.execute("SELECT name FROM t WHERE id = ?", {"2"})));
      ASSERT_TRUE(odbc_ok(SQLFetch(inner.handle())));
    }
    EXPECT_TRUE(odbc_ok(SQLFetch(outer.handle())));  // the outer cursor goes on
    EXPECT_EQ(SQLFetch(outer.handle()), SQL_NO_DATA);
  }
  // The handle of a statement that ran clean serves the next one.
  SQLHSTMT kept = SQL_NULL_HSTMT;
  {
    OdbcStatement clean(conn);
    ASSERT_TRUE(odbc_ok(clean.execute("SELECT 1", {})));
    kept = clean.handle();
  }
  OdbcStatement next(conn);
  EXPECT_EQ(next.handle(), kept);
  EXPECT_TRUE(odbc_ok(next.execute("SELECT 2", {})));
}

TEST(ColumnDisplayWidth, ByTypePrecisionAndName) {
  struct Case {
    SQLSMALLINT type;
    SQLULEN precision;
    const char* name;
    int32_t width;
    ColumnRead read;
  };
  const Case cases[] = {
      {SQL_VARCHAR, 10, "c", 11, kColumnBound},
      {SQL_VARCHAR, 10, "a_long_column_name", 18, kColumnBound},
      {SQL_WVARCHAR, 10, "c", 11, kColumnBound},
      {SQL_DECIMAL, 8, "d", 10, kColumnBound},
      {SQL_INTEGER, 10, "i", 11, kColumnBound},
      {SQL_SMALLINT, 5, "s", 6, kColumnBound},
      {SQL_DOUBLE, 15, "f", 22, kColumnBound},
      {SQL_REAL, 7, "r", 13, kColumnBound},
      {SQL_TYPE_DATE, 10, "d", 10, kColumnBound},
      {SQL_TIME, 8, "t", 8, kColumnBound},
      {SQL_TYPE_TIMESTAMP, 19, "ts", 23, kColumnBound},
      {SQL_BIGINT, 19, "b", 20, kColumnBound},
      {SQL_BIT, 0, "b", 1, kColumnBound},
      {SQL_BIT, 4294967295u, "b", 1, kColumnBound},
      {SQL_BINARY, 4, "bin", 6, kColumnBound},
      {SQL_LONGVARCHAR, 65536, "n", 0, kColumnGetData},
      {SQL_VARCHAR, SQLULEN{1} << 40, "huge", 0, kColumnGetData},  // no buffer of that size
  };
  for (const Case& c : cases) {
    TestRequest req;
    ColumnRead read = kColumnUnread;
    EXPECT_EQ(column_display_width(req.ctx, c.type, c.precision, c.name, read), c.width) << c.type;
    EXPECT_EQ(read, c.read) << c.type;
    EXPECT_EQ(req.reply(), "");
  }
  TestRequest req;
  ColumnRead read = kColumnBound;
  EXPECT_EQ(column_display_width(req.ctx, SQL_VARBINARY, 10, "v", read), 0);
  EXPECT_EQ(read, kColumnUnread);
  EXPECT_EQ(req.reply(), "Unknow datatype, -3");
}

TEST_F(SqlExec, CatalogueOfColumnsAndKeys) {
  direct_->exec(
      "CREATE TABLE a_b (k1 INTEGER, k2 INTEGER, name VARCHAR(5), addr VARCHAR(5), PRIMARY KEY (k1, k2))");
  direct_->exec("CREATE TABLE axb (other INTEGER)");  // matched by the pattern a_b
  TestRequest req;
  ASSERT_EQ(use_data_source(req.ctx, dsn_), 1);
  std::vector<std::string> names;
  std::vector<int16_t> types;
  ASSERT_EQ(column_names(req.ctx, std::nullopt, "a_b", names, types), 1);
  EXPECT_EQ(names, (std::vector<std::string>{"k1", "k2", "name", "addr"}));
  EXPECT_EQ(types[0], SQL_INTEGER);
  ASSERT_EQ(column_names(req.ctx, "NAME,address", "a_b", names, types), 1);
  EXPECT_EQ(names, (std::vector<std::string>{"name", "addr"}));
  EXPECT_EQ(column_names(req.ctx, std::nullopt, "no_such_table", names, types), 0);
  ASSERT_EQ(primary_keys(req.ctx, "a_b", names), 1);
  EXPECT_EQ(names, (std::vector<std::string>{"k1", "k2"}));
  EXPECT_EQ(exec_statement_counted(req.ctx, "INSERT INTO a_b VALUES (?, ?, ?, ?)", {"1", "2", "n", "a"}), 1);
  EXPECT_EQ(direct_->rows("SELECT * FROM a_b"), (std::vector<std::string>{"1|2|n|a"}));
  EXPECT_NE(log().find("1 rows affected.\n"), std::string::npos);
}

// A catalogue name of characters of several bytes comes whole; one longer than a catalogue name may be is
// refused with its page, never cut to stand for another.
TEST_F(SqlExec, CatalogueNamesComeWholeOrAreRefused) {
  std::string e128;
  for (int i = 0; i < 128; ++i) e128 += "\xC3\xA9";
  const std::string too_long(513, 'k');
  direct_->exec("CREATE TABLE wide (\"" + e128 + "\" INTEGER PRIMARY KEY)");
  direct_->exec("CREATE TABLE wider (\"" + too_long + "\" INTEGER PRIMARY KEY)");
  std::vector<std::string> names;
  std::vector<int16_t> types;
  {
    TestRequest req;
    ASSERT_EQ(use_data_source(req.ctx, dsn_), 1);
    ASSERT_EQ(column_names(req.ctx, std::nullopt, "wide", names, types), 1);
    EXPECT_EQ(names, std::vector<std::string>{e128});
    ASSERT_EQ(primary_keys(req.ctx, "wide", names), 1);
    EXPECT_EQ(names, std::vector<std::string>{e128});
    EXPECT_EQ(req.reply(), "");
  }
  const std::function<int(TestRequest&)> reads[] = {
      [&](TestRequest& req) { return column_names(req.ctx, std::nullopt, "wider", names, types); },
      [&](TestRequest& req) { return primary_keys(req.ctx, "wider", names); },
  };
  for (const auto& read : reads) {
    TestRequest req;
    ASSERT_EQ(use_data_source(req.ctx, dsn_), 1);
    EXPECT_EQ(read(req), 0);
    EXPECT_EQ(req.reply(), "[page 10023]");
  }
  EXPECT_NE(log().find("Error: SQL statement refused: a name in the catalogue is longer than a name may be"),
            std::string::npos);
}

}  // namespace
}  // namespace vyx
