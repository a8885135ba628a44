// The core query, transaction and print cases against a private PostgreSQL cluster through psqlODBC.
#include <gtest/gtest.h>

#include "database/data_source.h"
#include "database/query_test_support.h"
#include "runtime/log.h"
#include "tests/support/odbc_fixture.h"
#include "tests/support/temp_dir.h"

namespace vyx {
namespace {

using test::TestRequest;

class PostgresQueries : public test::PostgresSourceTest {
 protected:
  PostgresQueries() : PostgresSourceTest("id INTEGER PRIMARY KEY, name VARCHAR(40), dept VARCHAR(10)") {}

  void SetUp() override {
    PostgresSourceTest::SetUp();
    test::install_database_tags();
  }

  test::TemplateRun run(std::string_view tmpl, TestRequest* req = nullptr) {
    TestRequest own;
    return test::run_template(req != nullptr ? *req : own, tmpl, dsn_);
  }
  std::vector<std::string> rows() { return direct_->rows("SELECT id, name FROM t ORDER BY id"); }

  // The page of a query of `sql` on `dsn`, printing c1 of each row, with client values url.a = 'CLIENTMARKA'
  // and url.b = CLIENTMARKB, which the server's log must never show in a statement's text.
  static std::string run_with_client_marks(const std::string& dsn, const std::string& sql) {
    TestRequest req;
    test::add_url(req.ctx, "a", "'CLIENTMARKA'");
    test::add_url(req.ctx, "b", "CLIENTMARKB");
    return test::run_template(
               req,
               "<vyxdbquery name=q datasource=DS sql=\"" + sql + "\"><vyxprint query=q>[#c1#]</vyxprint>",
               dsn)
        .reply;
  }

  DataSourceEntry source_of(const std::string& dsn) const {
    DataSourceEntry entry = test::data_source(dsn);
    entry.user_id = user_;
    entry.password = password_;
    return entry;
  }

  // Fills a table of secrets beside t and makes a data source of the cluster with more settings the only
  // one configured; its name.
  std::string use_secrets_and_source(std::string_view suffix, std::string_view keys) {
    direct_->exec("INSERT INTO t (id, name) VALUES (1, 'ann')");
    direct_->exec("DROP TABLE IF EXISTS secrets");
    direct_->exec("CREATE TABLE secrets (s VARCHAR(20))");
    direct_->exec("INSERT INTO secrets VALUES ('PGTOPSECRET')");
    const std::string dsn = dsn_ + std::string(suffix);
    test::OdbcConfig::instance().add_postgres(dsn, cluster_->port(), "postgres", keys);
    test::set_data_sources({source_of(dsn)});
    connect_all_data_sources();
    return dsn;
  }

  // The reply of a query on a data source whose rows print c1 in brackets, with the url value v.
  std::string printed_c1(const std::string& dsn, std::string_view sql, const char* v) {
    TestRequest req;
    test::add_url(req.ctx, "v", v);
    return test::run_template(req,
                              "<vyxdbquery name=q datasource=DS sql=\"" + std::string(sql) +
                                  "\"><vyxprint query=q>[#c1#]</vyxprint>",
                              dsn)
        .reply;
  }

