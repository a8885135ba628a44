// The real VyxService's mail through a real SMTP server on loopback, across what an operator does to a
// running service: a stop while a mail is being accepted, and a reload or a restart that names another spool
// folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/service_process.h"
#include "tests/support/eventually.h"
#include "tests/support/relay_client.h"
#include "tests/support/smtp_server.h"
#include "tests/support/temp_dir.h"

namespace vyx::test {
namespace {

// The server saves each mail at once and accepts it this much later: a stop lands while it is accepted.
constexpr int kSlowAcceptMs = 1000;

// How long a mail may take to arrive before the test gives up (a safety net only).
constexpr std::chrono::seconds kMailWait{60};

std::vector<std::string> mails_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename();
    if (name.rfind("mail", 0) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

bool any_subject(const SmtpTestServer& smtp, const std::string& subject) {
  for (const auto& message : smtp.messages())
    if (message.content.find("Subject: " + subject + "\r\n") != std::string::npos) return true;
  return false;
}

// A program directory's site with a page that mails one message (its subject from the url), and the mail
// folders beside it.
class ServiceMailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* sub : {"site", "spool", "spool2", "log", "err", "received"})
      ::mkdir(dir_.file(sub).c_str(), 0700);
    dir_.write("site/mail.vtp",
               "<vyxmail from=\"vyx@localhost\" to=\"r@example.com\" subject=\"#url.s#\">body</vyxmail>");
    dir_.write("site/body.vtp",
               "<vyxmail from=\"vyx@localhost\" to=\"r@example.com\" subject=\"lines\">#url.b#</vyxmail>");
    dir_.write("site/reload.vtp", "<vyxinirefresh>");
  }

  // doruze.ini's lines for the site and the mail to `port`, spooled in `spool`.
  std::string ini(uint16_t port, const char* spool) const {
    return site_template_ini(dir_.file("site")) + "[Admin]\nAdminIniPasswordRequired=0\n[SMTP]\n" +
           "SMTP_Server=127.0.0.1\nSMTP_Port=" + std::to_string(port) +
           "\nMailSpoolPath=" + dir_.file(spool) + "\nMailLogPath=" + dir_.file("log") +
           "\nMailErrorPath=" + dir_.file("err") + "\n";
  }

  static bool request(ServiceProcess& service, const std::string& page, const std::string& subject = "",
                      const std::string& body = "") {
    RelayClient client = RelayClient::connect_pipe(service.pipe_path());
    RelayRequest r;
    r.remote_addr("127.0.0.1").form_var("template", "site/" + page).url_var("s", subject).url_var("b", body);
    return client.send_request(r) && client.read_reply().ended;
  }

  // The mails of kSubjects, waiting in spool/ when spool2/ became the spool, were moved there, each with a
  // log line, and all were sent.
  void expect_moved_from_spool_and_sent(const ServiceProcess& service, const SmtpTestServer& smtp) const {
    ASSERT_TRUE(eventually([&] { return mails_in(dir_.file("log")).size() == 3; }, kMailWait))
        << service.log();
    EXPECT_EQ(smtp.messages().size(), 3u);
    for (const std::string& subject : kSubjects) EXPECT_TRUE(any_subject(smtp, subject)) << subject;
    EXPECT_TRUE(mails_in(dir_.file("spool")).empty());
    EXPECT_TRUE(mails_in(dir_.file("spool2")).empty());
    const std::string log = service.log();
    EXPECT_EQ(occurrences(log, "Mail of the former MailSpoolPath moved into the spool: "), 3u) << log;
  }

  static inline const std::vector<std::string> kSubjects = {"one", "two", "three"};
  TempDir dir_;
};

TEST_F(ServiceMailTest, AStopWhileTheServerAcceptsAMailFilesItSoTheNextStartSendsEachMailOnce) {
  SmtpTestServer smtp(dir_.file("received"), kSlowAcceptMs);
  ASSERT_TRUE(smtp.ok()) << smtp.error();
  ServiceSetup setup;
  setup.extra_ini = ini(smtp.port(), "spool");
  {
    ServiceProcess first;
    ASSERT_TRUE(first.start(setup)) << first.errors();
    ASSERT_TRUE(request(first, "mail", "first"));
    ASSERT_TRUE(
        eventually([&] { return smtp.messages().size() == 1; }, kMailWait));  // saved, not yet accepted
    EXPECT_EQ(first.stop(), 0);
    EXPECT_EQ(first.errors().find("cut off"), std::string::npos) << first.errors();
  }
  EXPECT_TRUE(mails_in(dir_.file("spool")).empty());
  EXPECT_EQ(mails_in(dir_.file("log")).size(), 1u);

  ServiceProcess second;
  ASSERT_TRUE(second.start(setup)) << second.errors();
  ASSERT_TRUE(request(second, "mail", "second"));
  // The start's own pass over the spool comes before the flush of this commit.
  ASSERT_TRUE(eventually([&] { return any_subject(smtp, "second") && mails_in(dir_.file("spool")).empty(); },
                         kMailWait));
  EXPECT_EQ(smtp.messages().size(), 2u);
  EXPECT_EQ(second.stop(), 0);
  EXPECT_EQ(mails_in(dir_.file("log")).size(), 2u);
}

