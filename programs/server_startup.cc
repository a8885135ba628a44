#include "programs/server_startup.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "database/data_source.h"
#include "database/driver_connect.h"
#include "platform/error_text.h"
#include "platform/fd.h"
#include "platform/fs.h"
#include "platform/malloc_arenas.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "programs/server_layers.h"
#include "request/request_main.h"
#include "runtime/config.h"
#include "runtime/log.h"
#include "runtime/request_context.h"
#include "runtime/service.h"
#include "services/mail_sender.h"
#include "services/mail_spool_record.h"
#include "template/error_page.h"

namespace vyx {
namespace {

// The process's one mail sender, never destroyed: it may be sending when the process ends.
MailSender* mail_sender = nullptr;
// The background that tries again the data sources that are not connected; stopped with the server, never
// destroyed: a login it started may still run when the process ends.
DataSourceRetries* data_source_retries = nullptr;

bool parse_positive(std::string_view text, int& number) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0) return false;
  number = value;
  return true;
}

bool parse_port(std::string_view text, int& port) {
  int value = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > 65535) return false;
  port = value;
  return true;
}

// A group by name or number; false when there is no such group.
bool find_group(const std::string& name, gid_t& gid) {
  group entry{}, *found = nullptr;
  std::string buf(16384, '\0');
  if (::getgrnam_r(name.c_str(), &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    gid = entry.gr_gid;
    return true;
  }
  unsigned number = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), number);
  if (name.empty() || ec != std::errc() || end != name.data() + name.size() || number == kNoGroup)
    return false;
  gid = number;
  return true;
}

std::string address_and_port(const std::string& address, int port) {
  const bool v6 = address.find(':') != std::string::npos;
  return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

// A way in that could not be opened stays closed while the rest serves; say so where an operator looks.
void warn_closed_ways(const Server& server, const StartupOptions& options) {
  const struct {
    int error;
    std::string way;
  } ways[] = {
      {server.pipe_error(), "pipe " + server.pipe_path()},
      {server.request_port_error(), "tcp " + address_and_port(options.listen_address, options.port)},
      {server.preset_port_error(),
       "presets " + address_and_port(options.listen_address, options.preset_port)},
  };
  for (const auto& w : ways)
    if (w.error != 0)
      write_service_event(EventKind::kError, "cannot listen on " + w.way + ": " + error_text(w.error));
}

// A file of the program directory that cannot be read, with what follows from that.
void warn_unreadable(const StartupOptions& options, std::string_view name, const char* consequence) {
  const std::string path = options.program_dir + "/" + std::string(name);
  if (UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC))) return;
  write_service_event(EventKind::kWarning,
                      "cannot read " + path + ": " + error_text(errno) + "; " + consequence);
}

// How many configured data sources are connected, naming those that are not; empty when none is configured.
std::string data_source_summary() {
  const std::shared_ptr<const ServerConfig> config = config_snapshot();
  if (config->data_sources.empty()) return {};
  std::size_t connected = 0;
  std::string missing;
  for (const DataSourceEntry& entry : config->data_sources) {
    if (data_source_status(entry.name).state == DS_CONNECTED) {
      ++connected;
    } else {
      missing += (missing.empty() ? "" : ", ") + entry.name;
    }
  }
  std::string line = "data sources: " + std::to_string(connected) + " of " +
                     std::to_string(config->data_sources.size()) + " connected";
  if (!missing.empty()) line += " (" + missing + " not connected)";
  // Cancels of timed-out statements whose driver has not returned yet hold their connections open.
  if (const int32_t cancels = cancels_out_everywhere(); cancels > 0) {
    line += ", " + std::to_string(cancels) + (cancels == 1 ? " cancel out" : " cancels out");
  }
  return line;
}

// Where the status line goes once the data sources were tried (set once, before any cancel can start).
std::function<void(const std::string&)>* status_line_sink = nullptr;

// Made and written under one lock, so that a line made later is never overwritten by one made earlier.
void report_status_line() {
  if (status_line_sink == nullptr) return;
  static std::mutex reporting;
  const std::lock_guard lock(reporting);
  if (const std::string line = data_source_summary(); !line.empty()) (*status_line_sink)(line);
}

