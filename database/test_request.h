// Test helpers of the database suites: a request whose reply is held and read back, error pages and result
// rows shown as short texts in the reply, the configured data sources, statements run through a separate
// connection of the test's own, and the SQLite and PostgreSQL data sources of the fixtures.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "database/data_source.h"
#include "database/odbc.h"
#include "database/query_record.h"
#include "platform/ini.h"
#include "runtime/config.h"
#include "runtime/layer_seams.h"
#include "runtime/request_context.h"
#include "tests/support/eventually.h"
#include "tests/support/odbc_fixture.h"
#include "tests/support/temp_dir.h"

namespace vyx::test {

// The codes of the error pages the database layer writes.
inline constexpr std::string_view kDatabasePageCodes[] = {
    "10010", "10020", "10021", "10022", "10023", "10220", "10230", "10260",
    "10410", "10420", "10430", "10440", "10450", "10920", "10930", "12040"};

// The frame of a marked page; its message is "page".
inline constexpr std::string_view kMarkedPageOpen = "[page:<c>Error Code = ";
inline constexpr std::string_view kMarkedPageClose = ": page<e><t>:page]";

// A message file whose pages are short: the page of a database code reads back as "[page CODE]" through
// marked_pages(). `more` adds the messages of other codes.
inline std::string marked_messages(std::string_view more = "") {
  std::string ini =
      "[ErrorMsg]\n00000header=[page:\n00000c=<c>\n00000e=<e>\n00000t=<t>\n00000footer=:page]\n";
  for (std::string_view code : kDatabasePageCodes) ini += std::string(code) + "c=page\n";
  return ini + std::string(more);
}

// The text with each marked page as "[page CODE]".
inline std::string marked_pages(std::string text) {
  for (std::size_t at = text.find(kMarkedPageOpen); at != std::string::npos;
       at = text.find(kMarkedPageOpen, at)) {
    const std::size_t code = at + kMarkedPageOpen.size();
    const std::size_t close = text.find_first_not_of("0123456789", code);
    if (close == std::string::npos || text.compare(close, kMarkedPageClose.size(), kMarkedPageClose) != 0) {
      at = code;  // the page of a message of its own: left as it is
      continue;
    }
    const std::string shown = "[page " + text.substr(code, close - code) + "]";
    text.replace(at, close + kMarkedPageClose.size() - at, shown);
    at += shown.size();
  }
  return text;
}

// Error pages from marked_messages() in a program directory of the process's own.
inline void use_marked_error_pages() {
  static const TempDir dir;
  dir.write("vyx_msg.ini", marked_messages());
  config_update([&](ServerConfig& cfg) {
    cfg.program_dir = dir.path();
    cfg.messages = std::make_shared<const IniFile>(IniFile::load(dir.file("vyx_msg.ini")));
  });
}

inline int row_hook(RequestContext& ctx, const QueryRecord&, const std::vector<std::string>& row, int more) {
  std::string line = more ? "+" : "=";
  for (std::size_t i = 0; i < row.size(); ++i) line += (i ? "|" : "") + row[i];
  ctx.channel.reply_write(line + "\n");
  return 1;
}

// Marked error pages, and result rows written by row_hook.
inline void install_test_hooks() {
  use_marked_error_pages();
  LayerSeams seams;
  seams.write_query_row = &row_hook;
  install_layer_seams(seams);
}

// A request with its reply held in memory.
struct TestRequest {
  TestRequest() {
    static std::atomic<int> next_id{1};
    ctx.thread_id = next_id++;
    ctx.channel.buffering = 1;
  }
  std::string reply() const {
    std::string text;
    for (const OutputChunk& chunk : ctx.channel.chunks()) text.append(chunk.view());
    return marked_pages(text);
  }
  RequestContext ctx;
};

inline DataSourceEntry data_source(std::string name, int select = 1, int insert = 1, int update = 1,
                                   int del = 1, int sp = 1) {
  DataSourceEntry entry;
  entry.name = std::move(name);
  entry.allow_select = select;
  entry.allow_insert = insert;
  entry.allow_update = update;
  entry.allow_delete = del;
  entry.allow_sp = sp;
  return entry;
}

inline void set_data_sources(std::vector<DataSourceEntry> sources) {
  config_update([&](ServerConfig& cfg) { cfg.data_sources = sources; });
}

// A connection of the test's own, beside the pool.
class DirectConnection {
 public:
  explicit DirectConnection(const std::string& dsn, const std::string* user = nullptr,
                            const std::string* password = nullptr)
      : conn_(OdbcConnection::connect(OdbcEnvironment::create(), dsn, user, password, 10, &diag_)) {}
  bool ok() const { return conn_ != nullptr; }
  std::string error() const { return diag_.sqlstate + " " + diag_.message; }
  OdbcConnection& connection() { return *conn_; }

