/*
 * Drives the sender against an SMTP server or a scripted peer on loopback, then compares the
 * spool, log and error folders, the messages received and vyx.log with what should have happened
 * to each mail. The fixture gives each test its own folders and writes a configuration that points
 * to them. Mails enter the spool through commit, and either a running MailSender or a direct call
 * of flush_mail_spool takes them out. With a running sender a test has to wait before it looks at
 * the folders, while a direct flush has finished when it returns. The configuration and the spool
 * sequences belong to the process, not to a fixture, so they are set again before they matter.
 */
#include "services/mail_sender.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/path.h"
#include "platform/socket.h"
#include "runtime/config.h"
#include "services/mail_spool.h"
#include "tests/support/descriptors_used_up.h"
#include "tests/support/eventually.h"
#include "tests/support/smtp_peer.h"
#include "tests/support/smtp_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tmpfs_mount.h"

namespace vyx {
namespace {

using namespace std::string_literals;
using test::eventually;

// A mail that is put off costs only 1 ms per retry, while 10 seconds for input and output leave a
// slow machine enough time to answer.
const SmtpOptions kFast{.retry_wait_ms = 1, .io_timeout_ms = 10000};
constexpr int32_t kIdleWaitMs = 60000;  // a safety net only: the waits end on their condition

// Lists files and subfolders alike, sorted because a directory iterator promises no order and the
// tests compare whole lists. A missing folder throws instead of looking empty.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Gathers six bits per character and writes three bytes for each four characters. Characters
// outside the alphabet are skipped, so broken lines decode like one long line; malformed input is
// not reported.
std::string base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) continue;  // line ends and padding
    bits = bits << 6 | static_cast<uint32_t>(v);
    // Four characters make 24 bits. The casts to char keep the low eight bits of each shifted
    // value, so the bytes further up need no mask.
    if (++count == 4) {
      out += static_cast<char>(bits >> 16);
      out += static_cast<char>(bits >> 8);
      out += static_cast<char>(bits);
      bits = 0;
      count = 0;
    }
  }
  // A short last group carries padding bits below its bytes: three characters hold 18 bits, two
  // bytes and 2 spare bits; two hold 12 bits, one byte and 4 spare bits. "TWE=" gives 19, 22 and
  // 4, together 79236; shifted right by 10 that is 77 ('M'), and by 2 its low byte is 97 ('a').
  if (count == 3) {
    out += static_cast<char>(bits >> 10);
    out += static_cast<char>(bits >> 2);
  } else if (count == 2) {
    out += static_cast<char>(bits >> 4);
  }
  return out;
}

// Only the names found are put in lower case, so `ending` must be passed in lower case.
// Directories do not count, and a folder that cannot be opened gives false, because the iterator
// is made with an error code and starts at its end.
bool has_file_ending_in(const std::string& dir, const std::string& ending) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    std::string name = entry.path().filename();
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (!entry.is_directory() && name.ends_with(ending)) return true;
  }
  return false;
}

// The committed name that searching the spool and both archive folders would choose from `sequence`.
std::string search_would_choose(const std::string& spool, const std::string& log, const std::string& err,
                                int32_t sequence) {
  // The number after kSpoolSequenceMax is 1, and the loop ends only at a free number. In the spool
  // just the exact name blocks a number, but in the archive folders a file of whatever prefix
  // does: old000004.TXT in the log folder rules out mail000004.txt.
  for (;; sequence = sequence >= kSpoolSequenceMax ? 1 : sequence + 1) {
    char ending[16];
    std::snprintf(ending, sizeof ending, "%06d.txt", sequence);
    const std::string name = "mail"s + ending;
    if (!std::filesystem::exists(spool + "/" + name) && !has_file_ending_in(log, ending) &&
        !has_file_ending_in(err, ending))
      return name;
  }
}

