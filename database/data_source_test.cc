#include "database/data_source.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "database/register.h"
#include "database/sql_exec.h"
#include "database/test_request.h"
#include "platform/socket.h"
#include "runtime/config_reload.h"
#include "runtime/layer_seams.h"
#include "runtime/log.h"
#include "runtime/strings.h"
#include "template/variables.h"
#include "tests/support/eventually.h"
#include "tests/support/silent_peer.h"
#include "tests/support/temp_dir.h"

namespace vyx {
namespace {

using test::set_data_sources;
using test::TestRequest;

class DataSources : public test::SqliteSourceTest {
 protected:
  int exec(TestRequest& req, const std::string& sql) {
    QueryRecord q;
    q.sql = sql;
    return do_sql(req.ctx, q);
  }
};

TEST_F(DataSources, ConnectedAtStartAndFoundInAnyCase) {
  EXPECT_EQ(data_source_status(dsn_).state, DS_CONNECTED);
  EXPECT_EQ(data_source_status(dsn_).total, 1);
  {
    TestRequest req;
    std::string upper = dsn_;
    for (char& c : upper) c = ascii_upper(c);
    ASSERT_EQ(use_data_source(req.ctx, upper), 1);
    OdbcConnection* first = current_connection(req.ctx);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(data_source_status(dsn_).idle, 0);
    // The request keeps its one connection to the end.
    ASSERT_EQ(use_data_source(req.ctx, dsn_), 1);
    EXPECT_EQ(current_connection(req.ctx), first);
    EXPECT_EQ(data_source_status(dsn_).total, 1);
  }
  EXPECT_EQ(data_source_status(dsn_).idle, 1);
  // A reload leaves a connected source alone.
  connect_all_data_sources();
  EXPECT_EQ(data_source_status(dsn_).total, 1);
}

// The template variable CurDataSource__, which use_data_source sets.
std::string current_data_source(RequestContext& ctx) {
  std::string value = "CurDataSource__";
  return get_variable_element(ctx, value, 0, 1024) == 1 ? value : "(unset)";
}

TEST_F(DataSources, UnknownOrUnconnectedSourceIsRefused) {
  TestRequest req;
  EXPECT_EQ(use_data_source(req.ctx, "nosuch"), 0);
  EXPECT_EQ(current_data_source(req.ctx), "(unset)");
  EXPECT_EQ(req.reply(), "[page 10020]");
  EXPECT_EQ(database_session(req.ctx).last_error_code, "10020");

  // Without a page text for the code, a short text stands in.
  config_update([](ServerConfig& cfg) { cfg.program_dir.clear(); });
  TestRequest plain;
  EXPECT_EQ(use_data_source(plain.ctx, "nosuch"), 0);
  EXPECT_EQ(current_data_source(plain.ctx), "(unset)");
  EXPECT_EQ(plain.reply(), "Do not have the access permission<BR>");
  test::install_test_hooks();

  // Configured but its connection failed at start (its folder is missing); a reload connects it once the
  // database can be reached.
  const std::string folder = test::OdbcConfig::instance().folder() + "/later";
  test::OdbcConfig::instance().add_sqlite_file("later", folder + "/later.db");
  set_data_sources({test::data_source(dsn_), test::data_source("later")});
  connect_all_data_sources();
  EXPECT_EQ(data_source_status("later").state, DS_FAILED);
  TestRequest refused;
  EXPECT_EQ(use_data_source(refused.ctx, "later"), 0);
  EXPECT_EQ(refused.reply(), "[page 10020]");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  connect_all_data_sources();
  EXPECT_EQ(data_source_status("later").state, DS_CONNECTED);
  TestRequest ok;
  EXPECT_EQ(use_data_source(ok.ctx, "LATER"), 1);
}

// A reload while an earlier attempt for a data source still waits for its server makes no second attempt:
// the first one's outcome stands.
TEST_F(DataSources, AReloadDuringAnAttemptLeavesItToFinish) {
  UniqueFd silent = tcp_listen("127.0.0.1", 0, 4);
  ASSERT_TRUE(silent);
  test::OdbcConfig::instance().add_postgres("silent", bound_port(silent.get()), "postgres");
  set_data_sources({test::data_source("silent")});
  set_pool_limits({.login_timeout_seconds = 5});
  UniqueFd held;
  std::jthread start([] { connect_all_data_sources(); });
  pollfd pending{silent.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&pending, 1, 30000), 1);
  held = accept_connection(silent.get());

