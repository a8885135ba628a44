/*
 * Runs the mail spool against real files in a temporary folder, under settings loaded from an ini
 * file the fixture writes. The cases take a mail from its begin through the appended fields and
 * body to its commit, and judge it by the names, bytes and modes on disk as well as by the
 * returned values. Spool numbers are process-wide state that the fixture resets, so each expected
 * name follows from the begins and commits made earlier in the same test. Headers are also read
 * back, both whole and damaged.
 */
#include "services/mail_spool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/path.h"
#include "runtime/config.h"
#include "runtime/locked.h"
#include "tests/support/temp_dir.h"

namespace vyx {
namespace {

using namespace std::string_literals;

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  // A directory iterator gives no set order, so the names are sorted to compare with literal
  // lists.
  std::sort(names.begin(), names.end());
  return names;
}

// A private program directory whose doruze.ini turns mail on with spool, log and error directories.
class MailSpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* sub : {"spool", "log", "err"}) ::mkdir(dir_.file(sub).c_str(), 0700);
    configure("[SMTP]\nMailSpoolPath=" + dir_.file("spool") + "\nMailLogPath=" + dir_.file("log") +
              "\nMailErrorPath=" + dir_.file("err") + "\n");
    // The folder is new for each test but the sequences outlive it; without this reset the names
    // would depend on which tests ran before.
    set_spool_sequences(1, 1);
  }
  // Also called inside a test to change the settings while the fixture's folders stay.
  void configure(const std::string& ini) {
    dir_.write("doruze.ini", ini);
    ::chmod(dir_.file("doruze.ini").c_str(), 0600);
    config_set_program_dir(dir_.path());
    config_load(true);
  }
  std::string spool(const std::string& name) const { return dir_.read("spool/" + name); }
  std::vector<std::string> spool_names() const { return names_in(dir_.file("spool")); }

  // One whole mail in the usual order of calls; the committed file's name, or empty.
  std::string compose(const std::string& to, const std::string& body) {
    MailComposer composer;
    init_mail_composer(composer);
    if (!mail_begin(composer, "", to, "", "s") || !mail_set_attachment(composer, "") ||
        !mail_set_send_mode(composer, "") || !mail_append_body(composer, body))
      return "";
    // A successful commit clears spool_path, so the tmp path is copied while it is still known.
    const std::string tmp = composer.spool_path;
    if (!mail_commit(composer) || !composer.spool_path.empty()) return "";
    return tmp;
  }

  test::TempDir dir_;
};

TEST_F(MailSpoolTest, FileBytesAreTheCountedFieldsInTextModeThenTheBody) {
  MailComposer composer;
  init_mail_composer(composer);
  const std::string subject(26, 's');  // length 0x1A, the Ctrl-Z byte
  ASSERT_EQ(mail_begin(composer, "", "0123456789", "", subject), 1);
  // The composer holds the path in internal form with a backslash, so the native folder path is
  // converted before comparing.
  EXPECT_EQ(composer.spool_path, internal_path(dir_.file("spool")) + "\\tmp000001.txt");
  ASSERT_EQ(mail_set_attachment(composer, ""), 1);
  ASSERT_EQ(mail_set_send_mode(composer, "Binary"), 1);
  ASSERT_EQ(mail_append_body(composer, "a\nb\x1a"), 1);
  // The CR is kept and the LF gains one of its own, so the file holds CR CR LF before the c.
  ASSERT_EQ(mail_append_body(composer, "\r\nc"), 1);
  EXPECT_EQ(spool_names(), std::vector<std::string>{"tmp000001.txt"});
  ASSERT_EQ(mail_commit(composer), 1);
  EXPECT_TRUE(composer.spool_path.empty());
  EXPECT_EQ(spool_names(), std::vector<std::string>{"mail000001.txt"});

  const std::string expected =
      "\0\0\0\0"s  // From, absent
      "\r\n\0\0\0"s
      "0123456789"s  // To: length 10 is stored as CR LF 0 0 0
      "\0\0\0\0"s    // Cc
      "\x1a\0\0\0"s +
      subject +    // Subject
      "\0\0\0\0"s  // Attachment
      "\x06\0\0\0"s
      "Binary"              // SendMode
      "a\r\nb\x1a\r\r\nc";  // the body, raw but for LF
  EXPECT_EQ(spool("mail000001.txt"), expected);
}

