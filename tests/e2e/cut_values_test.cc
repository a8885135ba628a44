// Values cut to fit a size in the real VyxService: every tag that would act on a cut value (store it, send
// it, write it, use it as a name, argument or header) fails with its page and a line naming the size, while
// a page that only shows a cut value shows it cut at a character boundary. Mail goes to a real SMTP server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/service_process.h"
#include "tests/support/eventually.h"
#include "tests/support/odbc_fixture.h"
#include "tests/support/relay_client.h"
#include "tests/support/smtp_server.h"
#include "tests/support/temp_dir.h"

namespace vyx::test {
namespace {

constexpr std::chrono::seconds kMailWait{60};

std::size_t files_in(const std::string& dir) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++count;
  return count;
}

// A text of exactly n characters of `unit` (the last one shortened to fit).
std::string text_of(std::size_t n, const std::string& unit = "a") {
  std::string s;
  while (s.size() < n) s += unit;
  s.resize(n);
  return s;
}

// A list of numbers "1,...,1,12" of exactly n characters (a leading "11" where the length needs it): cut by
// one character it is still a list, of other numbers.
std::string list_of(std::size_t n) {
  std::string s = (n - 3) % 2 == 0 ? "11" : "1";
  while (s.size() < n - 3) s += ",1";
  return s + ",12";
}

// A name of n characters that names `file` once everything after it is cut: the separators between read as
// one, so that a cut leaves a name the template never offered.
std::string name_cut_to(const std::string& file, std::size_t n) {
  std::string s = file;
  while (s.size() + 1 < n) s += '\\';
  s += 'x';
  return s;
}

class ServiceCutValueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* sub : {"site", "data", "spool", "log", "err", "received"})
      std::filesystem::create_directories(dir_.file(sub));
    db_ = OdbcConfig::instance().add_sqlite("CutMain");
    ASSERT_EQ(sqlite("DROP TABLE IF EXISTS notes; DROP TABLE IF EXISTS people;"
                     "CREATE TABLE notes (t TEXT); CREATE TABLE people (id INTEGER);"
                     "INSERT INTO people VALUES (1);"),
              "");
    smtp_.emplace(dir_.file("received"));
    ASSERT_TRUE(smtp_->ok()) << smtp_->error();
    ServiceSetup setup;
    setup.extra_ini = site_template_ini(dir_.file("site")) + "[ODBC]\nSQLDataSource1=CutMain\n" +
                      "[SMTP]\nSMTP_Server=127.0.0.1\nSMTP_Port=" + std::to_string(smtp_->port()) +
                      "\nMailSpoolPath=" + dir_.file("spool") + "\nMailLogPath=" + dir_.file("log") +
                      "\nMailErrorPath=" + dir_.file("err") +
                      "\n[File IO]\nFileIOLogicalPath1=\\data\nFileIOPhysicalPath1=" + dir_.file("data") +
                      "\nFileRead1=1\nFileWrite1=1\n[VyxRun]\nVyxRunEnabled=1\n";
    ASSERT_TRUE(service_.start(setup)) << service_.errors() << service_.log();
  }

  std::string sqlite(const std::string& sql) {
    const std::string out = dir_.file("sqlite.txt");
    if (std::system(("sqlite3 '" + db_ + "' \"" + sql + "\" > '" + out + "'").c_str()) != 0)
      return "(failed)";
    return read_file(out);
  }

  RelayReply request(const std::string& page, const std::string& v) {
    RelayClient client = RelayClient::connect_pipe(service_.pipe_path());
    RelayRequest r;
    r.remote_addr("127.0.0.1").url_var("template", "site/" + page).url_var("v", v);
    EXPECT_TRUE(client.send_request(r));
    return client.read_reply();
  }

  // The mails that were spooled, once the spool has none waiting: sent, or filed as refused (a server may
  // refuse a line as long as some of these fields).
  std::size_t mails_spooled() {
    EXPECT_TRUE(eventually([&] { return files_in(dir_.file("spool")) == 0; }, kMailWait));
    return files_in(dir_.file("log")) + files_in(dir_.file("err"));
  }

  TempDir dir_;
  std::string db_;
  std::optional<SmtpTestServer> smtp_;
  ServiceProcess service_;
};