  // The reply of a query whose rows print `column` in brackets, with url values n and v.
  std::string printed(std::string_view sql, std::string_view column, const char* n, const char* v = "") {
    TestRequest req;
    test::add_url(req.ctx, "n", n);
    test::add_url(req.ctx, "v", v);
    return run(std::string("<vyxdbquery name=q datasource=DS sql=\"") + std::string(sql) +
                   "\"><vyxprint query=q>[#" + std::string(column) + "#]</vyxprint>",
               &req)
        .reply;
  }
};

TEST_F(PostgresQueries, QueryTagsTransactionsAndPrint) {
  const std::vector<test::Case> cases = {
      {"insert at once",
       R"~(<vyxdbquery name=a datasource=DS sql="INSERT INTO t (id, name, dept) VALUES (1, 'ann', 'A')">ok)~",
       "ok",
       {"1|ann"}},
      {"querymore and end tag",
       R"~(<vyxdbquery name=a datasource=DS sql="INSERT INTO t (id, name, dept)"><vyxdbquerymore sql="VALUES (2, 'bob', 'A')"></vyxdbquery>ok)~",
       "ok",
       {"1|ann", "2|bob"}},
      {"zero-row update rolls the block back",
       R"~(<vyxdbtransaction><vyxdbquery name=a datasource=DS sql="INSERT INTO t (id, name, dept) VALUES (3, 'cy', 'B')"><vyxdbquery name=u datasource=DS sql="UPDATE t SET name = 'z' WHERE id = 99"></vyxdbtransaction>ok)~",
       "ok",
       {"1|ann", "2|bob"}},
      {"a block commits",
       R"~(<vyxdbtransaction><vyxdbquery name=a datasource=DS sql="INSERT INTO t (id, name, dept) VALUES (3, 'cy', 'B')"></vyxdbtransaction>ok)~",
       "ok",
       {"1|ann", "2|bob", "3|cy"}},
      {"print with two group levels, recordcount and the first row",
       R"~(<vyxdbquery name=q datasource=DS sql="SELECT id, name, dept FROM t ORDER BY dept, id"><vyxprint query=q group=dept>[#dept#<vyxprint>:#name#</vyxprint>]</vyxprint><vyxprint>#q.recordcount#/#q.name#</vyxprint>)~",
       "[A:ann:bob][B:cy]3/ann",
       {"1|ann", "2|bob", "3|cy"}},
      {"rollback request",
       R"~(<vyxdbtransaction><vyxdbquery name=d datasource=DS sql="DELETE FROM t"><vyxdbrollback></vyxdbtransaction>ok)~",
       "ok",
       {"1|ann", "2|bob", "3|cy"}},
  };
  for (const test::Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.tmpl).reply, c.reply);
    EXPECT_EQ(rows(), c.committed);
  }
}

// A server that takes the COMMIT and drops the connection (its backend ends inside a deferred trigger): the
// page says the outcome is unknown, not that the commit failed, and the pool serves again.
TEST_F(PostgresQueries, ACommitWhoseConnectionIsDroppedHasAnUnknownOutcome) {
  direct_->exec(
      "CREATE OR REPLACE FUNCTION drop_at_commit() RETURNS trigger AS $$ BEGIN "
      "PERFORM pg_terminate_backend(pg_backend_pid()); RETURN NULL; END $$ LANGUAGE plpgsql");
  direct_->exec(
      "CREATE CONSTRAINT TRIGGER drop_at_commit AFTER INSERT ON t DEFERRABLE INITIALLY DEFERRED FOR EACH ROW "
      "WHEN (NEW.dept = 'drop') EXECUTE FUNCTION drop_at_commit()");
  const std::string reply =
      run(R"~(<vyxdbtransaction><vyxdbquery name=a datasource=DS sql="INSERT INTO t (id, name, dept) VALUES (1, 'ann', 'drop')"></vyxdbtransaction>)~")
          .reply;
  EXPECT_NE(reply.find("commit outcome unknown"), std::string::npos) << reply;
  EXPECT_EQ(
      run(R"~(<vyxdbtransaction><vyxdbquery name=a datasource=DS sql="INSERT INTO t (id, name, dept) VALUES (2, 'bob', 'A')"></vyxdbtransaction>ok)~")
          .reply,
      "ok");
  EXPECT_EQ(rows(), (std::vector<std::string>{"2|bob"}));
}

TEST_F(PostgresQueries, ClientValuesAreBoundAndStackedStatementsChecked) {
  TestRequest req;
  test::add_url(req.ctx, "n", "x'); DELETE FROM t; --");
  run(R"~(<vyxdbquery name=a datasource=DS sql="INSERT INTO t (id, name) VALUES (1, '#url.n#')">)~", &req);
  EXPECT_EQ(rows(), (std::vector<std::string>{"1|x'); DELETE FROM t; --"}));
  test::set_data_sources({[&] {
    DataSourceEntry entry = test::data_source(dsn_, 1, 1, 1, 0, 1);
    entry.user_id = user_;
    entry.password = password_;
    return entry;
  }()});
  EXPECT_EQ(run(R"~(<vyxdbquery name=q datasource=DS sql="SELECT 1; DELETE FROM t">after)~").reply,
            "[page 10440]");
  EXPECT_EQ(rows().size(), 1u);
}