  connect_all_data_sources();
  EXPECT_EQ(::poll(&pending, 1, 0), 0) << "a second attempt reached the server";
  EXPECT_EQ(data_source_status("silent").state, DS_NOT_TRIED);
  EXPECT_EQ(data_source_status("silent").total, 1);

  held.reset();
  silent.reset();
  start.join();
  EXPECT_EQ(data_source_status("silent").state, DS_FAILED);
  EXPECT_EQ(data_source_status("silent").total, 0);
}

bool eventually(const std::function<bool()>& done) {
  return test::eventually(done, std::chrono::seconds(5));
}

// Reads what the peer sent so far; false once the peer has closed the connection.
bool still_open(int fd) {
  char buf[512];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// A data source that is not connected, whether it never connected or lost every connection later, is tried
// again in the background until it connects, with no reload and no page asking.
TEST_F(DataSources, TheBackgroundTriesAgainASourceThatIsNotConnected) {
  set_pool_limits({.login_timeout_seconds = 5, .retry_first_ms = 20, .retry_most_ms = 100});
  for (const bool lost_later : {false, true}) {
    SCOPED_TRACE(lost_later ? "lost every connection" : "did not connect at the start");
    // A SQLite database in a folder that comes and goes: the driver cannot connect while it is away.
    const std::string name = dsn_ + (lost_later ? "lost" : "late");
    const std::string folder = test::OdbcConfig::instance().folder() + "/" + name;
    const std::string away = folder + "-away";
    test::OdbcConfig::instance().add_sqlite_file(name, folder + "/db.sqlite");
    set_data_sources({test::data_source(dsn_), test::data_source(name)});
    if (lost_later) {
      ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    }
    connect_all_data_sources();
    if (lost_later) {
      ASSERT_EQ(data_source_status(name).state, DS_CONNECTED);
      {
        TestRequest req;  // its one connection fails at the connection level and is discarded
        ASSERT_EQ(use_data_source(req.ctx, name), 1);
        database_session(req.ctx).current->broken = true;
      }
      ASSERT_EQ(::rename(folder.c_str(), away.c_str()), 0);
      TestRequest refused;  // no new connection can be made
      EXPECT_EQ(use_data_source(refused.ctx, name), 0);
      EXPECT_EQ(refused.reply(), "[page 10020]");
    }
    EXPECT_EQ(data_source_status(name).state, DS_FAILED);
    EXPECT_EQ(data_source_status(name).total, 0);
    // Started only now, so that none of its attempts holds a slot while the lines above look.
    const DataSourceRetries retries;
    // Once it can connect, it connects with nobody asking.
    ASSERT_EQ(lost_later ? ::rename(away.c_str(), folder.c_str()) : ::mkdir(folder.c_str(), 0700), 0);
    EXPECT_TRUE(eventually([&] {
      const PoolStatus status = data_source_status(name);
      return status.state == DS_CONNECTED && status.idle == 1;
    }));
    TestRequest ok;
    ASSERT_EQ(use_data_source(ok.ctx, name), 1);
    EXPECT_EQ(exec(ok, "SELECT 1"), 1) << ok.reply();
  }
}

// A data source that failed answers at once, also while the background tries it again against a server that
// takes the connection and never answers: only a first attempt is waited for.
TEST_F(DataSources, AFailedSourceAnswersAtOnceWhileItIsTriedAgain) {
  int port = 0;
  {
    const UniqueFd probe = tcp_listen("127.0.0.1", 0, 1);
    ASSERT_TRUE(probe);
    port = bound_port(probe.get());
  }
  const std::string name = dsn_ + "refused";
  test::OdbcConfig::instance().add_postgres(name, port, "postgres");
  set_data_sources({test::data_source(dsn_), test::data_source(name)});
  set_pool_limits({.login_timeout_seconds = 5, .statement_timeout_ms = 60000, .retry_first_ms = 20});
  connect_all_data_sources();
  ASSERT_EQ(data_source_status(name).state, DS_FAILED);

  UniqueFd silent = tcp_listen("127.0.0.1", static_cast<uint16_t>(port), 4);
  ASSERT_TRUE(silent);
  const DataSourceRetries retries;
  pollfd pending{silent.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&pending, 1, 30000), 1);
  UniqueFd held = accept_connection(silent.get());
  ASSERT_TRUE(held);
  TestRequest page;
  EXPECT_EQ(use_data_source(page.ctx, name), 0);
  EXPECT_EQ(page.reply(), "[page 10020]");
  EXPECT_TRUE(test::still_open(held.get())) << "the page waited for the background's attempt";
  EXPECT_EQ(data_source_status(name).busy, 0);
  held.reset();
  silent.reset();
}

// A reload that removes a data source while it is being connected: the connection it gets is closed, not
// pooled.
TEST_F(DataSources, AnAttemptForARemovedSourceClosesItsConnection) {
  const std::string name = dsn_ + "removed";
  test::OdbcConfig::instance().add_sqlite_file(name, test::OdbcConfig::instance().folder() + "/removed.db");
  set_data_sources({test::data_source(dsn_), test::data_source(name)});
  DataSourceAttempts attempts;  // claimed: being connected
  set_data_sources({test::data_source(dsn_)});
  attempts.run();
  EXPECT_EQ(data_source_status(name).idle, 0);
  EXPECT_EQ(data_source_status(name).total, 0);
  EXPECT_NE(data_source_status(name).state, DS_CONNECTED);
}

// The reload's look at the data sources closes the idle connections of one the configuration no longer names
// at once and its leased ones as they come back.
TEST_F(DataSources, ASourceNoLongerConfiguredHasItsConnectionsClosed) {
  const std::string name = dsn_ + "leaving";
  test::OdbcConfig::instance().add_sqlite(name);
  set_data_sources({test::data_source(dsn_), test::data_source(name)});
  connect_all_data_sources();
  auto holder = std::make_unique<TestRequest>();
  ASSERT_EQ(use_data_source(holder->ctx, name), 1);
  {
    TestRequest other;  // a second connection, idle once this ends
    ASSERT_EQ(use_data_source(other.ctx, name), 1);
  }
  ASSERT_EQ(data_source_status(name).total, 2);
  set_data_sources({test::data_source(dsn_)});
  retry_data_sources_now();
  EXPECT_EQ(data_source_status(name).idle, 0);
  EXPECT_EQ(data_source_status(name).total, 1);
  holder.reset();
  EXPECT_EQ(data_source_status(name).total, 0);
  EXPECT_EQ(data_source_status(dsn_).total, 1);  // the data source kept is left alone
}

// A login that fails while the data source has connections answers only the page that made it: that page
// waits for a connection given back, within its statement time-out, and the data source stays up.
TEST_F(DataSources, AFailedLoginLeavesASourceWithConnectionsUp) {
  const test::TempDir logs;
  log_open(logs.path(), false, LOG_ERROR);
  // A SQLite database in a folder that goes away: the driver can make no new connection then.
  const std::string name = dsn_ + "capped";
  const std::string folder = test::OdbcConfig::instance().folder() + "/" + name;
  const std::string away = folder + "-away";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  test::OdbcConfig::instance().add_sqlite_file(name, folder + "/db.sqlite");
  set_data_sources({test::data_source(dsn_), test::data_source(name)});
  connect_all_data_sources();
  const auto refusals = [&] {
    const std::string log = logs.read("vyx.log");
    std::size_t n = 0;
    for (std::size_t at = log.find("login refused for datasource: " + name); at != std::string::npos;
         at = log.find("login refused for datasource: " + name, at + 1))
      ++n;
    return n;
  };
  for (const bool given_back : {false, true}) {
    SCOPED_TRACE(given_back ? "a connection is given back meanwhile" : "none is given back");
    set_pool_limits({.login_timeout_seconds = 5, .statement_timeout_ms = given_back ? 60000 : 200});
    auto holder = std::make_unique<TestRequest>();
    ASSERT_EQ(use_data_source(holder->ctx, name), 1);
    ASSERT_EQ(::rename(folder.c_str(), away.c_str()), 0);
    TestRequest page;
    if (given_back) {
      std::jthread asking([&] { EXPECT_EQ(use_data_source(page.ctx, name), 1) << page.reply(); });
      EXPECT_TRUE(eventually([&] { return refusals() == 2; })) << refusals();
      holder.reset();
    } else {
      EXPECT_EQ(use_data_source(page.ctx, name), 0);
      EXPECT_EQ(page.reply(), "[page 10020]");
      holder.reset();
    }
    EXPECT_EQ(data_source_status(name).state, DS_CONNECTED);
    ASSERT_EQ(::rename(away.c_str(), folder.c_str()), 0);
  }
  TestRequest next;  // on the connection given back
  ASSERT_EQ(use_data_source(next.ctx, name), 1) << next.reply();
  EXPECT_EQ(exec(next, "SELECT 1"), 1) << next.reply();
  EXPECT_EQ(data_source_status(name).total, 1);
  log_open("", false, 0);
  const std::string log = logs.read("vyx.log");
  EXPECT_EQ(log.find("PreConnection failed"), std::string::npos) << log;
  EXPECT_NE(log.find("Error: no free connection to datasource, its server refused another login: " + name),
            std::string::npos)
      << log;
}

// A page that makes a data source's first attempt against a server that never answers stops waiting at its
// statement time-out while the login goes on by itself; the login, bounded by that time-out too, marks the
// data source down when it ends and frees its slot.
TEST_F(DataSources, APageWhoseLoginHangsReturnsByItsStatementTimeOut) {
  UniqueFd silent = tcp_listen("127.0.0.1", 0, 4);
  ASSERT_TRUE(silent);
  const std::string name = dsn_ + "hung";
  test::OdbcConfig::instance().add_postgres(name, bound_port(silent.get()), "postgres");
  set_data_sources({test::data_source(dsn_), test::data_source(name)});  // never tried
  set_pool_limits({.login_timeout_seconds = 30, .statement_timeout_ms = 200});
  TestRequest page;
  UniqueFd held;
  {
    std::jthread asking([&] { EXPECT_EQ(use_data_source(page.ctx, name), 0); });
    pollfd pending{silent.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&pending, 1, 30000), 1);
    held = accept_connection(silent.get());
    ASSERT_TRUE(held);
  }
  EXPECT_EQ(page.reply(), "[page 10020]");
  EXPECT_TRUE(still_open(held.get())) << "the page waited for the login";
  EXPECT_EQ(data_source_status(name).busy, 0);
  EXPECT_TRUE(test::eventually([&] {
    const PoolStatus status = data_source_status(name);
    return status.state == DS_FAILED && status.total == 0;
  }));
}