// The data sources are marked as being connected before this returns, so that a page right after the ready
// line waits for its data source's attempt instead of failing at once; then the background takes over the
// ones that did not connect.
void connect_data_sources_later(std::function<void(const std::string&)> tried) {
  auto attempts = std::make_shared<DataSourceAttempts>();
  data_source_retries = new DataSourceRetries;
  if (tried && status_line_sink == nullptr) {
    status_line_sink = new std::function<void(const std::string&)>(std::move(tried));  // never freed
  }
  const std::function<void()> connect = [attempts] {
    attempts->run();
    // Before the first line, so that a change while it is made is shown at once.
    on_data_source_status_changed(&report_status_line);
    report_status_line();
  };
  Thread connector;
  if (connector.start(connect)) {
    connector.detach();  // a stop never waits for a data source that does not answer
  } else {
    connect();
  }
}

// The service keeps the record of its mail spool folders with its own state: in the folder that systemd
// makes for it (StateDirectory=, the first of STATE_DIRECTORY), which its user may write, unlike an installed
// program directory (root's /etc/vyx); elsewhere in the program directory.
std::string mail_spool_record_path(const StartupOptions& options) {
  const char* state = std::getenv("STATE_DIRECTORY");
  const std::string_view states = state != nullptr ? state : "";
  const std::string folder(states.empty() ? std::string_view(options.program_dir)
                                          : states.substr(0, states.find(':')));
  return internal_path(folder + "/" + std::string(kMailSpoolRecordName));
}

}  // namespace

bool parse_startup_options(int argc, char** argv, bool program_dir_option, StartupOptions& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return false;
    const std::string_view value = argv[++i];
    if (arg == "--program-dir" && program_dir_option) {
      options.program_dir = value;
    } else if (arg == "--pipe") {
      options.pipe_path = value;
    } else if (arg == "--pipe-group") {
      options.pipe_group = value;
    } else if (arg == "--listen") {
      options.listen_address = value;
    } else if (arg == "--port") {
      if (!parse_port(value, options.port)) return false;
    } else if (arg == "--preset-port") {
      if (!parse_port(value, options.preset_port)) return false;
    } else if (arg == "--test-max-workers") {
      if (!parse_positive(value, options.test_max_workers)) return false;
    } else if (arg == "--test-statement-timeout-ms") {
      if (!parse_positive(value, options.test_statement_timeout_ms)) return false;
    } else if (arg == "--test-upload-limit") {
      if (!parse_positive(value, options.test_upload_limit)) return false;
    } else if (arg == "--test-idle-linger-ms") {
      if (!parse_positive(value, options.test_idle_linger_ms)) return false;
    } else {
      return false;
    }
  }
  return true;
}

void print_startup_usage(const char* program, bool program_dir_option) {
  std::fprintf(
      stderr,
      "usage: %s %s[--pipe PATH] [--pipe-group GROUP] [--port N] [--preset-port N] [--listen ADDRESS]\n",
      program, program_dir_option ? "[--program-dir DIR] " : "");
  if (program_dir_option)
    std::fprintf(
        stderr,
        "  --program-dir DIR  folder of doruze.ini and vyx_msg.ini (default: the program's folder)\n");
  std::fprintf(stderr,
               "  --pipe PATH        the request socket (default: vyx_pipe in the program directory)\n"
               "  --pipe-group GROUP group of the request socket, such as the web server's (default: ours)\n"
               "  --port N           request port (default 6018; 0: any free port)\n"
               "  --preset-port N    preset-variable port (default 6028; 0: any free port)\n"
               "  --listen ADDRESS   numeric address of both ports (default 127.0.0.1)\n");
}