// Moves a folder's modification time as a change from outside does, whatever the clock's granularity.
void mark_changed_from_outside(const std::string& dir) {
  // Static, so that each call in the process sets a different time and two changes within one
  // clock tick still differ.
  static int64_t seconds = 1000000000;
  // Braced initializers are evaluated from left to right: the first call gives access time
  // 1000000000 and modification time 1000000001. The second element is the modification time, the
  // one that counts here.
  const timespec times[2] = {{seconds, 0}, {++seconds, 0}};
  ::utimensat(AT_FDCWD, dir.c_str(), times, 0);
}

// Mail on, delivered to a real SMTP server on loopback.
class MailSenderTest : public ::testing::Test {
 protected:
  // The folders must exist before a mail is committed or filed. The sequences would otherwise go
  // on from the test before, and fixed names such as mail000001.txt would depend on the order of
  // the tests.
  void SetUp() override {
    for (const char* sub : {"spool", "log", "err", "received"}) ::mkdir(dir_.file(sub).c_str(), 0700);
    set_spool_sequences(1, 1);
  }
  std::string folders() const {
    return "MailLogPath=" + dir_.file("log") + "\nMailErrorPath=" + dir_.file("err") + "\n";
  }
  // Errors are logged into the program directory.
  void configure(uint16_t port, int retrial = 1, const std::string& archive_folders = "", int log_level = 3) {
    // An empty `archive_folders` stands for both folders, so a test that wants neither has to go
    // through configure_mail. A value that is given must end in a newline, since NbrRetrial
    // follows it directly.
    configure_mail(port,
                   "MailSpoolPath=" + dir_.file("spool") + "\n" +
                       (archive_folders.empty() ? folders() : archive_folders) +
                       "NbrRetrial=" + std::to_string(retrial) + "\n",
                   log_level);
  }
  // `mail_lines`: the keys of [SMTP] but the server's.
  void configure_mail(uint16_t port, const std::string& mail_lines, int log_level = 3) {
    // `mail_lines` must end in a newline too, or the [Log] heading would be joined to its last
    // key.
    dir_.write("doruze.ini", "[SMTP]\nSMTP_Server=127.0.0.1\nSMTP_Port=" + std::to_string(port) + "\n" +
                                 mail_lines + "[Log]\nLogLevel=" + std::to_string(log_level) +
                                 "\nLogFilePath=" + dir_.path() + "\n");
    ::chmod(dir_.file("doruze.ini").c_str(), 0600);
    // The program directory is set before the load, since doruze.ini has just been written there.
    config_set_program_dir(dir_.path());
    config_load(true);
  }
  // May be called again within a test: the new server replaces the old one, and the configuration
  // is written anew with its port. A failed assertion leaves only this helper, before the
  // configuration is written.
  void start_server(const std::string& archive_folders = "") {
    server_ = std::make_unique<test::SmtpTestServer>(dir_.file("received"));
    ASSERT_TRUE(server_->ok()) << server_->error();
    configure(server_->port(), 1, archive_folders);
  }
  // Static, so threads can call it without capturing the fixture. An empty `to` is accepted here
  // and fails only when the mail is to be sent, which is how the tests make a mail that ends in
  // the error folder. A failed assertion ends this helper but not its caller.
  static void commit(const std::string& to, const std::string& subject, const std::string& body,
                     const std::string& attachment = "", const std::string& mode = "") {
    MailComposer composer;
    ASSERT_EQ(mail_begin(composer, "vyx@localhost", to, "", subject), 1);
    ASSERT_EQ(mail_set_attachment(composer, attachment), 1);
    ASSERT_EQ(mail_set_send_mode(composer, mode), 1);
    ASSERT_EQ(mail_append_body(composer, body), 1);
    ASSERT_EQ(mail_commit(composer), 1);
  }
  std::vector<std::string> in(const char* sub) const { return names_in(dir_.file(sub)); }

  // Declared before the server because members are destroyed in reverse order: the server goes
  // first, while the folder it receives into still exists.
  test::TempDir dir_;
  std::unique_ptr<test::SmtpTestServer> server_;
};

