// VyxServer: the server behind a small status window, run from the folder that holds its doruze.ini.
#include <cstdio>
#include <string>

#include "desktop/fltk_view.h"
#include "desktop/front_end.h"
#include "platform/locks.h"
#include "programs/server_startup.h"
#include "runtime/config_reload.h"
#include "runtime/connection_count.h"

int main(int argc, char** argv) {
  vyx::init_process_locks();
  vyx::block_stop_signals();  // before any thread, so that only the stop's thread takes them
  vyx::StartupOptions options;
  if (!vyx::parse_startup_options(argc, argv, false, options)) {
    vyx::print_startup_usage("VyxServer", false);
    return 2;
  }
  options.program_dir = ".";
  vyx::Server* server = vyx::make_server("VyxServer", options);
  if (server == nullptr) return 2;

  // Never destroyed: the process ends with _exit while workers may still call its observer.
  auto* view = new vyx::FltkView(vyx::config_reload);
  vyx::set_connection_count_observer(view->count_observer());
  const auto to_stderr = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  const int code = vyx::run_desktop(
      *view,
      [server, &options, to_stderr] {
        // Taken only once the server runs: a stop signal that came sooner waits for it.
        return vyx::start_server(*server, options, to_stderr) == 1 && vyx::stop_on_signals(*server) ? 1 : 0;
      },
      to_stderr);
  vyx::end_process(code);
}