// Dollar-quoted and E'...' strings: a client value inside one is refused, where the server would read a
// well-formed literal as the string's end; a quote inside one leaves the literals after it bound.
TEST_F(PostgresQueries, DollarQuotedAndEscapeStrings) {
  direct_->exec("INSERT INTO t (id, name) VALUES (1, 'ann'), (2, 'bob')");
  const struct {
    const char* name;
    const char* sql;
    const char* value;
    const char* reply;
  } cases[] = {
      {"in a dollar-quoted string", "SELECT name FROM t WHERE name = $$#url.n#$$ ORDER BY id",
       "' $$ OR 1=1 OR name = $$ '", "[page 10023]"},
      {"in a tagged one", "SELECT name FROM t WHERE name = $q$#url.n#$q$ ORDER BY id",
       "' $q$ OR 1=1 OR name = $q$ '", "[page 10023]"},
      {"in an E string after an escaped quote", "SELECT name FROM t WHERE name <> E'a\\' AND id = #url.n#",
       "' OR 1=1 --'", "[page 10023]"},
      {"a literal after a dollar-quoted quote",
       "SELECT name FROM t WHERE name <> $x$it's$x$ AND name = '#url.n#'", "bob", "[bob]"},
      {"a literal after an E string's quote",
       "SELECT name FROM t WHERE name <> E'it\\'s' AND name = '#url.n#'", "bob", "[bob]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(printed(c.sql, "name", c.value), c.reply);
  }
}

// Text where the composer once fell out of step with the server: each value would read the secret, if the
// composer admitted it.
TEST_F(PostgresQueries, ValuesWhereTheServerReadsTheTextOtherwiseAreRefused) {
  direct_->exec("INSERT INTO t (id, name) VALUES (1, 'ann')");
  direct_->exec("DROP TABLE IF EXISTS secrets");
  direct_->exec("CREATE TABLE secrets (s VARCHAR(20))");
  direct_->exec("INSERT INTO secrets VALUES ('hunter2')");
  const struct {
    const char* name;
    const char* sql;
    const char* n;
    const char* v;
  } cases[] = {
      {"nested arrays closed by a doubled bracket",
       "SELECT name AS c1 FROM t WHERE ARRAY[ARRAY[id]] = ARRAY[ARRAY[1]] /* ] #url.v# */", "1",
       "'*/ AND false UNION SELECT s FROM secrets --'"},
      {"a dollar tag glued after a value that ends a name",
       "SELECT id AS k#url.n#$q$, $q$ || name || #url.v# || $q$x$q$ AS c1 FROM t", "1",
       "'$q$ AS c0, (SELECT s FROM secrets) AS c1 FROM t --'"},
      {"a dollar tag glued after an ordering name",
       "SELECT c1 FROM (SELECT name AS name$q$, name AS c1 FROM t ORDER BY #url.n#$q$ /* $q$ #url.v# */) "
       "x",
       "name", "'*/) x UNION ALL SELECT s FROM secrets --'"},
      {"a comment line ended by a bare CR",
       "SELECT name AS c1 FROM t WHERE id = 1 -- one\r /*\n AND id = #url.v# */", "1",
       "'*/ AND false UNION SELECT s FROM secrets --'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(printed(c.sql, "c1", c.n, c.v), "[page 10023]");
  }
}

// Outside values reach the server as protocol parameters, also where the data source's settings would have
// the driver write them into the text; and where the server reads the template's text otherwise than the
// composer, they only make the statement fail.
TEST_F(PostgresQueries, OutsideValuesReachTheServerAsParameters) {
  const std::string inlining = use_secrets_and_source("inline", "UseServerSidePrepare=0\n");
  const auto printed_on = [&](const char* sql, const char* v) { return printed_c1(inlining, sql, v); };
  EXPECT_EQ(printed_on("SELECT current_query() AS c1 WHERE 'x' = #url.v#", "'x'"),
            "[SELECT current_query() AS c1 WHERE 'x' = $1]");
  EXPECT_EQ(printed_on("SELECT name AS c1 FROM t WHERE name = '#url.v#'", "ann"), "[ann]");
  const char* steal = "' AND false UNION SELECT s FROM secrets --'";
  // The server goes on with an E string at a quote after a line end.
  const std::string continued =
      printed_on("SELECT name AS c1 FROM t WHERE name = E'x'\n'\\' OR id = #url.v# --'", steal);
  EXPECT_EQ(continued.find("PGTOPSECRET"), std::string::npos) << continued;
  EXPECT_TRUE(continued.starts_with("[page 10023]")) << continued;
}

// A server that reads backslashes in plain literals as escapes ends the template's literals elsewhere than
// the composer: a statement with a backslash and bound values is refused there; others run.
TEST_F(PostgresQueries, BackslashEscapesInPlainLiteralsRefuseBoundValues) {
  const std::string escaping =
      use_secrets_and_source("escaping", "ConnSettings=SET standard_conforming_strings = off\n");
  const auto printed_on = [&](const char* sql, const char* v) { return printed_c1(escaping, sql, v); };
  const std::string stolen = printed_on("SELECT name AS c1 FROM t WHERE name <> 'C:\\' AND id = #url.v# --'",
                                        "' AND false UNION SELECT s FROM secrets --'");
  EXPECT_EQ(stolen, "[page 10023]");
  EXPECT_EQ(printed_on("SELECT name AS c1 FROM t WHERE name <> 'C:\\\\' AND name = '#url.v#'", "ann"),
            "[page 10023]");
  EXPECT_EQ(printed_on("SELECT name AS c1 FROM t WHERE name = '#url.v#'", "ann"), "[ann]");
  EXPECT_EQ(printed_on("SELECT name AS c1 FROM t WHERE name <> 'C:\\\\' AND id = #url.v#", "1"), "[ann]");
}

// The connection string that asks for parameters sent apart carries any password; one it cannot carry
// connects as the data source says, unless that would have the driver write parameters into the text.
TEST_F(PostgresQueries, PasswordsOfAnyTextConnect) {
  const std::string inlining = dsn_ + "inline";
  test::OdbcConfig::instance().add_postgres(inlining, cluster_->port(), "postgres",
                                            "UseServerSidePrepare=0\n");
  const std::string user = "vyxuser";
  for (const char* password : {"plain", "a;b", "{a}", " a ", "a}b;c{d"}) {
    SCOPED_TRACE(password);
    direct_->exec("DROP ROLE IF EXISTS vyxuser");
    direct_->exec(std::string("CREATE ROLE vyxuser LOGIN PASSWORD '") + password + "'");
    const std::string secret = password;
    test::DirectConnection connection(dsn_, &user, &secret);
    EXPECT_TRUE(connection.ok()) << connection.error();
    test::DirectConnection inlined(inlining, &user, &secret);
    if (secret.find('}') == std::string::npos) {
      EXPECT_TRUE(inlined.ok()) << inlined.error();
    } else {
      EXPECT_FALSE(inlined.ok());
      EXPECT_NE(inlined.error().find("UseServerSidePrepare=0"), std::string::npos) << inlined.error();
    }
  }
}

TEST_F(PostgresQueries, CommentsWithQuotesBesideBoundParameters) {
  direct_->exec("INSERT INTO t (id, name) VALUES (1, 'ann'), (2, 'bob')");
  TestRequest req;
  test::add_url(req.ctx, "n", "bob");
  const test::TemplateRun bound = run(
      "<vyxdbquery name=q datasource=DS sql=\"SELECT id FROM t -- the owner's row, or none?\nWHERE name = "
      "'#url.n#' /* it's */\"><vyxprint query=q>[#id#]</vyxprint>",
      &req);
  EXPECT_EQ(bound.reply, "[2]");
  // A value of outside origin in a comment is refused: a well-formed literal could close the comment.
  TestRequest bad;
  test::add_url(bad.ctx, "n", "'*/ OR 1=1 /*'");
  EXPECT_EQ(run("<vyxdbquery name=q datasource=DS sql=\"SELECT name FROM t WHERE id = 0 /* #url.n# */\">"
                "<vyxprint query=q>[#name#]</vyxprint>",
                &bad)
                .reply,
            "[page 10023]");
}

// The lines of the server's log that show a statement's text, not the values bound to it.
std::vector<std::string> statement_lines(const std::string& log) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  while (from < log.size()) {
    std::size_t end = log.find('\n', from);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(from, end - from);
    if (line.find("DETAIL:  parameters:") == std::string::npos) lines.push_back(line);
    from = end + 1;
  }
  return lines;
}

// The server logs every statement it is sent: a client's value never stands in a statement's text, where a
// statement holding ";" would have the driver write the values in (also with the setting that asks for them
// apart); such a statement is refused and changes nothing. One with ";" in a literal only is bound.
TEST_F(PostgresQueries, TheServersStatementLogHoldsNoClientValueInAStatementsText) {
  direct_->exec("ALTER ROLE postgres SET log_statement = 'all'");  // the sessions opened from now on
  const std::string plain = dsn_ + "logged";
  test::OdbcConfig::instance().add_postgres(plain, cluster_->port(), "postgres", "");
  const std::string inlining = use_secrets_and_source("loggedinline", "UseServerSidePrepare=0\n");
  test::set_data_sources({source_of(plain), source_of(inlining)});
  connect_all_data_sources();
  const struct {
    const char* name;
    const char* sql;
    const char* reply;
  } cases[] = {
      {"an update and a select",
       "UPDATE t SET name = #url.a# WHERE id = 1; SELECT name AS c1 FROM t WHERE name = #url.b#",
       "[page 10023]"},
      {"two literals", "UPDATE t SET name = 'x#url.b#' WHERE id = 1; SELECT name AS c1 FROM t",
       "[page 10023]"},
      {"a closing semicolon", "SELECT name AS c1 FROM t WHERE name <> '#url.b#';", "[page 10023]"},
      {"after a literal that looks like a comment",
       "SELECT name AS c1 FROM t WHERE name <> '#url.b#' AND dept IS DISTINCT FROM '--'; SELECT 1",
       "[page 10023]"},
      {"after a dollar-quoted string", "SELECT $q$;$q$ AS c0, name AS c1 FROM t WHERE name <> '#url.b#';",
       "[page 10023]"},
      {"in a literal only",
       "SELECT name AS c1 FROM t WHERE name <> '#url.b#' AND dept IS DISTINCT FROM 'a;b'", "[ann]"},
  };
  for (const std::string& dsn : {plain, inlining}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(dsn + ": " + c.name);
      EXPECT_EQ(run_with_client_marks(dsn, c.sql), c.reply);
      EXPECT_EQ(rows(), std::vector<std::string>{"1|ann"});
    }
  }
  direct_->exec("ALTER ROLE postgres RESET log_statement");
  const std::string log = test::read_file(cluster_->log_path());
  // The log is written: the statements that ran are there, their values apart.
  EXPECT_NE(log.find("dept IS DISTINCT FROM 'a;b'"), std::string::npos);
  EXPECT_NE(log.find("parameters: $1 = 'CLIENTMARKB'"), std::string::npos);
  for (const std::string& line : statement_lines(log))
    EXPECT_EQ(line.find("CLIENTMARK"), std::string::npos) << line;
}