// A reload tries the data sources not connected in the background and comes back before their logins end,
// while the others serve; a page that needs a data source whose attempt is under way waits for the attempt,
// at most the statement time-out, holding a place among the requests busy with it.
TEST_F(DataSources, AReloadConnectsInTheBackgroundAndPagesWaitForTheAttempt) {
  UniqueFd silent = tcp_listen("127.0.0.1", 0, 4);
  ASSERT_TRUE(silent);
  const std::string name = dsn_ + "silent";
  test::OdbcConfig::instance().add_postgres(name, bound_port(silent.get()), "postgres");
  set_pool_limits({.login_timeout_seconds = 5, .statement_timeout_ms = 200});
  LayerSeams seams = layer_seams();
  add_database_seams(seams);
  install_layer_seams(seams);
  const DataSourceRetries retries;
  config_set_program_dir(config_snapshot()->program_dir);
  const std::string ini = config_snapshot()->program_dir + "/doruze.ini";
  {
    std::FILE* file = std::fopen(ini.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fprintf(file, "[ODBC]\nSQLDataSource1=%s\nSQLDataSource2=%s\n", dsn_.c_str(), name.c_str());
    std::fclose(file);
    ::chmod(ini.c_str(), 0600);
  }
  config_reload();
  ::unlink(ini.c_str());

  // The attempt reaches the silent server after the reload came back.
  pollfd pending{silent.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&pending, 1, 30000), 1);
  UniqueFd held = accept_connection(silent.get());
  ASSERT_TRUE(held);
  TestRequest other;
  ASSERT_EQ(use_data_source(other.ctx, dsn_), 1);
  EXPECT_EQ(exec(other, "SELECT 1"), 1) << other.reply();
  TestRequest timed_out;
  EXPECT_EQ(use_data_source(timed_out.ctx, name), 0);
  EXPECT_EQ(timed_out.reply(), "[page 10020]");
  EXPECT_TRUE(still_open(held.get())) << "the attempt ended before the page's wait";

  // A page still waiting learns the attempt's end at once.
  set_pool_limits({.login_timeout_seconds = 5, .statement_timeout_ms = 60000});
  TestRequest waiting;
  std::thread page([&] { EXPECT_EQ(use_data_source(waiting.ctx, name), 0); });
  EXPECT_TRUE(eventually([&] { return data_source_status(name).busy == 1; }));
  held.reset();
  silent.reset();
  page.join();
  EXPECT_EQ(waiting.reply(), "[page 10020]");
  EXPECT_EQ(data_source_status(name).state, DS_FAILED);
  EXPECT_EQ(data_source_status(name).busy, 0);
  test::install_test_hooks();
}

