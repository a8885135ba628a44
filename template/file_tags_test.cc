/*
 * Runs the file tags end to end: a test writes files into a temporary folder, runs template text
 * with tags against them, then checks the result code, the page code, the variables, the log and
 * the bytes on disk. FileTagsTest maps logical paths to subfolders with different rights and
 * passwords. Open files and variables belong to a request, so successive runs on one request
 * continue each other, while a second RequestContext plays another visitor.
 * FileTagsAcrossFileSystems adds a fifth path on a small separate file system, where moves must
 * copy and space can run out.
 */
#include "template/file_tags.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/fd.h"
#include "platform/fs.h"
#include "template/expand.h"
#include "template/lexer.h"
#include "template/runner.h"
#include "template/template_test_support.h"
#include "template/variables.h"
#include "tests/support/tmpfs_mount.h"

namespace vyx {
namespace {

// File IO entries over folders of the test: \rw (read and write), \ro (read only), \pw (read password
// "RdS3cret", write password "WrS3cret") and \more (read and write), with the pages of the file tags.
class FileTagsTest : public test::TemplateTest {
 protected:
  // The set-up stands in the constructor, so it still runs for the derived fixture, which
  // overrides SetUp without calling a base version. The texts given to messages belong to the page
  // codes that the tests expect from page_code().
  FileTagsTest() {
    for (const char* sub : {"rw", "ro", "pw", "more"}) ::mkdir(dir.file(sub).c_str(), 0700);
    configure("");
    messages(
        "[ErrorMsg]\n10260c=file unusable\n10510c=no path\n10520c=read denied\n10530c=write denied\n"
        "10660c=wrong password\n");
    register_file_tags();
  }

  // Writes the entries as numbered keys, 1 to 4 in the order of the list, and puts the caller's
  // lines after them. Extra entries in that text must therefore start at number 5.
  void configure(const std::string& more) {
    std::string ini = "[File IO]\n";
    int n = 0;
    for (const auto& [logical, rights] : std::vector<std::pair<std::string, std::string>>{
             {"rw", "1\nFileWrite#=1"},
             {"ro", "1\nFileWrite#=0"},
             {"pw", "1\nFileWrite#=1\nFileReadPassword#=RdS3cret\nFileWritePassword#=WrS3cret"},
             {"more", "1\nFileWrite#=1"}}) {
      // Each rights string begins with the value of its FileRead key, and "#" stands for the entry
      // number. For ro, the second entry, "1\nFileWrite#=0" ends up as FileRead2=1 and
      // FileWrite2=0.
      const std::string k = std::to_string(++n);
      std::string r = rights;
      // The search starts again from the front after each replacement and ends because a number
      // holds no "#". A password containing "#" would be altered here.
      for (std::size_t at = r.find('#'); at != std::string::npos; at = r.find('#')) r.replace(at, 1, k);
      ini += "FileIOLogicalPath" + k + "=\\" + logical + "\nFileIOPhysicalPath" + k + "=" +
             dir.file(logical) + "\nFileRead" + k + "=" + r + "\n";
    }
    load_config(ini + more);
  }

  // The lexer is new for each run, but files opened and variables set stay with the request. This
  // lets one run open a file and a later one read it by its "as" name.
  int run_in(RequestContext& request, std::string_view text) {
    Lexer lexer;
    return run_template_text(request, lexer, text, 1);
  }