TEST_F(ServiceMailTest, MailsWaitingWhenAReloadNamesAnotherSpoolAreMovedThereAndAllAreSent) {
  RefusingPort down;
  ASSERT_NE(down.port, 0);
  ServiceSetup setup;
  setup.extra_ini = ini(down.port, "spool");
  ServiceProcess service;
  ASSERT_TRUE(service.start(setup)) << service.errors();
  for (const std::string& subject : kSubjects) ASSERT_TRUE(request(service, "mail", subject));
  ASSERT_EQ(mails_in(dir_.file("spool")).size(), 3u);  // the server is down: they wait

  SmtpTestServer smtp(dir_.file("received"));
  ASSERT_TRUE(smtp.ok()) << smtp.error();
  service.dir().write("doruze.ini", "[Log]\nLogLevel=1\nLogFilePath=" + service.dir().file("log") + "\n" +
                                        ini(smtp.port(), "spool2"));
  ASSERT_TRUE(request(service, "reload"));
  expect_moved_from_spool_and_sent(service, smtp);
  EXPECT_EQ(service.stop(), 0);
}

// A CR or LF that is no part of a CR LF: where it stands a server may or may not end a line.
bool has_lone_line_end(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r' && (i + 1 == bytes.size() || bytes[i + 1] != '\n')) return true;
    if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r')) return true;
  }
  return false;
}

// A body that puts a period between lone CRs, then commands: a server that also ends lines at a lone CR
// would take the period as the end of the data and the rest as commands. Every line end of the body goes
// out as CR LF, so every server reads one mail that holds the whole text.
TEST_F(ServiceMailTest, LoneLineEndsOfABodyGoOutAsCrLfSoTheBodyCannotEndTheData) {
  SmtpTestServer smtp(dir_.file("received"));
  ASSERT_TRUE(smtp.ok()) << smtp.error();
  ServiceSetup setup;
  setup.extra_ini = ini(smtp.port(), "spool");
  ServiceProcess service;
  ASSERT_TRUE(service.start(setup)) << service.errors();
  ASSERT_TRUE(
      request(service, "body", "", "x\r.\r\nMAIL FROM:<e@x>\r\nRCPT TO:<v@x>\nDATA\r\nforged\n.\rQUIT"));
  ASSERT_TRUE(eventually([&] { return mails_in(dir_.file("log")).size() == 1; }, kMailWait)) << service.log();
  EXPECT_EQ(service.stop(), 0);

  const std::string body = "x\r\n.\r\nMAIL FROM:<e@x>\r\nRCPT TO:<v@x>\r\nDATA\r\nforged\r\n.\r\nQUIT\r\n";
  const std::vector<SmtpTestServer::Message> messages = smtp.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].content.ends_with("Subject: lines\r\n\r\n" + body)) << messages[0].content;
  EXPECT_EQ(messages[0].recipients, std::vector<std::string>{"r@example.com"});

  // The bytes on the wire: the data, with each leading period doubled, ends once, and the session holds no
  // line end but CR LF, so a server that reads lone ones as line ends sees the same lines.
  std::vector<std::string> with_data;
  for (const std::string& session : smtp.sessions())
    if (session.find("\r\nDATA\r\n") != std::string::npos) with_data.push_back(session);
  ASSERT_EQ(with_data.size(), 1u);
  const std::string& session = with_data[0];
  EXPECT_FALSE(has_lone_line_end(session)) << session;
  EXPECT_EQ(occurrences(session, "\r\n.\r\n"), 1u) << session;
  EXPECT_EQ(occurrences(session, "\r\nMAIL FROM: <>\r\n"), 1u) << session;
  EXPECT_NE(session.find("\r\n\r\nx\r\n..\r\nMAIL FROM:<e@x>\r\nRCPT TO:<v@x>\r\nDATA\r\nforged\r\n..\r\n"
                         "QUIT\r\n.\r\n"),
            std::string::npos)
      << session;
}

