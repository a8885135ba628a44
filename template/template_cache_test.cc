// Loaded templates kept between requests: what a request runs is what reading the file afresh gives, whether
// the file was edited (also to the same size and modification time), replaced or deleted; the cache stays
// within its memory; and many workers render one kept template at once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/request_context.h"
#include "template/language_tags.h"
#include "template/runner.h"
#include "template/template_cache.h"
#include "template/template_test_support.h"

namespace vyx {
namespace {

// The reply of a request whose buffered output holds it.
std::string reply_of(RequestContext& request) {
  std::string out;
  for (const OutputChunk& c : request.channel.chunks()) out += c.view();
  return out;
}

// Runs a template file in a request of its own, as a worker of the server would; gives its reply.
std::string render_file(const std::string& path, int thread_id = 0) {
  RequestContext request;
  request.thread_id = thread_id;
  request.channel.buffering = 1;
  run_template_file(request, path);
  return reply_of(request);
}

// Runs a page's text afresh, without the cache: what a kept template must give.
std::string render_fresh(const std::string& page) {
  RequestContext fresh;
  fresh.channel.buffering = 1;
  std::string text;
  Lexer lexer;
  strip_template_comments(fresh, page, text);
  run_template_text(fresh, lexer, text, 1);
  return reply_of(fresh);
}

class TemplateCacheTest : public test::TemplateTest {
 protected:
  TemplateCacheTest() { register_language_tags(); }

  // Runs a template file in a request of its own, as a request of the server would; gives its reply.
  std::string serve(const std::string& name) { return render_file(dir.file(name)); }

  struct timespec modified(const std::string& name) {
    struct stat st {};
    EXPECT_EQ(::stat(dir.file(name).c_str(), &st), 0);
    return st.st_mtim;
  }
  void set_modified(const std::string& name, const struct timespec& t) {
    const struct timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.file(name).c_str(), times, 0), 0);
  }

  // Past the time in which a template just written is read again on every use, so that the next use trusts
  // its file's stamp.
  static void wait_until_settled() { std::this_thread::sleep_for(std::chrono::milliseconds(2100)); }
};

TEST_F(TemplateCacheTest, EditedTemplateIsServedFresh) {
  struct Case {
    const char* name;
    const char* before;
    const char* after;
  };
  const Case cases[] = {
      {"another size", "<P>one</P>", "<P>three</P>"},
      {"the same size", "<P>one</P>", "<P>two</P>"},
      {"the same size and modification time", "<P>#1 + 1#</P>", "<P>#2 + 2#</P>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("page.vtp", c.before);
    const struct timespec first = modified("page.vtp");
    EXPECT_EQ(serve("page.vtp"), serve("page.vtp"));
    const std::string before = serve("page.vtp");
    dir.write("page.vtp", c.after);
    set_modified("page.vtp", first);
    EXPECT_NE(serve("page.vtp"), before);
    EXPECT_EQ(serve("page.vtp"), render_fresh(c.after));
  }
}

// A template trusted by its stamp: a rewrite in place to the same size with its old modification time put
// back (only the status change time moves), a file renamed over it (only the inode differs) and its removal
// are all seen at the next request.
TEST_F(TemplateCacheTest, SettledTemplateEditedReplacedOrDeleted) {
  dir.write("page.vtp", "<P>one</P>");
  const struct timespec first = modified("page.vtp");
  wait_until_settled();
  EXPECT_EQ(serve("page.vtp"), "<P>one</P>");
  EXPECT_EQ(serve("page.vtp"), "<P>one</P>");

  dir.write("page.vtp", "<P>two</P>");
  set_modified("page.vtp", first);
  EXPECT_EQ(serve("page.vtp"), "<P>two</P>");

  wait_until_settled();
  EXPECT_EQ(serve("page.vtp"), "<P>two</P>");
  dir.write("other.vtp", "<P>six</P>");
  set_modified("other.vtp", first);
  ASSERT_EQ(std::rename(dir.file("other.vtp").c_str(), dir.file("page.vtp").c_str()), 0);
  EXPECT_EQ(serve("page.vtp"), "<P>six</P>");

  ASSERT_EQ(::unlink(dir.file("page.vtp").c_str()), 0);
  EXPECT_EQ(serve("page.vtp"), "Error: Open template file: " + dir.file("page.vtp") +
                                   " Failed<BR>Try to provide a correct Template file<BR>");
}

TEST_F(TemplateCacheTest, DeletedTemplateIsRefused) {
  dir.write("gone.vtp", "<P>here</P>");
  EXPECT_EQ(serve("gone.vtp"), "<P>here</P>");
  ASSERT_EQ(::unlink(dir.file("gone.vtp").c_str()), 0);
  const std::string refused = serve("gone.vtp");
  EXPECT_EQ(refused, "Error: Open template file: " + dir.file("gone.vtp") +
                         " Failed<BR>Try to provide a correct Template file<BR>");
  EXPECT_NE(log().find("Error: Open Template Failed"), std::string::npos);
}

// A kept template does to the request what loading it does: the comment lines in the log, the reply held for
// a tag that sets header lines, nothing run of a text that ends inside a comment.
TEST_F(TemplateCacheTest, KeptTemplateActsAsALoadedOne) {
  dir.write("notes.vtp", "a<!-- one -->b<!-- two -->c<vyxcookie name=x value=1>");
  dir.write("open.vtp", "a<!-- never closed");
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    const std::size_t log_before = log().size();
    RequestContext request;
    run_template_file(request, dir.file("notes.vtp"));
    EXPECT_EQ(request.channel.buffering, 1);
    const std::string lines = log().substr(log_before);
    std::size_t meets = 0;
    for (std::size_t at = lines.find("Meet Comments"); at != std::string::npos;
         at = lines.find("Meet Comments", at + 1))
      ++meets;
    EXPECT_EQ(meets, 2u);
    EXPECT_EQ(serve("open.vtp"), "");
    EXPECT_NE(log().find("Error: template ends inside a comment: "), std::string::npos);
  }
}

