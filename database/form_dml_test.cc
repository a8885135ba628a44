#include "database/form_dml.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "database/test_request.h"
#include "template/lexer.h"
#include "template/runner.h"
#include "tests/support/request_harness.h"

namespace vyx {
namespace {

using Vars = std::vector<std::pair<std::string, std::string>>;

// A value no text-based composition would keep: quotes of both kinds, lone and doubled "#", a "|", a
// backslash, a comment opener and a statement end.
const std::string kAwkward = "it's \"#1\" ## a | b \\ -- x'); DROP TABLE t; --";

TEST(SqlLiteral, ByColumnType) {
  test::install_test_hooks();
  struct L {
    int16_t type;
    const char* value;
    const char* sql;
    const char* display;
    bool param;
  };
  const L cases[] = {
      {SQL_VARCHAR, "it's", "?", "'it''s'", true},
      {SQL_CHAR, "a|b#", "?", "'a|b#'", true},
      {SQL_LONGVARCHAR, "", "?", "''", true},
      {SQL_WVARCHAR, "x", "?", "'x'", true},
      {SQL_TYPE_DATE, "1999-12-25", "{d '1999-12-25'}", "{d '1999-12-25'}", false},
      {SQL_DATE, "1999-12-25", "{d '1999-12-25'}", "{d '1999-12-25'}", false},
      {SQL_TYPE_TIME, "12:30:00", "{t '12:30:00'}", "{t '12:30:00'}", false},
      {SQL_TIMESTAMP, "1999-12-25 12:30:00.5", "{ts '1999-12-25 12:30:00.5'}", "{ts '1999-12-25 12:30:00.5'}",
       false},
      {SQL_INTEGER, "42", "42", "42", false},
      {SQL_DOUBLE, "-2.5", "-2.5", "-2.5", false},
      // Numbers in the strict shape once the blanks around them and a leading "+" are dropped.
      {SQL_INTEGER, "+5", "5", "5", false},
      {SQL_INTEGER, " 5", "5", "5", false},
      {SQL_INTEGER, " 5 ", "5", "5", false},
      {SQL_DOUBLE, "\t+2.5\r\n", "2.5", "2.5", false},
      {SQL_DOUBLE, " -2.5 ", "-2.5", "-2.5", false},
      {SQL_INTEGER, "+-5", "NULL", "NULL", false},
      {SQL_INTEGER, "++5", "NULL", "NULL", false},
      {SQL_INTEGER, "+ 5", "NULL", "NULL", false},
      {SQL_INTEGER, "5 5", "NULL", "NULL", false},
      {SQL_INTEGER, " + ", "NULL", "NULL", false},
      {SQL_INTEGER, " -- 5", "NULL", "NULL", false},
      {SQL_DOUBLE, ".5", ".5", ".5", false},
      {SQL_NUMERIC, "1e5", "NULL", "NULL", false},
      {SQL_BIGINT, "1 OR 1=1", "NULL", "NULL", false},
      {SQL_BIT, "", "NULL", "NULL", false},
      {SQL_BINARY, "0aFF", "X'0aFF'", "X'0aFF'", false},
      {SQL_BINARY, "0aF", "NULL", "NULL", false},
      {SQL_BINARY, "zz", "NULL", "NULL", false},
      {SQL_VARBINARY, "00", "NULL", "NULL", false},
  };
  for (const L& c : cases) {
    test::TestRequest r;
    SqlLiteral literal;
    ASSERT_EQ(sql_literal(r.ctx, c.type, c.value, literal), 1) << c.value;
    EXPECT_EQ(literal.sql, c.sql) << c.type << " " << c.value;
    EXPECT_EQ(literal.display, c.display) << c.type << " " << c.value;
    EXPECT_EQ(literal.param.has_value(), c.param) << c.type << " " << c.value;
    if (c.param) {
      EXPECT_EQ(*literal.param, c.value);
    }
  }
  // A date value that could end the escape's quotes is refused with its page.
  for (const char* value : {"1999-12-25'}, {d '2000-01-01", "", "tomorrow", "2020--01", "1999-12-25 --",
                            "-1999-12-25", "1999-12-25 ", "12::30", "1999/12/25"}) {
    test::TestRequest r;
    SqlLiteral literal;
    EXPECT_EQ(sql_literal(r.ctx, SQL_TYPE_DATE, value, literal), 0) << value;
    EXPECT_EQ(r.reply(), "[page 10023]") << value;
  }
}

// A data source entry whose form tables are listed.
DataSourceEntry listing(DataSourceEntry entry, std::vector<std::string> tables) {
  entry.form_tables = std::move(tables);
  return entry;
}

class FormDmlTest : public test::SqliteSourceTest {
 protected:
  void SetUp() override {
    SqliteSourceTest::SetUp();
    register_form_tags();
    test::set_data_sources({listing(test::data_source(dsn_), {"t"})});
  }

