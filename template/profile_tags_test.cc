/*
 * Runs the get and put tags through the template runner on real INI files and checks the variable,
 * the log, the error page's code and the file's exact bytes. The fixture sets up two logical
 * folders, the tags and the password variable before a test's first run. Puts build on each
 * other's edits, while refusals and failed disk steps must leave the old file as it was. The last
 * test shares one file between threads, each with its own request and lexers.
 */
#include "template/profile_tags.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "template/lexer.h"
#include "template/runner.h"
#include "template/template_test_support.h"
#include "template/variables.h"

namespace vyx {
namespace {

// File IO entries \prof (read and write, write password "Pr0fW") and \ro (read only) over folders of the
// test.
class ProfileTagsTest : public test::TemplateTest {
 protected:
  // gtest builds a fixture for each test, so this runs again each time. The tags must be
  // registered before the first run: the runner copies a tag it has no row for to the page as text
  // and still returns 1.
  ProfileTagsTest() {
    for (const char* sub : {"prof", "ro"}) ::mkdir(dir.file(sub).c_str(), 0700);
    load_config("[File IO]\nFileIOLogicalPath1=\\prof\nFileIOPhysicalPath1=" + dir.file("prof") +
                "\nFileRead1=1\nFileWrite1=1\nFileWritePassword1=Pr0fW\n"
                "FileIOLogicalPath2=\\ro\nFileIOPhysicalPath2=" +
                dir.file("ro") + "\nFileRead2=1\nFileWrite2=0\n");
    messages("[ErrorMsg]\n10510c=no path\n10530c=write denied\n10660c=wrong password\n10910c=fields\n");
    register_profile_tags();
    set_variable(ctx, "pw", "Pr0fW", 0);
  }
};

constexpr const char* kIni =
    "; settings\r\n[Main]\r\nName = \"Vyx Site\"\r\nEmpty=\r\nColor=blue\r\n[Other]\r\nx=1\r\n";

// Section and key match in any case of letters. A miss is no failure: the run still gives 1, the
// variable becomes empty and a warning is logged, and a key with an empty value counts as a miss
// too.
TEST_F(ProfileTagsTest, GetReadsOneKey) {
  dir.write("ro/site.ini", kIni);
  // The size counts one place beyond the characters kept: 5 leaves "Vyx ", and #2+1# is 3, which
  // leaves "Vy".
  const struct {
    const char* name;
    const char* tag;
    const char* value;
    bool warned;
  } cases[] = {
      {"a value, quotes removed", "section=main key=NAME", "Vyx Site", false},
      {"size 5 keeps four characters", "section=Main key=Name size=5", "Vyx ", false},
      {"size from an expression", "section=Main key=Name size=#2+1#", "Vy", false},
      {"size 0 means the whole buffer", "section=Main key=Name size=0", "Vyx Site", false},
      {"a size below 0 too", "section=Main key=Name size=-3", "Vyx Site", false},
      {"and above 1024", "section=Main key=Name size=5000", "Vyx Site", false},
      {"a missing key", "section=Main key=none", "", true},
      {"a missing section", "section=none key=Name", "", true},
      {"an empty value", "section=Main key=Empty", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A value from before the tag, so an empty result below shows that the tag itself cleared the
    // variable.
    ASSERT_EQ(run("<vyxset v = unset>"), 1);
    const std::string tag = std::string("<vyxgetprofile file=\"\\ro\\site.ini\" ") + c.tag + " result=v>";
    // The log grows from case to case; searching from its old end keeps an earlier case's warning
    // from counting here.
    const std::size_t before = log().size();
    EXPECT_EQ(run(tag), 1);
    EXPECT_EQ(eval("#v#"), c.value);
    EXPECT_EQ(log().find("Warning: value not found for ", before) != std::string::npos, c.warned);
    EXPECT_EQ(page_code(), "");
  }
  // "value" as the variable: the last of result and value counts.
  ASSERT_EQ(run("<vyxgetprofile file=\"\\ro\\site.ini\" section=Other key=x value=w>"), 1);
  EXPECT_EQ(eval("#w#"), "1");
  const TemplateVariable* v = variable_table(ctx).find("w");
  EXPECT_TRUE(v->element(0)->marks.outside);
  EXPECT_NE(log().find("Warning: value not found for none in section Main\n"), std::string::npos);
}

// Each step edits the file the one before left, so their order matters, and comparing the whole
// text shows that nothing else moved.
TEST_F(ProfileTagsTest, PutWritesReplacesAndDeletes) {
  dir.write("prof/p.ini", kIni);
  ASSERT_EQ(
      run("<vyxputprofile file=\"\\prof\\p.ini\" Password=#pw# section=Main key=Color value=\"red #1+1#\">"),
      1);
  EXPECT_EQ(dir.read("prof/p.ini"),
            "; settings\r\n[Main]\r\nName = \"Vyx Site\"\r\nEmpty=\r\nColor=red 2\r\n[Other]\r\nx=1\r\n");
  // "result" names the value of a put too; a new key and a new section.
  ASSERT_EQ(run("<vyxputprofile file=\"\\prof\\p.ini\" Password=#pw# section=Other key=y result=2>"
                "<vyxputprofile file=\"\\prof\\p.ini\" Password=#pw# section=New key=z value=3>"),
            1);
  EXPECT_EQ(dir.read("prof/p.ini"),
            "; settings\r\n[Main]\r\nName = \"Vyx Site\"\r\nEmpty=\r\nColor=red 2\r\n"
            "[Other]\r\nx=1\r\ny=2\r\n[New]\r\nz=3\r\n");
  // An empty value deletes the key and keeps every other byte.
  ASSERT_EQ(run("<vyxputprofile file=\"\\prof\\p.ini\" Password=#pw# section=main key=color value=\"\">"), 1);
  EXPECT_EQ(dir.read("prof/p.ini"),
            "; settings\r\n[Main]\r\nName = \"Vyx Site\"\r\nEmpty=\r\n"
            "[Other]\r\nx=1\r\ny=2\r\n[New]\r\nz=3\r\n");
  ASSERT_EQ(run("<vyxgetprofile file=\"\\prof\\p.ini\" section=Main key=Color result=c>"), 1);
  EXPECT_EQ(eval("#c#"), "");
  // A missing file is made.
  ASSERT_EQ(run("<vyxputprofile file=\"/prof/new.ini\" Password=#pw# section=S key=k value=v>"), 1);
  // A new file has no line ends to follow and gets a plain LF, and the logical path may be written
  // with forward slashes.
  EXPECT_EQ(dir.read("prof/new.ini"), "[S]\nk=v\n");
  // A password given through #pw# must not reach the log through the trace of its expression
  // either.
  EXPECT_EQ(log().find("Pr0fW"), std::string::npos);
}

TEST_F(ProfileTagsTest, RefusalsAndFaults) {
  dir.write("prof/p.ini", kIni);
  dir.write("ro/r.ini", kIni);
  // Written as it stands, this value would end its line after "a" and add a second key, Injected,
  // to the section.
  set_variable(ctx, "crlf", "a\r\nInjected=1", 0);
  // The folder part has 6 characters, so the name comes to 261, over the limit of 255.
  set_variable(ctx, "long", "\\prof\\" + std::string(kMaxProfileFileName, 'f'), 0);
  // An empty page code means the case checks only the result 0, not the page.
  const struct {
    const char* name;
    const char* text;
    const char* page;
  } cases[] = {
      {"no file", "<vyxgetprofile section=Main key=Name result=v>", "10910"},
      {"an empty key", "<vyxgetprofile file=\"\\prof\\p.ini\" section=Main key=\"\" result=v>", "10910"},
      {"no section", "<vyxputprofile file=\"\\prof\\p.ini\" key=Name value=v Password=#pw#>", "10910"},
      {"CR LF in the value",
       "<vyxputprofile file=\"\\prof\\p.ini\" section=Main key=Color value=#crlf# Password=#pw#>", "10910"},
      {"CR LF in the key",
       "<vyxputprofile file=\"\\prof\\p.ini\" section=Main key=#crlf# value=1 Password=#pw#>", "10910"},
      {"a file name over 255 characters", "<vyxgetprofile file=#long# section=Main key=Name result=v>",
       "10510"},
      {"a put without the write password",
       "<vyxputprofile file=\"\\prof\\p.ini\" section=Main key=a value=1>", "10660"},
      {"a put in a read-only entry", "<vyxputprofile file=\"\\ro\\r.ini\" section=Main key=a value=1>",
       "10530"},
      {"a path no entry covers", "<vyxgetprofile file=\"\\none\\r.ini\" section=Main key=a result=v>",
       "10510"},
      {"an attribute without \"=\"", "<vyxgetprofile file \"\\ro\\r.ini\" section=Main key=a result=v>", ""},
      {"a failing size", "<vyxgetprofile file=\"\\ro\\r.ini\" section=Main key=a result=v size=#nosuch#>",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.text), 0);
    const std::string page = page_code();
    if (*c.page != 0) {
      EXPECT_EQ(page, c.page);
    }
  }
  EXPECT_EQ(dir.read("prof/p.ini"), kIni);
  EXPECT_EQ(dir.read("ro/r.ini"), kIni);
  EXPECT_NE(log().find("Error: section, key, and fname fields should have values\n"), std::string::npos);
  EXPECT_NE(log().find("Error: A profile section, key or value holds a line end, refused: \\prof\\p.ini\n"),
            std::string::npos)
      << log();
}

// A put whose new copy of the file the disk refuses stops the page with 10910 and a level-3 line; the file
// keeps its old text and no copy is left beside it.
TEST_F(ProfileTagsTest, APutTheDiskRefusesStopsThePage) {
  dir.write("prof/p.ini", kIni);
  const struct {
    const char* name;
    FileStep step;
    int error;
  } cases[] = {
      {"a full disk", FileStep::kWrite, ENOSPC},
      {"a close that reports a delayed error", FileStep::kClose, EIO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fail_next_file_step(c.step, c.error);
    EXPECT_EQ(run("<vyxputprofile file=\"\\prof\\p.ini\" Password=#pw# section=Main key=Color value=red>"
                  "<vyxprint>kept</vyxprint>"),
              0);
    // Error 0 takes the fault back, so that it cannot hit a later file step of the test.
    fail_next_file_step(c.step, 0);
    EXPECT_EQ(page_code(), "10910");
    EXPECT_EQ(output().find("kept"), std::string::npos);
    // The logged text comes from the errno of the failed step, so clean-up after it must not
    // replace that number first.
    EXPECT_NE(log().find("Error: Profile file could not be written (" + std::string(std::strerror(c.error)) +
                         "): \\prof\\p.ini\n"),
              std::string::npos);
    EXPECT_EQ(dir.read("prof/p.ini"), kIni);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file("prof")), {}), 1);
  }
}