TEST_F(MailSenderTest, ACommittedMailIsDeliveredAndFiledAsSent) {
  start_server();
  MailSender sender(kFast);
  ASSERT_TRUE(sender.start());
  // A line holding a single dot ends the message in SMTP, so the sender has to double it on the
  // wire; unescaped, the mail would be cut off after "10230".
  commit("admin@example.com,second@example.com", "Vyx&#153 Error", "10230\n.\nend\n");
  ASSERT_TRUE(sender.wait_until_idle(kIdleWaitMs));
  const auto messages = server_->messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].recipients, (std::vector<std::string>{"admin@example.com", "second@example.com"}));
  // The header keeps the address list as one text although the server saw two recipients. Each
  // bare newline of the body arrives as CR LF, and one more line end follows the body.
  EXPECT_EQ(
      messages[0].content,
      "From: vyx@localhost\r\nTo: admin@example.com,second@example.com\r\nSubject: Vyx&#153 Error\r\n\r\n"
      "10230\r\n.\r\nend\r\n\r\n");
  EXPECT_TRUE(in("spool").empty());
  EXPECT_EQ(in("log"), std::vector<std::string>{"mail000001.txt"});
  EXPECT_TRUE(in("err").empty());
}

TEST_F(MailSenderTest, ABinaryAttachmentArrivesByteExact) {
  // The s suffix keeps the leading zero byte; as a plain literal the text would end there and be
  // empty. The rest mixes dots with lone and paired line ends, which a text transfer would change.
  std::string bytes = "\0\r\n.\n.\r\n\r\x1a\n.\n"s;
  // 7 and 256 have no common factor, so each run of 256 steps yields all byte values once; 3000
  // steps make more than eleven such runs and an encoded part far longer than one line.
  for (int i = 0; i < 3000; ++i) bytes += static_cast<char>(i * 7 % 256);
  bytes += "\n.\n";
  dir_.write("data.bin", bytes);
  start_server();
  MailSender sender(kFast);
  ASSERT_TRUE(sender.start());
  commit("r@example.com", "binary", ".\nsee attachment\n", internal_path(dir_.file("data.bin")), "Binary");
  ASSERT_TRUE(sender.wait_until_idle(kIdleWaitMs));
  const auto messages = server_->messages();
  ASSERT_EQ(messages.size(), 1u);
  const std::string& content = messages[0].content;
  const std::string b(kMailBoundary);
  const std::string part_start =
      "Content-Type: application/octet-stream; name=\"data.bin\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n";
  const std::size_t start = content.find(part_start);
  ASSERT_NE(start, std::string::npos) << content;
  // The CR LF before the closing boundary belongs to the boundary, not to the part, so the search
  // includes it. Starting at `start` keeps the end behind the part's headers.
  const std::size_t end = content.find("\r\n--" + b + "--\r\n", start);
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(base64_decode(content.substr(start + part_start.size(), end - start - part_start.size())), bytes);
  EXPECT_NE(content.find("charset=us-ascii\r\n\r\n.\r\nsee attachment\r\n"), std::string::npos);
  EXPECT_EQ(in("log"), std::vector<std::string>{"mail000001.txt"});
}

TEST_F(MailSenderTest, MailsLeftFromAnEarlierRunAreSentWhenTheSenderStarts) {
  start_server();
  // Committed while no sender ran, as by a run that was killed before its flush.
  commit("old@example.com", "left over", "from the last run");
  MailSender sender(kFast);
  ASSERT_TRUE(sender.start());
  ASSERT_TRUE(sender.wait_until_idle(kIdleWaitMs));
  // The commit woke nobody, as no sender was running. The one flush therefore comes from the
  // wake-up count starting at 1.
  EXPECT_EQ(sender.flush_count(), 1);
  const auto messages = server_->messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].recipients, std::vector<std::string>{"old@example.com"});
  EXPECT_TRUE(in("spool").empty());
  EXPECT_EQ(in("log"), std::vector<std::string>{"mail000001.txt"});

  commit("new@example.com", "new", "this run");
  ASSERT_TRUE(sender.wait_until_idle(kIdleWaitMs));
  EXPECT_EQ(server_->messages().size(), 2u);
  EXPECT_EQ(in("log"), (std::vector<std::string>{"mail000001.txt", "mail000002.txt"}));
}