  // A request with the form's variables; datasource and table set as the controls would.
  std::unique_ptr<test::TestRequest> form(const Vars& vars, std::string table = "t") {
    auto r = std::make_unique<test::TestRequest>();
    for (std::size_t i = 0; i < vars.size(); ++i) r->ctx.channel.vars[i] = {vars[i].first, vars[i].second};
    r->ctx.channel.var_count = static_cast<int32_t>(vars.size());
    r->ctx.datasource = dsn_;
    r->ctx.tablename = std::move(table);
    return r;
  }

  std::vector<std::string> rows() {
    return direct_->rows("SELECT id, name, price, born, note FROM t ORDER BY id");
  }
};

TEST_F(FormDmlTest, InsertTakesColumnsWithValuesInCatalogueOrder) {
  auto r = form({{"note", kAwkward},
                 {"NAME", "Lamp"},
                 {"name", "second of the name"},
                 {"price", "2.5"},
                 {"city", "Oslo"},
                 {"born", "1999-12-25"},
                 {"id", ""}});
  ASSERT_EQ(form_dml(r->ctx, 1), 1) << r->reply();
  EXPECT_EQ(r->reply(), "");
  ASSERT_EQ(r->ctx.dml_log.size(), 1u);
  EXPECT_EQ(r->ctx.dml_log[0],
            "INSERT INTO t (name,price,born,note)\n VALUES ('Lamp',2.5,{d '1999-12-25'},"
            "'it''s \"#1\" ## a | b \\ -- x''); DROP TABLE t; --')\n");
  // Read back through a connection of the test's own: the value is stored exactly.
  EXPECT_EQ(rows(), std::vector<std::string>{"1|Lamp|2.5|1999-12-25|" + kAwkward});
}

TEST_F(FormDmlTest, InsertWithNumberThatIsNotOneWritesNull) {
  auto r = form({{"id", "3"}, {"name", "x"}, {"price", "cheap"}});
  ASSERT_EQ(form_dml(r->ctx, 1), 1) << r->reply();
  EXPECT_EQ(r->ctx.dml_log[0], "INSERT INTO t (id,name,price)\n VALUES (3,'x',NULL)\n");
  EXPECT_EQ(rows(), std::vector<std::string>{"3|x|NULL|NULL|NULL"});
}

TEST_F(FormDmlTest, InsertTakesANumberAsAPersonTypedIt) {
  auto r = form({{"id", " 4 "}, {"name", "x"}, {"price", "+2.5"}});
  ASSERT_EQ(form_dml(r->ctx, 1), 1) << r->reply();
  EXPECT_EQ(r->ctx.dml_log[0], "INSERT INTO t (id,name,price)\n VALUES (4,'x',2.5)\n");
  EXPECT_EQ(rows(), std::vector<std::string>{"4|x|2.5|NULL|NULL"});
}

TEST_F(FormDmlTest, FormFieldsFilterLimitsColumns) {
  auto r = form({{"id", "4"}, {"name", "kept"}, {"note", "left out"}, {"price", "1"}});
  r->ctx.formfields = "id,name,pric";  // "pric" names no column; a part of a name does not count either way
  ASSERT_EQ(form_dml(r->ctx, 1), 1) << r->reply();
  EXPECT_EQ(rows(), std::vector<std::string>{"4|kept|NULL|NULL|NULL"});
}

TEST_F(FormDmlTest, ForgedNamesNeverReachTheStatement) {
  // A table the catalogue does not know: refused with its page before any statement is made, even when the
  // configuration lists it for forms.
  const std::vector<std::string> forged = {"t; DROP TABLE t", "t (name) VALUES ('x'); --", "T%", "nosuch"};
  std::vector<std::string> tables = forged;
  tables.push_back("t");
  test::set_data_sources({listing(test::data_source(dsn_), tables)});
  for (const std::string& table : forged) {
    auto r = form({{"name", "x"}}, table);
    EXPECT_EQ(form_dml(r->ctx, 1), 0) << table;
    EXPECT_EQ(r->reply(), "[page 10023]") << table;
    EXPECT_TRUE(r->ctx.dml_log.empty()) << table;
  }
  // Variables whose names are no columns are passed over; with nothing else the form runs nothing and says
  // so.
  auto r = form({{"name) VALUES ('x'); DROP TABLE t; --", "y"}, {"id,name", "1"}});
  EXPECT_EQ(form_dml(r->ctx, 1), 0);
  EXPECT_EQ(r->reply(), "No form value for a column of the table<BR>");
  EXPECT_TRUE(r->ctx.dml_log.empty());
  EXPECT_TRUE(rows().empty());
  // The table's name in another case is the same table.
  auto upper = form({{"id", "9"}, {"name", "z"}}, "T");
  EXPECT_EQ(form_dml(upper->ctx, 1), 1) << upper->reply();
  EXPECT_EQ(rows(), std::vector<std::string>{"9|z|NULL|NULL|NULL"});
}

// The table a client chooses is written only when SQLFormTables lists it for the data source.
TEST_F(FormDmlTest, ClientsTableMustBeListedForForms) {
  direct_->exec("CREATE TABLE acct (id INTEGER PRIMARY KEY, balance INTEGER)");
  direct_->exec("INSERT INTO acct (id, balance) VALUES (1, 10)");
  struct Case {
    const char* what;
    std::vector<std::string> listed;
    const char* table;
    int kind;
    const char* page;  // "" when the form runs
  };
  const Case cases[] = {
      {"no list: insert", {}, "acct", 1, "[page 10420]"},
      {"no list: update", {}, "acct", 2, "[page 10430]"},
      {"another table listed", {"t"}, "acct", 2, "[page 10430]"},
      {"names that only share a part", {"acc", "acct_x", "t,acct"}, "acct", 1, "[page 10420]"},
      {"an empty name is never listed", {"t"}, "", 1, "[page 10420]"},
      {"listed, in another case", {"t", "ACCT"}, "acct", 2, ""},
  };
  for (const Case& c : cases) {
    test::set_data_sources({listing(test::data_source(dsn_), c.listed)});
    auto r = form({{"id", c.kind == 1 ? "2" : "1"}, {"balance", "999999"}}, c.table);
    const bool runs = *c.page == '\0';
    EXPECT_EQ(form_dml(r->ctx, c.kind), runs ? 1 : 0) << c.what;
    EXPECT_EQ(r->reply(), c.page) << c.what;
    if (!runs) {
      EXPECT_TRUE(r->ctx.dml_log.empty()) << c.what;  // refused before the catalogue is asked
    }
  }
  EXPECT_EQ(direct_->rows("SELECT id, balance FROM acct"), std::vector<std::string>{"1|999999"});
}

// A table name and a data source that the tag's template text both write need no listing; when either holds
// a client's value, or the tag leaves it to the client's control, the table must be listed.
TEST_F(FormDmlTest, TagTableOfTemplateOriginNeedsNoListing) {
  direct_->exec("CREATE TABLE acct (id INTEGER PRIMARY KEY, balance INTEGER)");
  direct_->exec("INSERT INTO acct (id, balance) VALUES (1, 10)");
  struct Case {
    const char* what;
    std::string tag;
    int result;
    const char* reply;
  };
  const Case cases[] = {
      {"client's value", "<vyxdbupdate tablename=#tbl#>", 0, "[page 10430]"},
      {"client's value in template text", "<vyxdbupdate tablename=\"a#tbl_end#\">", 0, "[page 10430]"},
      {"client's value by scope", "<vyxdbinsert tablename=#form.tbl# formfields=\"balance\">", 0,
       "[page 10420]"},
      {"the client's control", "<vyxdbupdate formfields=\"balance\">", 0, "[page 10430]"},
      {"template text, the client's data source control", "<vyxdbupdate tablename=\"acct\">", 0,
       "[page 10430]"},
      {"template text, a data source of the client's value",
       "<vyxdbinsert datasource=#ds# tablename=\"acct\" formfields=\"balance\">", 0, "[page 10420]"},
      {"template text", "<vyxdbupdate datasource=\"" + dsn_ + "\" tablename=\"acct\">", 1, ""},
      {"template text, other case",
       "<vyxdbupdate DataSource=\"" + dsn_ + "\" TableName=\"ACCT\" formfields=\"balance\">", 1, ""},
  };
  int balance = 100;
  for (const Case& c : cases) {
    const std::string value = std::to_string(balance);
    auto r =
        form({{"tbl", "acct"}, {"tbl_end", "cct"}, {"ds", dsn_}, {"id", "1"}, {"balance", value}}, "acct");
    Lexer lexer;
    EXPECT_EQ(run_template_text(r->ctx, lexer, c.tag, 1), c.result) << c.what;
    EXPECT_EQ(r->reply(), c.reply) << c.what;
    const std::vector<std::string> want = {"1|" + (c.result ? value : std::string("10"))};
    EXPECT_EQ(direct_->rows("SELECT id, balance FROM acct"), want) << c.what;
    if (c.result) direct_->exec("UPDATE acct SET balance = 10");
    ++balance;
  }
}

TEST_F(FormDmlTest, UpdateSetsNonKeyColumnsAndFindsRowByKey) {
  direct_->exec(
      "INSERT INTO t (id, name, price, note) VALUES (7, 'old', 1.5, 'old note'), (8, 'other', 2, 'n')");
  auto r = form({{"id", "7"}, {"name", kAwkward}, {"note", ""}, {"born", "2001-02-03"}});
  ASSERT_EQ(form_dml(r->ctx, 2), 1) << r->reply();
  ASSERT_EQ(r->ctx.dml_log.size(), 1u);
  EXPECT_EQ(
      r->ctx.dml_log[0],
      "UPDATE t SET name='it''s \"#1\" ## a | b \\ -- x''); DROP TABLE t; --',born={d '2001-02-03'},note=''\n"
      " WHERE t.id=7\n");
  EXPECT_EQ(rows(), (std::vector<std::string>{"7|" + kAwkward + "|1.5|2001-02-03|", "8|other|2.0|NULL|n"}));
}

TEST_F(FormDmlTest, UpdateFailures) {
  {
    auto r = form({{"name", "x"}});
    EXPECT_EQ(form_dml(r->ctx, 2), 0);
    EXPECT_EQ(r->reply(), "Not all primary keys with value<BR>");
  }
  {
    auto r = form({{"id", ""}, {"name", "x"}});
    EXPECT_EQ(form_dml(r->ctx, 2), 0);
    EXPECT_EQ(r->reply(), "Not all primary keys with value<BR>");
  }
  {  // nothing to set: no statement, and the page says so
    auto r = form({{"id", "7"}});
    EXPECT_EQ(form_dml(r->ctx, 2), 0);
    EXPECT_EQ(r->reply(), "No form value for a column of the table<BR>");
    EXPECT_TRUE(r->ctx.dml_log.empty());
  }
  {
    direct_->exec("CREATE TABLE nokey (a VARCHAR(5), b VARCHAR(5))");
    test::set_data_sources({listing(test::data_source(dsn_), {"nokey"})});
    auto r = form({{"a", "x"}, {"b", "y"}}, "nokey");
    EXPECT_EQ(form_dml(r->ctx, 2), 0);
    EXPECT_NE(r->reply().find("No primary keys<BR>"), std::string::npos) << r->reply();
  }
}

TEST_F(FormDmlTest, ControlsAndRights) {
  {
    auto r = form({{"name", "x"}});
    r->ctx.datasource.reset();
    EXPECT_EQ(form_dml(r->ctx, 1), 0);
    EXPECT_EQ(r->reply(), "No Data Source Name<BR>");
  }
  {  // the template's database right: the data source is not touched
    auto r = form({{"name", "x"}});
    r->ctx.allow_database = 0;
    EXPECT_EQ(form_dml(r->ctx, 1), 0);
    EXPECT_EQ(r->reply(), "[page 10920]");
    ASSERT_NE(r->ctx.database, nullptr);  // the page's code is kept there
    EXPECT_TRUE(r->ctx.database->leases.empty());
  }
  {  // the data source's insert right: the statement is listed but not run
    test::set_data_sources({listing(test::data_source(dsn_, 1, 0, 1), {"t"})});
    auto r = form({{"name", "x"}});
    EXPECT_EQ(form_dml(r->ctx, 1), 0);
    EXPECT_EQ(r->reply(), "[page 10420]");
    EXPECT_EQ(r->ctx.dml_log.size(), 1u);
    test::set_data_sources({listing(test::data_source(dsn_, 1, 1, 0), {"t"})});
    auto u = form({{"id", "1"}, {"name", "x"}});
    EXPECT_EQ(form_dml(u->ctx, 2), 0);
    EXPECT_EQ(u->reply(), "[page 10430]");
  }
  EXPECT_TRUE(rows().empty());
  {  // an unknown data source
    auto r = form({{"name", "x"}});
    r->ctx.datasource = "nosuch";
    EXPECT_EQ(form_dml(r->ctx, 1), 0);
    EXPECT_EQ(r->reply(), "[page 10020]");
  }
  for (int kind : {0, 3, 10}) {
    auto r = form({{"name", "x"}});
    EXPECT_EQ(form_dml(r->ctx, kind), 0);
  }
}

TEST_F(FormDmlTest, DriverRefusalWritesItsPage) {
  direct_->exec("INSERT INTO t (id, name) VALUES (5, 'taken')");
  auto r = form({{"id", "5"}, {"name", "again"}});
  EXPECT_EQ(form_dml(r->ctx, 1), 0);
  EXPECT_TRUE(r->reply().starts_with("[page 10023]")) << r->reply();
}

// The tags set the controls from their attributes, expanded, and run the same statement.
TEST_F(FormDmlTest, InsertAndUpdateTags) {
  auto r = form({{"tbl", "t"}, {"id", "11"}, {"name", "tagged"}}, "");
  r->ctx.datasource.reset();
  const std::string text = "a<vyxdbinsert datasource=\"" + dsn_ +
                           "\" tablename=#tbl# FormFields = \"id,name\" other=1>b"
                           "<vyxdbupdate tablename=\"t\" formfields=\"name,price\">c";
  Lexer lexer;
  EXPECT_EQ(run_template_text(r->ctx, lexer, text, 1), 1) << r->reply();
  EXPECT_EQ(r->reply(), "abc");
  EXPECT_EQ(r->ctx.tablename, "t");
  EXPECT_EQ(r->ctx.formfields, "name,price");
  EXPECT_EQ(r->ctx.dml_log.size(), 2u);
  EXPECT_EQ(rows(), std::vector<std::string>{"11|tagged|NULL|NULL|NULL"});

  // A failed statement ends the run; a missing "=" and an unended tag are syntax errors.
  for (const std::string bad : {"<vyxdbinsert tablename=\"nosuch\">after",
                                "<vyxdbinsert tablename \"t\">after", "<vyxdbupdate datasource=\"x\""}) {
    auto f = form({{"id", "12"}, {"name", "x"}});
    Lexer l;
    EXPECT_EQ(run_template_text(f->ctx, l, bad, 1), 0) << bad;
    EXPECT_EQ(f->reply().find("after"), std::string::npos) << bad;
  }
}

// Whole requests over the client link: the controls come from the form, the request main validates, runs
// the statement and writes the success page.
class FormRequestTest : public FormDmlTest {
 protected:
  void SetUp() override {
    FormDmlTest::SetUp();
    harness_ = std::make_unique<test::RequestHarness>(odbc_section("t"));
    harness_->site_file("form.vtp", "never run for a form action");
    harness_->site_file("done.html", "<p>Saved #id# and\r\n kept   as   written</p>");
    harness_->messages(test::marked_messages());
  }