// A put changes one key but the file holds all of them, so two puts that start from the same old
// text would lose one key. 16 threads with 20 keys make 320 puts, and with t % 4 four threads
// share each section: 1, 5, 9 and 13 all write to S1.
TEST_F(ProfileTagsTest, SixteenRequestsPutDifferentKeysIntoOneFile) {
  constexpr int kThreads = 16, kKeys = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      RequestContext request;
      request.channel.buffering = 1;
      for (int k = 0; k < kKeys; ++k) {
        // The password stands here as text: pw is set only in the fixture's own context.
        const std::string text = "<vyxputprofile file=\"\\prof\\shared.ini\" Password=Pr0fW section=S" +
                                 std::to_string(t % 4) + " key=k" + std::to_string(t) + "_" +
                                 std::to_string(k) + " value=v" + std::to_string(k) + ">";
        // A run starts at the lexer's position, so each text gets a new lexer.
        Lexer lexer;
        EXPECT_EQ(run_template_text(request, lexer, text, 1), 1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kKeys; ++k) {
      const std::string key = "k" + std::to_string(t) + "_" + std::to_string(k);
      ASSERT_EQ(run("<vyxgetprofile file=\"\\prof\\shared.ini\" section=S" + std::to_string(t % 4) +
                    " key=" + key + " result=got>"),
                1);
      EXPECT_EQ(eval("#got#"), "v" + std::to_string(k)) << key;
    }
  }
}

}  // namespace
}  // namespace vyx