// Blocks of a kept template (their copies kept by place after the first request) give the reply and the log
// lines that running the text afresh gives, each time; also blocks that end the text early and log so.
TEST_F(TemplateCacheTest, KeptBlocksRunAsFreshOnes) {
  const std::vector<std::string> pages = {
      "<vyxset n = 0><vyxwhile #n < 3><vyxset n = #n + 1#><vyxif #n = 2#>[two]<vyxelseif #n = 3#>[three]"
      "<vyxelse>[#n#]</vyxif></vyxwhile>",
      "<vyxfor i = 1 to 3><vyxfor j = 1 to 2><vyxif #j = 2#>b<vyxelse>a</vyxif></vyxfor>;</vyxfor>",
      "<vyxfor i = 1 to 5>x<vyxif #i = 3#><vyxexitfor></vyxif></vyxfor>end",
      "<vyxif #1 = 2#>no<vyxelse>the else part runs to the end",
      "<vyxif #1 = 1#>the branch never closes",
      "<vyxfor i = 1 to 2>the loop never closes",
      "<vyxfor i = 1 to 3><vyxselectcase #i#><vyxcase 1>one<vyxcase 2>two<vyxselectcase \"x\"><vyxcase "
      "\"x\">in"
      "</vyxselectcase><vyxcaseelse>other</vyxselectcase>;</vyxfor>",
      "<vyxselectcase 5><vyxcase 1>a</vyxselectcase>no case matches",
      "<vyxselectcase 1><vyxcase 1>the case never closes",
  };
  for (std::size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE(pages[i]);
    const std::size_t log_before = log().size();
    const std::string expected = render_fresh(pages[i]);
    const std::string expected_log = log().substr(log_before);

    const std::string name = "blocks" + std::to_string(i) + ".vtp";
    dir.write(name, pages[i]);
    for (int pass = 0; pass < 3; ++pass) {
      SCOPED_TRACE(pass);
      const std::size_t before = log().size();
      EXPECT_EQ(serve(name), expected);
      std::string lines = log().substr(before);
      // The file's own lines: its name as the runner logs it on loading.
      for (const char* label : {"Template File is ", "Loaded template file: "}) {
        const std::size_t at = lines.find(label);
        if (at != std::string::npos) lines.erase(at, lines.find('\n', at) + 1 - at);
      }
      EXPECT_EQ(lines, expected_log);
    }
  }
}

// What running a text afresh (no kept tokens, nothing prepared) writes and logs.
struct FreshRun {
  std::string reply;
  std::string log;
};

