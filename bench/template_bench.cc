// In-process template runs: the loader and the runner over typical templates, output held in memory, no
// socket.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "runtime/config.h"
#include "runtime/request_context.h"
#include "template/language_tags.h"
#include "template/lexer.h"
#include "template/loader.h"
#include "template/runner.h"
#include "tests/support/temp_dir.h"

namespace {

// A small page: text, a comment, expressions and a short loop.
constexpr const char* kSmallPage =
    "<HTML><BODY>\n<!-- a comment -->\n<H1>Title</H1>\n"
    "<vyxif #1 + 1 = 2#><P>yes</P><vyxelse><P>no</P></vyxif>\n"
    "<UL><vyxfor i = 1 to 5><LI>item</LI></vyxfor></UL>\n"
    "<vyxselectcase \"b\"><vyxcase \"a\">a<vyxcase \"b\">b</vyxselectcase>\n</BODY></HTML>\n";

// A loop of 100 passes that sets and tests a variable on each.
constexpr const char* kLoopPage =
    "<vyxset total = 0>"
    "<vyxfor i = 1 to 100><vyxset total = #total + i#><vyxif #total % 2 = "
    "0#>even<vyxelse>odd</vyxif></vyxfor>";

void configure() {
  static vyx::test::TempDir dir;
  static bool done = [] {
    vyx::config_set_program_dir(dir.path());
    vyx::config_load(true);
    vyx::register_language_tags();
    return true;
  }();
  (void)done;
}

// Strips comments once, then runs the text with output held, as a request would.
void run_page(benchmark::State& state, const char* page) {
  configure();
  std::string text;
  {
    auto ctx = std::make_unique<vyx::RequestContext>();
    vyx::strip_template_comments(*ctx, page, text);
  }
  for (auto _ : state) {
    auto ctx = std::make_unique<vyx::RequestContext>();
    ctx->channel.buffering = 1;
    vyx::Lexer lexer;
    benchmark::DoNotOptimize(vyx::run_template_text(*ctx, lexer, text, 1));
  }
}

void BM_SmallPage(benchmark::State& state) {
  run_page(state, kSmallPage);
}
BENCHMARK(BM_SmallPage);

void BM_LoopOf100(benchmark::State& state) {
  run_page(state, kLoopPage);
}
BENCHMARK(BM_LoopOf100);

void BM_LoadSmallPage(benchmark::State& state) {
  configure();
  for (auto _ : state) {
    auto ctx = std::make_unique<vyx::RequestContext>();
    std::string text;
    benchmark::DoNotOptimize(vyx::strip_template_comments(*ctx, kSmallPage, text));
  }
}
BENCHMARK(BM_LoadSmallPage);

}  // namespace

BENCHMARK_MAIN();