  // Gives false also when the variable or its first element is missing, so a true result proves
  // that a value was stored as well as marked.
  bool outside(std::string_view name) {
    const TemplateVariable* v = variable_table(ctx).find(name);
    return v != nullptr && v->element(0) != nullptr && v->element(0)->marks.outside;
  }
};

struct LineRead {
  const char* text;
  const char* state;  // "EOF" or "NOEOF"
};

// One file content and the reads expected from it, in order. Reads listed past the end check that
// the state stays EOF and the text stays empty.
struct LineCase {
  const char* name;
  std::string bytes;
  std::vector<std::pair<std::string, std::string>> reads;  // text, EOF state
};

TEST_F(FileTagsTest, LineReads) {
  const std::string piece(kMaxLineRead, 'x');
  // A line read reports EOF once it has met the end of the file: "a\nb" gives EOF with "b", but
  // "a\n" needs one more read. A line of 20000 characters comes as 16383 and then 3617. A read
  // that fills a whole piece still looks at what follows, so a line end there gives no extra empty
  // line, and the end of the file gives EOF at once. The byte 0xFF is included because as a signed
  // char it equals the usual EOF value, -1.
  const LineCase cases[] = {
      {"no final line end", "a\nb", {{"a", "NOEOF"}, {"b", "EOF"}}},
      {"a final line end gives one more, empty read", "a\n", {{"a", "NOEOF"}, {"", "EOF"}, {"", "EOF"}}},
      {"CR LF reads as one line end", "a\r\nb", {{"a", "NOEOF"}, {"b", "EOF"}}},
      {"a lone CR ends a line", "a\rb", {{"a", "NOEOF"}, {"b", "EOF"}}},
      {"a long line comes in pieces",
       std::string(20000, 'x') + "\nz",
       {{piece, "NOEOF"}, {std::string(20000 - kMaxLineRead, 'x'), "NOEOF"}, {"z", "EOF"}}},
      {"a line of exactly one piece takes its line end", piece + "\nz", {{piece, "NOEOF"}, {"z", "EOF"}}},
      {"the same with CR LF", piece + "\r\nz", {{piece, "NOEOF"}, {"z", "EOF"}}},
      {"a last line of exactly one piece", piece, {{piece, "EOF"}}},
      {"every byte value is a character", "\xFF\x01\xFE\n", {{"\xFF\x01\xFE", "NOEOF"}, {"", "EOF"}}},
      {"Ctrl-Z ends the file",
       "a\x1A"
       "b\nc",
       {{"a", "EOF"}, {"", "EOF"}}},
      {"an empty file", "", {{"", "EOF"}}},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("rw/lines.txt", c.bytes);
    // A new request for each case keeps "f" bound to this case's file. On a shared request the
    // lookup would return the first open file of that name, which is the one from the first case.
    RequestContext request;
    request.channel.buffering = 1;
    // The variable named by ret at the open is also where later reads leave EOF or NOEOF, so st is
    // checked after each read.
    ASSERT_EQ(run_in(request, "<vyxfileopen name=\"\\rw\\lines.txt\" as=f ret=st>"), 1);
    for (const auto& [text, state] : c.reads) {
      ASSERT_EQ(run_in(request, "<vyxfilegetline file=f result=line>"), 1);
      // Read from the table: an expression sees at most 8191 characters of a value.
      const TemplateVariable* line = variable_table(request).find("line");
      ASSERT_NE(line, nullptr);
      EXPECT_EQ(line->element(0)->value, text);
      EXPECT_TRUE(line->element(0)->marks.outside);
      std::string value;
      ASSERT_EQ(compute_exp(request, "#st#", value, kValueBufferSize), 1);
      EXPECT_EQ(value, state);
    }
  }
}

TEST_F(FileTagsTest, CharacterReads) {
  // The CR LF pair counts as one character and gives an empty text, so only the state tells a line
  // end from the end of the file. Unlike a line read, a character read does not look ahead: the
  // last byte, "c", still gives NOEOF, and the next read gives EOF.
  dir.write("rw/c.txt", "ab\r\nc");
  ASSERT_EQ(run("<vyxfileopen name=\"/rw/c.txt\" as=f ret=st>"), 1);
  for (const LineRead& r :
       {LineRead{"a", "NOEOF"}, {"b", "NOEOF"}, {"", "NOEOF"}, {"c", "NOEOF"}, {"", "EOF"}}) {
    ASSERT_EQ(run("<vyxfilegetchar file=f result=ch>"), 1);
    EXPECT_EQ(eval("#ch#"), r.text);
    EXPECT_EQ(eval("#st#"), r.state);
  }
  EXPECT_TRUE(outside("ch"));
}

// What a file gives is bound in a quoted SQL literal and refused where it could change the statement.
TEST_F(FileTagsTest, ALineReadIsAnOutsideValueInSql) {
  dir.write("rw/evil.txt", "x' OR '1'='1\n");
  ASSERT_EQ(run("<vyxfileopen name=\"\\rw\\evil.txt\" as=e><vyxfilegetline file=e result=line>"), 1);
  // The quotes are part of what gets replaced: '#line#' becomes a bare ? and the text goes to the
  // parameters, so its own quotes cannot end the literal.
  std::string sql = "SELECT id FROM t WHERE name = '#line#'";
  SqlParameters parameters;
  ASSERT_EQ(expand_expressions(ctx, ExpandMode::kSql, sql, kExpandLimit, {}, &parameters), 1);
  EXPECT_EQ(sql, "SELECT id FROM t WHERE name = ?");
  EXPECT_EQ(parameters.values, std::vector<std::string>{"x' OR '1'='1"});
  // Without quotes around it there is no literal to bind, so the outside value makes the expansion
  // return 0.
  sql = "SELECT id FROM t WHERE id = #line#";
  EXPECT_EQ(expand_expressions(ctx, ExpandMode::kSql, sql, kExpandLimit, {}, &parameters), 0);
}

TEST_F(FileTagsTest, WritesAreTextAndOpenModesFollowTheModeAttribute) {
  // The variable v is empty on purpose. A value attribute that expands to nothing writes an empty
  // line, whereas a literally empty value="" is a fault, as AttributeFaults shows.
  set_variable(ctx, "v", "", 0);
  EXPECT_EQ(run("<vyxfileopen name=\"\\rw\\w.txt\" mode=write as=w ret=ok>"
                "<vyxfileputline file=w value=\"one #1+1#\"><vyxfileputline file=w value=\"#v#\">"
                "<vyxfileputchar file=w value=\"z\"><vyxfileclose file=w>"),
            1);
  EXPECT_EQ(eval("#ok#"), "1");
  // Each putline adds CR LF and putchar adds nothing. The two lines and the character give "one
  // 2\r\n", "\r\n" and "z", which is why the appended "more" follows directly on the "z".
  EXPECT_EQ(dir.read("rw/w.txt"), "one 2\r\n\r\nz");
  EXPECT_EQ(run("<vyxfileopen name=\"\\rw\\w.txt\" mode=APPEND as=w><vyxfileputline file=w value=more>"
                "<vyxfileclose file=w>"),
            1);
  EXPECT_EQ(dir.read("rw/w.txt"), "one 2\r\n\r\nzmore\r\n");
  // Read only, or no mode at all: reading, and a write takes nothing.
  for (const char* mode : {"mode=readonly", ""}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(
        run(std::string("<vyxfileopen name=\"\\rw\\w.txt\" ") + mode +
            " as=r><vyxfileputline file=r value=x><vyxfilegetline file=r result=l><vyxfileclose file=r>"),
        1);
    EXPECT_EQ(eval("#l#"), "one 2");
  }
  EXPECT_EQ(dir.read("rw/w.txt"), "one 2\r\n\r\nzmore\r\n");
  // The value is logged as it was written, after its expressions are worked out: "#1+1#" shows up
  // as 2.
  EXPECT_NE(log().find("Write to file with: one 2\n"), std::string::npos);
  EXPECT_NE(log().find("Close File: \\rw\\w.txt\n"), std::string::npos);
}

TEST_F(FileTagsTest, AttributeFaults) {
  dir.write("rw/a.txt", "A\n");
  // This file stays open through the whole table, so the cases that name it fail because of their
  // attributes and not for want of an open file.
  ASSERT_EQ(run("<vyxfileopen name=\"\\rw\\a.txt\" as=a>"), 1);
  // An empty page means that the level ends without an error page, as for a tag that is malformed
  // or never ends. Missing or empty attributes and unknown files give 10260, while the access
  // control answers with its own codes.
  const struct {
    const char* name;
    const char* text;
    int result;
    const char* page;
  } cases[] = {
      {"getline without a result", "<vyxfilegetline file=a>", 0, "10260"},
      {"getline with an empty result", "<vyxfilegetline file=a result=\"\">", 0, "10260"},
      {"getchar without a file", "<vyxfilegetchar result=c>", 0, "10260"},
      {"a file no tag opened", "<vyxfilegetline file=zz result=l>", 0, "10260"},
      {"an attribute without \"=\"", "<vyxfilegetline file a result=l>", 0, ""},
      {"putline with an empty value", "<vyxfileputline file=a value=\"\">", 0, "10260"},
      {"putchar without a value", "<vyxfileputchar file=a>", 0, "10260"},
      {"closing a file no tag opened", "<vyxfileclose file=zz>", 0, "10260"},
      {"a tag that never ends", "<vyxfileclose file=a", 0, ""},
      {"close without a file closes nothing", "<vyxfileclose>", 1, ""},
      {"open without a name", "<vyxfileopen as=b>", 0, "10260"},
      {"open of a path no entry covers", "<vyxfileopen name=\"\\none\\x\" as=b>", 0, "10510"},
      {"open for writing in a read-only entry", "<vyxfileopen name=\"\\ro\\x\" mode=write as=b>", 0, "10530"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.text), c.result);
    EXPECT_EQ(page_code(), c.page);
  }
  // A file that cannot be opened: ret "0", a warning, and the template goes on; a read of it stops the level.
  EXPECT_EQ(run("<vyxfileopen name=\"\\rw\\missing.txt\" as=m ret=ok>after"), 1);
  EXPECT_EQ(eval("#ok#"), "0");
  EXPECT_NE(log().find("Warning: File open on \\rw\\missing.txt failed!\n"), std::string::npos);
  // The failed open left no entry behind, so "m" is as unknown to the read as a name that was
  // never used.
  EXPECT_EQ(run("<vyxfilegetline file=m result=l>"), 0);
  EXPECT_EQ(page_code(), "10260");
  EXPECT_NE(log().find("Error: No open file of that name: m\n"), std::string::npos) << log();
}

// The page of the issue's kind: a line put, the file closed, then text that says it was kept.
constexpr const char* kFilePage =
    "<vyxfileopen name=\"\\%s\\f.txt\" mode=%s as=out><vyxfile%s file=out value=\"v 2\">"
    "<vyxfileclose file=out><vyxprint>filed</vyxprint>";

// The last argument completes a tag name: "putline" gives vyxfileputline. The buffer holds 512
// bytes and snprintf would cut a longer page without notice, so keep the arguments short.
std::string file_page(const char* entry, const char* mode, const char* put) {
  char text[512];
  std::snprintf(text, sizeof text, kFilePage, entry, mode, put);
  return text;
}

// A write or close that the disk refuses stops the page with 10260 and a level-3 line naming the file; the
// page never goes on to say the data was kept.
TEST_F(FileTagsTest, AFailedWriteOrCloseStopsThePage) {
  const struct {
    const char* name;
    FileStep step;
    int error;
    const char* mode;
    const char* put;
  } cases[] = {
      {"a line on a full disk", FileStep::kWrite, ENOSPC, "write", "putline"},
      {"a character appended on a failing disk", FileStep::kWrite, EIO, "append", "putchar"},
      {"a close that reports a delayed error", FileStep::kClose, ENOSPC, "write", "putline"},
      {"a close that fails with EIO", FileStep::kClose, EIO, "append", "putline"},
  };
  // The file is removed at the end of each round because some cases append, and bytes left by an
  // earlier case would carry over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestContext request;
    request.channel.buffering = 1;
    // The fault is set just before the page runs. The second call, with error 0, takes back a
    // fault the page never reached, so that it cannot strike in the next case.
    fail_next_file_step(c.step, c.error);
    EXPECT_EQ(run_in(request, file_page("rw", c.mode, c.put)), 0);
    fail_next_file_step(c.step, 0);
    std::string out;
    // The page went to this local request, so its output is collected from that request's own
    // channel. The output() helper is used below, where the page runs on the fixture's request.
    for (const OutputChunk& chunk : request.channel.chunks()) out += chunk.view();
    EXPECT_NE(out.find("Error Code = 10260"), std::string::npos) << out;
    EXPECT_EQ(out.find("filed"), std::string::npos) << out;
    EXPECT_NE(log().find("Error: File could not be written (" + std::string(std::strerror(c.error)) +
                         "): \\rw\\f.txt\n"),
              std::string::npos);
    ::unlink(dir.file("rw/f.txt").c_str());
  }
  // Once written, the same page goes on.
  EXPECT_EQ(run(file_page("rw", "write", "putline")), 1);
  EXPECT_NE(output().find("filed"), std::string::npos);
  EXPECT_EQ(dir.read("rw/f.txt"), "v 2\r\n");
}