// A reload publishes the data sources it adds before it tries them: a page asked in between makes the first
// attempt itself and gets rows, or the 10020 page with its line, never an empty page. Also with reloads and
// pages side by side.
TEST_F(DataSources, ASourceAReloadAddedAnswersItsFirstPagesWithRowsOrRefuses) {
  const test::TempDir logs;
  log_open(logs.path(), false, LOG_ERROR);
  const std::string added = dsn_ + "added";
  const std::string missing = dsn_ + "missing";
  test::OdbcConfig::instance().add_sqlite(added);
  test::OdbcConfig::instance().add_sqlite_file(missing, test::OdbcConfig::instance().folder() + "/none/x.db");
  set_data_sources({test::data_source(dsn_), test::data_source(added), test::data_source(missing)});
  TestRequest page;
  ASSERT_EQ(use_data_source(page.ctx, added), 1) << page.reply();
  EXPECT_EQ(exec(page, "SELECT 1"), 1) << page.reply();
  EXPECT_EQ(data_source_status(added).state, DS_CONNECTED);
  TestRequest refused;
  EXPECT_EQ(use_data_source(refused.ctx, missing), 0);
  EXPECT_EQ(refused.reply(), "[page 10020]");
  EXPECT_EQ(data_source_status(missing).state, DS_FAILED);
  log_open("", false, 0);
  EXPECT_NE(logs.read("vyx.log").find("Error: datasource not connected: " + missing), std::string::npos)
      << logs.read("vyx.log");

  const DataSourceRetries retries;
  for (int round = 0; round < 10; ++round) {
    const std::string name = dsn_ + "round" + std::to_string(round);
    test::OdbcConfig::instance().add_sqlite(name);
    std::atomic<bool> published{false};
    std::vector<std::string> replies(4);
    std::vector<std::thread> pages;
    for (std::string& reply : replies) {
      pages.emplace_back([&] {
        while (!published.load()) std::this_thread::yield();
        TestRequest req;
        if (use_data_source(req.ctx, name) == 1) exec(req, "SELECT 'row' AS v");
        reply = req.reply();
      });
    }
    set_data_sources({test::data_source(dsn_), test::data_source(name)});
    published.store(true);
    retry_data_sources_now();
    for (std::thread& t : pages) t.join();
    for (const std::string& reply : replies)
      EXPECT_TRUE(reply.find("row") != std::string::npos || reply == "[page 10020]") << "'" << reply << "'";
  }
}

