// VyxService: the server as a systemd service in the foreground (Type=notify).
#include <cstdlib>
#include <string>
#include <utility>

#include "platform/locks.h"
#include "programs/server_startup.h"
#include "runtime/service.h"

int main(int argc, char** argv) {
  vyx::init_process_locks();
  vyx::StartupOptions options;
  if (!vyx::parse_startup_options(argc, argv, true, options)) {
    vyx::print_startup_usage("VyxService", true);
    return 2;
  }
  vyx::block_control_signals();  // before any thread, so that only the control thread takes them
  vyx::open_service_log();
  vyx::Server* server = vyx::make_server("VyxService", options);
  if (server == nullptr) return 2;

  vyx::ServiceShell* shell = nullptr;  // made below, before its start hook runs; lives until the process ends
  vyx::ServiceHooks hooks;
  hooks.start = [server, &options, &shell] {
    return vyx::start_server(*server, options,
                             [made = shell](const std::string& line) { made->report_detail(line); });
  };
  hooks.pause = [server] { server->pause(); };
  hooks.resume = [server] { server->resume(); };
  hooks.stop = [server] { vyx::stop_server(*server); };
  hooks.status = [server, &options] { return vyx::serving_summary(*server, options); };
  if (const char* socket = std::getenv("NOTIFY_SOCKET")) hooks.notify_socket = socket;
  shell = new vyx::ServiceShell(std::move(hooks));

  if (!vyx::start_control_thread(*shell)) {
    shell->report_service_error("StartServiceCtrlDispatcher failed.");
    vyx::end_process(1);
  }
  const int code = shell->run();
  vyx::end_process(code);
}