TEST_F(MailSpoolTest, FieldsAndBodyReadBackExactly) {
  // Lengths count the text before LF is translated: "a\nb" is stored with length 3 but takes four
  // bytes. The fields of 10 and 26 characters put an LF and a Ctrl-Z into the length bytes
  // themselves.
  const std::string fields[] = {"", "a\nb", "\r\n\r\n", std::string(10, 'x'), std::string(26, '\x1a'), "\r"};
  // The s suffix keeps the text after the embedded NUL, which a plain literal would lose on
  // conversion to a string.
  const std::string body = "line\n\r\n.\n\x1a\0tail\r"s;
  MailComposer composer;
  ASSERT_EQ(mail_begin(composer, fields[0], fields[1], fields[2], fields[3]), 1);
  ASSERT_EQ(mail_set_attachment(composer, fields[4]), 1);
  ASSERT_EQ(mail_set_send_mode(composer, fields[5]), 1);
  ASSERT_EQ(mail_append_body(composer, body), 1);

  File file = locked_fopen(composer.spool_path, "r");
  ASSERT_TRUE(file);
  SpoolHeader header;
  ASSERT_TRUE(read_spool_header(file, header));
  EXPECT_EQ(header.from, fields[0]);
  EXPECT_EQ(header.to, fields[1]);
  EXPECT_EQ(header.cc, fields[2]);
  EXPECT_EQ(header.subject, fields[3]);
  EXPECT_EQ(header.attachment, fields[4]);
  EXPECT_EQ(header.send_mode, fields[5]);
  // The buffer is larger than the body, so stray bytes after it would show up in the comparison
  // too.
  std::string rest(64, '\0');
  rest.resize(file.read(rest.data(), 1, rest.size()));
  EXPECT_EQ(rest, body);
}

TEST_F(MailSpoolTest, DamagedHeadersAreShortReads) {
  // In the third case the second field claims 5 bytes with 10 - 8 = 2 left. In the fourth, the
  // length 0xffffffff becomes -1.
  const std::string cases[] = {
      "",                                           // nothing
      "\0\0\0"s,                                    // a cut length
      "\0\0\0\0\x05\0\0\0ab"s,                      // a length past the end
      "\0\0\0\0\xff\xff\xff\xff"s,                  // a negative length
      "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"s,  // five fields of six
  };
  for (const std::string& content : cases) {
    dir_.write("spool/bad.txt", content);
    File file = locked_fopen(dir_.file("spool/bad.txt"), "rb");
    ASSERT_TRUE(file);
    SpoolHeader header;
    EXPECT_FALSE(read_spool_header(file, header)) << testing::PrintToString(content);
  }
}

TEST_F(MailSpoolTest, MailOffWritesNothing) {
  // Without MailSpoolPath no spool name can be made, so mail_begin stops before it creates a file.
  configure("[SMTP]\nMailLogPath=" + dir_.file("log") + "\n");
  MailComposer composer;
  EXPECT_EQ(mail_begin(composer, "", "to", "", "s"), 0);
  EXPECT_TRUE(composer.spool_path.empty());
  EXPECT_EQ(mail_append_body(composer, "x"), 0);
  EXPECT_EQ(mail_commit(composer), 0);
  EXPECT_TRUE(spool_names().empty());
  EXPECT_TRUE(names_in(dir_.path()) == (std::vector<std::string>{"doruze.ini", "err", "log", "spool"}));
}

TEST_F(MailSpoolTest, NoOpenMailRefusesAppendsAndCommit) {
  MailComposer composer;
  EXPECT_EQ(mail_set_attachment(composer, "a"), 0);
  EXPECT_EQ(mail_set_send_mode(composer, "Text"), 0);
  EXPECT_EQ(mail_append_body(composer, "x"), 0);
  EXPECT_EQ(mail_commit(composer), 0);

  // A spool directory that cannot be written: the begin fails and leaves no mail open.
  configure("[SMTP]\nMailSpoolPath=" + dir_.file("missing") + "\n");
  // The name search succeeds here, since nothing exists under a missing folder; it is creating the
  // file that fails, before spool_path is set.
  EXPECT_EQ(mail_begin(composer, "", "to", "", "s"), 0);
  EXPECT_TRUE(composer.spool_path.empty());
  EXPECT_EQ(mail_append_body(composer, "x"), 0);
  EXPECT_EQ(mail_commit(composer), 0);
}

TEST_F(MailSpoolTest, AppendToAVanishedFileClosesTheMail) {
  MailComposer composer;
  ASSERT_EQ(mail_begin(composer, "", "to", "", "s"), 1);
  // The spool file is gone and a directory took its name: it cannot be opened for appending.
  const std::string native = native_path(composer.spool_path);
  ASSERT_EQ(::unlink(native.c_str()), 0);
  ASSERT_EQ(::mkdir(native.c_str(), 0700), 0);
  EXPECT_EQ(mail_append_body(composer, "x"), 0);
  // The failed append discards the mail, so the commit below fails for want of an open mail and
  // renames nothing.
  EXPECT_TRUE(composer.spool_path.empty());
  EXPECT_EQ(mail_commit(composer), 0);
  EXPECT_EQ(spool_names(), std::vector<std::string>{"tmp000001.txt"});  // the directory, untouched
}

TEST_F(MailSpoolTest, LeftoverFilesAreSkippedAndAnAbandonedMailStays) {
  dir_.write("spool/tmp000001.txt", "old");
  dir_.write("spool/mail000001.txt", "old");
  MailComposer composer;
  ASSERT_EQ(mail_begin(composer, "", "to", "", "first"), 1);
  EXPECT_EQ(composer.spool_path, internal_path(dir_.file("spool")) + "\\tmp000002.txt");
  // This mail takes tmp000003.txt and is committed as mail000002.txt, as number 1 is taken; the
  // tmp000002.txt left over is the first mail.
  ASSERT_EQ(mail_begin(composer, "", "to", "", "second"), 1);  // the first is abandoned
  ASSERT_EQ(mail_commit(composer), 1);
  EXPECT_EQ(spool_names(),
            (std::vector<std::string>{"mail000001.txt", "mail000002.txt", "tmp000001.txt", "tmp000002.txt"}));
  EXPECT_EQ(spool("mail000001.txt"), "old");
  EXPECT_NE(spool("mail000002.txt").find("second"), std::string::npos);
}

