// The template syntax checker on a 1 MB template: the check of the file alone, and the vyxcheck tag in a
// request that writes the report to a file. The peak resident size of the process is shown as a counter.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>

#include "checker/checker.h"
#include "checker/vyxcheck_tag.h"
#include "template/language_tags.h"
#include "tests/support/request_harness.h"

namespace vyx {
namespace {

// About 1 MB of template code: blocks, queries, print bodies, comments and one faulty tag in each piece.
std::string one_megabyte_template() {
  const std::string piece =
      "<html><body>\n<!-- a comment\n over two lines -->\n"
      "<vyxdbquery name=\"q\" datasource=\"ds\" sql=\"select a, b from t where c = 1\">\n"
      "<vyxif #a# = 1>\n  <p>Hello #name#</p>\n  <vyxset #x# = #x + 1#>\n<vyxelse>\n"
      "  <vyxprint query=#q# maxrows=10><tr><td>#a#</td><td>#b#</td></tr></vyxprint>\n</vyxif>\n"
      "<vyxfor #i# = 1 to 10><b>#i#</b></vyxfor>\n<vyxdbquery bogus>\n</body></html>\n";
  std::string out;
  while (out.size() < (1u << 20)) out += piece;
  return out;
}

double peak_rss_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_CheckTemplateFile(benchmark::State& state) {
  test::TempDir dir;
  dir.write("big.vtp", one_megabyte_template());
  const std::string path = dir.file("big.vtp");
  std::size_t report = 0;
  for (auto _ : state) {
    CheckerContext checker([&report](std::string_view text) { report += text.size(); });
    benchmark::DoNotOptimize(check_template_file(checker, path));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_CheckTemplateFile)->Unit(benchmark::kMillisecond);

void BM_VyxCheckInARequest(benchmark::State& state) {
  register_language_tags();
  register_check_tag();
  test::RequestHarness harness;
  std::filesystem::create_directories(harness.dir().file("data"));
  harness.configure("[Log]\nLogLevel=3\n[File IO]\nFileIOLogicalPath1=\\data\nFileIOPhysicalPath1=" +
                    harness.dir().file("data") + "\nFileRead1=1\nFileWrite1=1\n");
  harness.dir().write("data/big.vtp", one_megabyte_template());
  harness.site_file("check.vtp",
                    "<vyxcheck CodeFile=\"\\data\\big.vtp\" RetFile=\"\\data\\report.txt\" RetVar=v>done");
  for (auto _ : state) benchmark::DoNotOptimize(harness.get("site/check").text);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_VyxCheckInARequest)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();  // the request runs on its own thread

}  // namespace
}  // namespace vyx

BENCHMARK_MAIN();