TEST_F(FileTagsTest, AsNamesFindTheFirstFileAndAnOpenWithoutOneHidesLaterFiles) {
  dir.write("rw/1.txt", "first\n");
  dir.write("rw/2.txt", "second\n");
  // "F" and "f" are the same name to the lookup, so the file opened first answers to both. Closing
  // by that name removes the first one, and the second then becomes reachable.
  ASSERT_EQ(run("<vyxfileopen name=\"\\rw\\1.txt\" as=F><vyxfileopen name=\"\\rw\\2.txt\" as=f>"
                "<vyxfilegetline file=f result=l>"),
            1);
  EXPECT_EQ(eval("#l#"), "first");
  ASSERT_EQ(run("<vyxfileclose file=F><vyxfilegetline file=f result=l>"), 1);
  EXPECT_EQ(eval("#l#"), "second");
  // The list now holds 2.txt as "f", an entry without a name, and "g". The lookup for "g" stops at
  // the nameless entry, so the read fails although the file was opened.
  ASSERT_EQ(run("<vyxfileopen name=\"\\rw\\1.txt\"><vyxfileopen name=\"\\rw\\1.txt\" as=g>"), 1);
  EXPECT_EQ(run("<vyxfilegetline file=g result=l>"), 0);
}

TEST_F(FileTagsTest, AReadRefusedByTheRetVariable) {
  dir.write("rw/a.txt", "A\n");
  ASSERT_EQ(run("<vyxfileopen name=\"\\rw\\a.txt\" as=a ret=#st#>"), 1);
  // A read consults the variable that the open named in ret. The value "false" there turns the
  // read away, even though the file itself is open.
  set_variable(ctx, "st", "false", 0);
  EXPECT_EQ(run("<vyxfilegetline file=a result=l>"), 0);
  EXPECT_NE(log().find("Error: File can not be read as it is not opened\n"), std::string::npos);
}

