// In-process benchmarks of the server's own costs: handing a connection to a kept worker against making a
// thread for it, and one whole request through the server with a handler that does no work.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "platform/thread.h"
#include "runtime/request_context.h"
#include "runtime/server.h"
#include "tests/support/relay_client.h"

namespace {

// A reusable one-shot event. The flag is kept under the mutex, so a raise that comes before the
// wait is not lost; two raises before one wait would count as one.
class Signal {
 public:
  void raise() {
    std::lock_guard lock(m_);
    done_ = true;
    cv_.notify_one();
  }
  void wait_and_clear() {
    std::unique_lock lock(m_);
    // The predicate covers both an early raise and a spurious wakeup.
    cv_.wait(lock, [&] { return done_; });
    done_ = false;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
};

void BM_KeptWorker(benchmark::State& state) {
  vyx::WorkerPool pool;
  Signal done;
  for (auto _ : state) {
    pool.submit([&] { done.raise(); });
    // Waiting here keeps one job in flight at a time, so a pass measures the hand-over and the
    // wake-up back, not throughput.
    done.wait_and_clear();
  }
}
BENCHMARK(BM_KeptWorker);

void BM_NewThreadPerJob(benchmark::State& state) {
  Signal done;
  for (auto _ : state) {
    vyx::Thread t;
    t.start([&] { done.raise(); });
    done.wait_and_clear();
    // The join is part of the measured cost, and it ends the thread before t goes out of scope.
    t.join();
  }
}
BENCHMARK(BM_NewThreadPerJob);

void BM_EmptyRequest(benchmark::State& state) {
  const bool tcp = state.range(0) != 0;
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/vyx-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    state.SkipWithError("no temporary directory");
    return;
  }
  vyx::ServerOptions options;
  options.pipe_path = std::string(dir) + "/vyx_pipe";
  // Port 0 lets the system choose a free port; the TCP client asks request_port() for the one in
  // use.
  options.request_port = 0;
  options.preset_port = -1;
  options.load_configuration = false;
  options.handlers.request_main = [](vyx::RequestContext& ctx) {
    ctx.channel.reply_write("Content-type: text/html\n\n<p>ok</p>");
    ctx.channel.end_reply();
  };
  auto server = std::make_unique<vyx::Server>(std::move(options));
  server->start();
  vyx::test::RelayRequest request;
  request.request_method("GET").remote_addr("127.0.0.1").url_var("template", "\\site\\index.vtp");
  for (auto _ : state) {
    auto client =
        tcp ? vyx::test::RelayClient::connect_tcp("127.0.0.1", static_cast<uint16_t>(server->request_port()))
            : vyx::test::RelayClient::connect_pipe(server->pipe_path());
    client.send_request(request);
    // A reply without its end marks the run as failed, and the loop then stops.
    if (!client.read_reply().ended) state.SkipWithError("reply broke off");
  }
  // The server goes before the directory that holds its pipe path, as rmdir removes only an empty
  // directory.
  server.reset();
  ::rmdir(dir);
}
BENCHMARK(BM_EmptyRequest)->Arg(1)->Arg(0)->ArgName("tcp");

}  // namespace

// Written out instead of BENCHMARK_MAIN so that SIGPIPE is ignored before any benchmark runs;
// otherwise a write to a closed connection could end the process.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
