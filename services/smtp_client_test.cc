/*
 * Runs the mail spool flush against a scripted SMTP server on loopback and checks both the bytes
 * the client sends and the directory each mail file ends up in. A dialogue test starts the peer
 * first, because its port goes into the configuration, then commits mails, flushes the spool, and
 * reads the peer's transcripts through finish(). The two encoder tests need no server: they feed
 * input in pieces, since the encoders carry state from one call to the next. Configuration and
 * spool numbering are shared by the whole process, so the fixture sets them again for its tests.
 */
#include "services/smtp_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/path.h"
#include "platform/socket.h"
#include "runtime/config.h"
#include "services/mail_sender.h"
#include "services/mail_spool.h"
#include "tests/support/smtp_peer.h"
#include "tests/support/temp_dir.h"

namespace vyx {
namespace {

using namespace std::string_literals;
using test::ScriptedSmtpPeer;
using test::SmtpPeerConnection;

// The 1 ms wait keeps retry tests quick; the 10 s I/O limit is far above the 5 ms pauses of
// send_pieces, so a slow reply is not taken for a lost one.
const SmtpOptions kFast{.retry_wait_ms = 1, .io_timeout_ms = 10000};

std::string host_name() {
  // Zeroed and passed one byte short, so the name is terminated even if gethostname cuts it.
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

// Sorted because directory_iterator promises no order, which lets tests compare the result with a
// literal list. A missing directory throws.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // The search resumes one character on, so overlapping matches count: "aa" occurs twice in "aaa".
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Sends a reply in pieces, giving the reader a chance to see each one alone.
void send_pieces(SmtpPeerConnection& connection, const std::vector<std::string>& pieces) {
  for (const std::string& piece : pieces) {
    connection.send(piece);
    // The pause makes separate reads likely but cannot force them. The expected results must
    // therefore hold even if pieces arrive joined.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Mail on, with spool, log and error directories and the SMTP server at a loopback port.
class SmtpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* sub : {"spool", "log", "err"}) ::mkdir(dir_.file(sub).c_str(), 0700);
    // Restarts the numbering, so the first mail of each test is mail000001.txt whatever ran
    // before.
    set_spool_sequences(1, 1);
  }
  // Needs the port of a running peer, so build the peer first. A later call overwrites the file
  // and reloads it, which is how one test moves from one server to another. The log goes to the
  // temporary directory, where a test can read vyx.log.
  void configure(uint16_t port, int retrial = 1) {
    dir_.write("doruze.ini", "[SMTP]\nSMTP_Server=127.0.0.1\nSMTP_Port=" + std::to_string(port) +
                                 "\nMailSpoolPath=" + dir_.file("spool") +
                                 "\nMailLogPath=" + dir_.file("log") + "\nMailErrorPath=" + dir_.file("err") +
                                 "\nNbrRetrial=" + std::to_string(retrial) +
                                 "\n[Log]\nLogLevel=3\nLogFilePath=" + dir_.path() + "\n");
    ::chmod(dir_.file("doruze.ini").c_str(), 0600);
    // Must come before config_load, which is given no path.
    config_set_program_dir(dir_.path());
    config_load(true);
  }
  // Commits one mail; returns the committed name ("mail000001.txt").
  std::string commit(const std::string& to, const std::string& body, const std::string& cc = "",
                     const std::string& subject = "S", const std::string& attachment = "",
                     const std::string& mode = "") {
    // EXPECT rather than ASSERT, as ASSERT needs a function returning void. After a failed step
    // the helper carries on, and it returns "" if no new file appears.
    MailComposer composer;
    EXPECT_EQ(mail_begin(composer, "me@here", to, cc, subject), 1);
    EXPECT_EQ(mail_set_attachment(composer, attachment), 1);
    EXPECT_EQ(mail_set_send_mode(composer, mode), 1);
    EXPECT_EQ(mail_append_body(composer, body), 1);
    // Taken after mail_begin, when the composer's tmp file already exists, and just before the
    // commit. The name that is new afterwards is the committed mail, even with older mails still
    // in the spool.
    const std::vector<std::string> before = names_in(dir_.file("spool"));
    EXPECT_EQ(mail_commit(composer), 1);
    for (const std::string& name : names_in(dir_.file("spool"))) {
      if (std::find(before.begin(), before.end(), name) == before.end()) return name;
    }
    return "";
  }
  std::vector<std::string> in(const char* sub) const { return names_in(dir_.file(sub)); }

  test::TempDir dir_;
};

TEST(SmtpEncoders, DataContentHasCrLfLineEndsAndDoubledLeadingDots) {
  // There is no finishing call, so a CR closing a piece must be written as CR LF at once and
  // remembered. For {"a\r", "\n.b"}, the first piece gives "a\r\n"; the LF opening the second is
  // dropped as the other half of the pair, and the dot, now first on its line, is doubled.
  struct Case {
    std::vector<std::string> pieces;
    std::string expected;
  } cases[] = {
      {{".a\n.\nb.c\n"}, "..a\r\n..\r\nb.c\r\n"},
      {{"x\r\n.y"}, "x\r\n..y"},
      {{"a\n", ".", "b"}, "a\r\n..b"},    // the dot opens a piece
      {{"a\r", "\n.b"}, "a\r\n..b"},      // CR LF split between pieces
      {{"a\r", ".b\n"}, "a\r\n..b\r\n"},  // a lone CR ends a line, also at the end of a piece
      {{"a\rb"}, "a\r\nb"},
      {{"a\nb"}, "a\r\nb"},
      {{"a\r\r\nb"}, "a\r\n\r\nb"},  // a lone CR, then CR LF: two line ends
      {{"a\n\rb"}, "a\r\n\r\nb"},    // LF CR is no pair
      {{"a\r\r", "\n\n"}, "a\r\n\r\n\r\n"},
      {{"\r", "\n", "\n"}, "\r\n\r\n"},
      {{"x\r.\r\nMAIL FROM:<e@x>"}, "x\r\n..\r\nMAIL FROM:<e@x>"},  // no end of data smuggled in
      {{"x\n.\r"}, "x\r\n..\r\n"},
      {{"x\r\r.\n"}, "x\r\n\r\n..\r\n"},
      {{".", "\r", ".", "\n", "."}, "..\r\n..\r\n.."},  // the dot after each kind of line end, piece by piece
      {{"a.\r.b"}, "a.\r\n..b"},
      {{""}, ""},
  };
  for (const Case& c : cases) {
    // A fresh encoder for each case: line position and a pending CR would otherwise leak into the
    // next one.
    SmtpDataEncoder encoder;
    std::string out;
    for (const std::string& piece : c.pieces) encoder.encode(piece, out);
    EXPECT_EQ(out, c.expected) << testing::PrintToString(c.pieces);
  }
}

TEST(SmtpEncoders, Base64InLinesOf76AcrossPieces) {
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {"", ""},
      {"f", "Zg==\r\n"},
      {"fo", "Zm8=\r\n"},
      {"foo", "Zm9v\r\n"},
      {"foobar", "Zm9vYmFy\r\n"},
      {"\0\xff\xfe"s, "AP/+\r\n"},
      {std::string(57, 'a'), ""},  // one full line of 19 groups
  };
  // Index 6 is the 57-byte entry, so it must keep its place in the table. Each "aaa" encodes to
  // "YWFh": 19 groups of 4 make exactly 76 characters, followed by one line end and no empty line.
  for (int i = 0; i < 19; ++i) cases[6].expected += "YWFh";
  cases[6].expected += "\r\n";
  for (const Case& c : cases) {
    // The step is at least 1, so empty input runs once and the loop ends. For 57 bytes the splits
    // are 0, 19, 38 and 57; 19 and 38 cut a group of three, leaving one and two bytes to carry
    // over.
    for (std::size_t split = 0; split <= c.input.size();
         split += std::max<std::size_t>(1, c.input.size() / 3)) {
      Base64Encoder encoder;
      std::string out;
      encoder.encode(std::string_view(c.input).substr(0, split), out);
      encoder.encode(std::string_view(c.input).substr(split), out);
      encoder.finish(out);
      EXPECT_EQ(out, c.expected) << testing::PrintToString(c.input) << " split at " << split;
    }
  }
  Base64Encoder encoder;
  std::string out;
  encoder.encode(std::string(58, 'a'), out);
  encoder.finish(out);
  // One byte more than a full line: 57 bytes fill the 76 characters, and the last "a" becomes
  // "YQ==" on a line of its own.
  EXPECT_EQ(out.substr(76), "\r\nYQ==\r\n");
}

TEST_F(SmtpClientTest, DialogueOfAMailWithoutAttachment) {
  std::vector<std::string> messages;
  ScriptedSmtpPeer peer({[&](SmtpPeerConnection& c) { test::serve_smtp(c, &messages); }});
  configure(peer.port());
  const std::string name = commit("r1,r2",
                                  ".first\nline\n.\nla\x1a"
                                  "st",
                                  "r3", "Hi\r\nBcc: evil@x");
  EXPECT_EQ(name, "mail000001.txt");
  flush_mail_spool(kFast);
  const std::vector<std::string> transcripts = peer.finish();
  ASSERT_EQ(transcripts.size(), 1u);
  // Only the client's side is recorded. To and Cc recipients each get a RCPT TO, while the sender
  // address appears in the From header only. Dropping the line end from the subject keeps "Bcc:"
  // inside it, so it adds neither a header nor a recipient.
  EXPECT_EQ(transcripts[0], "HELO " + host_name() +
                                "\r\n"
                                "MAIL FROM: <>\r\n"
                                "RCPT TO: r1\r\n"
                                "RCPT TO: r2\r\n"
                                "RCPT TO: r3\r\n"
                                "DATA\r\n"
                                "From: me@here\r\n"
                                "To: r1,r2\r\n"
                                "Cc: r3\r\n"
                                "Subject: HiBcc: evil@x\r\n"
                                "\r\n"
                                "..first\r\n"
                                "line\r\n"
                                "..\r\n"
                                "la\x1a"
                                "st"
                                "\r\n.\r\n"
                                "QUIT\r\n");
  EXPECT_TRUE(in("spool").empty());
  EXPECT_EQ(in("log"), std::vector<std::string>{"mail000001.txt"});
}

TEST_F(SmtpClientTest, RecipientListsSplitAtEveryComma) {
  struct Case {
    // Entries are neither trimmed nor skipped: an empty one between two commas is still sent, and
    // " r3" keeps its space, hence the two spaces after the colon. A single trailing comma adds
    // nothing.
    std::string to, cc, expected;
  } cases[] = {
      {"r1,", "", "RCPT TO: r1\r\n"},
      {"r1,,r2", "", "RCPT TO: r1\r\nRCPT TO: \r\nRCPT TO: r2\r\n"},
      {"r1", "r2, r3", "RCPT TO: r1\r\nRCPT TO: r2\r\nRCPT TO:  r3\r\n"},
  };
  for (const Case& c : cases) {
    ScriptedSmtpPeer peer({[](SmtpPeerConnection& conn) { test::serve_smtp(conn, nullptr); }});
    configure(peer.port());
    commit(c.to, "b", c.cc);
    flush_mail_spool(kFast);
    const std::vector<std::string> transcripts = peer.finish();
    ASSERT_EQ(transcripts.size(), 1u);
    const std::string& t = transcripts[0];
    const std::size_t from = t.find("RCPT TO:");
    // If no RCPT TO was sent, `from` is npos and substr throws, so the test fails instead of
    // comparing the wrong text.
    EXPECT_EQ(t.substr(from, t.find("DATA\r\n") - from), c.expected) << c.to << " / " << c.cc;
  }
}

TEST_F(SmtpClientTest, MailsThatCannotBeAddressedAreFiledAsNotSent) {
  // No recipient: refused before DATA. A line end in a recipient: nothing of it reaches the server.
  ScriptedSmtpPeer peer({[](SmtpPeerConnection& conn) { test::serve_smtp(conn, nullptr); }});
  configure(peer.port(), 3);
  commit("", "no recipient");
  commit("ok@x\r\nDATA", "smuggled", "");
  // The first recipient is well formed, yet the mail is refused as a whole: the zero RCPT TO count
  // below covers a@x too.
  commit("a@x", "fine", "b@x\n");
  flush_mail_spool(kFast);
  const std::vector<std::string> transcripts = peer.finish();
  ASSERT_EQ(transcripts.size(), 1u);
  EXPECT_EQ(count_of(transcripts[0], "RCPT TO:"), 0u);
  EXPECT_EQ(count_of(transcripts[0], "DATA"), 0u);
  // One RSET for each of the three mails although NbrRetrial is 3: such a mail gets a single try,
  // and the connection goes on to the next.
  EXPECT_EQ(count_of(transcripts[0], "RSET\r\n"), 3u);
  EXPECT_EQ(in("err"), (std::vector<std::string>{"mail000001.txt", "mail000002.txt", "mail000003.txt"}));
  EXPECT_TRUE(in("log").empty());
}

TEST_F(SmtpClientTest, RepliesAreReadWholeAndJudgedByTheirFinalLine) {
  std::vector<std::string> messages;
  auto session = [&](SmtpPeerConnection& c) {
    send_pieces(c, {"220-welcome\r\n", "220 ", "ready\r\n"});
    // An unexpected command ends the script early, which the checks on the transcript and the
    // archive directories then reveal.
    if (c.read_line().rfind("HELO ", 0) != 0) return;
    // Splits even the reply code. The reader must collect bytes up to a line end before judging
    // "250 HELP", and must not stop at the "250-" lines.
    send_pieces(c, {"250-peer\r\n", "250-SIZE 1000\r\n", "25", "0 HELP\r\n"});
    if (c.read_line() != "MAIL FROM: <>\r\n") return;
    send_pieces(c, {"250 o", "k\r\n"});
    if (c.read_line() != "RCPT TO: good@x\r\n") return;
    send_pieces(c, {"250 ok\r\n"});
    if (c.read_line() != "DATA\r\n") return;
    send_pieces(c, {"354-not done\r\n", "354 go\r\n"});
    messages.push_back(c.read_data());
    send_pieces(c, {"250 queued\r\n"});
    // The second mail: a reply that mentions 250 but ends in a refusal.
    if (c.read_line().rfind("HELO ", 0) != 0) return;
    // The second mail opens with its own HELO although the connection is the same.
    send_pieces(c, {"250 hi\r\n"});
    if (c.read_line() != "MAIL FROM: <>\r\n") return;
    send_pieces(c, {"250 ok\r\n"});
    if (c.read_line() != "RCPT TO: bad@x\r\n") return;
    // Taking the first line, or searching for "250", would count this as accepted; only the last
    // line, 550, decides.
    send_pieces(c, {"250-you said 250\r\n", "550 no such user\r\n"});
    if (c.read_line() != "RSET\r\n") return;
    send_pieces(c, {"250 reset\r\n"});
    if (c.read_line() != "QUIT\r\n") return;
    send_pieces(c, {"221-bye\r\n221 bye\r\n"});
  };
  ScriptedSmtpPeer peer({session});
  configure(peer.port(), 3);
  commit("good@x", "hello");
  commit("bad@x", "hello");
  flush_mail_spool(kFast);
  const std::vector<std::string> transcripts = peer.finish();
  ASSERT_EQ(transcripts.size(), 1u);
  EXPECT_TRUE(transcripts[0].ends_with("RSET\r\nQUIT\r\n")) << transcripts[0];
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].ends_with("\r\nhello\r\n.\r\n"));
  EXPECT_EQ(in("log"), std::vector<std::string>{"mail000001.txt"});
  EXPECT_EQ(in("err"), std::vector<std::string>{"mail000002.txt"});  // 550: no further try
}