// Each use with a value one character past its size is refused with its page (nothing stored, sent,
// written or run), and the same page with a value of its size does its work.
TEST_F(ServiceCutValueTest, NoTagActsOnAValueCutToFitItsSize) {
  const std::string insert = "<vyxdbquery name=q datasource=\"CutMain\" sql=\"INSERT INTO notes VALUES ('";
  const std::string count_in =
      "<vyxdbquery name=q datasource=\"CutMain\" sql=\"SELECT count(*) AS n FROM "
      "people WHERE id IN (";
  const std::string counted = ")\"><vyxprint query=q>[#n#]</vyxprint>";
  const std::string mail = "<vyxmail from=\"vyx@localhost\" to=\"r@example.com\" subject=\"s\" ";
  dir_.write("site/literal.vtp", insert + "#url.v#')\">[stored]");
  dir_.write("site/in.vtp", count_in + "#url.v#" + counted);
  dir_.write("site/set_literal.vtp", "<vyxset c = #url.v#>" + insert + "#c#')\">[stored]");
  dir_.write("site/set_in.vtp", "<vyxset x = #url.v#>" + count_in + "#x#" + counted);
  dir_.write("site/to.vtp", "<vyxmail from=\"vyx@localhost\" to=\"#url.v#\" subject=\"s\">b</vyxmail>");
  dir_.write("site/from.vtp", "<vyxmail from=\"#url.v#\" to=\"r@example.com\" subject=\"s\">b</vyxmail>");
  dir_.write("site/subject.vtp",
             "<vyxmail from=\"vyx@localhost\" to=\"r@example.com\" subject=\"#url.v#\">"
             "b</vyxmail>");
  dir_.write("site/cc.vtp", mail + "cc=\"#url.v#\">b</vyxmail>");
  dir_.write("site/attach.vtp", mail + "attach=\"#url.v#\">b</vyxmail>");
  dir_.write("site/body.vtp", mail + ">#url.v#</vyxmail>");
  dir_.write("site/name.vtp",
             "<vyxset n = #url.v#><vyxfileopen name=\"#n#\" mode=\"write\" as=\"f\">"
             "<vyxfileputline file=\"f\" value=\"overwritten\"><vyxfileclose file=\"f\">[written]");
  dir_.write("site/put.vtp",
             "<vyxfileopen name=\"\\data\\put.txt\" mode=\"write\" as=\"f\">"
             "<vyxfileputline file=\"f\" value=\"#url.v#\"><vyxfileclose file=\"f\">[written]");
  dir_.write("site/run.vtp", "<vyxrun exe=\"printf\" inpara=\"%s #url.v#\" outvar=\"o\">[ran]");
  dir_.write("site/cookie.vtp", "<vyxcookie name=\"c\" value=\"#url.v#\">set");
  dir_.write("site/profile.vtp",
             "<vyxputprofile file=\"\\data\\p.ini\" section=\"s\" key=\"k\" value=\"#url.v#\">[put]");
  dir_.write("site/source.vtp",
             "<vyxdbquery name=q datasource=\"#url.v#\" sql=\"SELECT count(*) AS n FROM people\">"
             "<vyxprint query=q>[#n#]</vyxprint>");
  dir_.write("site/check.vtp",
             "<vyxset v = \"<B>b</B>\"><vyxcheck CodeVar=v RetFile=\"#url.v#\" RetVar=r>[checked #r#]");
  // A query named by the client beside one named by its first 99 characters: a name cut to fit would print
  // the other's rows.
  const std::string named = "<vyxdbquery name=\"" + text_of(99) +
                            "\" datasource=\"CutMain\" sql=\"SELECT count(*) AS n FROM people\">"
                            "<vyxdbquery name=\"#url.v#\" datasource=\"CutMain\" sql=\"SELECT count(*) AS n "
                            "FROM people\">";
  dir_.write("site/print_name.vtp", named + "<vyxprint query=\"#url.v#\">[#n#]</vyxprint>");
  dir_.write("site/mail_name.vtp", named + mail + "query=\"#url.v#\">[#n#]</vyxmail>");
  dir_.write("site/table_name.vtp",
             named + "<vyxprinttable query=\"#url.v#\"><vyxprinttablecol text=\"[#n#]\"></vyxprinttable>");
  // Code of template text joined past its variable's size, or within it, as the client's value is long.
  dir_.write("site/eval.vtp", "<vyxset a = \"" + text_of(600, "x") +
                                  "\"><vyxif #Len(url.v) = 1024#><vyxset b = \"" + text_of(424, "x") +
                                  "\"><vyxelse><vyxset b = \"" + text_of(423, "x") +
                                  "\"></vyxif><vyxset c = #a & b#><vyxeval CodeVar=#c# Ret=r>"
                                  "<vyxprint>[evaluated #Len(r)#]</vyxprint>");
  dir_.write("site/for.vtp", "<vyxfor i = 1 to #url.v#>" + insert + "#i#')\"></vyxfor>[stored]");
  dir_.write("data/keep.txt", "kept\r\n");

  const auto stored = [&] { return sqlite("SELECT count(*) FROM notes WHERE length(t) > 0;") != "0\n"; };
  const auto file_written = [&] {
    // The open of put.txt makes it, empty, before the value to write is read.
    return read_file(dir_.file("data/keep.txt")) != "kept\r\n" ||
           std::filesystem::exists(dir_.file("data/p.ini")) ||
           (std::filesystem::exists(dir_.file("data/put.txt")) &&
            std::filesystem::file_size(dir_.file("data/put.txt")) > 0);
  };
  const auto undo = [&] {
    sqlite("DELETE FROM notes;");
    dir_.write("data/keep.txt", "kept\r\n");
    std::filesystem::remove(dir_.file("data/put.txt"));
    std::filesystem::remove(dir_.file("data/p.ini"));
  };
  struct Case {
    const char* page;
    std::size_t size;  // the most characters the use takes
    std::function<std::string(std::size_t)> value;
    const char* code;             // the page of a refusal
    const char* done;             // in the reply when the tag did its work; null: a mail, which is counted
    std::function<bool()> did;    // whether the tag acted, seen from outside; null: `done` alone tells
    const char* whole = nullptr;  // the control's value when it is not value(size): a name whole
  };
  dir_.write("data/a.txt", "attached");
  // A built-in that cuts its own result: HTMLEditFormat keeps the escapes that fit. Its sizes count '<',
  // each escaped to four characters: 2,047 fit a value; past them 3,000, escaped to 12,000.
  const std::string escaped = "#HTMLEditFormat(url.v)#";
  dir_.write("site/html_literal.vtp", insert + escaped + "')\">[stored]");
  dir_.write("site/html_put.vtp",
             "<vyxfileopen name=\"\\data\\put.txt\" mode=\"write\" as=\"f\">"
             "<vyxfileputline file=\"f\" value=\"" +
                 escaped + "\"><vyxfileclose file=\"f\">[written]");
  dir_.write("site/html_body.vtp", mail + ">" + escaped + "</vyxmail>");
  const auto angles = [](std::size_t n) { return text_of(n <= 2047 ? n : 3000, "<"); };
  const Case cases[] = {
      {"literal", 8190, [](std::size_t n) { return text_of(n); }, "10023", "[stored]", stored},
      {"in", 8190, list_of, "10023", "[1]", nullptr},
      {"set_literal", 1023, [](std::size_t n) { return text_of(n); }, "10023", "[stored]", stored},
      {"set_in", 1023, list_of, "10023", "[1]", nullptr},
      {"to", 1023, [](std::size_t n) { return text_of(n - 12) + "@example.com"; }, "10230", nullptr, nullptr},
      {"from", 1023, [](std::size_t n) { return text_of(n - 10) + "@localhost"; }, "10230", nullptr, nullptr},
      {"subject", 1023, [](std::size_t n) { return text_of(n); }, "10230", nullptr, nullptr},
      {"cc", 4095, [](std::size_t n) { return text_of(n - 12) + "@example.com"; }, "10230", nullptr, nullptr},
      {"attach", 255, [](std::size_t n) { return name_cut_to("\\data\\a.txt", n); }, "10230", nullptr,
       nullptr, "\\data\\a.txt"},
      {"body", 8191, [](std::size_t n) { return text_of(n); }, "10230", nullptr, nullptr},
      {"name", 1023, [](std::size_t n) { return name_cut_to("\\data\\keep.txt", n); }, "10510", "[written]",
       file_written, "\\data\\keep.txt"},
      {"put", 8191, [](std::size_t n) { return text_of(n); }, "10260", "[written]", file_written},
      {"run", 1023, [](std::size_t n) { return text_of(n - 3); }, "10210", "[ran]", nullptr},
      {"profile", 8191, [](std::size_t n) { return text_of(n); }, "10910", "[put]", file_written},
      {"source", 1023, [](std::size_t n) { return name_cut_to("CutMain", n); }, "10020", "[1]", nullptr,
       "CutMain"},
      {"check", 1023, [](std::size_t n) { return name_cut_to("\\data\\keep.txt", n); }, "10510", "[checked",
       file_written, "\\data\\keep.txt"},
      {"cookie", 1023, [](std::size_t n) { return text_of(n); }, nullptr, "Set-Cookie", nullptr},
      {"html_literal", 2047, angles, "10023", "[stored]", stored},
      {"html_put", 2047, angles, "10260", "[written]", file_written},
      {"html_body", 2047, angles, "10230", nullptr, nullptr},
      {"print_name", 99, [](std::size_t n) { return text_of(n); }, "10023", "[1]", nullptr},
      {"mail_name", 99, [](std::size_t n) { return text_of(n); }, "10023", nullptr, nullptr},
      {"table_name", 99, [](std::size_t n) { return text_of(n); }, "10023", "[1]", nullptr},
      {"eval", 1023, [](std::size_t n) { return text_of(n); }, "10260", "[evaluated 1023]", nullptr},
      {"for", 1023, [](std::size_t n) { return "1" + text_of(n - 1, "x"); }, "10023", "[stored]", stored},
  };
  std::size_t mails = 0;
  // Whether the request's tag acted: the reply says so or what it did is seen; the mails spooled are counted.
  const auto acted = [&](const Case& c, const RelayReply& reply) {
    if (c.done == nullptr) return mails_spooled() > mails;
    const bool done = reply.text.find(c.done) != std::string::npos;
    return c.did ? done || c.did() : done;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    const RelayReply cut = request(c.page, c.value(c.size + 1));
    ASSERT_TRUE(cut.ended) << cut.error;
    EXPECT_FALSE(acted(c, cut)) << cut.text.substr(0, 2000);
    const std::string code = c.code != nullptr ? std::string("Error Code = ") + c.code : "Set-Cookie";
    EXPECT_EQ(cut.text.find(code) != std::string::npos, c.code != nullptr) << cut.text.substr(0, 2000);
    undo();
    const RelayReply whole = request(c.page, c.whole != nullptr ? std::string(c.whole) : c.value(c.size));
    ASSERT_TRUE(whole.ended) << whole.error;
    EXPECT_EQ(whole.text.find("Error Code"), std::string::npos) << whole.text.substr(0, 2000);
    EXPECT_TRUE(acted(c, whole)) << whole.text.substr(0, 2000);
    if (c.done == nullptr) ++mails;
    undo();
  }
  EXPECT_EQ(service_.stop(), 0);
  const std::string log = service_.log();
  for (const char* line :
       {"Error: SQL statement refused: a value is longer than a value may be: cut to fit 8191 "
        "characters",
        "Error: SQL statement refused: a value is longer than a value may be: cut to fit 1023 "
        "characters",
        "Error: A value cut to fit 255 characters is not acted on, VyxMail refused",
        "Error: A value cut to fit 4095 characters is not acted on, VyxMail refused",
        "Error: A value cut to fit 1023 characters is not acted on, a file tag refused",
        "Error: A value cut to fit 8191 characters is not acted on, a file tag refused",
        "Error: A value cut to fit 1023 characters is not acted on, VyxRun refused",
        "Error: A value cut to fit 1023 characters is not acted on, VyxCookie refused",
        "Error: A value cut to fit 8191 characters is not acted on, a profile tag refused",
        "Error: A query name longer than 99 characters, VyxPrint refused",
        "Error: A query name longer than 99 characters, VyxMail refused",
        "Error: A query name longer than 99 characters, VyxPrintTable refused",
        "Error: A value cut to fit 1023 characters is not acted on, VyxEval refused"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
}

// A page that only shows a value keeps it cut, never inside a character: two-byte characters across the cut
// of vyxset lose the one that does not fit whole; the same value in SQL is refused.
TEST_F(ServiceCutValueTest, AShownValueIsCutAtACharacterBoundary) {
  dir_.write("site/show.vtp", "<vyxset c = #url.v#><vyxprint>[#c#]</vyxprint>");
  dir_.write("site/store.vtp",
             "<vyxset c = #url.v#><vyxdbquery name=q datasource=\"CutMain\" "
             "sql=\"INSERT INTO notes VALUES ('#c#')\">[stored]");
  const std::string e = "\xC3\xA9";  // é: two bytes
  const std::string value = text_of(1200, e);
  const RelayReply shown = request("show", value);
  ASSERT_TRUE(shown.ended) << shown.error;
  EXPECT_NE(shown.text.find("[" + text_of(1022, e) + "]"), std::string::npos) << shown.text.substr(0, 200);
  const RelayReply stored = request("store", value);
  ASSERT_TRUE(stored.ended) << stored.error;
  EXPECT_NE(stored.text.find("Error Code = 10023"), std::string::npos);
  EXPECT_EQ(sqlite("SELECT count(*) FROM notes;"), "0\n");
  EXPECT_EQ(service_.stop(), 0);
}

}  // namespace
}  // namespace vyx::test