// Two requests at once: the lock attribute of the first decides what the second may do.
TEST_F(FileTagsTest, ShareModesAcrossTwoRequests) {
  dir.write("rw/s.txt", "keep\n");
  RequestContext other;
  other.channel.buffering = 1;
  ASSERT_EQ(run("<vyxfileopen name=\"\\rw\\s.txt\" lock=\"Write\" as=s ret=ok>"), 1);
  // Opening with mode=write empties a file, so the refusal has to come before that happens. The
  // check for "keep" below fails if the file is emptied first and the lock looked at afterwards.
  ASSERT_EQ(run_in(other, "<vyxfileopen name=\"\\rw\\s.txt\" mode=write as=s ret=ok>"), 1);
  std::string value;
  compute_exp(other, "#ok#", value, kValueBufferSize);
  EXPECT_EQ(value, "0");
  EXPECT_EQ(dir.read("rw/s.txt"), "keep\n");                                      // never emptied
  ASSERT_EQ(run_in(other, "<vyxfileopen name=\"\\rw\\s.txt\" as=r ret=ok>"), 1);  // reading is shared
  compute_exp(other, "#ok#", value, kValueBufferSize);
  EXPECT_EQ(value, "1");
  // Denying reading keeps a later writer out; denying nothing lets it in.
  ASSERT_EQ(run_in(other, "<vyxfileclose file=r>"), 1);
  ASSERT_EQ(run("<vyxfileclose file=s><vyxfileopen name=\"\\rw\\s.txt\" lock=\"read write\" as=s>"), 1);
  RequestContext third;
  third.channel.buffering = 1;
  ASSERT_EQ(run_in(third, "<vyxfileopen name=\"\\rw\\s.txt\" mode=append as=t ret=ok>"), 1);
  compute_exp(third, "#ok#", value, kValueBufferSize);
  EXPECT_EQ(value, "0");
  ASSERT_EQ(run("<vyxfileclose file=s><vyxfileopen name=\"\\rw\\s.txt\" lock=none as=s>"), 1);
  // The earlier append was refused under lock="read write". The same open succeeds here, which
  // shows that closing the file released its lock and that "none" holds nobody back.
  ASSERT_EQ(run_in(third, "<vyxfileopen name=\"\\rw\\s.txt\" mode=append as=u ret=ok>"), 1);
  compute_exp(third, "#ok#", value, kValueBufferSize);
  EXPECT_EQ(value, "1");
}