TEST_F(SmtpClientTest, PutOffMailsAreTriedNbrRetrialTimesAtLeastOnce) {
  struct Case {
    int retrial;
    // NbrRetrial is the total number of tries, not the extra ones, and values below 1 still give
    // one try.
    std::size_t tries;
  } cases[] = {{3, 3}, {1, 1}, {0, 1}, {-2, 1}};
  for (const Case& c : cases) {
    // Emptied because the busy mail of the previous case was filed here and would spoil the exact
    // listing below.
    std::filesystem::remove_all(dir_.file("err"));
    ::mkdir(dir_.file("err").c_str(), 0700);
    std::vector<std::string> messages;
    auto busy = [](const std::string& line) -> std::optional<std::string> {
      if (line.rfind("RCPT TO: busy", 0) == 0) return "452 mailbox busy, try later\r\n";
      // nullopt leaves the answer to serve_smtp, so only the busy recipient is refused.
      return std::nullopt;
    };
    ScriptedSmtpPeer peer({[&](SmtpPeerConnection& conn) { test::serve_smtp(conn, &messages, busy); }});
    configure(peer.port(), c.retrial);
    // Names come from commit because numbering runs on from case to case.
    const std::string busy_name = commit("busy@x", "later");
    const std::string ok_name = commit("ok@x", "now");
    flush_mail_spool(kFast);
    const std::vector<std::string> transcripts = peer.finish();
    ASSERT_EQ(transcripts.size(), 1u);
    EXPECT_EQ(count_of(transcripts[0], "RCPT TO: busy@x\r\n"), c.tries) << "NbrRetrial=" << c.retrial;
    EXPECT_EQ(count_of(transcripts[0], "RSET\r\n"), c.tries);
    // The mail put off does not hold back the other one, which is delivered exactly once.
    EXPECT_EQ(messages.size(), 1u);
    EXPECT_EQ(in("err"), std::vector<std::string>{busy_name});
    EXPECT_TRUE(std::find(in("log").begin(), in("log").end(), ok_name) != in("log").end());
  }
}

