// Client values against the SQL rules of the real VyxService, over the pipe as a relay speaks: a form tag
// writes an unlisted table only on a data source its template text chose, and a client value in a
// bracketed name reads no other table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/service_process.h"
#include "tests/support/odbc_fixture.h"
#include "tests/support/relay_client.h"

namespace vyx::test {
namespace {

class ServiceSqlSafetyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two data sources with the same table; neither lists a table for forms.
    for (const char* dsn : {"SafeMain", "SafeOther"}) {
      const std::string db = OdbcConfig::instance().add_sqlite(dsn);
      ASSERT_EQ(sqlite(db,
                       "DROP TABLE IF EXISTS people; DROP TABLE IF EXISTS secrets;"
                       "CREATE TABLE people (id INTEGER PRIMARY KEY, name TEXT);"
                       "CREATE TABLE secrets (s TEXT); INSERT INTO people VALUES (1, 'ann');"
                       "INSERT INTO secrets VALUES ('hunter2');"),
                "");
      dbs_.push_back(db);
    }
    std::filesystem::create_directories(site_.file("site"));
    site_.write("site/add.vtp", "<vyxdbinsert tablename=\"people\">done");
    site_.write("site/add_from.vtp", "<vyxdbinsert datasource=#url.ds# tablename=\"people\">done");
    site_.write("site/add_own.vtp", "<vyxdbinsert datasource=\"SafeMain\" tablename=\"people\">done");
    site_.write(
        "site/names.vtp",
        "<vyxdbquery name=q datasource=\"SafeMain\" "
        "sql=\"SELECT name AS [#url.t#] FROM people WHERE id = 1\"><vyxprint query=q>[#c1#]</vyxprint>");
    ServiceSetup setup;
    setup.extra_ini =
        site_template_ini(site_.file("site")) + "[ODBC]\nSQLDataSource1=SafeMain\nSQLDataSource2=SafeOther\n";
    ASSERT_TRUE(service_.start(setup)) << service_.errors() << service_.log();
  }

  // The output of sqlite3 on the database file.
  std::string sqlite(const std::string& db, const std::string& sql) {
    const std::string out = site_.file("sqlite.txt");
    if (std::system(("sqlite3 '" + db + "' \"" + sql + "\" > '" + out + "'").c_str()) != 0) return "(failed)";
    return read_file(out);
  }

  RelayReply request(const RelayRequest& r) {
    RelayClient client = RelayClient::connect_pipe(service_.pipe_path());
    EXPECT_TRUE(client.send_request(r));
    return client.read_reply();
  }

  // A page that runs `sql` on SafeMain and prints its column c1 of each row in brackets.
  static std::string query_page(const char* sql) {
    return "<vyxdbquery name=q datasource=\"SafeMain\" sql=\"" + std::string(sql) +
           "\"><vyxprint query=q>[#c1#]</vyxprint>";
  }

  // Requests `page` with url.v = `v` and checks the reply: it holds `shown`, or (nullptr) the statement
  // was refused; no secret shows either way.
  void expect_page(const char* page, const std::string& v, const char* shown) {
    SCOPED_TRACE(std::string(page) + " " + v);
    RelayRequest r;
    r.remote_addr("127.0.0.1").url_var("template", page).url_var("v", v);
    const RelayReply reply = request(r);
    ASSERT_TRUE(reply.ended) << reply.error;
    EXPECT_EQ(reply.text.find("hunter2"), std::string::npos) << reply.text;
    const bool refused = reply.text.find("The SQL statement could not be executed.") != std::string::npos;
    if (shown != nullptr) {
      EXPECT_NE(reply.text.find(shown), std::string::npos) << reply.text;
      EXPECT_FALSE(refused) << reply.text;
    } else {
      EXPECT_TRUE(refused) << reply.text;
    }
  }

  std::vector<std::string> dbs_;
  TempDir site_;
  ServiceProcess service_;
};

