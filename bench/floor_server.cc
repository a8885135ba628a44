// vyx_floor_server: the floor of the client link. It speaks the same protocol as the server (reads the
// request's packets up to "__EndCGI", answers one "__Body" pair and "__EndReply", closes the same way) but
// does no work: the load driver against it measures what the link itself costs.
//
//   vyx_floor_server [--port N] [--pipe PATH] [--threads N]
#include <signal.h>
#include <sys/socket.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "runtime/packet.h"
#include "runtime/request_worker.h"

namespace {

constexpr std::string_view kReply = "Content-type: text/html\n\n<p>floor</p>";

bool parse_int(std::string_view text, int& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

void serve(vyx::UniqueFd conn, bool is_socket) {
  auto receive = is_socket ? vyx::receive_packet_socket : vyx::receive_packet_pipe;
  std::string packet;
  do {
    if (receive(conn.get(), packet) < 0) return;
  } while (packet != "__EndCGI");
  const std::string_view reply[] = {"__Body", kReply, "__EndReply"};
  if (is_socket) {
    vyx::send_packets_socket(conn.get(), reply);
  } else {
    vyx::send_packets_pipe(conn.get(), reply);
  }
  vyx::close_gracefully(std::move(conn), vyx::kCloseDrainMs);
}

// Each thread accepts and serves on its own: no hand-over at all.
void accept_loop(int listen_fd, bool is_socket) {
  for (;;) {
    vyx::UniqueFd conn = vyx::accept_connection(listen_fd);
    if (conn) serve(std::move(conn), is_socket);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int port = -1, threads = 64;
  std::string pipe;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view arg = argv[i];
    if (arg == "--port" && parse_int(argv[i + 1], port)) continue;
    if (arg == "--threads" && parse_int(argv[i + 1], threads) && threads > 0) continue;
    if (arg == "--pipe") {
      pipe = argv[i + 1];
      continue;
    }
    std::fprintf(stderr, "usage: vyx_floor_server [--port N] [--pipe PATH] [--threads N]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::thread> pool;
  vyx::UniqueFd tcp, seq;
  if (port >= 0) {
    tcp = vyx::tcp_listen("127.0.0.1", static_cast<uint16_t>(port), SOMAXCONN);
    if (!tcp) return 1;
    vyx::set_no_delay(tcp.get());
    std::printf("port %d\n", vyx::bound_port(tcp.get()));
    for (int i = 0; i < threads; ++i) pool.emplace_back(accept_loop, tcp.get(), true);
  }
  if (!pipe.empty()) {
    seq = vyx::seqpacket_listen(pipe, SOMAXCONN);
    if (!seq) return 1;
    std::printf("pipe %s\n", pipe.c_str());
    for (int i = 0; i < threads; ++i) pool.emplace_back(accept_loop, seq.get(), false);
  }
  std::fflush(stdout);
  for (std::thread& t : pool) t.join();
  return 0;
}