// Content that a text-mode copy would damage. Steps of 7 modulo 256 visit all byte values,
// including zero, since 7 and 256 share no factor: index 36 gives 252 and index 37 gives 3. The
// tail adds CR LF, a lone LF, Ctrl-Z and a lone CR, for 5005 bytes in all.
std::string all_bytes() {
  std::string bytes;
  for (int i = 0; i < 5000; ++i) bytes += static_cast<char>(i * 7 % 256);
  return bytes + "\r\n\n\x1A\r";
}

TEST_F(FileTagsTest, CopyIsExactAndChecked) {
  const std::string bytes = all_bytes();
  dir.write("rw/src.bin", bytes);
  EXPECT_EQ(run("<vyxFileCopy from=\"\\rw\\src.bin\" to=\"\\more\\dst.bin\" ret=ok>"), 1);
  EXPECT_EQ(eval("#ok#"), "1");
  EXPECT_TRUE(dir.read("more/dst.bin") == bytes);
  EXPECT_NE(log().find("Copy File: \\rw\\src.binTo File: \\more\\dst.bin succeeded\n"), std::string::npos);
  // Over a longer target, which is emptied first.
  dir.write("more/long.bin", std::string(20000, 'L'));
  // The copy is 5005 bytes long and the old target 20000, so without emptying it first 14995 old
  // bytes would remain at the end.
  EXPECT_EQ(run("<vyxFileCopy from=\"\\rw\\src.bin\" to=\"\\more\\long.bin\" ret=ok>"), 1);
  EXPECT_TRUE(dir.read("more/long.bin") == bytes);

  // Onto itself, also by another spelling: nothing copied, the source intact.
  for (const char* to : {"\\rw\\src.bin", "\\rw\\.\\src.bin"}) {
    SCOPED_TRACE(to);
    EXPECT_EQ(run(std::string("<vyxFileCopy from=\"\\rw\\src.bin\" to=\"") + to + "\" ret=ok>"), 1);
    EXPECT_EQ(eval("#ok#"), "0");
    EXPECT_TRUE(dir.read("rw/src.bin") == bytes);
  }
  // A refused source or target fails the copy and the template goes on.
  EXPECT_EQ(run("<vyxFileCopy from=\"\\none\\x\" to=\"\\more\\y\" ret=ok>after"), 1);
  EXPECT_EQ(eval("#ok#"), "0");
  EXPECT_EQ(page_code(), "10510");
  EXPECT_EQ(run("<vyxFileCopy from=\"\\rw\\src.bin\" to=\"\\ro\\y\" ret=ok>"), 1);
  EXPECT_EQ(eval("#ok#"), "0");
  EXPECT_EQ(page_code(), "10530");
  EXPECT_FALSE(std::filesystem::exists(dir.file("ro/y")));
  // A missing source.
  EXPECT_EQ(run("<vyxFileCopy from=\"\\rw\\nothing\" to=\"\\more\\z\" ret=ok>"), 1);
  EXPECT_EQ(eval("#ok#"), "0");
  EXPECT_FALSE(std::filesystem::exists(dir.file("more/z")));
  // A source that cannot be read (a folder) fails before the target is touched: none is made, and one that
  // exists keeps its bytes.
  ::mkdir(dir.file("rw/folder").c_str(), 0700);
  dir.write("more/old.bin", "old");
  // On Linux a folder can be opened for reading and only the read itself fails. A copy that
  // created or emptied its target after the open alone would already have done the damage.
  for (const char* to : {"\\more\\f", "\\more\\old.bin"}) {
    SCOPED_TRACE(to);
    EXPECT_EQ(run(std::string("<vyxFileCopy from=\"\\rw\\folder\" to=\"") + to + "\" ret=ok>"), 1);
    EXPECT_EQ(eval("#ok#"), "0");
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("more/f")));
  EXPECT_EQ(dir.read("more/old.bin"), "old");
}