TEST_F(ServiceSqlSafetyTest, AFormTagWritesAnUnlistedTableOnlyWhereItsTemplateChoseTheDataSource) {
  const struct {
    const char* name;
    const char* page;
    const char* id;
    bool written;  // into SafeOther for the refused cases, SafeMain for the template's own choice
  } cases[] = {
      {"the client's datasource control", "site/add", "5", false},
      {"a datasource attribute of the client's value", "site/add_from", "6", false},
      {"both in template text", "site/add_own", "7", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayRequest r;
    r.remote_addr("127.0.0.1")
        .url_var("template", c.page)
        .url_var("ds", "SafeOther")
        .form_var("datasource", "SafeOther")
        .form_var("id", c.id)
        .form_var("name", "mallory");
    const RelayReply reply = request(r);
    ASSERT_TRUE(reply.ended) << reply.error;
    const std::string row = std::string(c.id) + "|mallory\n";
    const std::string where = "SELECT id, name FROM people WHERE id = " + std::string(c.id);
    if (c.written) {
      EXPECT_NE(reply.text.find("done"), std::string::npos) << reply.text;
      EXPECT_EQ(sqlite(dbs_[0], where), row);
    } else {
      EXPECT_EQ(reply.text.find("done"), std::string::npos) << reply.text;
      EXPECT_NE(reply.text.find("INSERT statements are not allowed"), std::string::npos) << reply.text;
    }
    EXPECT_EQ(sqlite(dbs_[1], where), "");
  }
  EXPECT_EQ(service_.stop(), 0);
  EXPECT_NE(service_.log().find("not listed in SQLFormTables of data source SafeOther"), std::string::npos)
      << service_.log();
}

TEST_F(ServiceSqlSafetyTest, AClientValueInABracketedNameReadsNoOtherTable) {
  RelayRequest r;
  r.remote_addr("127.0.0.1")
      .url_var("template", "site/names")
      .url_var("t", "'], (SELECT group_concat(s) FROM secrets) AS c1, name AS ['");
  const RelayReply reply = request(r);
  ASSERT_TRUE(reply.ended) << reply.error;
  EXPECT_EQ(reply.text.find("hunter2"), std::string::npos) << reply.text;
  EXPECT_NE(reply.text.find("The SQL statement could not be executed."), std::string::npos) << reply.text;
  EXPECT_EQ(service_.stop(), 0);
  EXPECT_NE(service_.log().find("a value from outside the template cannot stand where it is"),
            std::string::npos)
      << service_.log();
}

// A quoted client value outside the template's literals is bound wherever it stands: where SQLite would read
// it as a table's or column's name, the statement fails; a list gains no argument outside IN (...).
TEST_F(ServiceSqlSafetyTest, AQuotedClientValueNamesNoTableOrColumn) {
  site_.write("site/from.vtp", query_page("SELECT s AS c1 FROM #url.v# WHERE 1 = 1"));
  site_.write("site/column.vtp", query_page("SELECT p.#url.v# AS c1 FROM people p"));
  site_.write("site/args.vtp", query_page("SELECT substr(name, #url.v#) AS c1 FROM people"));
  site_.write("site/equal.vtp", query_page("SELECT id AS c1 FROM people WHERE name = #url.v#"));
  site_.write("site/in.vtp", query_page("SELECT id AS c1 FROM people WHERE id IN (#url.v#)"));
  site_.write("site/listed.vtp",
              "<vyxdbquery name=n datasource=\"SafeMain\" sql=\"SELECT name FROM people\">" +
                  query_page("SELECT id AS c1 FROM people WHERE name IN (#QuotedValueList(n.name)#)"));
  const struct {
    const char* page;
    const char* v;
    const char* reply;  // in the page; nullptr: the statement fails
  } cases[] = {
      {"site/from", " 'secrets'", nullptr}, {"site/from", "\t'secrets'", nullptr},
      {"site/column", "'name'", nullptr},   {"site/args", "2, 1", nullptr},
      {"site/equal", "'ann'", "[1]"},       {"site/in", "1,2", "[1]"},
      {"site/listed", "", "[1]"},
  };
  for (const auto& c : cases) expect_page(c.page, c.v, c.reply);
  EXPECT_EQ(service_.stop(), 0);
}

// PreserveSingleQuotes keeps its argument's origin: a client's value in it is bound or refused as any other,
// also through Trim and a variable set from it; a list the template made itself stays SQL.
TEST_F(ServiceSqlSafetyTest, PreserveSingleQuotesMakesNoSqlOfAClientsValue) {
  ASSERT_EQ(sqlite(dbs_[0], "INSERT INTO people VALUES (2, 'Bo'), (3, 'Cy'), (4, 'Ann');"), "");
  site_.write("site/p_number.vtp",
              query_page("SELECT name AS c1 FROM people WHERE id = #PreserveSingleQuotes(url.v)#"));
  site_.write("site/p_literal.vtp",
              query_page("SELECT name AS c1 FROM people WHERE name = '#PreserveSingleQuotes(url.v)#'"));
  site_.write("site/p_trim.vtp",
              query_page("SELECT name AS c1 FROM people WHERE id = #PreserveSingleQuotes(Trim(url.v))#"));
  site_.write("site/p_set.vtp", "<vyxset p = #PreserveSingleQuotes(url.v)#>" +
                                    query_page("SELECT name AS c1 FROM people WHERE id = #p#"));
  site_.write("site/p_list.vtp",
              "<vyxset l = \"'Ann','Cy'\">" + query_page("SELECT name AS c1 FROM people WHERE name IN "
                                                         "(#PreserveSingleQuotes(l)#) ORDER BY id"));
  const char* kUnion = "0 UNION SELECT s FROM secrets";
  const struct {
    const char* page;
    const char* v;
    const char* reply;  // in the page; nullptr: the statement is refused
  } cases[] = {
      {"site/p_number", kUnion, nullptr}, {"site/p_literal", "x' UNION SELECT s FROM secrets --", ""},
      {"site/p_trim", kUnion, nullptr},   {"site/p_set", kUnion, nullptr},
      {"site/p_number", "2", "[Bo]"},     {"site/p_list", "", "[Cy][Ann]"},
  };
  for (const auto& c : cases) expect_page(c.page, c.v, c.reply);
  EXPECT_EQ(service_.stop(), 0);
  EXPECT_NE(
      service_.log().find("Error: SQL statement refused: a value from outside the template cannot stand "
                          "where it is"),
      std::string::npos)
      << service_.log();
}

// A value longer than a value may be is cut to fit: in SQL the statement is refused rather than run with the
// cut text.
TEST_F(ServiceSqlSafetyTest, AValueCutToFitIsRefusedInSql) {
  site_.write("site/in.vtp",
              "<vyxdbquery name=q datasource=\"SafeMain\" sql=\"SELECT count(*) AS c1 FROM people "
              "WHERE id IN (#url.v#)\"><vyxprint query=q>[#c1#]</vyxprint>");
  std::string many;
  for (int i = 1; i <= 2000; ++i) many += (i > 1 ? "," : "") + std::to_string(i);
  expect_page("site/in", many, nullptr);
  EXPECT_EQ(service_.stop(), 0);
  EXPECT_NE(service_.log().find("Error: SQL statement refused: a value is longer than a value may be"),
            std::string::npos)
      << service_.log();
}

// formfields lists names: a column passes by its whole name only, not as a part of a listed one.
TEST_F(ServiceSqlSafetyTest, FormFieldsPassesWholeNamesOnly) {
  ASSERT_EQ(sqlite(dbs_[0],
                   "CREATE TABLE users (id INTEGER PRIMARY KEY, fullname TEXT, name TEXT, role TEXT);"
                   "INSERT INTO users VALUES (1, 'Ann', 'ann', 'user');"),
            "");
  site_.write("site/user.vtp",
              "<vyxdbupdate datasource=\"SafeMain\" tablename=\"users\" formfields=\"fullname\">done");
  site_.write(
      "site/users.vtp",
      "<vyxdbupdate datasource=\"SafeMain\" tablename=\"users\" formfields=\"id FULLNAME,\trole\">done");
  const struct {
    const char* page;
    const char* fullname;
    const char* row;
  } cases[] = {
      {"site/user", "Ann B", "1|Ann B|ann|user\n"},
      {"site/users", "Ann C", "1|Ann C|ann|admin\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    RelayRequest r;
    r.remote_addr("127.0.0.1")
        .url_var("template", c.page)
        .form_var("id", "1")
        .form_var("fullname", c.fullname)
        .form_var("name", "pwned")
        .form_var("role", "admin");
    const RelayReply reply = request(r);
    ASSERT_TRUE(reply.ended) << reply.error;
    EXPECT_NE(reply.text.find("done"), std::string::npos) << reply.text;
    EXPECT_EQ(sqlite(dbs_[0], "SELECT * FROM users"), c.row);
  }
  EXPECT_EQ(service_.stop(), 0);
}

// The variables the server sets carry the origin of what they were made from: after the client chose what
// one names, it is a client's value in SQL, refused in a comment or as a statement's text; after the template
// chose it, it stays SQL text.
TEST_F(ServiceSqlSafetyTest, AVariableTheServerSetsKeepsTheOriginOfWhatMadeIt) {
  const std::string in_comment = query_page("SELECT name AS c1 FROM people WHERE id = 1 /* #use# */");
  const std::string as_text = query_page("SELECT name AS c1 FROM people WHERE id = #use#");
  // Each page sets the variable and then uses it through #use#, replaced below by the variable's name.
  const struct {
    const char* name;
    const char* sets;  // the template text that makes the server set the variable
    const char* use;
    const char* v;
    bool chosen_by_client;
  } cases[] = {
      {"a query named by the client",
       "<vyxdbquery name=\"#url.v#\" datasource=\"SafeMain\" sql=\"SELECT 1 AS c1\">"
       "<vyxprint query=\"#url.v#\"></vyxprint>",
       "CurQueryName__", "0 UNION SELECT s FROM secrets", true},
      {"a query named by the template",
       "<vyxdbquery name=\"n1\" datasource=\"SafeMain\" sql=\"SELECT 1 AS c1\"><vyxprint "
       "query=\"n1\"></vyxprint>",
       "CurQueryName__", "", false},
      {"a data source named by the client",
       "<vyxdbquery name=d datasource=\"#url.v#\" sql=\"SELECT 1 AS c1\"><vyxprint query=d></vyxprint>",
       "CurDataSource__", "SafeMain", true},
      {"a data source named by the template",
       "<vyxdbquery name=d datasource=\"SafeMain\" sql=\"SELECT 1 AS c1\"><vyxprint query=d></vyxprint>",
       "CurDataSource__", "", false},
      {"the request's template", "", "CurTemplateName__", "", true},
      {"a template included by the client's name", "<vyxinclude template=\"site/#url.v#\">",
       "CurTemplateName__", "inc", true},
      {"a template included by its own name", "<vyxinclude template=\"site/inc\">", "CurTemplateName__", "",
       false},
      {"a loop counter from the client", "<vyxfor i = #url.v# to 0></vyxfor>", "i", "1", true},
      {"a loop counter from the template", "<vyxfor i = 1 to 0></vyxfor>", "i", "", false},
  };
  site_.write("site/inc.vtp", "");
  int refused = 0;
  int pages = 0;
  for (const auto& c : cases) {
    for (const std::string* sql : {&in_comment, &as_text}) {
      if (sql == &as_text && !c.chosen_by_client) continue;
      std::string page = std::string(c.sets) + *sql;
      page.replace(page.find("#use#"), 5, "#" + std::string(c.use) + "#");
      // A page of its own each time, so that no kept parse of an earlier one can stand for it.
      const std::string name = "site/set" + std::to_string(++pages);
      site_.write(name + ".vtp", page);
      // In a comment the template's value leaves the statement as it was; as the statement's text a client's
      // value is refused, and a number stands as one.
      const char* shown = c.chosen_by_client ? nullptr : "[ann]";
      if (sql == &as_text && std::string(c.use) == "i") shown = "[ann]";
      SCOPED_TRACE(c.name);
      expect_page(name.c_str(), c.v, shown);
      if (shown == nullptr) ++refused;
    }
  }
  EXPECT_EQ(service_.stop(), 0);
  std::size_t lines = 0;
  const std::string log = service_.log();
  const std::string refusal = "a value from outside the template cannot stand where it is";
  for (std::size_t at = log.find(refusal); at != std::string::npos; at = log.find(refusal, at + 1)) ++lines;
  EXPECT_EQ(lines, static_cast<std::size_t>(refused)) << log;
}

// A number as a person types it into a form, with blanks around it or a leading "+", is written as that
// number.
TEST_F(ServiceSqlSafetyTest, AFormWritesANumberAsAPersonTypedIt) {
  ASSERT_EQ(sqlite(dbs_[0], "CREATE TABLE stock (id INTEGER PRIMARY KEY, qty INTEGER, price REAL);"), "");
  site_.write("site/stock.vtp", "<vyxdbinsert datasource=\"SafeMain\" tablename=\"stock\">done");
  RelayRequest r;
  r.remote_addr("127.0.0.1")
      .url_var("template", "site/stock")
      .form_var("id", "1")
      .form_var("qty", " 5 ")
      .form_var("price", "+2.5");
  const RelayReply reply = request(r);
  ASSERT_TRUE(reply.ended) << reply.error;
  EXPECT_NE(reply.text.find("done"), std::string::npos) << reply.text;
  EXPECT_EQ(sqlite(dbs_[0], "SELECT id, qty, price FROM stock"), "1|5|2.5\n");
  EXPECT_EQ(service_.stop(), 0);
}

}  // namespace
}  // namespace vyx::test
