#include "services/program_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/fs.h"
#include "platform/process.h"
#include "runtime/locked.h"
#include "runtime/strings.h"
#include "template/language_tags.h"
#include "template/lexer.h"
#include "template/runner.h"
#include "template/template_test_support.h"
#include "template/variables.h"
#include "tests/support/eventually.h"
#include "tests/support/proc_stat.h"
#include "tests/support/slow_fifo.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tmpfs_mount.h"

namespace vyx {
namespace {

constexpr const char* kMessages =
    "[ErrorMsg]\n10210c=cannot start [#EXEFile#]\n10610c=run is off\n10620c=run password wrong\n"
    "00000header=(\n00000c=|\n00000e=|\n00000t=|\n00000footer=)\n";

// An error page as the frame of kMessages shows it.
std::string page(std::string_view code, std::string_view text) {
  return "(|Error Code = " + std::string(code) + ": " + std::string(text) + "||)";
}

// Templates that run coreutils; temporary output files go to a directory of the test's own (TMP).
class ProgramRunnerTest : public test::TemplateTest {
 protected:
  ProgramRunnerTest() {
    register_language_tags();
    register_program_tags();
    messages(kMessages);
    load_config("[VyxRun]\nVyxRunEnabled=1\n");
    ::setenv("TMP", tmp_.path().c_str(), 1);
    set_variable(ctx, "dir", work_.path(), 0);
  }
  ~ProgramRunnerTest() override { ::unsetenv("TMP"); }

  int run(std::string_view text) {
    Lexer lexer;
    return run_template_text(ctx, lexer, text, true);
  }
  // The output of a command line given as a variable (no ">" counts in it).
  std::string output_of(std::string_view line) {
    set_variable(ctx, "line", line, 0);
    EXPECT_EQ(run("<vyxrun exe=\"#line#\" outvar=\"o\">"), 1);
    return eval("#o#");
  }
  bool outside(std::string_view name) {
    const TemplateVariable* v = variable_table(ctx).find(name);
    return v != nullptr && v->element(0) != nullptr && v->element(0)->marks.outside;
  }
  bool temp_files_left() const { return !std::filesystem::is_empty(tmp_.path()); }
  // A url value, replaced when the name is there already.
  void set_url(const std::string& name, const std::string& value) {
    ReplyChannel& r = ctx.channel;
    for (std::size_t i = 0; i < static_cast<std::size_t>(r.url_count); ++i)
      if (r.vars[i].name == name) {
        r.vars[i].value = value;
        return;
      }
    add_url(name, value);
  }