// Tags of a kept template run from the form prepared on their first run: each request gives the reply and
// the log lines that running the text afresh gives, also for tags whose reading or evaluation fails.
TEST_F(TemplateCacheTest, PreparedTagsRunAsFreshOnes) {
  struct Case {
    const char* name;
    const char* page;
  };
  const Case cases[] = {
      {"set plain, quoted and from an expression",
       "<vyxset a = 6><vyxset b = \"x y\"><vyxset c = #a * 2#-#b#!><vyxif #c =$ \"12-x y!\"#>ok</vyxif>"},
      {"set a subscripted element",
       "<vyxset i = 2><vyxset #v[i + 1]# = \"three\"><vyxset v[0] = zero><vyxif #v[3] =$ \"three\" && v[0] "
       "=$ "
       "\"zero\"#>ok</vyxif>"},
      {"set a list",
       "<vyxset #l[]# = \",a,b,,d\"><vyxfor i = 0 to 3>[<vyxif #l[i] =$ \"\"#>-</vyxif>]</vyxfor>"},
      {"set an illegal reference", "<vyxset a.b = 1>after"},
      {"set with a subscript that is no number", "<vyxset #v[\"x\"]# = 1>after"},
      {"set a value whose expression fails", "<vyxset a = #1 / 0#>after"},
      {"set a value with a lone hash mark", "<vyxset a = \"#x\">after"},
      {"set without its value", "<vyxset a ="},
      {"set with a signed value", "<vyxset a = -5><vyxif #a < 0#>negative</vyxif>"},
      {"for with a step, backwards and without output",
       "<vyxfor i = 10 to 1 step -3>[x]</vyxfor><vyxfor j = 1 to 3 NoOutput>hidden</vyxfor>#j#"},
      {"for with expressions and a step that is no number",
       "<vyxset n = 2><vyxfor i = #n - 1# to #n * 2# step \"x\">.</vyxfor>"},
      {"for whose value fails", "<vyxfor i = #1 / 0# to 3>x</vyxfor>after"},
      {"for with a stray word", "<vyxfor i = 1 to 3 upward>x</vyxfor>after"},
      {"for over an illegal counter", "<vyxfor a.b = 1 to 3>x</vyxfor>after"},
      {"while without output",
       "<vyxset n = 3><vyxwhile #n gt 0# NoOutput><vyxset n = #n - 1#>x</vyxwhile>#n#"},
      {"if whose condition fails", "<vyxif #1 / 0#>a<vyxelse>b</vyxif>after"},
      {"if without its end", "<vyxif #1 = 1#"},
      {"select with nested blocks at other levels",
       "<vyxselectcase 2><vyxcase 1>one<vyxselectcase 2><vyxcase 2>inner<vyxcaseelse>x</vyxselectcase>"
       "<vyxcase #1 + 1#>two<vyxselectcase 3><vyxcaseelse>deep</vyxselectcase><vyxcase "
       "2>late</vyxselectcase>"},
      {"select falling to its else",
       "<vyxselectcase \"b\"><vyxcase \"a\">a<vyxcaseelse>else</vyxselectcase>."},
      {"select whose case value fails", "<vyxselectcase 1><vyxcase #1 / 0#>a</vyxselectcase>after"},
      {"select ending before a case matches", "<vyxselectcase 3><vyxcase 1>a<vyxcase 2>b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshRun fresh;
    const std::size_t log_before = log().size();
    fresh.reply = render_fresh(c.page);
    fresh.log = log().substr(log_before);
    const std::string name = std::string("prepared-") + std::to_string(&c - cases) + ".vtp";
    dir.write(name, c.page);
    for (int pass = 0; pass < 3; ++pass) {
      SCOPED_TRACE(pass);
      const std::size_t before = log().size();
      EXPECT_EQ(serve(name), fresh.reply);
      std::string lines = log().substr(before);
      for (const char* label : {"Template File is ", "Loaded template file: "}) {
        const std::size_t at = lines.find(label);
        if (at != std::string::npos) lines.erase(at, lines.find('\n', at) + 1 - at);
      }
      EXPECT_EQ(lines, fresh.log);
    }
  }
}

// A template whose tags were prepared and is then edited, to the same size, is read again with its tags:
// the request sees the new attributes, values and bodies.
TEST_F(TemplateCacheTest, EditedTagsArePreparedAgain) {
  const struct {
    const char* name;
    const char* before;
    const char* after;
    const char* reply_after;
  } cases[] = {
      {"a value set", "<vyxset a = 1><vyxif #a = 1#>one<vyxelse>two</vyxif>",
       "<vyxset a = 2><vyxif #a = 1#>one<vyxelse>two</vyxif>", "two"},
      {"a condition", "<vyxset a = 1><vyxif #a = 1#>one<vyxelse>two</vyxif>",
       "<vyxset a = 1><vyxif #a = 3#>one<vyxelse>two</vyxif>", "two"},
      {"a loop's bounds", "<vyxfor i = 1 to 3>x</vyxfor>", "<vyxfor i = 1 to 5>x</vyxfor>", "xxxxx"},
      {"a loop's body", "<vyxfor i = 1 to 2>x</vyxfor>", "<vyxfor i = 1 to 2>y</vyxfor>", "yy"},
      {"a case's value", "<vyxselectcase 1><vyxcase 1>a<vyxcase 2>b</vyxselectcase>",
       "<vyxselectcase 1><vyxcase 2>a<vyxcase 1>b</vyxselectcase>", "b"},
  };
  const auto file_of = [&](const auto& c) { return "edited-" + std::to_string(&c - cases) + ".vtp"; };
  for (const auto& c : cases) dir.write(file_of(c), c.before);
  wait_until_settled();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = file_of(c);
    const std::string reply_before = serve(name);
    EXPECT_EQ(serve(name), reply_before);  // its tags prepared and run again
    const struct timespec stamp = modified(name);
    dir.write(name, c.after);
    set_modified(name, stamp);
    EXPECT_EQ(serve(name), c.reply_after);
    EXPECT_EQ(serve(name), c.reply_after);
  }
}