TEST_F(FileTagsTest, RenameNeedsTheWriteRightOnTheSource) {
  dir.write("rw/a.txt", "A");
  dir.write("more/taken.txt", "T");
  dir.write("ro/r.txt", "R");
  dir.write("pw/p.txt", "P");
  dir.write("pw/q.txt", "Q");
  // Two kinds of failure are kept apart. A refusal by the access control returns 0, sets a page
  // and leaves ret alone; a failed move returns 1 with ret "0" and no page. The order matters:
  // a.txt serves several refused moves before the last case takes it away, and p.txt must survive
  // the read password before the write password moves it.
  const struct {
    const char* name;
    const char* tag;
    int result;
    const char* ret;  // nullptr: not set
    const char* page;
  } cases[] = {
      {"onto an existing target", "from=\"\\rw\\a.txt\" to=\"\\more\\taken.txt\"", 1, "0", ""},
      {"out of an entry without the write right", "from=\"\\ro\\r.txt\" to=\"\\more\\r.txt\"", 0, nullptr,
       "10530"},
      {"into an entry without the write right", "from=\"\\rw\\a.txt\" to=\"\\ro\\a.txt\"", 0, nullptr,
       "10530"},
      {"a source of no entry", "from=\"\\none\\a.txt\" to=\"\\more\\a.txt\"", 0, nullptr, "10510"},
      {"the read password alone moves nothing",
       "from=\"\\pw\\p.txt\" fromPassword=RdS3cret to=\"\\more\\p.txt\"", 0, nullptr, "10660"},
      {"the write password moves the file out",
       "from=\"\\pw\\p.txt\" fromPassword=WrS3cret to=\"\\more\\p.txt\"", 1, "1", ""},
      {"within an entry whose passwords differ, the write password for both",
       "from=\"\\pw\\q.txt\" fromPassword=WrS3cret to=\"\\pw\\q2.txt\" toPassword=WrS3cret", 1, "1", ""},
      {"a missing source", "from=\"\\rw\\nothing\" to=\"\\more\\n.txt\"", 1, "0", ""},
      {"between entries", "from=\"\\rw\\a.txt\" to=\"\\more\\a.txt\"", 1, "1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The marker makes "never set" visible. Without it, the result of the case before would be
    // taken for this one's.
    set_variable(ctx, "ok", "unset", 0);
    EXPECT_EQ(run(std::string("<vyxFileRename ") + c.tag + " ret=ok>"), c.result);
    EXPECT_EQ(eval("#ok#"), c.ret ? c.ret : "unset");
    EXPECT_EQ(page_code(), c.page);
  }
  // The system's plain rename replaces an existing target without asking, so the unchanged content
  // shows that the tag refuses to overwrite.
  EXPECT_EQ(dir.read("more/taken.txt"), "T");
  EXPECT_EQ(dir.read("ro/r.txt"), "R");
  EXPECT_EQ(dir.read("more/p.txt"), "P");
  EXPECT_EQ(dir.read("pw/q2.txt"), "Q");
  EXPECT_EQ(dir.read("more/a.txt"), "A");
  EXPECT_FALSE(std::filesystem::exists(dir.file("rw/a.txt")));
  EXPECT_NE(log().find("Error: Wrong password for write on file: "), std::string::npos);
}

// No whole-file tag deletes, copies or moves the folder of an entry, named in any way: refused as a name of
// no entry, the folder and its files untouched.
TEST_F(FileTagsTest, EntryFoldersAreNoFiles) {
  dir.write("rw/a.txt", "A");
  // With n empty, "\rw\#n#" expands to "\rw\", which is the entry's folder itself. A page that
  // builds a name from a visitor's empty input would arrive at the same path.
  set_variable(ctx, "n", "", 0, ValueMarks{true});
  const struct {
    const char* tag;
    int result;
    const char* ret;
  } cases[] = {
      {"<vyxFileRename from=\"\\rw\\#n#\" to=\"\\more\\moved\" ret=ok>", 0, "unset"},
      {"<vyxFileRename from=\"\\rw\\a.txt\" to=\"\\more\\.\" ret=ok>", 0, "unset"},
      {"<vyxFileDelete name=\"\\RW\\.\" ret=ok>", 0, "unset"},
      {"<vyxFileCopy from=\"\\rw\\#n#\" to=\"\\more\\copied\" ret=ok>", 1, "0"},
      {"<vyxFileCopy from=\"\\rw\\a.txt\" to=\"\\more\" ret=ok>", 1, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    set_variable(ctx, "ok", "unset", 0);
    EXPECT_EQ(run(c.tag), c.result);
    EXPECT_EQ(eval("#ok#"), c.ret);
    EXPECT_EQ(page_code(), "10510");
  }
  EXPECT_EQ(dir.read("rw/a.txt"), "A");
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("more")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("more/moved")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("more/copied")));
}