TEST_F(SmtpClientTest, AMailPutOffOnceIsSentByItsNextTry) {
  int rcpt_count = 0;
  auto once = [&](const std::string& line) -> std::optional<std::string> {
    // The counter moves only on RCPT lines, thanks to the order of the && operands, so the first
    // try is refused and the second passes.
    if (line.rfind("RCPT", 0) == 0 && ++rcpt_count == 1) return "451-local error\r\n452 try later\r\n";
    return std::nullopt;
  };
  std::vector<std::string> messages;
  ScriptedSmtpPeer peer({[&](SmtpPeerConnection& conn) { test::serve_smtp(conn, &messages, once); }});
  configure(peer.port(), 2);
  commit("r@x", "body");
  flush_mail_spool(kFast);
  peer.finish();
  EXPECT_EQ(rcpt_count, 2);
  EXPECT_EQ(messages.size(), 1u);
  EXPECT_EQ(in("log"), std::vector<std::string>{"mail000001.txt"});
}

TEST_F(SmtpClientTest, AConnectionLostMidFlushLeavesTheRestInTheSpool) {
  std::vector<std::string> messages;
  auto drop_at_second_mail = [&](SmtpPeerConnection& conn) {
    // Counts within one connection: the first DATA belongs to mail 1 and is served, the second
    // closes the connection during mail 2.
    int data_count = 0;
    test::serve_smtp(conn, &messages, [&](const std::string& line) -> std::optional<std::string> {
      if (line == "DATA\r\n" && ++data_count == 2) {
        conn.close();
        return "";
      }
      return std::nullopt;
    });
  };
  ScriptedSmtpPeer peer(
      {drop_at_second_mail, [&](SmtpPeerConnection& conn) { test::serve_smtp(conn, &messages); }});
  configure(peer.port());
  commit("a@x", "one");
  commit("b@x", "two");
  commit("c@x", "three");
  commit("d@x", "four");
  flush_mail_spool(kFast);
  EXPECT_EQ(in("log"), std::vector<std::string>{"mail000001.txt"});
  EXPECT_EQ(in("err"), std::vector<std::string>{"mail000002.txt"});  // its send failed
  // Mails not yet begun when the connection broke are not charged with the failure; they stay for
  // the next flush.
  EXPECT_EQ(in("spool"), (std::vector<std::string>{"mail000003.txt", "mail000004.txt"}));

  flush_mail_spool(kFast);  // the next flush sends the rest
  peer.finish();
  EXPECT_TRUE(in("spool").empty());
  EXPECT_EQ(in("log"), (std::vector<std::string>{"mail000001.txt", "mail000003.txt", "mail000004.txt"}));
  // "one", "three" and "four": the second flush does not pick up the mail filed under err.
  EXPECT_EQ(messages.size(), 3u);
}

