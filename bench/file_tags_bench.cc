// In-process runs of the file tags: lines per second of vyxfilegetline over a 10 MB file, read by a template
// loop as a page would read it, and tag by tag.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "runtime/config.h"
#include "runtime/request_context.h"
#include "template/file_tags.h"
#include "template/language_tags.h"
#include "template/lexer.h"
#include "template/runner.h"
#include "template/variables.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr std::size_t kFileBytes = 10u << 20;

// A program folder whose \data entry holds a 10 MB file of 80-character lines.
struct Site {
  vyx::test::TempDir dir;
  std::size_t lines = 0;

  Site() {
    dir.write("doruze.ini", "[File IO]\nFileIOLogicalPath1=\\data\nFileIOPhysicalPath1=" + dir.path() +
                                "\nFileRead1=1\nFileWrite1=0\n");
    vyx::config_set_program_dir(dir.path());
    vyx::config_load(true);
    vyx::register_language_tags();
    vyx::register_file_tags();
    std::string text;
    text.reserve(kFileBytes + 100);
    while (text.size() < kFileBytes) {
      text += "line " + std::to_string(lines++) + " " + std::string(70, 'x') + "\r\n";
    }
    dir.write("big.txt", text);
  }
};

Site& site() {
  static Site s;
  return s;
}

int run(vyx::RequestContext& ctx, const std::string& text) {
  vyx::Lexer lexer;
  return vyx::run_template_text(ctx, lexer, text, true);
}

const char* kOpen = "<vyxfileopen name=\"\\data\\big.txt\" as=f ret=st>";

// The whole file through a vyxwhile loop of the template.
void BM_GetLineTemplateLoop(benchmark::State& state) {
  const std::string page = std::string(kOpen) +
                           "<vyxset st = NOEOF><vyxwhile #st = \"NOEOF\"#>"
                           "<vyxfilegetline file=f result=line></vyxwhile><vyxfileclose file=f>";
  for (auto _ : state) {
    auto ctx = std::make_unique<vyx::RequestContext>();
    ctx->channel.buffering = 1;
    ctx->var_exist_check = 0;
    benchmark::DoNotOptimize(run(*ctx, page));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * site().lines));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_GetLineTemplateLoop)->Unit(benchmark::kMillisecond)->Setup([](const benchmark::State&) {
  site();
});

// The tag alone, one run of its text per line.
void BM_GetLineTag(benchmark::State& state) {
  const std::string tag = "<vyxfilegetline file=f result=line>";
  for (auto _ : state) {
    auto ctx = std::make_unique<vyx::RequestContext>();
    ctx->channel.buffering = 1;
    run(*ctx, kOpen);
    for (std::size_t i = 0; i <= site().lines; ++i) benchmark::DoNotOptimize(run(*ctx, tag));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * site().lines));
}
BENCHMARK(BM_GetLineTag)->Unit(benchmark::kMillisecond)->Setup([](const benchmark::State&) { site(); });

}  // namespace

BENCHMARK_MAIN();