TEST_F(FileTagsTest, DeleteRemovesFilesOnly) {
  dir.write("rw/d.txt", "D");
  ::mkdir(dir.file("rw/folder").c_str(), 0700);
  dir.write("ro/r.txt", "R");
  // The second case relies on the first having removed d.txt. A missing file and a folder are
  // ordinary failures that set ret to "0"; a missing right or a wrong password ends the level
  // before ret is set.
  const struct {
    const char* name;
    const char* tag;
    int result;
    const char* ret;
    const char* page;
  } cases[] = {
      {"a file", "name=\"\\rw\\d.txt\"", 1, "1", ""},
      {"a missing file", "name=\"\\rw\\d.txt\"", 1, "0", ""},
      {"a folder", "name=\"\\rw\\folder\"", 1, "0", ""},
      {"in a read-only entry", "name=\"\\ro\\r.txt\"", 0, "unset", "10530"},
      {"without the write password", "name=\"\\pw\\x\" Password=RdS3cret", 0, "unset", "10660"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_variable(ctx, "ok", "unset", 0);
    EXPECT_EQ(run(std::string("<vyxFileDelete ") + c.tag + " ret=ok>"), c.result);
    EXPECT_EQ(eval("#ok#"), c.ret);
    EXPECT_EQ(page_code(), c.page);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("rw/d.txt")));
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("rw/folder")));
  EXPECT_EQ(dir.read("ro/r.txt"), "R");
  EXPECT_NE(log().find("Delete File: \\rw\\d.txt failed\n"), std::string::npos);
}

TEST_F(FileTagsTest, NamesOverTheirLimitAreRefusedNeverCut) {
  // The name has 4 + 255 = 259 characters. Cut to 255 it would be "\rw\" and 251 times "n", which
  // is exactly the file written next, so a tag that shortened names would hit that file and its
  // content check would fail.
  const std::string longer = "\\rw\\" + std::string(kMaxWholeFileName, 'n');
  dir.write("rw/" + std::string(kMaxWholeFileName - 4, 'n'), "cut");
  set_variable(ctx, "long", longer, 0);
  EXPECT_EQ(run("<vyxFileDelete name=\"#long#\" ret=ok>"), 0);
  EXPECT_EQ(page_code(), "10510");
  EXPECT_EQ(run("<vyxFileCopy from=\"\\rw\\x\" to=\"#long#\" ret=ok>"), 1);
  EXPECT_EQ(eval("#ok#"), "0");
  EXPECT_EQ(run("<vyxFileRename from=\"#long#\" to=\"\\more\\x\" ret=ok>"), 0);
  EXPECT_EQ(dir.read("rw/" + std::string(kMaxWholeFileName - 4, 'n')), "cut");
  // A short name whose physical path is over the limit.
  EXPECT_EQ(run("<vyxFileDelete name=\"\\rw\\" + std::string(250, 'p') + "\" ret=ok>"), 0);
  EXPECT_EQ(page_code(), "10510");
}

