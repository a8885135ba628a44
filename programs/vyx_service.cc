// VyxService: the server as a systemd service in the foreground (Type=notify).
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "database/data_source.h"
#include "platform/fs.h"
#include "platform/locks.h"
#include "programs/server_layers.h"
#include "runtime/config.h"
#include "runtime/request_context.h"
#include "runtime/request_main.h"
#include "runtime/server.h"
#include "runtime/service.h"
#include "services/mail_sender.h"
#include "template/error_page.h"

namespace {

struct Options {
  std::string program_dir;  // empty: the folder of the executable
  std::string pipe_path;    // empty: vyx_pipe in the program directory
  int port = vyx::kRequestPort;
  int preset_port = vyx::kPresetPort;
  std::string listen_address = "127.0.0.1";
};

void usage() {
  std::fprintf(stderr,
               "usage: VyxService [--program-dir DIR] [--pipe PATH] [--port N] [--preset-port N] "
               "[--listen ADDRESS]\n"
               "  --program-dir DIR  folder of doruze.ini and vyx_msg.ini (default: the program's folder)\n"
               "  --pipe PATH        the request socket (default: vyx_pipe in the program directory)\n"
               "  --port N           request port (default 6018; 0: any free port)\n"
               "  --preset-port N    preset-variable port (default 6028; 0: any free port)\n"
               "  --listen ADDRESS   numeric address of both ports (default 127.0.0.1)\n");
}

bool parse_port(std::string_view text, int& port) {
  int value = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > 65535) return false;
  port = value;
  return true;
}

bool parse_options(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return false;
    const std::string_view value = argv[++i];
    if (arg == "--program-dir") {
      options.program_dir = value;
    } else if (arg == "--pipe") {
      options.pipe_path = value;
    } else if (arg == "--listen") {
      options.listen_address = value;
    } else if (arg == "--port") {
      if (!parse_port(value, options.port)) return false;
    } else if (arg == "--preset-port") {
      if (!parse_port(value, options.preset_port)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// What serves, for the service manager's status line.
std::string listening_summary(const vyx::Server& server) {
  auto port = [](int p) { return p < 0 ? std::string("none") : std::to_string(p); };
  return "pipe=" + (server.pipe_listening() ? server.pipe_path() : std::string("none")) +
         " port=" + port(server.request_port()) + " preset-port=" + port(server.preset_port());
}

// A way in that could not be opened stays closed while the rest serves; say so where an operator looks.
void warn_closed_ways(const vyx::Server& server, const Options& options) {
  if (!server.pipe_listening())
    std::fprintf(stderr, "VyxService: cannot listen on %s\n", server.pipe_path().c_str());
  if (server.request_port() < 0) std::fprintf(stderr, "VyxService: cannot listen on port %d\n", options.port);
  if (server.preset_port() < 0)
    std::fprintf(stderr, "VyxService: cannot listen on port %d\n", options.preset_port);
}

[[noreturn]] void finish(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::closelog();
  // No static destructor may run while workers still serve.
  ::_exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  vyx::init_process_locks();
  Options options;
  if (!parse_options(argc, argv, options)) {
    usage();
    return 2;
  }
  vyx::block_control_signals();  // before any thread, so that only the control thread takes them
  ::signal(SIGPIPE, SIG_IGN);
  vyx::raise_fd_limit();
  ::openlog(vyx::kServiceName, LOG_PID, LOG_DAEMON);

  vyx::install_server_layers();
  if (options.program_dir.empty()) options.program_dir = vyx::executable_dir();
  vyx::config_set_program_dir(options.program_dir);
  vyx::ServerOptions server_options;
  server_options.pipe_path =
      options.pipe_path.empty() ? options.program_dir + "/vyx_pipe" : options.pipe_path;
  server_options.listen_address = options.listen_address;
  server_options.request_port = options.port;
  server_options.preset_port = options.preset_port;
  server_options.handlers.request_main = [](vyx::RequestContext& ctx) { vyx::request_main(ctx); };
  server_options.handlers.write_error_page = [](vyx::RequestContext& ctx, std::string_view code) {
    vyx::write_error_page(ctx, code, ctx.channel);
  };
  server_options.connect_data_sources = vyx::connect_all_data_sources;
  // Never destroyed, like the server: it may be sending when the process ends.
  server_options.start_mail_sender = [] { (new vyx::MailSender())->start(); };
  // Never destroyed: the process ends with _exit while workers may still run.
  auto* server = new vyx::Server(std::move(server_options));

  vyx::ServiceHooks hooks;
  hooks.start = [server, &options] {
    const int started = server->start();
    warn_closed_ways(*server, options);
    return started;
  };
  hooks.pause = [server] { server->pause(); };
  hooks.resume = [server] { server->resume(); };
  hooks.status = [server] { return listening_summary(*server); };
  if (const char* socket = std::getenv("NOTIFY_SOCKET")) hooks.notify_socket = socket;
  auto* shell = new vyx::ServiceShell(std::move(hooks));

  if (!vyx::start_control_thread(*shell)) {
    shell->report_service_error("StartServiceCtrlDispatcher failed.");
    finish(1);
  }
  const int code = shell->run();
  server->stop();
  finish(code);
}