// Eight workers run a template none has run before, all at once, so that they prepare its tags at the same
// time: each gets the whole reply.
TEST_F(TemplateCacheTest, EightThreadsPrepareOneTemplateAtOnce) {
  const std::string page =
      "<vyxset n = 2><vyxset #l[]# = \",a,b\"><vyxfor i = 0 to #n - 1#>"
      "<vyxif #l[i] =$ \"a\"#>A<vyxelse>B</vyxif>"
      "<vyxselectcase #i#><vyxcase 0>0<vyxcaseelse>1</vyxselectcase></vyxfor>"
      "<vyxwhile #n gt 0#><vyxset n = #n - 1#>w</vyxwhile>";
  const std::string expected = "A0B1ww";
  // A file of its own for each round, all settled at once: kept when the first worker loads it.
  constexpr int kRounds = 10;
  for (int round = 0; round < kRounds; ++round) dir.write("race" + std::to_string(round) + ".vtp", page);
  wait_until_settled();
  for (int round = 0; round < kRounds; ++round) {
    const std::string path = dir.file("race" + std::to_string(round) + ".vtp");
    std::atomic<int> ready{0};
    std::vector<std::string> replies(8);
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; ++w) {
      workers.emplace_back([&, w] {
        ready.fetch_add(1);
        while (ready.load() < 8) std::this_thread::yield();
        for (int i = 0; i < 3; ++i) {
          const std::string out = render_file(path, w + 1);
          if (out != expected) replies[w] = out;
        }
      });
    }
    for (std::thread& t : workers) t.join();
    for (int w = 0; w < 8; ++w) EXPECT_EQ(replies[w], "") << "worker " << w << ", round " << round;
  }
}

TEST_F(TemplateCacheTest, StaysWithinItsMemory) {
  set_template_cache_limits(16 * 1024, 16 * 1024);
  const std::string filler(1000, 'x');
  for (int i = 0; i < 40; ++i) {
    const std::string name = "t" + std::to_string(i) + ".vtp";
    dir.write(name, std::to_string(i) + filler);
    EXPECT_EQ(serve(name), std::to_string(i) + filler);
  }
  EXPECT_LT(cached_template_count(), 16u);
  EXPECT_EQ(serve("t0.vtp"), "0" + filler);
  set_template_cache_limits(kTemplateCacheBytes, kBodyCacheBytes);
}

// Eight workers render one kept template at once while its file is rewritten between two versions: each
// reply is one version whole.
TEST_F(TemplateCacheTest, EightThreadsRenderOneTemplate) {
  const std::string one = "<vyxfor i = 1 to 3><vyxif #i = 2#>[two]<vyxelse>[x]</vyxif></vyxfor>";
  const std::string two = "<vyxset a = 5><vyxwhile #a > 3#><vyxset a = #a - 1#>(w)</vyxwhile>!";
  dir.write("shared.vtp", one);
  const std::string path = dir.file("shared.vtp");
  std::vector<std::string> failures(8);
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 200; ++i) {
        const std::string out = render_file(path, w + 1);
        if (out != "[x][two][x]" && out != "(w)(w)!") failures[w] = out;
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    const std::string next = dir.path() + "/next.vtp";
    dir.write("next.vtp", i % 2 == 0 ? two : one);
    ASSERT_EQ(std::rename(next.c_str(), path.c_str()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (std::thread& t : workers) t.join();
  for (int w = 0; w < 8; ++w) EXPECT_EQ(failures[w], "") << "worker " << w;
}

}  // namespace
}  // namespace vyx