// A mail that was sent (mail000001) and one that cannot be (no recipient, mail000002), filed by one flush.
TEST_F(MailSenderTest, WhereFinishedMailsGoByTheArchiveFolders) {
  // The lists give the names expected in each folder after the flush. A null `log_line` means that
  // no error may be logged.
  const struct {
    const char* name;
    std::string folders;
    std::vector<std::string> spool, log, err;
    const char* log_line;
  } cases[] = {
      {"both folders", folders(), {}, {"mail000001.txt"}, {"mail000002.txt"}, nullptr},
      {"no error folder: the mail not sent stays",
       "MailLogPath=" + dir_.file("log") + "\n",
       {"mail000002.txt"},
       {"mail000001.txt"},
       {},
       "Error: Mail not sent and no MailErrorPath to keep it, left in the spool: "},
      {"an error folder that is missing: the mail not sent stays",
       "MailLogPath=" + dir_.file("log") + "\nMailErrorPath=" + dir_.file("none") + "\n",
       {"mail000002.txt"},
       {"mail000001.txt"},
       {},
       "Error: cannot move "},
      {"no log folder: the sent mail goes",
       "MailErrorPath=" + dir_.file("err") + "\n",
       {},
       {},
       {"mail000002.txt"},
       nullptr},
  };
  server_ = std::make_unique<test::SmtpTestServer>(dir_.file("received"));
  ASSERT_TRUE(server_->ok()) << server_->error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folders are made anew for each case: a mail000001.txt left in an archive folder would
    // take that number, and the expected names would no longer fit.
    for (const char* sub : {"spool", "log", "err"}) {
      std::filesystem::remove_all(dir_.file(sub));
      ::mkdir(dir_.file(sub).c_str(), 0700);
    }
    configure(server_->port(), 1, c.folders);
    set_spool_sequences(1, 1);
    commit("r@example.com", "sent", "body");
    commit("", "not sent", "body");
    flush_mail_spool(kFast);
    EXPECT_EQ(in("spool"), c.spool);
    EXPECT_EQ(in("log"), c.log);
    EXPECT_EQ(in("err"), c.err);
    const std::string log = dir_.read("vyx.log");
    EXPECT_EQ(log.find(c.log_line ? c.log_line : "Error: ") != std::string::npos, c.log_line != nullptr)
        << log;
  }
}

// A mail whose name the archive folder already holds, put there after the commit chose it (by a run with
// other folders, say): both are kept, the new one under the next free committed name.
TEST_F(MailSenderTest, FilingNeverReplacesAnEarlierMailOfTheSameName) {
  start_server();
  configure(server_->port(), 1, "", 2);
  for (const bool sent : {true, false}) {
    SCOPED_TRACE(sent ? "sent" : "not sent");
    const char* folder = sent ? "log" : "err";
    commit(sent ? "r@example.com" : "", "numbered", "new mail");
    // The sequence is not set back between the two rounds, so the name is read from the spool
    // instead of being assumed.
    const std::vector<std::string> spooled = in("spool");
    ASSERT_EQ(spooled.size(), 1u);
    // Read before the flush, which moves the file away, to compare it later with the copy that was
    // filed.
    const std::string mail = dir_.read("spool/" + spooled[0]);
    dir_.write(std::string(folder) + "/" + spooled[0], "earlier mail");
    flush_mail_spool(kFast);
    EXPECT_TRUE(in("spool").empty());
    const std::vector<std::string> filed = in(folder);
    ASSERT_EQ(filed.size(), 2u);
    EXPECT_EQ(dir_.read(std::string(folder) + "/" + spooled[0]), "earlier mail");
    // The list is sorted by name, so the new file may stand on either side of the earlier one; it
    // is the one whose name differs.
    const std::string& other = filed[0] == spooled[0] ? filed[1] : filed[0];
    EXPECT_TRUE(dir_.read(std::string(folder) + "/" + other) == mail);
    EXPECT_NE(dir_.read("vyx.log").find(" holds an earlier mail of that name: "), std::string::npos);
  }
  // The mail without a recipient must leave no message on the server, so two rounds give one
  // message.
  EXPECT_EQ(server_->messages().size(), 1u);
}