TEST_F(SmtpClientTest, NoConnectionLeavesEveryMailInTheSpool) {
  uint16_t closed_port;
  {
    // Port 0 lets the system pick a free port. The listener closes with this block, so nothing
    // listens there when the client connects.
    UniqueFd probe = tcp_listen("127.0.0.1", 0, 1);
    closed_port = static_cast<uint16_t>(bound_port(probe.get()));
  }
  configure(closed_port);
  commit("a@x", "one");
  flush_mail_spool(kFast);
  EXPECT_EQ(in("spool"), std::vector<std::string>{"mail000001.txt"});
  EXPECT_NE(
      dir_.read("vyx.log").find("Error: TCP/IP initialization fail when trying to connect to SMTP server\n"),
      std::string::npos);

  // A server that greets with a refusal: the same.
  ScriptedSmtpPeer peer({[](SmtpPeerConnection& conn) { conn.send("554 not today\r\n"); }});
  configure(peer.port());
  // No new commit: the mail left by the failed flush is offered again.
  flush_mail_spool(kFast);
  peer.finish();
  EXPECT_EQ(in("spool"), std::vector<std::string>{"mail000001.txt"});
}

TEST_F(SmtpClientTest, WithoutArchiveDirectoriesASentMailIsDeletedAndOneNotSentStays) {
  // Left in the spool, a sent mail would be sent again by every flush; one not sent waits for the next.
  std::vector<std::string> messages;
  ScriptedSmtpPeer peer({[&](SmtpPeerConnection& conn) { test::serve_smtp(conn, &messages); }});
  // Neither MailLogPath nor MailErrorPath is set. SetUp has still created both directories, so
  // finding them empty shows that nothing is filed there by default.
  dir_.write("doruze.ini", "[SMTP]\nSMTP_Server=127.0.0.1\nSMTP_Port=" + std::to_string(peer.port()) +
                               "\nMailSpoolPath=" + dir_.file("spool") + "\n");
  ::chmod(dir_.file("doruze.ini").c_str(), 0600);
  config_set_program_dir(dir_.path());
  config_load(true);
  commit("a@x", "sent");
  commit("", "refused");
  flush_mail_spool(kFast);
  peer.finish();
  EXPECT_EQ(messages.size(), 1u);
  EXPECT_EQ(in("spool"), std::vector<std::string>{"mail000002.txt"});
  EXPECT_TRUE(in("log").empty());
  EXPECT_TRUE(in("err").empty());
}

