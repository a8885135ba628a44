// The service shell of VyxService under systemd: the start-up thread that starts the server, the control
// handler (stop, pause, continue) fed by a signal thread, status reports to $NOTIFY_SOCKET and events (ready,
// paused, continued, stopping, errors) to syslog and stderr.
#pragma once

#include <signal.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "runtime/pause_gate.h"

namespace vyx {

inline constexpr const char* kServiceName = "VyxService";

enum class ServiceState { kStartPending, kRunning, kPaused, kStopPending, kStopped };
enum class EventKind { kInfo, kWarning, kError };
enum class ServiceControl { kStop, kPause, kContinue, kInterrogate };

struct ServiceHooks {
  std::function<int()> start;           // the server's start: 1, or 0 when it failed
  std::function<void()> pause, resume;  // the gate of the request listeners
  // After the stop event, before the stopped report: takes no more connections and lets the requests in
  // flight finish.
  std::function<void()> stop;
  // What serves, for the ready report and the ready line ("/etc/vyx, pipe /run/vyx/vyx_pipe, tcp ...").
  std::function<std::string()> status;
  std::string notify_socket;  // $NOTIFY_SOCKET; empty: no service manager listens
  // Writes one event line; empty: write_service_event.
  std::function<void(const std::string&)> event_log;
};

class ServiceShell {
 public:
  explicit ServiceShell(ServiceHooks hooks);
  ServiceShell(const ServiceShell&) = delete;
  ServiceShell& operator=(const ServiceShell&) = delete;

  // The service main: starts the server on a start-up thread, waits for the stop event, runs the stop hook
  // and returns the exit code: 0 after a stop, else the saved error code (never 0 after an error).
  int run();

  // The control handler.
  void control(ServiceControl control);

  // A line on what the server made ready after its start (the data sources tried): an event line after the
  // ready line, and the running status then carries it. Held until the ready line when it comes before.
  void report_detail(const std::string& line);

  // Saves errno, writes the event "VyxService error: %d" with the text, and sets the stop event.
  void report_service_error(const char* text);

  ServiceState state();
  bool stop_requested() const { return stop_event_.is_set(); }

 private:
  // Sets the state and tells the service manager; false when a manager listens and refused it.
  bool report_status(ServiceState state);
  void startup_thread();
  void write_event(EventKind kind, const std::string& line);
  // Writes the detail's event line and, while running, the status with it; under status_mutex_.
  void publish_detail();

  ServiceHooks hooks_;
  std::mutex status_mutex_;  // the state, the saved error and the reports in their order
  ServiceState state_ = ServiceState::kStartPending;
  int service_error_ = 0;
  bool error_reported_ = false;
  std::string serving_;     // the status text of the ready report
  std::string detail_;      // report_detail's line; empty: none yet
  ManualEvent stop_event_;  // lives as long as the shell, past the last report
};

// Opens and closes syslog under the service name.
void open_service_log();
void close_service_log();

// One event line, the same on syslog (with the priority of its kind) and on stderr.
void write_service_event(EventKind kind, const std::string& line);

// Sends one state text (such as "READY=1") as a datagram to the socket (a path, or '@' for an abstract
// name). False when the socket is named but the send failed.
bool notify_service_manager(std::string_view socket_name, std::string_view state);

// Blocks the control signals (SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2) in this thread and every thread
// made after; call first in main.
void block_control_signals();

// The signals that stop a server: SIGTERM, SIGINT and SIGHUP (what a closed terminal sends).
sigset_t stop_signals();

// Starts a detached thread that waits for the signals of `set`, blocked in every thread, and hands each to
// `take`. False when the thread cannot be made.
bool start_signal_thread(const sigset_t& set, std::function<void(int)> take);

// Starts the detached thread that waits for the control signals and hands them to the shell: SIGTERM,
// SIGINT and SIGHUP stop, SIGUSR1 pauses, SIGUSR2 continues. False when the thread cannot be made.
bool start_control_thread(ServiceShell& shell);

}  // namespace vyx