  test::TempDir tmp_, work_;
};

TEST_F(ProgramRunnerTest, ArgumentsSplitAsTheWindowsRuntimeDoesWithoutAShell) {
  const struct {
    const char* line;
    const char* output;
  } kCases[] = {
      {"printf [%s] a b", "[a][b]"},
      {"printf [%s] \"a b\"  c", "[a b][c]"},
      {"printf [%s] a\\\\b", "[a\\\\b]"},
      {"printf [%s] \\\"q\\\"", "[\"q\"]"},
      {"printf [%s] \"x\\\\\" y", "[x\\][y]"},
      {"printf [%s] \"a\"\"b\"", "[a\"b]"},
      {"printf [%s] ; touch x | $HOME `id`", "[;][touch][x][|][$HOME][`id`]"},
  };
  for (const auto& c : kCases) EXPECT_EQ(output_of(c.line), c.output) << c.line;
  EXPECT_FALSE(temp_files_left());
}

// Whatever blanks, quotes and backslashes it holds, a client's value stays one argument, or part of the one
// that the template's text around it makes.
TEST_F(ProgramRunnerTest, AValueFromOutsideIsOneArgument) {
  const struct {
    const char* tag;  // exe and inpara, with #url.v#
    const char* value;
    const char* output;
  } kCases[] = {
      {"exe=\"printf [%s]\" inpara=\"#url.v#\"", "a b\t\"c d\" \\\"e", "[a b\t\"c d\" \\\"e]"},
      {"exe=\"printf [%s] #url.v#\"", "x -exec cat {} ;", "[x -exec cat {} ;]"},
      {"exe=\"printf [%s]\" inpara=\"-name=#url.v# z\"", "a\" b", "[-name=a\" b][z]"},
      {"exe=\"printf [%s]\" inpara=\"\"\"#url.v#\"\" z\"", "a\" b \"", "[a\" b \"][z]"},
      {"exe=\"printf [%s]\" inpara=\"\"\"a #url.v#\\\"\" z\"", "b\\", "[a b\\\" z]"},
      {"exe=\"printf [%s] #url.v#\" inpara=\"#url.v#\"", " ", "[ ][ ]"},
      {"exe=\"printf [%s]\" inpara=\"a #url.v# b\"", "", "[a][][b]"},
      {"exe=\"printf [%s] #url.v# #url.v#\" inpara=\"b\"", "", "[][][b]"},
      {"exe=\"printf [%s] x\" inpara=\"#url.v#\"", "", "[x][]"},
      {"exe=\"printf [%s]\" inpara=\"a#url.v# #url.v#b\"", "", "[a][b]"},
  };
  for (const auto& c : kCases) {
    set_url("v", c.value);
    EXPECT_EQ(run("<vyxrun " + std::string(c.tag) + " outvar=\"o\">"), 1) << c.tag;
    EXPECT_EQ(eval("#o#"), c.output) << c.tag << " with " << c.value;
  }
  EXPECT_FALSE(temp_files_left());
}

// A program that a client's value names, or helps to name, is never started; the page tells it as for a
// program that cannot start, and the template goes on.
TEST_F(ProgramRunnerTest, AProgramFromOutsideIsRefused) {
  const std::string touch = "touch " + work_.file("ran");
  const struct {
    const char* tag;
    std::string value;
    std::string line;
  } kCases[] = {
      {"exe=\"#url.p#\"", touch, touch},
      {"exe=\"#url.p#\" inpara=\"x\"", "touch", "touch x"},
      {"exe=\"/usr/bin/#url.p#\" inpara=\"x\"", "touch", "/usr/bin/touch x"},
      {"exe=\"\"\"#url.p#\"\" x\"", "touch", "\"touch\" x"},
  };
  for (const auto& c : kCases) {
    set_url("p", c.value);
    const std::size_t shown = output().size();
    EXPECT_EQ(run("<vyxrun " + std::string(c.tag) + " outvar=\"o\">after"), 1) << c.tag;
    // The line holds a client's value: the page shows it escaped.
    std::string escaped;
    append_html_escaped(escaped, c.line);
    EXPECT_EQ(output().substr(shown), page("10210", "cannot start [" + escaped + "]") + "after") << c.tag;
    EXPECT_EQ(eval("#EXEFile#"), c.line) << c.tag;
    EXPECT_TRUE(outside("EXEFile")) << c.tag;
  }
  EXPECT_FALSE(std::filesystem::exists(work_.file("ran")));
  EXPECT_FALSE(std::filesystem::exists(work_.file("x")));
  EXPECT_EQ(variable_table(ctx).find("o"), nullptr);
  EXPECT_FALSE(temp_files_left());
  EXPECT_NE(log().find("Error: VyxRun program named by a value from outside the template\n"),
            std::string::npos);
  EXPECT_EQ(log().find("Begin run"), std::string::npos);
}

TEST_F(ProgramRunnerTest, ExeAndInparaMakeOneLine) {
  EXPECT_EQ(run("<vyxrun exe=\"printf\" inpara=\"%s-%s a b\" outvar=\"o\">"), 1);
  EXPECT_EQ(eval("#o#"), "a-b");
  EXPECT_NE(log().find("Begin run: printf %s-%s a b\n"), std::string::npos);
  EXPECT_NE(log().find("End run\n"), std::string::npos);
  EXPECT_TRUE(outside("o"));  // a program's output comes from outside the template
}

TEST_F(ProgramRunnerTest, AnInparaWithShellSyntaxRunsNothingMore) {
  add_url("p", "; touch " + work_.file("y"));
  EXPECT_EQ(run("<vyxrun exe=\"echo\" inpara=\"; touch #dir#/x\"><vyxrun exe=\"echo\" inpara=\"#url.p#\">"),
            1);
  EXPECT_FALSE(std::filesystem::exists(work_.file("x")));
  EXPECT_FALSE(std::filesystem::exists(work_.file("y")));
}

TEST_F(ProgramRunnerTest, OnlyAWrittenRedirectionMakesAFile) {
  EXPECT_EQ(run("<vyxrun exe=\"echo hi > #dir#/my out.txt\">"), 1);
  EXPECT_EQ(test::read_file(work_.file("myout.txt")), "hi\n");  // blanks in the name disappear
  EXPECT_NE(log().find("Begin run: echo hi \n"), std::string::npos);

  EXPECT_EQ(run("<vyxrun exe=\"echo\" inpara=\"two > #dir#/two.txt\">"), 1);
  EXPECT_EQ(test::read_file(work_.file("two.txt")), "two\n");

  // A ">" that an expansion produced is a plain argument.
  add_url("x", "hi > " + work_.file("evil.txt"));
  set_variable(ctx, "gt", ">", 0);
  EXPECT_EQ(
      run("<vyxrun exe=\"echo\" inpara=\"#url.x#\" outvar=\"o\"><vyxrun exe=\"echo a #gt# b\" outvar=\"p\">"),
      1);
  EXPECT_EQ(eval("#o#"), "hi > " + work_.file("evil.txt") + "\n");
  EXPECT_EQ(eval("#p#"), "a > b\n");
  EXPECT_FALSE(std::filesystem::exists(work_.file("evil.txt")));

  // A target that a client's value names, or helps to name, is refused before anything runs, with outvar
  // (which makes no file of it) as without; the page tells it as for a program that cannot start, and the
  // template goes on.
  add_url("f", work_.file("client.txt"));
  add_url("s", ".txt");
  const std::string ran = work_.file("ran");
  const struct {
    std::string tag;
    std::string line;  // the command line: what stands before the ">"
  } kRefused[] = {
      {"exe=\"touch " + ran + " > #url.f#\"", "touch " + ran + " "},
      {"exe=\"touch " + ran + " > #dir#/client\" inpara=\"#url.s#\"", "touch " + ran + " "},
      {"exe=\"touch\" inpara=\"" + ran + " >#url.f#\"", "touch " + ran + " "},
  };
  for (const auto& c : kRefused) {
    for (const char* outvar : {"", " outvar=\"refused\""}) {
      const std::size_t shown = output().size();
      EXPECT_EQ(run("<vyxrun " + c.tag + outvar + ">;"), 1) << c.tag << outvar;
      EXPECT_EQ(output().substr(shown), page("10210", "cannot start [" + c.line + "]") + ";")
          << c.tag << outvar;
      EXPECT_TRUE(outside("EXEFile")) << c.tag << outvar;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(ran));
  EXPECT_FALSE(std::filesystem::exists(work_.file("client.txt")));
  EXPECT_EQ(variable_table(ctx).find("refused"), nullptr);
  EXPECT_NE(log().find("Error: VyxRun output file named by a value from outside the template\n"),
            std::string::npos);
  EXPECT_EQ(log().find("Begin run: touch"), std::string::npos);

  // With outvar the output lands in the variable and the named file is not made.
  EXPECT_EQ(run("<vyxrun exe=\"echo three > #dir#/three.txt\" outvar=\"t\">"), 1);
  EXPECT_EQ(eval("#t#"), "three\n");
  EXPECT_FALSE(std::filesystem::exists(work_.file("three.txt")));
  EXPECT_FALSE(temp_files_left());

  // A name longer than a file name may be is refused, never cut.
  EXPECT_EQ(run("<vyxrun exe=\"echo > #dir#/" + std::string(300, 'n') + "\">"), 0);
}

TEST_F(ProgramRunnerTest, OutputWithCrLfArrivesWithLf) {
  EXPECT_EQ(run("<vyxrun exe=\"printf\" inpara=\"a\\r\\nb\\r\\n\" outvar=\"#o[2]#\">"), 1);
  EXPECT_EQ(eval("#o[2]#"), "a\nb\n");
}

TEST_F(ProgramRunnerTest, ATimedOutProgramRunsOnItsPartialOutputIsTakenAndItIsReapedLater) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run("<vyxrun exe=\"sh\" inpara=\"-c \"\"echo partial; sleep 3\"\"\" timeout=\"1\" outvar=\"o\">"
                "after"),
            1);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  EXPECT_EQ(eval("#o#"), "partial\n");
  EXPECT_EQ(output(), "after");
  EXPECT_NE(log().find("Warning: Timeout for VyxRUN\n"), std::string::npos);
  EXPECT_FALSE(temp_files_left());
  bool reaped = false;
  for (int i = 0; i < 400 && !reaped; ++i) {
    reaped = children_awaiting_reap() == 0;
    if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(reaped);
}

TEST_F(ProgramRunnerTest, TimeOutsThatAreNoNumberOrNegativeMeanNoLimit) {
  for (const char* timeout : {"INFINITE", "infinite", "abc", "-5", "#0-2#", "99999999999999999", "2.5"}) {
    EXPECT_EQ(run("<vyxrun exe=\"true\" timeout=" + std::string(timeout) + ">"), 1) << timeout;
  }
  EXPECT_EQ(log().find("Warning: Timeout"), std::string::npos);
  EXPECT_EQ(run("<vyxrun exe=\"true\" timeout=#nosuch(1)#>"), 0);  // a failed evaluation ends the tag
}

TEST_F(ProgramRunnerTest, AProgramThatCannotStartShowsThePageAndTheTemplateGoesOn) {
  EXPECT_EQ(run("<vyxrun exe=\"vyx-no-such-program\" inpara=\"-x\">after"), 1);
  EXPECT_EQ(output(), page("10210", "cannot start [vyx-no-such-program -x]") + "after");
  EXPECT_NE(log().find("Error: CreateProcess: 2\n"), std::string::npos);
  EXPECT_EQ(eval("#EXEFile#"), "vyx-no-such-program -x");
}

TEST_F(ProgramRunnerTest, OffOrWithoutTheRunRightGivesPage10610) {
  load_config("");
  EXPECT_EQ(run("<vyxrun exe=\"touch #dir#/a\">after"), 0);
  EXPECT_EQ(output(), page("10610", "run is off"));
  EXPECT_NE(log().find("Error: VyxRun is disabled\n"), std::string::npos);

  load_config("[VyxRun]\nVyxRunEnabled=1\n");
  ctx.allow_run = 0;
  EXPECT_EQ(run("<vyxrun exe=\"touch #dir#/a\">"), 0);
  EXPECT_FALSE(std::filesystem::exists(work_.file("a")));
}

TEST_F(ProgramRunnerTest, APasswordIsNeededWhenOneIsConfiguredAndNeverLogged) {
  load_config("[VyxRun]\nVyxRunEnabled=1\nVyxRunPassword=Run-9x!\n");
  EXPECT_EQ(run("<vyxrun exe=\"touch #dir#/a\">"), 0);
  EXPECT_EQ(run("<vyxrun exe=\"touch #dir#/a\" password=\"Run-9\">"), 0);
  EXPECT_EQ(output(), page("10620", "run password wrong") + page("10620", "run password wrong"));
  EXPECT_NE(log().find("Error: You provide the wrong Password to execute vyxRun\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(work_.file("a")));

  add_form("pw", "Run-9x!");
  EXPECT_EQ(run("<vyxrun exe=\"touch #dir#/a\" password=\"#form.pw#\">"), 1);
  EXPECT_TRUE(std::filesystem::exists(work_.file("a")));
  EXPECT_EQ(log().find("Run-9"), std::string::npos);
}

TEST_F(ProgramRunnerTest, TheProgramHoldsOnlyItsStandardDescriptors) {
  // ls's own listing of the folder is the 3 it shows; anything the server leaked would come after it.
  EXPECT_EQ(run("<vyxrun exe=\"ls\" inpara=\"/proc/self/fd\" outvar=\"o\">"), 1);
  EXPECT_EQ(eval("#o#"), "0\n1\n2\n3\n");
}

TEST_F(ProgramRunnerTest, OutputTooLargeToHoldEndsTheTag) {
  EXPECT_EQ(run("<vyxrun exe=\"head\" inpara=\"-c 67108865 /dev/zero\" outvar=\"o\">"), 0);
  EXPECT_NE(log().find("Error: No enough space to hold the output of executable file's output\n"),
            std::string::npos);
  EXPECT_FALSE(temp_files_left());
  EXPECT_EQ(variable_table(ctx).find("o"), nullptr);
}

TEST_F(ProgramRunnerTest, TagFormFaults) {
  EXPECT_EQ(run("<vyxrun exe=\"true\""), 0);          // no ">"
  EXPECT_EQ(run("<vyxrun exe=\"#nosuch(1)#\">"), 0);  // a failed expansion
  EXPECT_EQ(run("<vyxrun other=1 exe:\"true\" type=\"dos\" exe=\"printf\" exe=\"echo\" outvar=o>"), 1);
  EXPECT_EQ(eval("#o#"), "\n");  // any token after a name, the last exe wins, type changes nothing
}

// Output that could not all be written, into outvar's temporary file or a file the template names, never
// reads as done: the page shows 10210 with a line naming the file, outvar is not set and the template goes
// on. The program itself runs to its end (its output is drained), and the next run writes again.
TEST_F(ProgramRunnerTest, OutputTheDiskRefusesShowsThePageAndALineNamingTheFile) {
  const std::string named = work_.file("out.txt");
  std::string temp = tmp_.path();  // temporary names are in the server's own form
  std::replace(temp.begin(), temp.end(), '/', '\\');
  const struct {
    const char* name;
    std::string tag;
    std::string file;  // in the log line
    int error;
  } kCases[] = {
      {"outvar, full", "<vyxrun exe=\"head -c 100000 /dev/zero\" outvar=\"o\">after", temp, ENOSPC},
      {"outvar, failing", "<vyxrun exe=\"head -c 10 /dev/zero\" outvar=\"o\">after", temp, EIO},
      {"named file", "<vyxrun exe=\"head -c 100000 /dev/zero > " + named + "\">after", named, ENOSPC},
  };
  for (const auto& c : kCases) {
    const std::size_t before = output().size();
    fail_next_file_step(FileStep::kWrite, c.error);
    EXPECT_EQ(run(c.tag), 1) << c.name;
    fail_next_file_step(FileStep::kWrite, 0);
    const std::string shown = output().substr(before);
    EXPECT_EQ(shown.rfind("(|Error Code = 10210: cannot start [", 0), 0u) << c.name << shown;
    EXPECT_EQ(shown.substr(shown.size() - 5), "after") << c.name << shown;
    EXPECT_NE(log().find("Error: File could not be written (" + std::string(std::strerror(c.error)) +
                         "): " + c.file),
              std::string::npos)
        << c.name << log();
    EXPECT_EQ(variable_table(ctx).find("o"), nullptr) << c.name;
    EXPECT_FALSE(temp_files_left()) << c.name;
  }
  EXPECT_EQ(output_of("printf again"), "again");
}

// The same on a real full file system, for the temporary folder and for a named file.
TEST_F(ProgramRunnerTest, OutputOntoAFullDiskShowsThePage) {
  test::TmpfsMount small(64 * 1024);
  if (!small.mounted()) GTEST_SKIP() << small.why_not();
  ASSERT_TRUE(small.fill());
  ::setenv("TMP", small.path().c_str(), 1);
  EXPECT_EQ(run("<vyxrun exe=\"head -c 100000 /dev/zero\" outvar=\"o\" timeout=\"10\">"), 1);
  EXPECT_NE(output().find("Error Code = 10210"), std::string::npos) << output();
  EXPECT_EQ(variable_table(ctx).find("o"), nullptr);
  const std::size_t before = output().size();
  const std::string ro = small.path() + "/ro.txt";
  EXPECT_EQ(run("<vyxrun exe=\"head -c 405264 /dev/zero > " + ro + "\">"), 1);
  EXPECT_NE(output().find("Error Code = 10210", before), std::string::npos) << output();
  EXPECT_NE(log().find("Error: File could not be written (No space left on device): " + ro + "\n"),
            std::string::npos)
      << log();
  ::setenv("TMP", tmp_.path().c_str(), 1);
}

// What a program leaves running with its output never holds the page up: outvar takes what the program wrote
// before it ended, and a named file goes on receiving what comes later.
TEST_F(ProgramRunnerTest, OutputHeldOpenByWhatAProgramLeftRunningNeverHoldsThePage) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run("<vyxrun exe=\"sh\" inpara=\"-c \"\"sleep 60 & echo $!; echo held\"\"\" outvar=\"o\">"), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  const std::string held = eval("#o#");
  const pid_t sleeper = std::atoi(held.c_str());
  if (sleeper > 0) ::kill(sleeper, SIGKILL);
  EXPECT_EQ(held.substr(held.find('\n') + 1), "held\n") << held;
  EXPECT_FALSE(temp_files_left());

  // The later line comes once the page has gone on.
  const std::string named = work_.file("later.txt"), go = work_.file("go");
  EXPECT_EQ(run("<vyxrun exe=\"sh -c \"\"echo first; (while [ ! -e " + go +
                " ]; do sleep 0.01; done; echo later) &\"\" > " + named + "\">"),
            1);
  EXPECT_EQ(test::read_file(named), "first\n");
  std::ofstream(go).put('g');
  EXPECT_TRUE(test::eventually([&] { return test::read_file(named) == "first\nlater\n"; }))
      << test::read_file(named);
}

// A file that takes far less than one of the server's writes per time-out (a page of 4 KiB each 10 s, the
// writes up to 16 KiB, the pipe's capacity 64 KiB): the page still ends at its time-out, and what is left
// goes on to the file as the program runs on.
TEST_F(ProgramRunnerTest, AFileSlowerThanOneWritePerTimeOutEndsThePageAtItsTimeOut) {
  ::signal(SIGPIPE, SIG_IGN);  // the test's file closes before what the program left running stops
  test::SlowFifo file(work_.file("slow"));
  ASSERT_TRUE(file.made());
  file.set_pace(std::chrono::seconds(10));
  std::atomic<bool> page_done{false}, rescued{false};
  int result = -1;
  std::thread page([&] {
    result = run("<vyxrun exe=\"head -c 8388608 /dev/zero > #dir#/slow\" timeout=\"1\">after");
    page_done = true;
  });
  // Only a fault holds the page this long: the file then reads at full pace, so that the test ends and fails.
  std::thread guard([&] {
    if (test::eventually([&] { return page_done.load(); }, std::chrono::seconds(60))) return;
    rescued = true;
    file.set_pace(std::chrono::milliseconds(1));
  });
  guard.join();
  page.join();
  EXPECT_FALSE(rescued) << "the page waited for its file past its time-out";
  EXPECT_EQ(result, 1);
  EXPECT_EQ(output(), "after");
  EXPECT_NE(log().find("Warning: Timeout for VyxRUN\n"), std::string::npos) << log();
  end_children_left_running();  // the program left running past its time-out
  // What it had written goes on to the file, which now reads at full pace, before the test's file closes.
  file.set_pace(std::chrono::milliseconds(1));
  EXPECT_TRUE(test::eventually([&] { return file.writers_gone(); }));
}

// A program that writes faster than its file takes the output ends at its time-out, and the page goes on.
// Its output is written outside the file lock: while the file takes nothing at all, the file tags of other
// pages go on.
TEST_F(ProgramRunnerTest, AProgramWhoseFileIsSlowEndsAtItsTimeOutAndHoldsNoOtherPageUp) {
  ::signal(SIGPIPE, SIG_IGN);  // the test's file may close before what the program left running stops
  test::SlowFifo file(work_.file("slow"));
  ASSERT_TRUE(file.made());
  std::atomic<bool> page_done{false};
  int result = -1;
  std::thread page([&] {
    result = run("<vyxrun exe=\"yes > #dir#/slow\" timeout=\"1\">after");
    page_done = true;
  });
  // Only a fault holds the page this long: its program is then ended, and the test fails below.
  std::thread guard([&] {
    if (!test::eventually([&] { return page_done.load(); }, std::chrono::seconds(60)))
      end_children_left_running();
  });

  ASSERT_TRUE(test::eventually([&] { return file.bytes_read() > 0; }));
  file.pause(true);
  ASSERT_TRUE(test::eventually([&] { return file.full(); }));
  // Whoever writes the output now waits for the file, holding no lock of the others.
  std::atomic<bool> other_page{false};
  std::thread other([&] {
    File made = locked_fsopen(work_.file("other.txt"), "w", ShareMode::kDenyNone);
    locked_fclose(made);
    other_page = true;
  });
  EXPECT_TRUE(test::eventually([&] { return other_page.load(); }));
  file.pause(false);
  other.join();

  EXPECT_TRUE(test::eventually([&] { return page_done.load(); }, std::chrono::seconds(60)));
  guard.join();
  page.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(output(), "after");
  EXPECT_NE(log().find("Warning: Timeout for VyxRUN\n"), std::string::npos) << log();
  end_children_left_running();  // the program left running past its time-out
  EXPECT_TRUE(test::eventually([] { return children_awaiting_reap() == 0; }));
}

}  // namespace
}  // namespace vyx
