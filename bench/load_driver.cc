// vyx_load: N concurrent relays, each sending one fixed request per connection over TCP or the seqpacket
// pipe, for a while; reports requests per second, latency percentiles and failed replies.
//
//   vyx_load (--port N [--host H] | --pipe PATH) [--connections N] [--seconds S] [--var NAME=VALUE]...
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/relay_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using vyx::test::RelayClient;
using vyx::test::RelayReply;
using vyx::test::RelayRequest;

// Port 0 and an empty pipe path mean "not given", and parse accepts the options only when one of
// the two is set. With both set the pipe is used, since run_client and the report line test only
// whether the pipe path is empty.
struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string pipe;
  int connections = 8;
  int seconds = 5;
  RelayRequest request;
};

// The whole text must be a number: for "80x" from_chars stops at the x, so end falls short of the
// text's end and the result is false, though out already holds 80. Empty and out-of-range texts
// fail through ec.
bool parse_int(std::string_view text, int& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool parse(int argc, char** argv, Options& o) {
  o.request.request_method("GET").remote_addr("127.0.0.1");
  // Arguments are read in pairs, so a last flag without a value never enters the loop. The parity
  // test at the end catches it: "vyx_load --port 80 --pipe" has argc 4, which is even, and is
  // refused.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view arg = argv[i], value = argv[i + 1];
    bool ok = true;
    if (arg == "--host") {
      o.host = value;
    } else if (arg == "--port") {
      ok = parse_int(value, o.port);
    } else if (arg == "--pipe") {
      o.pipe = value;
    } else if (arg == "--connections") {
      ok = parse_int(value, o.connections) && o.connections > 0;
    } else if (arg == "--seconds") {
      ok = parse_int(value, o.seconds) && o.seconds > 0;
    } else if (arg == "--var") {
      // Only the first equals sign splits, so "a=b=c" sets a to "b=c", and "a=" sets an empty
      // value.
      const std::size_t eq = value.find('=');
      ok = eq != std::string_view::npos;
      if (ok) o.request.url_var(std::string(value.substr(0, eq)), std::string(value.substr(eq + 1)));
    } else {
      ok = false;
    }
    if (!ok) return false;
  }
  return argc % 2 == 1 && (o.port > 0 || !o.pipe.empty());
}

// The request as one byte string: on TCP it goes out in one write.
std::string tcp_bytes(const RelayRequest& request) {
  std::string out;
  for (const std::string& p : request.packets()) {
    const auto n = static_cast<uint32_t>(p.size());
    // Each packet is preceded by its length as four bytes, lowest first, whatever the byte order
    // of the machine: 300 (0x12c) goes out as 2c 01 00 00.
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((n >> shift) & 0xff);
    out += p;
  }
  return out;
}

// Each client thread fills its own Result, so no lock is needed; main reads them only after the
// joins.
struct Result {
  std::vector<int64_t> latencies_ns;
  int64_t failed = 0;
};

void run_client(const Options& o, const std::string& bytes, Clock::time_point end, Result& result) {
  const std::vector<std::string> packets = o.request.packets();
  // The deadline is tested only between requests, so one begun just before it still runs to its
  // end and is counted.
  while (Clock::now() < end) {
    const auto start = Clock::now();
    RelayClient client = o.pipe.empty() ? RelayClient::connect_tcp(o.host, static_cast<uint16_t>(o.port))
                                        : RelayClient::connect_pipe(o.pipe);
    bool ok = client.valid();
    if (ok && o.pipe.empty()) {
      ok = client.send_raw(bytes);
    } else if (ok) {
      // Over the pipe every packet is a send of its own, in order; after the first failure the
      // short circuit skips the rest.
      for (const std::string& p : packets) ok = ok && client.send_packet(p);
    }
    if (ok) {
      const RelayReply reply = client.read_reply();
      ok = reply.ended && reply.framing_ok;
    }
    // Closing comes before the clock is read, so a latency spans connect, send, reply and close. A
    // failed request adds to the failure count but leaves no latency.
    client.close();
    if (!ok) {
      ++result.failed;
      continue;
    }
    result.latencies_ns.push_back(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
  }
}

double ms(int64_t ns) {
  return static_cast<double>(ns) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: vyx_load (--port N [--host H] | --pipe PATH) [--connections N] [--seconds S] "
                 "[--var NAME=VALUE]...\n");
    return 2;
  }
  const std::string bytes = tcp_bytes(o.request);
  std::vector<Result> results(static_cast<std::size_t>(o.connections));
  std::vector<std::thread> threads;
  const auto begin = Clock::now();
  const auto end = begin + std::chrono::seconds(o.seconds);
  // The vector has its full size before the first thread starts and does not grow afterwards, so
  // the pointers handed to the threads stay valid.
  for (Result& r : results) threads.emplace_back([&, rp = &r] { run_client(o, bytes, end, *rp); });
  for (std::thread& t : threads) t.join();
  // Taken after the joins, so requests that overran the deadline are divided by the time they
  // really used.
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();

  std::vector<int64_t> all;
  int64_t failed = 0;
  for (Result& r : results) {
    all.insert(all.end(), r.latencies_ns.begin(), r.latencies_ns.end());
    failed += r.failed;
  }
  std::sort(all.begin(), all.end());
  // Needs the sorted vector. The index is p times the count, cut to a whole number: with 10
  // samples p50 takes index 5 and p99 index 9. The min keeps p = 1 inside the vector.
  auto percentile = [&](double p) {
    if (all.empty()) return int64_t{0};
    return all[std::min(all.size() - 1, static_cast<std::size_t>(p * static_cast<double>(all.size())))];
  };
  std::printf("%s connections=%d requests=%zu failed=%lld rps=%.0f p50=%.3fms p99=%.3fms max=%.3fms\n",
              o.pipe.empty() ? "tcp" : "pipe", o.connections, all.size(), static_cast<long long>(failed),
              static_cast<double>(all.size()) / elapsed, ms(percentile(0.50)), ms(percentile(0.99)),
              ms(all.empty() ? 0 : all.back()));
  // A single failed request makes the exit status 1, so a script can tell; bad arguments give 2.
  return failed == 0 ? 0 : 1;
}
