// Programs and sockets of templates, in process: one vyxrun of `true` (its latency percentiles) and socket
// round trips through vyxsocketsendtext and vyxsocketrcvtext to an echo peer on loopback.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "runtime/config.h"
#include "runtime/request_context.h"
#include "services/program_runner.h"
#include "services/socket_tags.h"
#include "template/language_tags.h"
#include "template/lexer.h"
#include "template/runner.h"
#include "tests/support/temp_dir.h"

namespace {

struct Site {
  vyx::test::TempDir dir;
  // The settings file is written before config_load, so that it is in place when the configuration
  // is loaded.
  Site() {
    dir.write("doruze.ini", "[VyxRun]\nVyxRunEnabled=1\n");
    vyx::config_set_program_dir(dir.path());
    vyx::config_load(true);
    vyx::register_language_tags();
    vyx::register_program_tags();
    vyx::register_socket_tags();
  }
};

// Built on the first call and kept until the process ends, so the benchmarks share one setup and
// the tags are registered once.
Site& site() {
  static Site s;
  return s;
}

int run(vyx::RequestContext& ctx, std::string_view text) {
  vyx::Lexer lexer;
  return vyx::run_template_text(ctx, lexer, text, false);
}

// Picks the value at index p * (count - 1), cut to a whole number: 1000 samples give 499 for p50
// and 989 for p99. nth_element reorders the caller's vector, which does no harm to a later call
// with another p.
double percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return values[at];
}

void BM_VyxRunTrue(benchmark::State& state) {
  site();
  vyx::RequestContext ctx;
  ctx.channel.buffering = 1;
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(run(ctx, "<vyxrun exe=\"true\">"));
    // Each pass is timed by hand because the library reports averages, not percentiles.
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["p50_us"] = percentile(micros, 0.50);
  state.counters["p99_us"] = percentile(micros, 0.99);
}
// The fixed count gives p99 a steady base, with ten samples ranked above it.
BENCHMARK(BM_VyxRunTrue)->Iterations(1000)->Unit(benchmark::kMicrosecond);

// An echo peer for one connection, on its own thread.
class EchoPeer {
 public:
  EchoPeer() : listener_(vyx::tcp_listen("127.0.0.1", 0, 4)), thread_([this] { serve(); }) {}
  // The thread checks the flag after each poll or receive that times out, so the join waits only
  // briefly even when no client ever connected.
  ~EchoPeer() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return vyx::bound_port(listener_.get()); }

 private:
  void serve() {
    pollfd waiting{listener_.get(), POLLIN, 0};
    // poll returns 0 on each 10 ms timeout; a waiting connection or an error ends the loop.
    while (!stop_ && ::poll(&waiting, 1, 10) == 0) {
    }
    if (stop_) return;
    vyx::UniqueFd conn = vyx::accept_connection(listener_.get());
    // Without a timeout recv could block for good and the destructor's join would hang.
    vyx::set_receive_timeout(conn.get(), 20);
    char buffer[8192];
    while (!stop_) {
      const ssize_t n = ::recv(conn.get(), buffer, sizeof buffer, 0);
      // Zero means the client closed its side. A negative result, such as a timeout, falls through
      // to the next test of the flag.
      if (n == 0) return;
      // MSG_NOSIGNAL turns a send to a closed connection into an error return instead of a
      // SIGPIPE.
      if (n > 0) ::send(conn.get(), buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL);
    }
  }

  vyx::UniqueFd listener_;
  std::atomic<bool> stop_{false};
  // Declared last so that it starts after the listener and the flag, which serve uses at once, are
  // initialised.
  std::thread thread_;
};

void BM_SocketRoundTrip(benchmark::State& state) {
  site();
  EchoPeer peer;
  // One context serves the open, all the passes and the close, because the handle is kept in its
  // variable h.
  vyx::RequestContext ctx;
  ctx.channel.buffering = 1;
  run(ctx, "<vyxsocketopen IPAddress=\"127.0.0.1\" PortNumber=" + std::to_string(peer.port()) +
               " Handle=h RetVar=r>");
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        run(ctx, "<vyxsocketsendtext Text=\"ping\" Handle=#h#><vyxsocketrcvtext Text=got Handle=#h#>"));
  }
  run(ctx, "<vyxsocketclose Handle=#h#>");
  state.SetItemsProcessed(state.iterations());
}
// Real time is used since a round trip is largely waiting, which this thread's CPU time would
// leave out.
BENCHMARK(BM_SocketRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