  // Runs statements; fails the test on an error.
  void exec(const std::string& sql, const std::vector<std::string>& params = {}) {
    OdbcStatement stmt(conn_->handle());
    const SQLRETURN rc = stmt.execute(sql, params);
    OdbcDiag diag;
    if (!odbc_ok(rc)) odbc_first_diag(SQL_HANDLE_STMT, stmt.handle(), diag);
    ASSERT_TRUE(odbc_ok(rc)) << sql << ": " << diag.message;
  }

  // Every row of a query, every value as text ("NULL" for a null).
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    OdbcStatement stmt(conn_->handle());
    if (!odbc_ok(stmt.execute(sql, {}))) return {"error"};
    SQLSMALLINT columns = 0;
    SQLNumResultCols(stmt.handle(), &columns);
    while (odbc_ok(SQLFetch(stmt.handle()))) {
      std::string line;
      for (SQLUSMALLINT c = 1; c <= columns; ++c) {
        char buf[256] = {};
        SQLLEN ind = 0;
        SQLGetData(stmt.handle(), c, SQL_C_CHAR, buf, sizeof buf, &ind);
        line += (c > 1 ? "|" : "") + (ind == SQL_NULL_DATA ? std::string("NULL") : std::string(buf));
      }
      out.push_back(line);
    }
    return out;
  }

 private:
  OdbcDiag diag_;
  std::unique_ptr<OdbcConnection> conn_;
};

// Statements one after another on one connection, over the rows kStatementStepRows puts in t: each must run
// as on a new statement whatever the one before left (a result stopped at its row limit, bound columns of
// another width, parameters, a failure).
inline constexpr const char* kStatementStepRows =
    "INSERT INTO t (id, name, note) VALUES (1, 'a', 'x'), (2, 'b', NULL), (3, 'c', 'z')";
struct StatementStep {
  const char* name;
  const char* sql;
  std::vector<std::string> params;
  int32_t max_rows;   // of the print settings
  const char* reply;  // null: the statement fails
};
inline const std::vector<StatementStep>& statement_steps() {
  static const std::vector<StatementStep> steps = {
      {"stopped at its row limit", "SELECT id, name, note FROM t ORDER BY id", {}, 1, "=1|a|x\n"},
      {"fewer columns than the last", "SELECT name FROM t WHERE id = 2", {}, -1, "=b\n"},
      {"with parameters",
       "SELECT id FROM t WHERE name = ? OR name = ? ORDER BY id",
       {"a", "c"},
       -1,
       "=1\n+3\n"},
      {"without parameters after some", "SELECT count(*) FROM t", {}, -1, "=3\n"},
      {"a failed statement", "SELECT nope FROM t", {}, -1, nullptr},
      {"after a failure", "SELECT note, id FROM t ORDER BY id DESC", {}, 2, "=z|3\n+|2\n"},
      {"a changing statement", "UPDATE t SET name = ? WHERE id = 3", {"cc"}, -1, ""},
      {"a result after a change", "SELECT name FROM t WHERE id = 3", {}, -1, "=cc\n"},
  };
  return steps;
}
inline void expect_step_result(const StatementStep& step, int result, const std::string& reply) {
  if (step.reply == nullptr) {
    EXPECT_EQ(result, 0);
    EXPECT_EQ(reply.rfind("[page 10023]", 0), 0u) << reply;
  } else {
    EXPECT_EQ(result, 1);
    EXPECT_EQ(reply, step.reply);
  }
}