// The log and error folders on a file system of their own: the mails are copied there whole.
TEST_F(MailSenderTest, ArchiveFoldersOnAnotherFileSystem) {
  test::TmpfsMount other;
  if (!other.mounted()) GTEST_SKIP() << other.why_not();
  for (const char* sub : {"log", "err"}) ::mkdir((other.path() + "/" + sub).c_str(), 0700);
  start_server("MailLogPath=" + other.path() + "/log\nMailErrorPath=" + other.path() + "/err\n");
  commit("r@example.com", "sent", "body one");
  commit("", "not sent", "body two");
  // Both mails are read while still in the spool. A rename cannot cross file systems, so the
  // comparison below shows that the copies hold the same bytes.
  const std::string sent = dir_.read("spool/mail000001.txt");
  const std::string not_sent = dir_.read("spool/mail000002.txt");
  ASSERT_FALSE(sent.empty() || not_sent.empty());
  flush_mail_spool(kFast);
  EXPECT_EQ(server_->messages().size(), 1u);
  EXPECT_TRUE(in("spool").empty());
  EXPECT_EQ(names_in(other.path() + "/log"), std::vector<std::string>{"mail000001.txt"});
  EXPECT_EQ(names_in(other.path() + "/err"), std::vector<std::string>{"mail000002.txt"});
  EXPECT_TRUE(test::read_file(other.path() + "/log/mail000001.txt") == sent);
  EXPECT_TRUE(test::read_file(other.path() + "/err/mail000002.txt") == not_sent);
  EXPECT_EQ(dir_.read("vyx.log").find("Error: "), std::string::npos) << dir_.read("vyx.log");
}

TEST_F(MailSenderTest, NoWakeUpIsLostWhileCommitsRaceTheSender) {
  start_server();
  MailSender sender(kFast);
  ASSERT_TRUE(sender.start());
  constexpr int kThreads = 6;
  constexpr int kMails = 10;
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kMails; ++i)
          commit("r@example.com", "race", std::to_string(t) + "/" + std::to_string(i));
      });
    }
    // All wake-ups must have happened before the wait below; with commits still to come, the
    // sender could be idle for a moment and the counts would be too low.
    for (auto& thread : threads) thread.join();
  }
  // Every commit's wake-up is followed by a flush that starts after it, so when no wake-up is pending and
  // no flush runs, the spool is empty.
  ASSERT_TRUE(sender.wait_until_idle(kIdleWaitMs));
  EXPECT_TRUE(in("spool").empty());
  EXPECT_EQ(in("log").size(), static_cast<std::size_t>(kThreads * kMails));
  EXPECT_EQ(server_->messages().size(), static_cast<std::size_t>(kThreads * kMails));
  // One flush may take the mails of several commits, so the count can be well below the limit of 6
  // * 10 + 1 = 61.
  EXPECT_LE(sender.flush_count(), kThreads * kMails + 1);  // one more at the start
  EXPECT_GE(sender.flush_count(), 1);
}