TEST_F(SmtpClientTest, NoCommittedMailMakesNoConnection) {
  ScriptedSmtpPeer peer({[](SmtpPeerConnection& conn) { test::serve_smtp(conn, nullptr); }});
  configure(peer.port());
  MailComposer composer;
  // Begun but not committed, the mail exists only as tmp000001.txt, which the flush must neither
  // send nor remove.
  ASSERT_EQ(mail_begin(composer, "", "a@x", "", "never committed"), 1);
  flush_mail_spool(kFast);
  EXPECT_TRUE(peer.finish().empty());
  EXPECT_EQ(in("spool"), std::vector<std::string>{"tmp000001.txt"});
}

TEST_F(SmtpClientTest, TextAttachmentPartAndMissingAttachment) {
  // The literal is split after \x1a because the "af" that follows would be read as more hex
  // digits. The text part ends at that byte, so "after the end" must not appear in the message.
  dir_.write("report.txt",
             "one\r\ntwo\n.three\x1a"
             "after the end");
  std::vector<std::string> messages;
  ScriptedSmtpPeer peer({[&](SmtpPeerConnection& conn) { test::serve_smtp(conn, &messages); }});
  configure(peer.port());
  // The mode is matched without regard to case, and the part is named by the file name alone,
  // without its directory.
  commit("r@x", "body\n", "", "S", internal_path(dir_.file("report.txt")), "tExT");
  commit("r@x", "body", "", "S", "missing.bin", "Binary");
  flush_mail_spool(kFast);
  const std::vector<std::string> transcripts = peer.finish();
  ASSERT_EQ(messages.size(), 2u);
  const std::string b(kMailBoundary);
  // The body's own "\n" gives one CR LF and the boundary brings another, hence the blank line
  // after "body". The attachment lacks a final line end, so "..three" is followed by the
  // boundary's alone.
  EXPECT_EQ(messages[0],
            "From: me@here\r\nTo: r@x\r\nSubject: S\r\nMIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed; boundary=\"" +
                b + "\"\r\n\r\n--" + b +
                "\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nbody\r\n\r\n--" + b +
                "\r\nContent-Type: text/plain; name=\"report.txt\"\r\n\r\none\r\ntwo\r\n..three\r\n--" + b +
                "--\r\n\r\n.\r\n");
  // A missing file does not stop the mail: its part keeps its headers and has no content, just the
  // blank line and the CR LF before the boundary.
  EXPECT_NE(messages[1].find("Content-Type: application/octet-stream; name=\"missing.bin\"\r\n"
                             "Content-Transfer-Encoding: base64\r\n\r\n\r\n--" +
                             b + "--\r\n"),
            std::string::npos);
  // Mails with an attachment greet with EHLO, where plain ones use HELO, again once per mail.
  EXPECT_EQ(count_of(transcripts[0], "EHLO "), 2u);
  EXPECT_EQ(in("log").size(), 2u);
}

}  // namespace
}  // namespace vyx