// Closes the data sources at a test's end, once their threads have ended: a page's login runs on a thread
// of its own, which must not outlive the test that started it (nor run on into the next one).
inline void close_test_data_sources() {
  EXPECT_TRUE(eventually([] { return data_source_threads_running() == 0; })) << "a login still runs";
  close_all_data_sources();
}

// A SQLite data source of its own per test, connected as at start, with one table t.
class SqliteSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_test_hooks();
    static std::atomic<int> counter{0};
    dsn_ = "vyxlite" + std::to_string(counter++);
    OdbcConfig::instance().add_sqlite(dsn_);
    direct_ = std::make_unique<DirectConnection>(dsn_);
    ASSERT_TRUE(direct_->ok()) << direct_->error();
    direct_->exec(
        "CREATE TABLE t (id INTEGER PRIMARY KEY, name VARCHAR(20), price REAL, born DATE, note TEXT)");
    set_data_sources({data_source(dsn_)});
    connect_all_data_sources();
  }
  void TearDown() override {
    close_test_data_sources();
    set_pool_limits({});
  }

  std::string dsn_;
  std::unique_ptr<DirectConnection> direct_;
};

// A process stopped (SIGSTOP) until resume() or the end of this: it goes on again when the test ends,
// whatever it found. Holds no process until stop(); not a std::optional, which g++ 12 wrongly warns may be
// read uninitialised when optimising.
class Stopped {
 public:
  Stopped() = default;
  explicit Stopped(pid_t pid) { stop(pid); }
  ~Stopped() { resume(); }
  Stopped(const Stopped&) = delete;
  Stopped& operator=(const Stopped&) = delete;

  void stop(pid_t pid) {
    resume();
    pid_ = pid;
    ::kill(pid_, SIGSTOP);
  }
  void resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
};

// A PostgreSQL data source of its own per test on a private cluster (one per suite, through psqlODBC),
// logged in with the cluster's user and password and connected as at start, with a fresh table t.
class PostgresSourceTest : public ::testing::Test {
 protected:
  // table_columns: the column list of t, e.g. "id INTEGER PRIMARY KEY, name VARCHAR(20)".
  explicit PostgresSourceTest(std::string table_columns) : table_columns_(std::move(table_columns)) {}

  static void SetUpTestSuite() { cluster_ = new PostgresCluster; }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(cluster_->running()) << "PostgreSQL cluster: " << cluster_->error();
    install_test_hooks();
    static std::atomic<int> counter{0};
    dsn_ = "vyxpg" + std::to_string(counter++);
    OdbcConfig::instance().add_postgres(dsn_, cluster_->port(), "postgres");
    direct_ = std::make_unique<DirectConnection>(dsn_, &user_, &password_);
    ASSERT_TRUE(direct_->ok()) << direct_->error();
    direct_->exec("DROP TABLE IF EXISTS t");
    direct_->exec("CREATE TABLE t (" + table_columns_ + ")");
    DataSourceEntry entry = data_source(dsn_);
    entry.user_id = user_;
    entry.password = password_;
    set_data_sources({entry});
    connect_all_data_sources();
  }
  void TearDown() override {
    direct_.reset();
    close_test_data_sources();
    set_pool_limits({});
  }

  static inline PostgresCluster* cluster_ = nullptr;
  std::string user_{PostgresCluster::kUser};
  std::string password_{PostgresCluster::kPassword};
  std::string dsn_;
  std::unique_ptr<DirectConnection> direct_;

 private:
  std::string table_columns_;
};

}  // namespace vyx::test
