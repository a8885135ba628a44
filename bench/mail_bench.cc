// Mail commits, in process: what a page that composes and commits one mail costs, with an empty log folder
// and with 100,000 sent mails kept there (the archive check of every new mail's number).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "runtime/config.h"
#include "services/mail_spool.h"
#include "tests/support/temp_dir.h"

namespace {

// A program directory with mail on and `archived` sent mails in its log folder.
class MailSite {
 public:
  explicit MailSite(int archived) {
    for (const char* sub : {"spool", "log", "err"}) ::mkdir(dir_.file(sub).c_str(), 0700);
    for (int number = 1; number <= archived; ++number) {
      char name[32];
      std::snprintf(name, sizeof name, "log/mail%06d.txt", number);
      ::close(::open(dir_.file(name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    }
    dir_.write("doruze.ini", "[SMTP]\nMailSpoolPath=" + dir_.file("spool") + "\nMailLogPath=" +
                                 dir_.file("log") + "\nMailErrorPath=" + dir_.file("err") + "\n");
    ::chmod(dir_.file("doruze.ini").c_str(), 0600);
    vyx::config_set_program_dir(dir_.path());
    vyx::config_load(true);
    vyx::set_spool_sequences(1, 1);
    vyx::load_archive_numbers();  // as the sender does when it starts
  }

 private:
  vyx::test::TempDir dir_;
};

void BM_MailCommit(benchmark::State& state) {
  const MailSite site(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    vyx::MailComposer composer;
    const int ok = vyx::mail_begin(composer, "vyx@localhost", "r@example.com", "", "subject") &&
                   vyx::mail_set_attachment(composer, "") && vyx::mail_set_send_mode(composer, "") &&
                   vyx::mail_append_body(composer, "body\n") && vyx::mail_commit(composer);
    if (!ok) state.SkipWithError("commit failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["archived"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_MailCommit)
    ->Arg(0)
    ->Arg(100000)
    ->Iterations(20000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