TEST_F(DataSources, RightsPerStatementKind) {
  struct Case {
    DataSourceEntry entry;
    const char* sql;
    const char* page;  // "" allowed
  };
  const Case cases[] = {
      {test::data_source(dsn_, 0), "SELECT * FROM t", "10410"},
      {test::data_source(dsn_, 1, 0), "INSERT INTO t (id) VALUES (1)", "10420"},
      {test::data_source(dsn_, 1, 1, 0), "UPDATE t SET id = 2", "10430"},
      {test::data_source(dsn_, 1, 1, 1, 0), "DELETE FROM t", "10440"},
      {test::data_source(dsn_, 1, 1, 1, 1, 0), "DROP TABLE t", "10450"},
      {test::data_source(dsn_, 1, 1, 1, 0), "SELECT 1; DELETE FROM t", "10440"},
      {test::data_source(dsn_, 0), "SELECT 1; DELETE FROM t", "10410"},
      {test::data_source(dsn_, 1, 1, 1, 0), "SELECT 'delete' FROM t -- delete", ""},
      {test::data_source(dsn_, 1, 0, 0, 0, 0), "SELECT last_update, inserted FROM t /* update */", ""},
      {test::data_source(dsn_, 1, 1, 0), "SELECT * FROM t FOR UPDATE", "10430"},
  };
  for (const Case& c : cases) {
    set_data_sources({c.entry});
    TestRequest req;
    EXPECT_EQ(check_statement_rights(req.ctx, dsn_, c.sql), c.page[0] == '\0' ? 1 : 0) << c.sql;
    EXPECT_EQ(req.reply(), c.page[0] == '\0' ? "" : "[page " + std::string(c.page) + "]") << c.sql;
  }
  set_data_sources({test::data_source(dsn_)});
  TestRequest req;
  EXPECT_EQ(check_select_right(req.ctx, "unknown"), 0);
  EXPECT_EQ(check_dml_right(req.ctx, dsn_, 5), 0);  // no such kind: no page either
  EXPECT_EQ(req.reply(), "[page 10410]");
  set_data_sources({});
  TestRequest none;
  EXPECT_EQ(check_dml_right(none.ctx, dsn_, SQL_KIND_INSERT), 0);
  EXPECT_EQ(none.reply(), "");  // no data source configured at all: no page
}