TEST_F(MailSpoolTest, SpoolFilesAreReadableByTheirOwnerAlone) {
  const mode_t old_mask = ::umask(022);  // the usual mask, which leaves 0644 for a plain create
  auto mode_of = [this](const std::string& name) {
    struct stat st {};
    // 01000 lies outside the 0777 mask, so a file that cannot be examined never matches an
    // expected mode.
    return ::stat(dir_.file("spool/" + name).c_str(), &st) == 0 ? st.st_mode & 0777 : 01000u;
  };
  MailComposer composer;
  ASSERT_EQ(mail_begin(composer, "", "to", "", "s"), 1);
  EXPECT_EQ(mode_of("tmp000001.txt"), 0600u);
  ASSERT_EQ(mail_append_body(composer, "private"), 1);
  ASSERT_EQ(mail_commit(composer), 1);
  EXPECT_EQ(mode_of("mail000001.txt"), 0600u);
  ASSERT_EQ(mail_error_report("admin@x", "10230"), 1);
  EXPECT_EQ(mode_of("mail000002.txt"), 0600u);
  ::umask(old_mask);
}

// Tmp names ignore the archives and run 799999, 1, 2. Mail names start at 799999 too, then skip 1
// (in the log folder) and 2 (in the error folder, whatever the prefix or the case of the
// extension). They go on with 3 and 4, since a name ending in .bak reserves no number.
TEST_F(MailSpoolTest, NumbersWrapAndSkipThoseStillArchived) {
  set_spool_sequences(kSpoolSequenceMax, kSpoolSequenceMax);
  dir_.write("log/mail000001.txt", "sent");
  dir_.write("err/any000002.TXT", "failed");
  dir_.write("log/mail000004.txt.bak", "not a number at the end");
  EXPECT_EQ(compose("to", "a"), internal_path(dir_.file("spool")) + "\\tmp799999.txt");
  EXPECT_EQ(compose("to", "b"), internal_path(dir_.file("spool")) + "\\tmp000001.txt");
  EXPECT_EQ(compose("to", "c"), internal_path(dir_.file("spool")) + "\\tmp000002.txt");
  EXPECT_EQ(spool_names(), (std::vector<std::string>{"mail000003.txt", "mail000004.txt", "mail799999.txt"}));
}

TEST_F(MailSpoolTest, TheErrorMailLeavesTheRequestsMailOpen) {
  MailComposer request_mail;
  ASSERT_EQ(mail_begin(request_mail, "", "group@x", "", "group"), 1);
  ASSERT_EQ(mail_error_report("admin@x", "10230"), 1);
  // The body is a literal of its own because "\0" followed directly by "10230" would be read as
  // the octal escape \010. The lengths are 7 for the address and 0x0e, 14, for the subject.
  EXPECT_EQ(spool("mail000001.txt"),
            "\0\0\0\0\x07\0\0\0admin@x\0\0\0\0\x0e\0\0\0Vyx&#153 Error"
            "\0\0\0\0\0\0\0\0"
            "10230"s);
  EXPECT_EQ(mail_append_body(request_mail, "still open"), 1);
  EXPECT_EQ(mail_commit(request_mail), 1);
  // Numbers follow the order of commits, not of begins: the error mail began second but took
  // number 1.
  EXPECT_EQ(spool_names(), (std::vector<std::string>{"mail000001.txt", "mail000002.txt"}));
}

TEST_F(MailSpoolTest, ConcurrentRequestsGetDistinctNames) {
  constexpr int kThreads = 8;
  constexpr int kMails = 25;
  std::vector<std::vector<std::string>> tmp_names(kThreads);
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Each thread fills only its own vector, and the outer one is already at full size, so no
        // lock is needed.
        for (int i = 0; i < kMails; ++i) tmp_names[t].push_back(compose("to", std::to_string(t * 100 + i)));
      });
    }
    for (auto& thread : threads) thread.join();
  }
  std::set<std::string> distinct;
  for (const auto& names : tmp_names) {
    for (const auto& name : names) {
      EXPECT_FALSE(name.empty());
      distinct.insert(name);
    }
  }
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kMails));
  const std::vector<std::string> committed = spool_names();
  // A commit that replaced another mail would leave fewer than 8 * 25 = 200 files.
  EXPECT_EQ(committed.size(), static_cast<std::size_t>(kThreads * kMails));
  // A tmp name here would mean a mail that was begun but never renamed.
  for (const auto& name : committed) EXPECT_EQ(name.rfind("mail", 0), 0u) << name;
}

}  // namespace
}  // namespace vyx
