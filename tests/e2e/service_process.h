// ServiceProcess: the real VyxService for end-to-end tests, started with its own program directory, free
// ports and a pipe path, and followed through the reports it sends to a NOTIFY_SOCKET of the test's own.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.h"
#include "tests/support/temp_dir.h"

namespace vyx::test {

// A program of the build: programs/NAME in VYX_BUILD_DIR, which ctest sets. Without it the test binary says
// so and skips every test; this then gives an empty path.
std::string build_program(std::string_view name);
// The build folder itself (VYX_BUILD_DIR), or empty as above.
std::string build_folder();

// The build's VyxService.
std::string service_binary();

// A file of the source tree (the example site's message file).
std::string source_file(std::string_view relative);

struct ServiceSetup {
  int port = 0;  // 0: any free port, which the ready report tells
  int preset_port = 0;
  std::string extra_ini;                // more lines of doruze.ini, after the log settings
  bool write_config = true;             // false: no doruze.ini at all
  bool write_messages = true;           // false: no vyx_msg.ini
  std::string log_folder;               // LogFilePath; empty: log/ in the program directory
  std::vector<std::string> extra_args;  // more options of the command line
  std::vector<std::string> launcher;    // a command that runs the service in its place (prlimit, say)
  // When extra_ini configures data sources: start waits for their report too, so that a test's first page
  // finds them connected. False: a test of what serves meanwhile.
  bool wait_for_data_sources = true;
  std::vector<std::string> extra_env;  // NAME=value, more environment variables
};

// The doruze.ini lines that serve the templates of `folder` under the logical path \\site.
inline std::string site_template_ini(const std::string& folder) {
  return "[Template]\nTmpLogicalPath1=\\site\nTmpPhysicalPath1=" + folder + "\n";
}

class ServiceProcess {
 public:
  ServiceProcess();
  ~ServiceProcess();  // a service still running is killed and waited for
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  const TempDir& dir() const { return dir_; }  // the program directory
  std::string pipe_path() const { return dir_.file("vyx_pipe"); }

  // Starts the service and waits for READY=1. False when it ended or failed to report ready.
  bool start(const ServiceSetup& setup = {});
  // The same for a whole command line (an installed service's, say) with more environment variables; a
  // program named without a folder is looked up in PATH. stderr still goes to errors(). With `data_sources`
  // it waits for their report too.
  bool start_command(const std::vector<std::string>& command, const std::vector<std::string>& extra_env,
                     bool data_sources = false);
  // Waits for the report that says how many data sources connected once each was tried; false when none
  // came. Its line is data_sources() then.
  bool wait_data_sources();
  // The next report of the service ("(none)" after the guard time-out, "(ended)" when the service ended).
  std::string next_report();
  // Waits for a report that begins with `prefix`, skipping others.
  bool wait_report(std::string_view prefix);

  bool signal(int sig);
  // SIGTERM, then waits for STOPPING=1 and the end. The exit status, or -1.
  int stop();
  // Waits for the end; the exit status (128 + signal when killed), or -1 after the guard time-out.
  int wait_exit();

  pid_t pid() const { return pid_; }  // -1 when not running
  int port() const { return port_; }  // -1 when not listening
  int preset_port() const { return preset_port_; }
  const std::string& status() const { return status_; }              // the status line of the ready report
  const std::string& data_sources() const { return data_sources_; }  // "data sources: 1 of 2 connected ..."
  std::string log() const { return dir_.read("log/vyx.log"); }
  std::string errors() const { return dir_.read("stderr.txt"); }

 private:
  TempDir dir_;
  UniqueFd notify_;
  UniqueFd pidfd_;
  pid_t pid_ = -1;
  int port_ = -1, preset_port_ = -1;
  std::string status_;
  std::string data_sources_;
};

}  // namespace vyx::test
