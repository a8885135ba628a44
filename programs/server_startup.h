// The start-up both server programs share: their command-line options, the server with its request
// handlers, data-source connector and mail sender, its start with the warnings an operator needs, and the
// end of the process. VyxService and VyxServer call only this, so the two cannot start different servers.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "runtime/server.h"

namespace vyx {

struct StartupOptions {
  std::string program_dir;  // empty: the folder of the executable
  std::string pipe_path;    // empty: vyx_pipe in the program directory
  std::string pipe_group;   // empty: the socket keeps our own group
  int port = kRequestPort;
  int preset_port = kPresetPort;
  std::string listen_address = "127.0.0.1";
  // Test-only: shorter limits, so that a test of their effect runs in seconds (0: the defaults).
  int test_max_workers = 0;
  int test_statement_timeout_ms = 0;
  int test_upload_limit = 0;    // bytes a request's uploads may write; 0: the built-in 1 GiB
  int test_idle_linger_ms = 0;  // how long a worker above the kept idle ones waits for a job
};

// Reads the options of the command line; false on an unknown option, a missing value or a bad number.
// --program-dir is taken only when `program_dir_option` is set.
bool parse_startup_options(int argc, char** argv, bool program_dir_option, StartupOptions& options);

// The usage text of `program` on stderr.
void print_startup_usage(const char* program, bool program_dir_option);

// Sets up the process (no SIGPIPE or SIGXFSZ, the descriptor limit, what programs leave behind adopted; so
// called before any thread is made), joins the server's layers, fixes the program directory and builds the
// server, never destroyed: the process ends with _exit while workers may still run.
// Null after a line on stderr when an option cannot be used.
Server* make_server(const char* program, StartupOptions& options);

// Starts the server and reports what cannot serve: files of the program directory that cannot be read, a log
// that cannot be opened, ways in that stay closed. 1, or 0 when the server could not start. Once the ways in
// listen, the data sources connect on a thread of their own, so that neither the start nor a page that needs
// no database waits for one that does not answer; when each was tried, `data_sources_tried` gets a line
// saying how many connected (none when no data source is configured). Those that did not connect, and those
// that lose every connection later, are tried again in the background until they connect.
int start_server(Server& server, const StartupOptions& options,
                 std::function<void(const std::string&)> data_sources_tried);

// What serves: the program directory and each way in that listens.
std::string serving_summary(const Server& server, const StartupOptions& options);

// How long a stop waits for the requests in flight and the mail being sent; the service unit's
// TimeoutStopSec stays above it.
inline constexpr std::chrono::seconds kStopGrace{5};

// Stops the server: no new connection and no new attempt to connect a data source; the requests in flight,
// the mail being sent and the data sources' attempts under way get kStopGrace in all to finish (the mail
// sender files that mail and starts no other; a line says what is cut off), then no program starts any more
// and every one the server started or adopted ends.
void stop_server(Server& server);

// VyxServer's stop from outside its window: blocks SIGTERM, SIGINT and SIGHUP (a closed terminal) in this
// thread and every thread made after; call first in main.
void block_stop_signals();

// Starts the thread that takes those signals: the first stops the server as stop_server does and ends the
// process with 0. False when the thread cannot be made.
bool stop_on_signals(Server& server);

// Flushes the standard streams and the system log and ends the process without static destructors.
[[noreturn]] void end_process(int code);

}  // namespace vyx