TEST_F(MailSenderTest, StopEndsARetryWaitAndKeepsTheMail) {
  std::promise<void> put_off;
  auto answer = [&, told = false](const std::string& line) mutable -> std::optional<std::string> {
    if (line.rfind("RCPT", 0) != 0) return std::nullopt;
    // A promise can be set only once, and a second set_value would throw, while RCPT may come
    // again with a retry.
    if (!told) {
      told = true;
      put_off.set_value();
    }
    // A reply starting with 4 is a temporary refusal in SMTP: the sender waits and tries again
    // instead of filing the mail as not sent.
    return "452 try later\r\n";
  };
  test::ScriptedSmtpPeer peer(
      {[&](test::SmtpPeerConnection& conn) { test::serve_smtp(conn, nullptr, answer); }});
  // Five retrials, so that the first refusal is followed by a wait and is not the last try.
  configure(peer.port(), 5);
  MailSender sender(SmtpOptions{.retry_wait_ms = 600000, .io_timeout_ms = 10000});
  ASSERT_TRUE(sender.start());
  commit("r@example.com", "later", "body");
  // Without this wait, stop could come before the mail was tried at all, and the retry wait would
  // go untested.
  put_off.get_future().wait();
  sender.stop();  // returns at once, not after the ten-minute wait
  peer.finish();
  EXPECT_EQ(in("spool"), std::vector<std::string>{"mail000001.txt"});
  EXPECT_TRUE(in("err").empty());
}

// A spool file the sender cannot open for want of a descriptor is no damaged mail: it stays in the spool, and
// the next flush sends it.
TEST_F(MailSenderTest, AMailNotOpenedForWantOfADescriptorWaitsForTheNextFlush) {
  start_server();
  commit("r@example.com", "later", "body");
  std::optional<test::DescriptorsUsedUp> used_up;
  // Connected already when the pause before the first mail comes.
  const bool waits = flush_mail_spool(kFast, [&](int32_t) {
    // Taking the descriptors any earlier would make the connection fail instead of the opening of
    // the spool file. The check keeps a later pause from taking them again.
    if (!used_up) used_up.emplace();
    return true;
  });
  // Given back before the checks, since listing a folder needs a descriptor itself.
  used_up.reset();
  EXPECT_TRUE(waits);
  EXPECT_EQ(in("spool"), std::vector<std::string>{"mail000001.txt"});
  EXPECT_TRUE(in("err").empty());
  EXPECT_TRUE(server_->messages().empty());
  // False now, as nothing is left waiting: the same file can be opened and is sent.
  EXPECT_FALSE(flush_mail_spool(kFast));
  EXPECT_EQ(server_->messages().size(), 1u);
  EXPECT_EQ(in("log"), std::vector<std::string>{"mail000001.txt"});
}

TEST_F(MailSenderTest, OneSenderPerProcess) {
  configure(25);
  MailSender first(kFast);
  MailSender second(kFast);
  ASSERT_TRUE(first.start());
  EXPECT_FALSE(second.start());
  first.stop();
  // The refused start has not spoiled `second`: the same object starts once the first has given up
  // its place.
  EXPECT_TRUE(second.start());
}

TEST_F(MailSenderTest, MailsThatFoundNoServerAreSentLaterWithoutANewCommit) {
  test::RefusingPort refusing;
  ASSERT_NE(refusing.port, 0);
  configure(refusing.port);
  SmtpOptions options = kFast;
  // Short, so that the flushes the sender makes by itself come soon after the server appears.
  options.reconnect_wait_ms = 20;
  MailSender sender(options);
  ASSERT_TRUE(sender.start());
  commit("r@example.com", "waits", "for the server");
  // Idle does not mean sent: a flush that was refused has finished as well, which is why the mail
  // is still expected in the spool.
  ASSERT_TRUE(sender.wait_until_idle(kIdleWaitMs));
  ASSERT_EQ(in("spool"), std::vector<std::string>{"mail000001.txt"});  // refused: it waits
  const int32_t flushes = sender.flush_count();

  // Writes the new port into the configuration, which the next flush reads for itself; the sender
  // need not be started again.
  start_server();  // no commit follows
  // Polls for the result, because wait_until_idle could return between two of these flushes with
  // the mail still waiting.
  ASSERT_TRUE(eventually([&] { return in("log") == std::vector<std::string>{"mail000001.txt"}; }));
  EXPECT_GT(sender.flush_count(), flushes);
  EXPECT_TRUE(in("spool").empty());
  EXPECT_EQ(server_->messages().size(), 1u);
}