Server* make_server(const char* program, StartupOptions& options) {
  // A closed peer or a file past the size limit is then an error of the call, never the end of the process.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  // Before any thread: what a program leaves running when it ends is the server's to reap and to end.
  adopt_orphaned_programs();
  raise_fd_limit();
  limit_malloc_arenas();
  install_server_layers();
  settle_driver_environment();  // before any thread: it sets the environment
  if (options.program_dir.empty()) options.program_dir = executable_dir();
  config_set_program_dir(options.program_dir);
  ServerOptions server_options;
  server_options.pipe_path =
      options.pipe_path.empty() ? options.program_dir + "/vyx_pipe" : options.pipe_path;
  if (!options.pipe_group.empty() && !find_group(options.pipe_group, server_options.pipe_group)) {
    std::fprintf(stderr, "%s: no such group: %s\n", program, options.pipe_group.c_str());
    return nullptr;
  }
  if (options.test_max_workers > 0) server_options.pool.max_workers = options.test_max_workers;
  if (options.test_idle_linger_ms > 0)
    server_options.pool.idle_linger = std::chrono::milliseconds(options.test_idle_linger_ms);
  // A data source may keep at most half the workers busy, so that one that hangs leaves the rest to others.
  PoolLimits limits;
  limits.busy_limit = static_cast<int32_t>(std::max<std::size_t>(server_options.pool.max_workers / 2, 1));
  if (options.test_statement_timeout_ms > 0) limits.statement_timeout_ms = options.test_statement_timeout_ms;
  set_pool_limits(limits);
  if (options.test_upload_limit > 0)
    server_options.reception.upload_bytes = static_cast<std::size_t>(options.test_upload_limit);
  server_options.listen_address = options.listen_address;
  server_options.request_port = options.port;
  server_options.preset_port = options.preset_port;
  server_options.handlers.request_main = [](RequestContext& ctx) { request_main(ctx); };
  server_options.handlers.write_error_page = [](RequestContext& ctx, std::string_view code) {
    write_error_page(ctx, code);
  };
  server_options.start_mail_sender = [record = mail_spool_record_path(options)] {
    mail_sender = new MailSender({}, record);
    mail_sender->start();
  };
  return new Server(std::move(server_options));
}

int start_server(Server& server, const StartupOptions& options,
                 std::function<void(const std::string&)> data_sources_tried) {
  warn_unreadable(options, kConfigFileName, "starting with the defaults");
  warn_unreadable(options, kMessageFileName, "error pages are left out");
  const int started = server.start();
  if (const std::string problem = log_open_problem(); !problem.empty())
    write_service_event(EventKind::kWarning, problem);
  warn_closed_ways(server, options);
  if (started == 1) connect_data_sources_later(std::move(data_sources_tried));
  return started;
}

std::string serving_summary(const Server& server, const StartupOptions& options) {
  std::string text = options.program_dir;
  if (server.pipe_listening()) text += ", pipe " + server.pipe_path();
  if (server.request_port() >= 0)
    text += ", tcp " + address_and_port(server.listen_address(), server.request_port());
  if (server.preset_port() >= 0)
    text += ", presets " + address_and_port(server.listen_address(), server.preset_port());
  return text;
}

void stop_server(Server& server) {
  const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  const auto left = [deadline] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  };
  server.stop();
  if (data_source_retries != nullptr) data_source_retries->request_stop();
  // A mail the SMTP server has accepted is filed before the process ends, or the next start sends it again.
  if (mail_sender != nullptr) mail_sender->request_stop();
  if (!server.finish_requests(left()))
    write_service_event(EventKind::kWarning, "requests still running are cut off");
  if (mail_sender != nullptr && !mail_sender->wait_stopped(left()))
    write_service_event(EventKind::kWarning, "the mail being sent is cut off and stays in the spool");
  // A login under way ends with the process when it outlasts the grace.
  if (data_source_retries != nullptr) data_source_retries->wait_stopped(left());
  // The one place where programs end: those that requests cut off still wait for, those left running past
  // their time-out and what they left behind. The requests cut off start no more.
  close_program_starts(true);
  end_children_left_running();
}

void block_stop_signals() {
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool stop_on_signals(Server& server) {
  return start_signal_thread(stop_signals(), [&server](int) {
    stop_server(server);
    end_process(0);
  });
}

void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  close_service_log();
  // No static destructor may run while workers still serve.
  ::_exit(code);
}

}  // namespace vyx