  std::string odbc_section(const std::string& form_tables) const {
    return "[ODBC]\nSQLDataSource1=" + dsn_ + "\nSQLFormTables1=" + form_tables + "\n";
  }

  test::RelayReply submit(const Vars& extra) {
    test::RelayRequest request;
    request.remote_addr("127.0.0.1").url_var("template", "\\site\\form.vtp");
    request.form_var("datasource", dsn_).form_var("tablename", "t");
    for (const auto& [name, value] : extra) request.form_var(name, value);
    return serve(request);
  }

  // The reply with its error pages marked.
  test::RelayReply serve(const test::RelayRequest& request) {
    test::RelayReply reply = harness_->serve(request);
    reply.text = test::marked_pages(reply.text);
    return reply;
  }

  std::unique_ptr<test::RequestHarness> harness_;
};

constexpr std::string_view kHeader = "Content-type: text/html\n\n";

TEST_F(FormRequestTest, InsertAndUpdateWithSuccessPages) {
  test::RelayReply reply = submit({{"action", "insert"}, {"id", "21"}, {"name", kAwkward}});
  ASSERT_TRUE(reply.ended);
  EXPECT_EQ(reply.text,
            std::string(kHeader) + "<B>What you submitted has been executed successfully</B><BR>");
  reply = submit({{"action", "update"}, {"id", "21"}, {"note", "#|'"}, {"nextpage", "/site/done.html"}});
  EXPECT_EQ(reply.text, std::string(kHeader) + "<p>Saved #id# and\n kept   as   written</p>");
  EXPECT_EQ(rows(), std::vector<std::string>{"21|" + kAwkward + "|NULL|NULL|#|'"});
}

TEST_F(FormRequestTest, NextPageIsConfinedToTheTemplatePaths) {
  harness_->dir().write("secret.txt", "do not send");
  int id = 30;
  for (const char* next : {"\\site\\..\\secret.txt", "/etc/passwd", "\\other\\done.html",
                           "\\site\\missing.html", "\\site\\done"}) {
    const test::RelayReply reply =
        submit({{"action", "insert"}, {"id", std::to_string(id++)}, {"nextpage", next}});
    EXPECT_EQ(reply.text, kHeader) << next;  // the row is written, no page follows
  }
  EXPECT_EQ(rows().size(), 5u);
}

TEST_F(FormRequestTest, ValidationFailureRunsNoStatement) {
  const test::RelayReply reply =
      submit({{"action", "insert"}, {"id", "x"}, {"id_integer", "Give a <b>number</b>"}, {"name", "n"}});
  EXPECT_TRUE(reply.text.starts_with(std::string(kHeader) + "<hr>")) << reply.text;
  EXPECT_NE(reply.text.find("<li>Give a &lt;b&gt;number&lt;/b&gt; (You entered  'x')"), std::string::npos);
  EXPECT_TRUE(reply.text.ends_with("</HTML>")) << reply.text;
  EXPECT_TRUE(rows().empty());
  // The integer rule rounds the value the statement then stores.
  submit({{"action", "insert"}, {"id", "2.5"}, {"id_integer", "Whole"}, {"name", "n"}});
  EXPECT_EQ(rows(), std::vector<std::string>{"3|n|NULL|NULL|NULL"});
}

TEST_F(FormRequestTest, TemplateDatabaseRightApplies) {
  harness_->configure(odbc_section("t") +
                      "[Template]\nUntrustedScript1=\\site\\form.vtp\nUntrustedScriptAllowOnly1=1\n");
  const test::RelayReply reply = submit({{"action", "insert"}, {"id", "1"}, {"name", "n"}});
  EXPECT_EQ(reply.text, std::string(kHeader) + "[page 10920]");
  EXPECT_TRUE(rows().empty());
}

// The form controls reach any page: without SQLFormTables no table is written through them.
TEST_F(FormRequestTest, FormControlsWriteOnlyListedTables) {
  direct_->exec("CREATE TABLE acct (id INTEGER PRIMARY KEY, balance INTEGER)");
  direct_->exec("INSERT INTO acct (id, balance) VALUES (1, 10)");
  harness_->site_file("hello.vtp", "Hello");
  const auto attack = [&] {
    test::RelayRequest request;
    request.remote_addr("127.0.0.1").url_var("template", "site/hello");
    request.form_var("action", "update").form_var("datasource", dsn_).form_var("tablename", "acct");
    request.form_var("id", "1").form_var("balance", "999999");
    return serve(request);
  };
  for (const std::string& listed : {std::string(), std::string("t"), std::string(" t , notes ")}) {
    harness_->configure(odbc_section(listed));
    EXPECT_EQ(attack().text, std::string(kHeader) + "[page 10430]") << listed;
    EXPECT_NE(harness_->log().find("not listed in SQLFormTables"), std::string::npos) << listed;
  }
  EXPECT_EQ(direct_->rows("SELECT id, balance FROM acct"), std::vector<std::string>{"1|10"});
  // Listed, the same form writes.
  harness_->configure(odbc_section("t, Acct"));
  EXPECT_EQ(attack().text,
            std::string(kHeader) + "<B>What you submitted has been executed successfully</B><BR>");
  EXPECT_EQ(direct_->rows("SELECT id, balance FROM acct"), std::vector<std::string>{"1|999999"});
}

// A next page named like a template would send the template's source, SQL and passwords included.
TEST_F(FormRequestTest, NextPageThatIsATemplateIsRefused) {
  int id = 40;
  for (const char* next : {"\\site\\form.vtp", "site/form.vtp", "/site/FORM.VTP", "\\site\\form.Vtp",
                           "site/form.vtp/", "site/./form.vtp/."}) {
    const test::RelayReply reply =
        submit({{"action", "insert"}, {"id", std::to_string(id++)}, {"nextpage", next}});
    EXPECT_EQ(reply.text, std::string(kHeader) + "[page 10220]")
        << next;  // the row is written, no source sent
  }
  EXPECT_EQ(rows().size(), 6u);
  // A name that only contains the extension is a page like any other.
  harness_->site_file("vtp.html", "plain");
  harness_->site_file("form.vtp.html", "plain too");
  for (const char* next : {"site/vtp.html", "site/form.vtp.html"}) {
    const test::RelayReply reply =
        submit({{"action", "insert"}, {"id", std::to_string(id++)}, {"nextpage", next}});
    EXPECT_TRUE(reply.text.starts_with(std::string(kHeader) + "plain")) << next << ": " << reply.text;
  }
}

// formfields lists names, split at commas and blanks: a column passes by its whole name (case ignored), not
// as a part of a listed name.
TEST_F(FormDmlTest, FormFieldsPassesWholeNamesOnly) {
  auto r = form({{"id", "5"}, {"name", "pwned"}, {"note", "pwned"}, {"price", "3"}});
  r->ctx.formfields = "id surname,\tnotes, PRICE";
  ASSERT_EQ(form_dml(r->ctx, 1), 1) << r->reply();
  EXPECT_EQ(r->ctx.dml_log[0], "INSERT INTO t (id,price)\n VALUES (5,3)\n");
  EXPECT_EQ(rows(), std::vector<std::string>{"5|NULL|3.0|NULL|NULL"});
}

}  // namespace
}  // namespace vyx