TEST_F(MailSenderTest, TmpFilesLeftByAnEarlierRunAreRemovedAtStart) {
  configure(25, 1, "", 2);
  // Two names to be removed, one of them in capitals, and two entries to be kept: tmpnotes.txt has
  // no number, and tmp000003.txt is a directory.
  dir_.write("spool/tmp000001.txt", "begun, never committed");
  dir_.write("spool/TMP000042.TXT", "");
  dir_.write("spool/tmpnotes.txt", "not a spool name");
  ::mkdir(dir_.file("spool/tmp000003.txt").c_str(), 0700);
  MailSender sender(kFast);
  ASSERT_TRUE(sender.start());
  // Removed before start returns, so before any request can begin a mail.
  EXPECT_EQ(in("spool"), (std::vector<std::string>{"tmp000003.txt", "tmpnotes.txt"}));
  const std::string log = dir_.read("vyx.log");
  for (const char* name : {"tmp000001.txt", "TMP000042.TXT"}) {
    // The log gives the path in internal form, with a backslash before the name. The newline at
    // the end makes sure that nothing follows the name.
    EXPECT_NE(log.find("Mail never committed by an earlier run, removed from the spool: " +
                       internal_path(dir_.file("spool")) + "\\" + name + "\n"),
              std::string::npos)
        << log;
  }
}

// A reload while the flush talks to the server: the mail sent (mail000001) and the one refused for lack of
// a recipient (mail000002) are each filed once, in the folders the flush started with.
TEST_F(MailSenderTest, AReloadDuringAFlushLeavesItWithItsFolders) {
  const struct {
    const char* name;
    std::string mail_lines;
  } cases[] = {
      {"spool folder removed", folders()},
      {"log folder removed",
       "MailSpoolPath=" + dir_.file("spool") + "\nMailErrorPath=" + dir_.file("err") + "\n"},
      {"error folder removed",
       "MailSpoolPath=" + dir_.file("spool") + "\nMailLogPath=" + dir_.file("log") + "\n"},
      {"all three elsewhere", "MailSpoolPath=" + dir_.file("spool2") + "\nMailLogPath=" + dir_.file("log2") +
                                  "\nMailErrorPath=" + dir_.file("err2") + "\n"},
  };
  // These folders exist, so a flush that wrongly took up the new settings could file mails there,
  // and they would be missing from the folders checked below.
  for (const char* sub : {"spool2", "log2", "err2"}) ::mkdir(dir_.file(sub).c_str(), 0700);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> messages;
    // Declared ahead of the peer because the reload needs the port, which is known only once the
    // peer exists; the lambda reads it by reference when the flush connects.
    uint16_t port = 0;
    // Runs while the flush waits for the answer to MAIL FROM, so the new configuration is in force
    // before that mail is filed. The empty result leaves the answer to serve_smtp.
    auto reload_once = [&, done = false](const std::string& line) mutable -> std::optional<std::string> {
      if (!done && line.rfind("MAIL FROM", 0) == 0) {
        done = true;
        configure_mail(port, c.mail_lines);
      }
      return std::nullopt;
    };
    test::ScriptedSmtpPeer peer(
        {[&](test::SmtpPeerConnection& conn) { test::serve_smtp(conn, &messages, reload_once); }});
    port = peer.port();
    configure(port);
    set_spool_sequences(1, 1);
    commit("r@example.com", "sent", "body");
    commit("", "not sent", "body");
    flush_mail_spool(kFast);
    peer.finish();
    EXPECT_EQ(messages.size(), 1u);
    EXPECT_TRUE(in("spool").empty());
    EXPECT_EQ(in("log"), std::vector<std::string>{"mail000001.txt"});
    EXPECT_EQ(in("err"), std::vector<std::string>{"mail000002.txt"});
    // Emptied so that the next case can use the numbers 1 and 2 again; the spool has just been
    // found empty.
    for (const char* sub : {"log", "err"}) {
      std::filesystem::remove_all(dir_.file(sub));
      ::mkdir(dir_.file(sub).c_str(), 0700);
    }
  }
}

