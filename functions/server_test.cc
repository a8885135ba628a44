/*
 * Evaluates the server functions as expressions and looks at three places: the value, the error
 * page in the output and the line in the log. The fixture loads messages and a site configuration
 * for each test anew, and a test that needs other settings loads its own over them. Uploads and
 * the TEMP directory are set up by the tests that use them.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "functions/function_test_support.h"
#include "runtime/reply_channel.h"

namespace vyx {
namespace {

// Shared stands under [Admin] and [Main] with different values, so the value read tells which
// section was taken.
constexpr const char* kSite =
    "[Admin]\nAdminPassword=Secret1\nShared=admin\n[Main]\nShared=main\nMainOnly=m\n"
    "[SMTP]\nMailPassword=mailsecret\n";

class ServerFunctionsTest : public test::FunctionTest {
 protected:
  ServerFunctionsTest() {
    messages("[ErrorMsg]\n10710c=Wrong refresh password\n10720c=Wrong get password\n10520c=No read\n");
    load_config(kSite);
  }
  // Whether the page of `code` was written since the last look.
  bool page(std::string_view code) {
    // The search starts where the last look ended; otherwise the page of one refused call would
    // also answer for the next with the same code. The mark moves even when nothing is found.
    const std::string all = output();
    const bool found = all.find("Error Code = " + std::string(code), seen_) != std::string::npos;
    seen_ = all.size();
    return found;
  }
  std::size_t seen_ = 0;
};

TEST_F(ServerFunctionsTest, IniGet) {
  const test::FunctionCase cases[] = {
      {"log level as written", "#VyxIniGet(\"LogLevel\", \"Secret1\")#", "1"},
      {"admin before main", "#VyxIniGet(\"shared\", \"Secret1\")#", "admin"},
      {"a later section", "#VyxIniGet(\"MainOnly\", \"Secret1\")#", "m"},
      {"a password key", "#VyxIniGet(\"MailPassword\", \"Secret1\")#", "mailsecret"},
      {"no such key", "#VyxIniGet(\"NoSuchKey\", \"Secret1\")#", ""},
      {"server version", "#VyxIniGet(\"vyxserverversion\", \"Secret1\")#", "2.1 Client-Server\n"},
      {"compile number", "#VyxIniGet(\"VyxClientCompileNbr\", \"Secret1\")#", "142\n"},
      {"operating system", "#VyxIniGet(\"VyxServerOS\", \"Secret1\")#", "Linux\n"},
  };
  expect_values(cases);
  // Even the key that does not exist gives an empty value and no page.
  EXPECT_EQ(output(), "");
}

TEST_F(ServerFunctionsTest, IniGetRefusals) {
  const struct {
    const char* name;
    const char* exp;
    const char* page;
    const char* log;
  } cases[] = {
      {"no password", "#VyxIniGet(\"LogLevel\")#", "10720",
       "Error: Misssing Admin Password, VyxIniGet failed\n"},
      {"wrong password", "#VyxIniGet(\"LogLevel\", \"secret1\")#", "10720",
       "Error: Wrong Admin Password, VyxIniGet failed\n"},
      {"a prefix of the password", "#VyxIniGet(\"LogLevel\", \"Secret\")#", "10720",
       "Error: Wrong Admin Password, VyxIniGet failed\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(eval(c.exp), "<fail>") << c.name;
    EXPECT_TRUE(page(c.page)) << c.name << ": " << output();
    EXPECT_NE(log().find(c.log), std::string::npos) << c.name;
  }
  // The password is right here, since the handler checks it before the read permission and would
  // otherwise answer with 10720.
  ctx.allow_file_read = 0;
  EXPECT_EQ(eval("#VyxIniGet(\"LogLevel\", \"Secret1\")#"), "<fail>");
  EXPECT_TRUE(page("10520"));
  EXPECT_NE(log().find("Error: Read permission denied on doruze.ini\n"), std::string::npos);
}

TEST_F(ServerFunctionsTest, PasswordNotRequired) {
  load_config(std::string("[Admin]\nAdminIniPasswordRequired=0\n") + kSite);
  EXPECT_EQ(eval("#VyxIniGet(\"MainOnly\", \"\")#"), "m");
  // The handler refuses a missing argument before it compares passwords, so the setting helps only
  // the empty password given above.
  EXPECT_EQ(eval("#VyxIniGet(\"MainOnly\")#"), "<fail>");
  EXPECT_TRUE(page("10720"));
}

TEST_F(ServerFunctionsTest, AnEmptyConfiguredPasswordAcceptsOnlyAnEmptyOne) {
  load_config("[Main]\nMainOnly=m\n");
  EXPECT_EQ(eval("#VyxIniGet(\"MainOnly\", \"x\")#"), "<fail>");
  EXPECT_EQ(eval("#VyxIniGet(\"MainOnly\", \"\")#"), "m");
}

TEST_F(ServerFunctionsTest, ALongPasswordIsComparedWhole) {
  // Longer than 99 characters, so that a comparison of the first 99 alone would accept the prefix
  // below.
  const std::string password(150, 'p');
  load_config("[Admin]\nAdminPassword=" + password + "\n[Main]\nMainOnly=m\n");
  EXPECT_EQ(eval("#VyxIniGet(\"MainOnly\", \"" + password.substr(0, 99) + "\")#"), "<fail>");
  EXPECT_EQ(eval("#VyxIniGet(\"MainOnly\", \"" + password + "\")#"), "m");
  EXPECT_EQ(eval("#Len(VyxIniGet(\"AdminPassword\", \"" + password + "\"))#"), "150");
}

TEST_F(ServerFunctionsTest, SecretsNeverReachTheLog) {
  // The number comes in as a form field, so the expressions hold only the field's name.
  add_form("card", "4000000000000002");
  eval("#VyxIniRefresh(\"Secret1\")#");  // first: the reload starts a new log
  eval("#VyxIniGet(\"MailPassword\", \"Secret1\")#");
  eval("#VyxIniGet(\"MailPassword\", \"wrong-guess\")#");
  eval("#ValidateCC(form.card)#");
  eval("#DecodeCC(form.card, #ok#)#");
  const std::string text = log();
  for (const char* secret : {"Secret1", "mailsecret", "wrong-guess", "4000000000000002"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
  }
  // An empty log would pass the searches above; the refused call must have left its line.
  EXPECT_NE(text.find("VyxIniGet"), std::string::npos) << text;
}

TEST_F(ServerFunctionsTest, IniValueIsOfOutsideOrigin) {
  ValueMarks marks;
  std::string out;
  // Called directly, because the marks come back through the last argument and eval returns only
  // the text.
  ASSERT_EQ(compute_exp(ctx, "#VyxIniGet(\"MainOnly\", \"Secret1\")#", out, 8192, {}, &marks), 1);
  EXPECT_TRUE(marks.outside);
}

TEST_F(ServerFunctionsTest, IniRefresh) {
  // Unlike a refused VyxIniGet, a refused refresh still has a value, the empty text; only the page
  // and the log line tell of it.
  EXPECT_EQ(eval("#VyxIniRefresh(\"nope\")#"), "");
  EXPECT_TRUE(page("10710"));
  EXPECT_NE(log().find("Error: Wrong Admin Password, Function VyxRefresh failed\n"), std::string::npos);
  dir.write("doruze.ini", "[Log]\nLogLevel=1\nLogFilePath=" + dir.path() + "\n" + kSite + "Added=yes\n");
  EXPECT_EQ(eval("#VyxIniRefresh(\"Secret1\")#"), "");
  // The search starts behind the page of the wrong password, so only a page from the good refresh
  // could be found.
  EXPECT_FALSE(page("10710"));
  EXPECT_EQ(eval("#VyxIniRefresh()#"), "<fail>");
}

TEST_F(ServerFunctionsTest, UploadFile) {
  ReplyChannel& r = ctx.channel;
  r.uploads[0] = UploadEntry{std::string("ATTACHMENT"), std::string("a.txt"), std::string("\\Temp\\up1.tmp")};
  // The handler looks at the first upload_count entries only, so the entry needs the count to be
  // found.
  r.upload_count = 1;
  EXPECT_EQ(eval("#UploadFile(attachment)#"), "\\Temp\\up1.tmp");
  EXPECT_EQ(eval("#UploadFile(other)#"), "<fail>");
}

TEST_F(ServerFunctionsTest, DefaultFileName) {
  ::mkdir(dir.file("tmp").c_str(), 0700);
  const std::string temp = dir.file("tmp");
  ::setenv("TEMP", temp.c_str(), 1);
  // The value comes in internal form, with backslashes, while the files are made under the native
  // path.
  std::string internal = temp;
  for (char& c : internal) c = c == '/' ? '\\' : c;
  // "%3d" pads with blanks, hence the two before a one-digit number.
  EXPECT_EQ(eval("#DefaultFileName#"), internal + "\\file  0.dat");
  dir.write("tmp/file  0.dat", "x");
  dir.write("tmp/file  1.dat", "x");
  ::chmod(dir.file("tmp/file  1.dat").c_str(), 0);  // unreadable, but not free
  // lstat finds file 1 without any permission on it, and only ENOENT marks a name as free, so the
  // search goes on to 2.
  EXPECT_EQ(eval("#DefaultFileName()#"), internal + "\\file  2.dat");
  ::unsetenv("TEMP");
}

}  // namespace
}  // namespace vyx
