// Generated statements with hostile outside values, read by a private PostgreSQL cluster as psqlODBC hands
// them over: every statement the composer accepts reads as it reads with harmless values in their place.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "database/test_request.h"
#include "tests/support/sql_statements.h"

namespace vyx {
namespace {

// Every row's first column, or nothing when the statement fails.
std::vector<std::string> first_column(OdbcConnection& connection, const std::string& sql) {
  OdbcStatement stmt(connection.handle());
  std::vector<std::string> out;
  if (!odbc_ok(stmt.execute(sql, {}))) return out;
  while (odbc_ok(SQLFetch(stmt.handle()))) {
    std::string value(4096, '\0');
    SQLLEN length = 0;
    SQLGetData(stmt.handle(), 1, SQL_C_CHAR, value.data(), static_cast<SQLLEN>(value.size()), &length);
    value.resize(length > 0 ? std::min<std::size_t>(static_cast<std::size_t>(length), value.size() - 1) : 0);
    out.push_back(std::move(value));
  }
  return out;
}

// A plan's text with its constants left out: the text of quoted strings and numbers that are not part of a
// name. Parameters ($1) stay.
std::string without_constants(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char before = out.empty() ? ' ' : out.back();
    if (c == '\'') {
      // '...' with '' inside
      for (++i; i < text.size() && !(text[i] == '\'' && (i + 1 == text.size() || text[i + 1] != '\'')); ++i) {
        if (text[i] == '\'') ++i;
      }
      out += "''";
    } else if (std::isdigit(static_cast<unsigned char>(c)) &&
               !std::isalnum(static_cast<unsigned char>(before)) && before != '_' && before != '$') {
      while (i + 1 < text.size() &&
             (std::isalnum(static_cast<unsigned char>(text[i + 1])) || text[i + 1] == '.'))
        ++i;
      out += '0';
    } else {
      out += c;
    }
  }
  return out;
}

// PostgreSQL's reading of a statement as psqlODBC hands it over: the driver prepares it on the server under
// a name of its own, with "$n" where the statement has "?"; the server tells its parameters and result
// columns, and its generic plan, which holds no parameter's value.
class PostgresReader : public test::StatementReader {
 public:
  explicit PostgresReader(OdbcConnection& connection) : connection_(connection) {
    first_column(connection_, "SET plan_cache_mode = force_generic_plan");
  }

  test::StatementShape shape(const std::string& sql) override {
    test::StatementShape shape;
    OdbcStatement stmt(connection_.handle());
    std::string text = sql;
    SQLSMALLINT columns = 0;
    if (!odbc_ok(SQLPrepare(stmt.handle(), reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS)) ||
        !odbc_ok(SQLNumResultCols(stmt.handle(), &columns)))
      return shape;
    // The one statement prepared on the connection, while stmt holds it.
    const std::vector<std::string> prepared = first_column(
        connection_, "SELECT cardinality(parameter_types) || ' ' || name FROM pg_prepared_statements");
    if (prepared.size() != 1) return shape;
    const std::size_t blank = prepared[0].find(' ');
    shape.parameters = std::stoi(prepared[0].substr(0, blank));
    shape.columns = columns;
    shape.program = generic_plan(prepared[0].substr(blank + 1), shape.parameters);
    shape.prepared = !shape.program.empty();
    return shape;
  }

  test::Dialect dialect() const override { return test::Dialect::kPostgres; }

 private:
  std::vector<std::string> generic_plan(const std::string& name, int parameters) {
    std::string execute = "EXPLAIN (VERBOSE, COSTS OFF) EXECUTE \"" + name + "\"";
    for (int i = 0; i < parameters; ++i) execute += i == 0 ? "(NULL" : ", NULL";
    if (parameters > 0) execute += ")";
    // A constant with a line end in it spans rows of the plan's text.
    std::string plan;
    for (const std::string& row : first_column(connection_, execute)) plan += row + "\n";
    std::vector<std::string> program;
    std::istringstream lines(without_constants(plan));
    for (std::string line; std::getline(lines, line);) program.push_back(line);
    return program;
  }

  OdbcConnection& connection_;
};

class PostgresShape : public test::PostgresSourceTest {
 protected:
  PostgresShape() : PostgresSourceTest("id INTEGER") {}
  void SetUp() override {
    PostgresSourceTest::SetUp();
    direct_->exec("DROP TABLE IF EXISTS people, secrets");
    direct_->exec(test::kStatementSchema);
  }
};

TEST_F(PostgresShape, TheShapeTellsAChangedStatementFromAnotherConstant) {
  PostgresReader reader(direct_->connection());
  const test::StatementShape one =
      reader.shape("SELECT name AS c1 FROM people WHERE id > 1 AND name = ? ORDER BY 1");
  EXPECT_TRUE(one.prepared);
  EXPECT_EQ(one.parameters, 1);
  EXPECT_EQ(test::shape_difference(
                one, reader.shape("SELECT name AS c1 FROM people WHERE id > 2 AND name = ? ORDER BY 1")),
            "");
  EXPECT_EQ(test::shape_difference(reader.shape("SELECT name, s FROM people, secrets"),
                                   reader.shape("SELECT name FROM people, secrets")),
            "the result columns differ");
  EXPECT_EQ(
      test::shape_difference(reader.shape("SELECT name FROM people WHERE id > 0 UNION SELECT s FROM secrets"),
                             reader.shape("SELECT name FROM people WHERE id > 0 UNION SELECT 'x'"))
          .rfind("the programs differ", 0),
      0u);
  EXPECT_EQ(test::shape_difference(reader.shape("SELECT name FROM people WHERE name = ? OR name = ?"),
                                   reader.shape("SELECT name FROM people WHERE name = ? OR name = 'x'")),
            "the parameters differ");
}

// Every statement the composer accepts reads in PostgreSQL as it reads with harmless values in place of the
// outside ones. VYX_SQL_SEEDS runs more of them.
TEST_F(PostgresShape, PostgresReadsEveryAcceptedStatementAsWithHarmlessValues) {
  PostgresReader reader(direct_->connection());
  const test::GeneratedRun run = test::check_generated_statements(reader, 25000);
  for (const std::string& finding : run.findings) ADD_FAILURE() << finding;
  // The server reads a few hundred of them with their values: enough to say something.
  EXPECT_GT(run.read, run.seeds / 100);
  RecordProperty("accepted", static_cast<int>(run.accepted));
  RecordProperty("read", static_cast<int>(run.read));
  std::printf("%u statements, %u accepted, %u read by the server\n", run.seeds, run.accepted, run.read);
}

}  // namespace
}  // namespace vyx