TEST_F(DataSources, OpenTransactionIsRolledBackWhenTheLeaseReturns) {
  {
    TestRequest req;
    req.ctx.transaction_state = 1;
    ASSERT_EQ(use_data_source(req.ctx, dsn_), 1);
    EXPECT_TRUE(transaction_list_contains(req.ctx));
    EXPECT_FALSE(current_connection(req.ctx)->autocommit());
    ASSERT_EQ(exec(req, "INSERT INTO t (id) VALUES (1)"), 1);
  }  // the request ends inside its block
  EXPECT_EQ(direct_->rows("SELECT COUNT(*) FROM t"), std::vector<std::string>{"0"});
  {
    TestRequest req;  // the same connection, back in automatic commit
    ASSERT_EQ(use_data_source(req.ctx, dsn_), 1);
    EXPECT_TRUE(current_connection(req.ctx)->autocommit());
    ASSERT_EQ(exec(req, "INSERT INTO t (id) VALUES (2)"), 1);
  }
  EXPECT_EQ(direct_->rows("SELECT id FROM t"), std::vector<std::string>{"2"});
  EXPECT_EQ(data_source_status(dsn_).total, 1);
}

TEST_F(DataSources, BlockCommitsOrRollsBackEveryConnectionItUsed) {
  const std::string second = dsn_ + "b";
  test::OdbcConfig::instance().add_sqlite(second);
  test::DirectConnection other(second);
  other.exec("CREATE TABLE t (id INTEGER)");
  set_data_sources({test::data_source(dsn_), test::data_source(second)});
  connect_all_data_sources();
  for (const bool commit : {false, true}) {
    TestRequest req;
    req.ctx.transaction_state = 1;
    ASSERT_EQ(use_data_source(req.ctx, dsn_), 1);
    ASSERT_EQ(exec(req, "INSERT INTO t (id) VALUES (1)"), 1);
    ASSERT_EQ(use_data_source(req.ctx, dsn_), 1);    // listed once
    req.ctx.transaction_state = -1;                  // a rollback was asked for ...
    ASSERT_EQ(use_data_source(req.ctx, second), 1);  // ... and a source first used now still joins
    ASSERT_EQ(exec(req, "INSERT INTO t (id) VALUES (1)"), 1);
    EXPECT_EQ(database_session(req.ctx).transaction.size(), 2u);
    EXPECT_EQ(end_transaction(req.ctx, commit), 1);
    EXPECT_TRUE(database_session(req.ctx).transaction.empty());
    EXPECT_TRUE(current_connection(req.ctx)->autocommit());
    const std::vector<std::string> expected{commit ? "1" : "0"};
    EXPECT_EQ(direct_->rows("SELECT COUNT(*) FROM t"), expected);
    EXPECT_EQ(other.rows("SELECT COUNT(*) FROM t"), expected);
  }
}