// An attachment that cannot be read whole (no file of that name, a folder) or that the File IO rules refuse
// (no read right, outside every entry) fails the tag with its page and line, and no mail is spooled: a mail
// with an empty part in its place, or without the part, would pass for the one the page meant. A file that
// can be read goes out with the mail.
TEST_F(ServiceMailTest, AnAttachmentThatCannotBeReadSendsNoMail) {
  ::mkdir(dir_.file("files").c_str(), 0700);
  ::mkdir(dir_.file("files/folder").c_str(), 0700);
  ::mkdir(dir_.file("files/locked").c_str(), 0700);
  dir_.write("files/notes.txt", "the notes\n");
  dir_.write("files/locked/secret.txt", "secret\n");
  dir_.write("site/attach.vtp",
             "<vyxmail from=\"vyx@localhost\" to=\"r@example.com\" subject=\"#url.s#\" "
             "attach=\"\\files\\#url.b#\">body</vyxmail>[after]");
  SmtpTestServer smtp(dir_.file("received"));
  ASSERT_TRUE(smtp.ok()) << smtp.error();
  ServiceSetup setup;
  setup.extra_ini = ini(smtp.port(), "spool") +
                    "[File IO]\nFileIOLogicalPath1=\\files\nFileIOPhysicalPath1=" + dir_.file("files") +
                    "\nFileRead1=1\nFileWrite1=0\nFileIOLogicalPath2=\\files\\locked\nFileIOPhysicalPath2=" +
                    dir_.file("files/locked") + "\nFileRead2=0\nFileWrite2=1\n";
  ServiceProcess service;
  ASSERT_TRUE(service.start(setup)) << service.errors();
  const struct {
    const char* attach;
    const char* code;
  } kRefused[] = {
      {"none.txt", "10230"},
      {"folder", "10230"},
      {"locked\\secret.txt", "10520"},  // no read right
      {"..\\site\\mail.vtp", "10510"},  // outside every entry
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.attach);
    RelayClient client = RelayClient::connect_pipe(service.pipe_path());
    RelayRequest r;
    r.remote_addr("127.0.0.1")
        .url_var("template", "site/attach")
        .url_var("s", c.attach)
        .url_var("b", c.attach);
    ASSERT_TRUE(client.send_request(r));
    const RelayReply reply = client.read_reply();
    ASSERT_TRUE(reply.ended) << reply.error;
    EXPECT_NE(reply.text.find(std::string("Error Code = ") + c.code), std::string::npos) << reply.text;
    EXPECT_EQ(reply.text.find("Error Code = ", reply.text.find("Error Code = ") + 1), std::string::npos)
        << reply.text;  // one page
    EXPECT_EQ(reply.text.find("[after]"), std::string::npos) << reply.text;
    EXPECT_TRUE(mails_in(dir_.file("spool")).empty());
  }
  ASSERT_TRUE(request(service, "attach", "notes.txt", "notes.txt"));
  ASSERT_TRUE(eventually([&] { return mails_in(dir_.file("log")).size() == 1; }, kMailWait)) << service.log();
  EXPECT_EQ(service.stop(), 0);
  const std::vector<SmtpTestServer::Message> messages = smtp.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(any_subject(smtp, "notes.txt"));
  EXPECT_NE(messages[0].content.find("name=\"notes.txt\"\r\n\r\nthe notes\r\n"), std::string::npos)
      << messages[0].content;
  EXPECT_TRUE(mails_in(dir_.file("err")).empty());
  const std::string log = service.log();
  for (const char* missing : {"none.txt", "folder"})
    EXPECT_NE(
        log.find(std::string("Error: VyxMail attachment is no file that can be read: \\files\\") + missing),
        std::string::npos)
        << log;
}

// A restart that names another spool folder, with the service's record of its spool folder in the program
// directory (parameter empty) or in the state folder that systemd names in STATE_DIRECTORY.
class ServiceMailRestartTest : public ServiceMailTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ServiceMailRestartTest, MailsWaitingWhenARestartNamesAnotherSpoolAreMovedThereAndAllAreSent) {
  RefusingPort down;
  ASSERT_NE(down.port, 0);
  ServiceSetup setup;
  setup.extra_ini = ini(down.port, "spool");
  const std::string state = *GetParam() == '\0' ? "" : dir_.file(GetParam());
  if (!state.empty()) {
    ::mkdir(state.c_str(), 0700);
    setup.extra_env = {"STATE_DIRECTORY=" + state + ":" + state + "/temp"};
  }
  ServiceProcess service;
  ASSERT_TRUE(service.start(setup)) << service.errors();
  for (const std::string& subject : kSubjects) ASSERT_TRUE(request(service, "mail", subject));
  EXPECT_EQ(service.stop(), 0);
  ASSERT_EQ(mails_in(dir_.file("spool")).size(), 3u);  // the server was down: they wait

  SmtpTestServer smtp(dir_.file("received"));
  ASSERT_TRUE(smtp.ok()) << smtp.error();
  setup.extra_ini = ini(smtp.port(), "spool2");
  ASSERT_TRUE(service.start(setup)) << service.errors();
  expect_moved_from_spool_and_sent(service, smtp);
  EXPECT_EQ(service.stop(), 0);

  // The record names folders, so it is the service's alone; with a state folder, nothing is left beside
  // the configuration.
  const std::string record = (state.empty() ? service.dir().path() : state) + "/vyx_mail_spools";
  struct stat st {};
  ASSERT_EQ(::stat(record.c_str(), &st), 0) << record;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::filesystem::exists(service.dir().file("vyx_mail_spools")), state.empty());
}

INSTANTIATE_TEST_SUITE_P(RecordFolders, ServiceMailRestartTest, ::testing::Values("", "state"),
                         [](const auto& info) { return *info.param == '\0' ? "ProgramDir" : "StateDir"; });

}  // namespace
}  // namespace vyx::test