// Each committed name is the one a search of the spool and of both archive folders would choose, while the
// sender files mails there, the folders change from outside and the configuration names other folders.
TEST_F(MailSenderTest, CommittedNamesAreThoseTheArchiveSearchWouldChoose) {
  dir_.write("log/mail000002.txt", "archived by an earlier run");
  dir_.write("log/old000004.TXT", "any name ending in the number");
  dir_.write("err/x000006.txt", "failed in an earlier run");
  ::mkdir(dir_.file("log/mail000003.txt").c_str(), 0700);  // a folder holds no number
  ::mkdir(dir_.file("log2").c_str(), 0700);
  dir_.write("log2/mail000005.txt", "in the other log folder");
  start_server();
  MailSender sender(kFast);
  ASSERT_TRUE(sender.start());  // reads the archive numbers
  std::string log_dir = dir_.file("log");
  const std::string err = dir_.file("err");
  int32_t sequence = 1;
  // Sets the test's own count and that of the spool back together; if only one went back, the
  // expected name and the committed one would part.
  const auto restart = [&] {
    sequence = 1;
    set_spool_sequences(1, 1);
  };
  // The names come out as follows: 1 into log; 3 into err, as 2 is taken and the 3 in log is a
  // directory; after a restart 5, as 1 to 4 are taken; 2 once its file is removed; 8, as 1 to 7
  // are taken; and 1 again with log2, since neither log2 nor err holds that number.
  const struct {
    const char* step;
    std::function<void()> before;
    bool sendable;
  } steps[] = {
      {"first", restart, true},
      {"into the error folder", [] {}, false},
      {"after a wrap our own filings count", restart, true},
      {"a file removed from outside frees its number",
       [&] {
         std::filesystem::remove(dir_.file("log/mail000002.txt"));
         mark_changed_from_outside(log_dir);
         restart();
       },
       true},
      {"a file added from outside takes its number",
       [&] {
         dir_.write("err/y000007.txt", "copied in");
         mark_changed_from_outside(err);
         restart();
       },
       false},
      {"another log folder by configuration",
       [&] {
         log_dir = dir_.file("log2");
         start_server("MailLogPath=" + log_dir + "\nMailErrorPath=" + err + "\n");
         restart();
       },
       true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.step);
    step.before();
    // Worked out before the commit, because the committed file would itself take the number.
    const std::string expected = search_would_choose(dir_.file("spool"), log_dir, err, sequence);
    const std::string target = step.sendable ? log_dir : err;
    const std::vector<std::string> filed_before = names_in(target);
    commit(step.sendable ? "r@example.com" : "", "numbered", "body");
    ASSERT_TRUE(sender.wait_until_idle(kIdleWaitMs));
    std::vector<std::string> filed = names_in(target);
    // Leaves only what this step added, so that files from the setup and from earlier steps do not
    // disturb the comparison.
    std::erase_if(filed, [&](const std::string& name) {
      return std::find(filed_before.begin(), filed_before.end(), name) != filed_before.end();
    });
    ASSERT_EQ(filed, std::vector<std::string>{expected});
    // Skips the four letters of "mail" and reads six digits as a decimal number: mail000003.txt
    // gives 3, so a step without a restart searches from 4.
    sequence = std::stoi(expected.substr(4, 6)) + 1;
  }
}
}  // namespace
}  // namespace vyx
