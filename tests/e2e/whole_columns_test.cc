// Result columns read whole in the real VyxService, on SQLite and on a private PostgreSQL cluster: a value of
// characters of several bytes, or longer than its column declares, comes as stored through a print tag, a
// table tag and a query's value, and goes back into the database as stored; a value longer than a template
// value may be is cut with its mark and refused in SQL.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/service_process.h"
#include "tests/support/odbc_fixture.h"
#include "tests/support/relay_client.h"
#include "tests/support/temp_dir.h"

namespace vyx::test {
namespace {

constexpr const char* kLite = "WholeLite";
constexpr const char* kPg = "WholePg";

const std::string kTwoByte = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";  // ééééé
const std::string kThreeByte = "\xE2\x82\xAC\xE2\x80\xB0\xE2\x84\xA2";    // €‰™

std::string hex_of(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (const char c : bytes) {
    hex += kDigits[static_cast<unsigned char>(c) >> 4];
    hex += kDigits[static_cast<unsigned char>(c) & 0xF];
  }
  return hex;
}

// A text of n times `unit`.
std::string text_of(std::size_t n, const std::string& unit) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// What a shell command wrote to its standard output and error.
std::string output_of(const std::string& command) {
  std::string output;
  if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, n);
    ::pclose(pipe);
  }
  return output;
}

class WholeColumnsTest : public ::testing::Test {
 protected:
  // The service on a SQLite data source and, when asked, a PostgreSQL one.
  void start(bool postgres) {
    std::filesystem::create_directories(dir_.file("site"));
    db_ = OdbcConfig::instance().add_sqlite(kLite);
    std::string odbc = "[ODBC]\nSQLDataSource1=" + std::string(kLite) + "\n";
    if (postgres) {
      cluster_ = std::make_unique<PostgresCluster>();
      ASSERT_TRUE(cluster_->running()) << cluster_->error();
      // An unbounded varchar is described by this size, which its values may pass.
      OdbcConfig::instance().add_postgres(kPg, cluster_->port(), "postgres", "MaxVarcharSize=20\n");
      odbc += "SQLDataSource2=" + std::string(kPg) + "\nSQLUserID2=" + std::string(PostgresCluster::kUser) +
              "\nSQLPassword2=" + std::string(PostgresCluster::kPassword) + "\n";
    }
    ServiceSetup setup;
    setup.extra_ini = site_template_ini(dir_.file("site")) + odbc;
    ASSERT_TRUE(service_.start(setup)) << service_.errors() << service_.log();
  }

  // SQL run on the data source's database beside the service; its rows one a line, fields joined by "|".
  std::string sql(const std::string& source, const std::string& text) {
    if (source == kLite) return output_of("sqlite3 '" + db_ + "' \"" + text + "\"");
    return output_of("PGPASSWORD='" + std::string(PostgresCluster::kPassword) +
                     "' PGCLIENTENCODING=UTF8 psql -X -q -A -t -h 127.0.0.1 -p " +
                     std::to_string(cluster_->port()) + " -U " + std::string(PostgresCluster::kUser) +
                     " -d postgres -c \"" + text + "\"");
  }

  // The hex of a text column's bytes, as the database holds them.
  static std::string hex_sql(const std::string& source, const std::string& column) {
    return source == kLite ? "hex(" + column + ")"
                           : "upper(encode(convert_to(" + column + ", 'UTF8'), 'hex'))";
  }

  RelayReply request(const std::string& page) {
    RelayClient client = RelayClient::connect_pipe(service_.pipe_path());
    RelayRequest r;
    r.remote_addr("127.0.0.1").url_var("template", "site/" + page);
    EXPECT_TRUE(client.send_request(r));
    return client.read_reply();
  }

  TempDir dir_;
  std::string db_;
  std::unique_ptr<PostgresCluster> cluster_;
  ServiceProcess service_;
};

// The pages that read row 1 of `table` on the data source: through a print tag (its row template keeps the
// value in a variable) and a query's value outside its rows, each also writing it back into `back`, and
// through a table tag.
struct Pages {
  std::string print, table, value;
};

Pages pages_of(const std::string& source, const std::string& table, const std::string& back) {
  const std::string select =
      "<vyxdbquery name=c datasource=\"" + source + "\" sql=\"SELECT code FROM " + table + " WHERE id = 1\">";
  const std::string insert =
      "<vyxdbquery name=w datasource=\"" + source + "\" sql=\"INSERT INTO " + back + " VALUES (";
  return {select + "<vyxprint query=c>[#code#]<vyxset v = #code#></vyxprint>" + insert + "'print', '#v#')\">",
          select + "<vyxprinttable query=c><vyxprinttablecol text=\"[#code#]\"></vyxprinttable>",
          select + insert + "'value', '#c.code#')\"><vyxprint>[#c.code#]</vyxprint>"};
}