TEST_F(DataSources, BoundedWaitForAFreeConnection) {
  set_pool_limits({.max_connections = 1, .wait_ms = 20, .login_timeout_seconds = 5});
  auto holder = std::make_unique<TestRequest>();
  ASSERT_EQ(use_data_source(holder->ctx, dsn_), 1);
  TestRequest waiting;
  EXPECT_EQ(use_data_source(waiting.ctx, dsn_), 0);
  EXPECT_EQ(waiting.reply(), "[page 10020]");
  holder.reset();
  TestRequest next;
  EXPECT_EQ(use_data_source(next.ctx, dsn_), 1);
}

TEST_F(DataSources, BrokenConnectionIsDiscarded) {
  {
    TestRequest req;  // a statement error is no connection failure
    ASSERT_EQ(use_data_source(req.ctx, dsn_), 1);
    EXPECT_EQ(exec(req, "SELECT * FROM no_such_table"), 0);
    EXPECT_FALSE(database_session(req.ctx).current->broken);
  }
  EXPECT_EQ(data_source_status(dsn_).idle, 1);
  OdbcConnection* broken = nullptr;
  {
    TestRequest req;
    ASSERT_EQ(use_data_source(req.ctx, dsn_), 1);
    broken = current_connection(req.ctx);
    database_session(req.ctx).current->broken = true;  // as a class 08 state marks it
  }
  EXPECT_EQ(data_source_status(dsn_).total, 0);
  TestRequest req;
  ASSERT_EQ(use_data_source(req.ctx, dsn_), 1);  // a fresh connection is made
  EXPECT_EQ(exec(req, "INSERT INTO t (id) VALUES (5)"), 1);
  EXPECT_EQ(data_source_status(dsn_).total, 1);
  (void)broken;
}