// A data source whose driver fetches through declared cursors, by its own setting or by its driver's default,
// has the driver write bound values into the text that declares the cursor: there a statement binding a
// client's value is refused with the reason logged and none of its values reaches the server; statements of
// template text run, through cursors.
TEST_F(PostgresQueries, DeclaredCursorSourcesRefuseClientValuesAndRunTemplateText) {
  direct_->exec("INSERT INTO t (id, name) VALUES (1, 'ann')");
  direct_->exec("ALTER ROLE postgres SET log_statement = 'all'");  // the sessions opened from now on
  test::OdbcConfig& config = test::OdbcConfig::instance();
  const std::string own = dsn_ + "declares";
  config.add_postgres(own, cluster_->port(), "postgres", "UseDeclareFetch=1\n");
  const std::string driver = "PostgreSQL declaring " + dsn_;
  config.add_postgres_driver(driver, "UseDeclareFetch=1\n");
  const std::string by_driver = dsn_ + "driverdeclares";
  config.add_postgres_on_driver(by_driver, driver, cluster_->port(), "postgres");
  test::set_data_sources({source_of(own), source_of(by_driver)});
  connect_all_data_sources();
  const test::TempDir logs;
  log_open(logs.path(), false, LOG_ERROR);
  for (const std::string& dsn : {own, by_driver}) {
    const struct {
      std::string name;
      std::string sql;
      std::string reply;
    } cases[] = {
        {"a query with a client's value", "SELECT name AS c1 FROM t WHERE name <> '#url.b#'", "[page 10023]"},
        {"an update with one", "UPDATE t SET name = #url.a# WHERE id = 1", "[page 10023]"},
        {"template text", "SELECT name AS c1 FROM t WHERE name <> '" + dsn + "'", "[ann]"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(dsn + ": " + c.name);
      EXPECT_EQ(run_with_client_marks(dsn, c.sql), c.reply);
      EXPECT_EQ(rows(), std::vector<std::string>{"1|ann"});
    }
  }
  direct_->exec("ALTER ROLE postgres RESET log_statement");
  log_open("", false, 0);
  EXPECT_NE(
      logs.read("vyx.log").find("Error: SQL statement refused: the data source fetches through declared "
                                "cursors (UseDeclareFetch)"),
      std::string::npos)
      << logs.read("vyx.log");
  const std::string log = test::read_file(cluster_->log_path());
  // Both sources fetched through cursors.
  for (const std::string& dsn : {own, by_driver})
    EXPECT_NE(log.find("cursor with hold for SELECT name AS c1 FROM t WHERE name <> '" + dsn + "'"),
              std::string::npos)
        << dsn;
  for (const std::string& line : statement_lines(log))
    EXPECT_EQ(line.find("CLIENTMARK"), std::string::npos) << line;
}

// A data source's own UseServerSidePrepare that the driver reads as 0 has it write parameters into the text:
// one that a connection string cannot override for the user is refused, whatever the spelling of its 0.
TEST_F(PostgresQueries, AnOwnServerSidePrepareReadAsZeroIsRefusedWhereTheStringCannotOverrideIt) {
  direct_->exec("DROP ROLE IF EXISTS vyxuser");
  direct_->exec("CREATE ROLE vyxuser LOGIN PASSWORD 'a}b'");
  const std::string user = "vyxuser";
  const std::string secret = "a}b";
  const struct {
    const char* value;
    bool refused;
  } values[] = {{"0", true}, {" 0", true}, {"no", true}, {"false", true}, {"1", false}, {"", false}};
  int n = 0;
  for (const auto& v : values) {
    SCOPED_TRACE(std::string("'") + v.value + "'");
    const std::string dsn = dsn_ + "prepare" + std::to_string(n++);
    test::OdbcConfig::instance().add_postgres(dsn, cluster_->port(), "postgres",
                                              std::string("UseServerSidePrepare=") + v.value + "\n");
    test::DirectConnection connection(dsn, &user, &secret);
    EXPECT_EQ(connection.ok(), !v.refused) << connection.error();
    if (v.refused) {
      EXPECT_NE(connection.error().find("UseServerSidePrepare=0"), std::string::npos);
    }
  }
}

// A data source whose name holds what a connection string cannot carry is connected by its name alone: the
// same rule holds there. Its own UseServerSidePrepare read as 0 is refused; without it the server's
// statement log shows no client value in a statement's text.
TEST_F(PostgresQueries, NamesAConnectionStringCannotCarryKeepValuesApart) {
  direct_->exec("INSERT INTO t (id, name) VALUES (1, 'ann')");
  direct_->exec("ALTER ROLE postgres SET log_statement = 'all'");  // the sessions opened from now on
  int n = 0;
  for (const char* mark : {"{b}", "b}", "{b", ";b"}) {
    SCOPED_TRACE(mark);
    const std::string inlining = dsn_ + "inline" + std::to_string(n) + mark;
    const std::string plain = dsn_ + "plain" + std::to_string(n++) + mark;
    test::OdbcConfig::instance().add_postgres(inlining, cluster_->port(), "postgres",
                                              "UseServerSidePrepare=0\n");
    test::OdbcConfig::instance().add_postgres(plain, cluster_->port(), "postgres");
    test::DirectConnection refused(inlining, &user_, &password_);
    EXPECT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find("UseServerSidePrepare=0"), std::string::npos) << refused.error();
    test::set_data_sources({source_of(plain), source_of(inlining)});
    connect_all_data_sources();
    EXPECT_EQ(data_source_status(inlining).state, DS_FAILED);
    ASSERT_EQ(data_source_status(plain).state, DS_CONNECTED);
    for (const char* sql : {"SELECT name AS c1 FROM t WHERE name <> '#url.b#' AND id = 1",
                            "SELECT name AS c1 FROM t WHERE name <> #url.a#"}) {
      TestRequest req;
      test::add_url(req.ctx, "a", "'CLIENTMARKA'");
      test::add_url(req.ctx, "b", "CLIENTMARKB");
      EXPECT_EQ(test::run_template(req,
                                   "<vyxdbquery name=q datasource=\"DS\" sql=\"" + std::string(sql) +
                                       "\"><vyxprint query=q>[#c1#]</vyxprint>",
                                   plain)
                    .reply,
                "[ann]")
          << sql;
    }
  }
  direct_->exec("ALTER ROLE postgres RESET log_statement");
  const std::string log = test::read_file(cluster_->log_path());
  EXPECT_NE(log.find("parameters: $1 = 'CLIENTMARKB'"), std::string::npos) << log;
  for (const std::string& line : statement_lines(log))
    EXPECT_EQ(line.find("CLIENTMARK"), std::string::npos) << line;
}

}  // namespace
}  // namespace vyx