// Every byte as stored: shown by each tag and written back whole, whatever the column declares.
TEST_F(WholeColumnsTest, ColumnValuesComeAsStoredThroughEveryReader) {
  start(true);
  if (HasFatalFailure()) return;
  const struct {
    const char* source;
    const char* type;
    std::string value;
  } cases[] = {
      {kLite, "VARCHAR(5)", kTwoByte},
      {kLite, "VARCHAR(5)", "abcdefghij"},  // SQLite holds no value to its declared length
      {kLite, "CHAR(3)", kThreeByte},
      {kPg, "varchar(5)", kTwoByte},
      {kPg, "char(3)", kThreeByte},
      {kPg, "varchar", text_of(300, "\xC3\xA9")},  // past the size the driver describes
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(std::string(c.source) + " " + c.type + " " + c.value.substr(0, 20));
    // Tables of their own, so that no statement the driver kept meets a table of another type.
    const std::string table = "codes" + std::to_string(i), back = "back" + std::to_string(i);
    ASSERT_EQ(sql(c.source, "CREATE TABLE " + table + " (id INTEGER, code " + c.type + "); CREATE TABLE " +
                                back + " (via VARCHAR(10), code " + c.type + "); INSERT INTO " + table +
                                " VALUES (1, '" + c.value + "')"),
              "");
    ASSERT_EQ(sql(c.source, "SELECT " + hex_sql(c.source, "code") + " FROM " + table),
              hex_of(c.value) + "\n");
    const Pages pages = pages_of(c.source, table, back);
    const std::string name = "p" + std::to_string(i);
    for (const auto& [suffix, text] : {std::pair{"print", pages.print}, std::pair{"table", pages.table},
                                       std::pair{"value", pages.value}}) {
      dir_.write("site/" + name + suffix + ".vtp", text);
      const RelayReply reply = request(name + suffix);
      ASSERT_TRUE(reply.ended) << reply.error;
      EXPECT_NE(reply.text.find("[" + c.value + "]"), std::string::npos) << suffix << ": " << reply.text;
      EXPECT_EQ(reply.text.find("Error Code"), std::string::npos) << suffix << ": " << reply.text;
    }
    EXPECT_EQ(sql(c.source,
                  "SELECT via || '|' || " + hex_sql(c.source, "code") + " FROM " + back + " ORDER BY via"),
              "print|" + hex_of(c.value) + "\nvalue|" + hex_of(c.value) + "\n");
  }
  EXPECT_EQ(service_.stop(), 0);
}

// A DELETE meant for the row of a value longer than its column declares removes that row only, not the rows
// whose value would be its cut.
TEST_F(WholeColumnsTest, ADeleteByAReadValueRemovesItsOwnRowOnly) {
  start(false);
  if (HasFatalFailure()) return;
  ASSERT_EQ(sql(kLite,
                "CREATE TABLE codes (id INTEGER, code VARCHAR(5)); "
                "INSERT INTO codes VALUES (1, 'abcdefghij'), (2, 'abcde'), (3, 'abcde')"),
            "");
  dir_.write("site/delete.vtp",
             "<vyxdbquery name=c datasource=\"WholeLite\" sql=\"SELECT code FROM codes WHERE id = 1\">"
             "<vyxdbquery name=d datasource=\"WholeLite\" sql=\"DELETE FROM codes WHERE code = '#c.code#'\">"
             "[deleted]");
  const RelayReply reply = request("delete");
  ASSERT_TRUE(reply.ended) << reply.error;
  EXPECT_NE(reply.text.find("[deleted]"), std::string::npos) << reply.text;
  EXPECT_EQ(sql(kLite, "SELECT id FROM codes ORDER BY id"), "2\n3\n");
  EXPECT_EQ(service_.stop(), 0);
}

// A value longer than a template value may be (8191 characters), read whole, is cut to fit with its mark:
// written back into the database it is refused and nothing is stored, whether its column is bound or long.
TEST_F(WholeColumnsTest, AValueLongerThanAValueMayBeIsRefusedInSql) {
  start(true);
  if (HasFatalFailure()) return;
  const std::string value(9000, 'x');
  const struct {
    const char* source;
    const char* type;
  } cases[] = {
      {kLite, "VARCHAR(5)"},
      {kLite, "TEXT"},
      {kPg, "text"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(std::string(c.source) + " " + c.type);
    const std::string table = "long" + std::to_string(i), back = "longback" + std::to_string(i);
    ASSERT_EQ(sql(c.source, "CREATE TABLE " + table + " (id INTEGER, code " + c.type + "); CREATE TABLE " +
                                back + " (via VARCHAR(10), code " + c.type + "); INSERT INTO " + table +
                                " VALUES (1, '" + value + "')"),
              "");
    const Pages pages = pages_of(c.source, table, back);
    const std::string name = "l" + std::to_string(i);
    for (const auto& [suffix, text] : {std::pair{"print", pages.print}, std::pair{"value", pages.value}}) {
      dir_.write("site/" + name + suffix + ".vtp", text);
      const RelayReply reply = request(name + suffix);
      ASSERT_TRUE(reply.ended) << reply.error;
      EXPECT_NE(reply.text.find("Error Code = 10023"), std::string::npos)
          << suffix << ": " << reply.text.substr(0, 300);
    }
    EXPECT_EQ(sql(c.source, "SELECT count(*) FROM " + back), "0\n");
  }
  EXPECT_EQ(service_.stop(), 0);
  EXPECT_NE(service_.log().find("Error: SQL statement refused: a value is longer than a value may be: cut to "
                                "fit 8191 characters"),
            std::string::npos);
}

}  // namespace
}  // namespace vyx::test