TEST_F(FileTagsTest, PasswordsNeverReachTheLog) {
  dir.write("pw/p.txt", "P\n");
  set_variable(ctx, "pass", "RdS3cret", 0);
  set_variable(ctx, "wpass", "WrS3cret", 0);
  // The open and the copy's source need the read password, the copy's target the write password.
  // Success is checked first, because a log without passwords proves little if the tags never used
  // them.
  EXPECT_EQ(run("<vyxfileopen name=\"\\pw\\p.txt\" Password=\"#pass#\" as=p ret=ok>"
                "<vyxFileCopy from=\"\\pw\\p.txt\" fromPassword=\"#pass#\" to=\"\\pw\\q.txt\" "
                "toPassword=\"#wpass#\" ret=ok>"),
            1);
  EXPECT_EQ(eval("#ok#"), "1");
  EXPECT_EQ(dir.read("pw/q.txt"), "P\n");
  const std::string trace = log();
  // The searched text is the part that both passwords share, so one search covers the two.
  EXPECT_EQ(trace.find("S3cret"), std::string::npos);
}

// Entries on two file systems: a rename between them copies and removes the source; a copy that does not fit
// fails.
class FileTagsAcrossFileSystems : public FileTagsTest {
 protected:
  // The fifth entry is added here because the base constructor runs before other_ exists. Where
  // the file system cannot be mounted, the tests are skipped with the reason instead of failing.
  void SetUp() override {
    if (!other_.mounted()) GTEST_SKIP() << other_.why_not();
    configure("FileIOLogicalPath5=\\small\nFileIOPhysicalPath5=" + other_.path() +
              "\nFileRead5=1\nFileWrite5=1\n");
  }
  test::TmpfsMount other_{256 * 1024};
};

TEST_F(FileTagsAcrossFileSystems, AFullDiskStopsThePageAtTheWrite) {
  // On a full file system the open can still create an empty file, and the first data written is
  // what fails. The size of 0 at the end confirms that order.
  ASSERT_TRUE(other_.fill());
  EXPECT_EQ(run(file_page("small", "write", "putline")), 0);
  EXPECT_EQ(page_code(), "10260");
  EXPECT_EQ(output().find("filed"), std::string::npos);
  EXPECT_NE(log().find("Error: File could not be written (No space left on device): \\small\\f.txt\n"),
            std::string::npos);
  EXPECT_EQ(std::filesystem::file_size(other_.path() + "/f.txt"), 0u);
}

TEST_F(FileTagsAcrossFileSystems, RenameMovesAndAFullDiskFailsTheCopy) {
  const std::string bytes = all_bytes();
  dir.write("rw/m.bin", bytes);
  // A plain rename cannot cross file systems, so the move becomes a copy followed by removing the
  // source. The 5005 bytes fit easily into the 256 KiB available.
  EXPECT_EQ(run("<vyxFileRename from=\"\\rw\\m.bin\" to=\"\\small\\m.bin\" ret=ok>"), 1);
  EXPECT_EQ(eval("#ok#"), "1");
  EXPECT_FALSE(std::filesystem::exists(dir.file("rw/m.bin")));
  EXPECT_TRUE(test::read_file(other_.path() + "/m.bin") == bytes);

  // 512 KiB is twice what the target file system holds, so the copy fails partway, after some data
  // has already been written.
  dir.write("rw/big.bin", std::string(512 * 1024, 'b'));
  EXPECT_EQ(run("<vyxFileCopy from=\"\\rw\\big.bin\" to=\"\\small\\big.bin\" ret=ok>"), 1);
  EXPECT_EQ(eval("#ok#"), "0");
  EXPECT_NE(log().find("To File: \\small\\big.bin failed\n"), std::string::npos);
  // What did fit is gone: a shorter file under the target's name would pass for a copy.
  EXPECT_FALSE(std::filesystem::exists(other_.path() + "/big.bin"));
  EXPECT_EQ(std::filesystem::file_size(dir.file("rw/big.bin")), 512u * 1024);
  // The same shortage during a move: the source may go only after the whole copy has succeeded, so
  // big.bin must keep its full size and no partial big2.bin may stay.
  EXPECT_EQ(run("<vyxFileRename from=\"\\rw\\big.bin\" to=\"\\small\\big2.bin\" ret=ok>"), 1);
  EXPECT_EQ(eval("#ok#"), "0");
  EXPECT_EQ(std::filesystem::file_size(dir.file("rw/big.bin")), 512u * 1024);
  EXPECT_FALSE(std::filesystem::exists(other_.path() + "/big2.bin"));
  for (const char* name : {"big.bin", "big2.bin"}) {
    EXPECT_NE(log().find("Error: File could not be written (No space left on device): \\small\\" +
                         std::string(name) + "\n"),
              std::string::npos)
        << name;
  }
}

}  // namespace
}  // namespace vyx