// A data source never takes more than its share of the workers: with as many requests busy with it as the
// limit allows (waiting for one of its connections, or running a statement on it), a request that needs it is
// refused at once instead of waiting behind them.
TEST_F(DataSources, PastTheBusyLimitARequestIsRefusedAtOnce) {
  // Seconds of SQLite work, ended by the statement's time-out.
  const std::string long_statement =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 6000000) SELECT count(*) "
      "FROM c";
  struct Case {
    const char* name;
    int32_t max_connections;
    bool busy_runs_a_statement;  // else it waits for the connection the test's request holds
  };
  for (const Case c : {Case{"waiting for a connection", 1, false}, Case{"running a statement", 2, true}}) {
    SCOPED_TRACE(c.name);
    set_pool_limits({.max_connections = c.max_connections,
                     .wait_ms = 4000,
                     .login_timeout_seconds = 5,
                     .busy_limit = 1,
                     .statement_timeout_ms = 1000});
    auto mine = std::make_unique<TestRequest>();
    ASSERT_EQ(use_data_source(mine->ctx, dsn_), 1);
    std::atomic<bool> busy_done{false}, busy_leased{false};
    std::thread busy([&] {
      TestRequest req;
      const bool leased = use_data_source(req.ctx, dsn_) == 1;
      busy_leased = true;
      if (leased && c.busy_runs_a_statement) exec(req, long_statement);
      busy_done = true;
    });
    // Busy running its statement, not still making its connection: between the two it holds no place.
    EXPECT_TRUE(eventually(
        [&] { return (!c.busy_runs_a_statement || busy_leased) && data_source_status(dsn_).busy == 1; }));
    TestRequest refused;
    if (c.busy_runs_a_statement) {
      EXPECT_EQ(exec(*mine, "SELECT 1"), 0);  // a statement on a connection already held
      EXPECT_EQ(mine->reply(), "[page 10020]");
    } else {
      EXPECT_EQ(use_data_source(refused.ctx, dsn_), 0);
      EXPECT_EQ(refused.reply(), "[page 10020]");
    }
    EXPECT_FALSE(busy_done);  // refused while the busy one still waits or runs
    mine.reset();
    busy.join();
    EXPECT_EQ(data_source_status(dsn_).busy, 0);
  }
  TestRequest after;
  ASSERT_EQ(use_data_source(after.ctx, dsn_), 1);
  EXPECT_EQ(exec(after, "SELECT 1"), 1) << after.reply();
}

// Many requests on one data source at once: each has a connection no other request holds meanwhile.
TEST_F(DataSources, ConcurrentRequestsNeverShareAConnection) {
  set_pool_limits({.max_connections = 3, .wait_ms = 60000, .login_timeout_seconds = 5});
  std::mutex mutex;
  std::map<const OdbcConnection*, int> holders;
  int shared_use = 0;
  constexpr int kThreads = 8, kRequests = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequests; ++i) {
        TestRequest req;
        if (use_data_source(req.ctx, dsn_) != 1) continue;
        const OdbcConnection* conn = current_connection(req.ctx);
        {
          std::lock_guard lock(mutex);
          if (holders[conn]++ != 0) ++shared_use;
        }
        QueryRecord q;
        q.sql = "INSERT INTO t (id, name) VALUES (?, ?)";
        q.params = {std::to_string(t * 1000 + i), "n"};
        do_sql(req.ctx, q);
        std::lock_guard lock(mutex);
        --holders[conn];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(shared_use, 0);
  EXPECT_LE(data_source_status(dsn_).total, 3);
  EXPECT_EQ(direct_->rows("SELECT COUNT(*) FROM t"),
            std::vector<std::string>{std::to_string(kThreads * kRequests)});
}

}  // namespace
}  // namespace vyx
