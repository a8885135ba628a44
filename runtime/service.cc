/*
 * Takes a server through start, running, pause and stop, and tells the service manager and the
 * event log about it. run() hands the start hook to a worker thread and sleeps on the stop event,
 * which control() and report_service_error() set. status_mutex_ guards the state and is held while
 * a state report is sent, so reports leave in the order the states change. Signals reach control()
 * through a thread that waits for them, which needs block_control_signals() to have run before
 * other threads exist.
 */
#include "runtime/service.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "platform/fd.h"
#include "platform/thread.h"

namespace vyx {
namespace {

constexpr std::size_t kControlStackSize = 256u * 1024;

// Each text is one sd_notify assignment: STATUS= is free text for people, while STOPPING=1 tells
// systemd that the shutdown has begun.
const char* status_text(ServiceState state) {
  switch (state) {
    case ServiceState::kStartPending:
      return "STATUS=Starting";
    case ServiceState::kRunning:
      return "STATUS=Running";
    case ServiceState::kPaused:
      return "STATUS=Paused";
    case ServiceState::kStopPending:
      return "STOPPING=1";
    case ServiceState::kStopped:
      return "STATUS=Stopped";
  }
  return "";
}

int syslog_priority(EventKind kind) {
  switch (kind) {
    case EventKind::kInfo:
      return LOG_INFO;
    case EventKind::kWarning:
      return LOG_WARNING;
    case EventKind::kError:
      return LOG_ERR;
  }
  return LOG_ERR;
}

// The event line of a change of state made by a control; null when there is none.
const char* change_text(ServiceState from, ServiceState to) {
  if (from == to) return nullptr;
  if (to == ServiceState::kPaused) return "paused";
  // Only a return from a pause counts as continued; the first change to running has its own ready
  // line, written by startup_thread().
  if (from == ServiceState::kPaused && to == ServiceState::kRunning) return "continued";
  if (to == ServiceState::kStopPending) return "stopping";
  return nullptr;
}

// The same set is blocked and waited for, because sigwaitinfo() can only be relied on for signals
// that no thread lets through.
sigset_t control_signals() {
  sigset_t set = stop_signals();
  for (int sig : {SIGUSR1, SIGUSR2}) sigaddset(&set, sig);
  return set;
}

}  // namespace

ServiceShell::ServiceShell(ServiceHooks hooks) : hooks_(std::move(hooks)) {}

int ServiceShell::run() {
  Thread startup;
  if (!stop_event_.valid()) {
    report_service_error("CreateEvent");
  } else if (!startup.start([this] { startup_thread(); }, kWorkerStackSize)) {
    report_service_error("CreateThread");
  }
  // Also reached after a failed start of the thread, where report_service_error() has already set
  // the event.
  stop_event_.wait(-1);
  startup.join();  // a stop during the start waits for the start to return
  // Called without status_mutex_, so the hook may call state(). It runs after a failed start too.
  if (hooks_.stop) hooks_.stop();
  std::lock_guard lock(status_mutex_);
  state_ = ServiceState::kStopped;
  notify_service_manager(hooks_.notify_socket, status_text(state_));
  if (!error_reported_) return 0;
  // An exit status keeps only the low byte: a code that would read as success becomes 1.
  const int code = service_error_ != 0 ? service_error_ : 1;
  // Code 11 is returned as 11, while 256 has a low byte of 0 and becomes 1.
  return (code & 0xff) != 0 ? (code & 0xff) : 1;
}

void ServiceShell::startup_thread() {
  // A missing start hook counts as a failed start. The error report takes its code from the errno
  // that the hook left.
  if (hooks_.start && hooks_.start() == 1) {
    std::unique_lock lock(status_mutex_);
    if (state_ != ServiceState::kStartPending) return;  // a stop came during the start
    state_ = ServiceState::kRunning;
    serving_ = hooks_.status ? hooks_.status() : std::string();
    std::string ready = "READY=1\nSTATUS=Running";
    if (!serving_.empty()) ready += ": " + serving_;
    // The line comes first, so that whoever waits for readiness finds it written.
    write_event(EventKind::kInfo, serving_.empty() ? "ready" : "ready: " + serving_);
    if (notify_service_manager(hooks_.notify_socket, ready)) {
      // A detail that came during the start was only stored. It goes out here under the same lock,
      // so nothing can come between it and the ready report.
      if (!detail_.empty()) publish_detail();
      return;
    }
    // report_service_error() locks status_mutex_ itself, and a std::mutex must not be locked twice
    // by one thread.
    lock.unlock();
    report_service_error("SetServiceStatus");
    return;
  }
  report_service_error("INitialization failed.");
}

void ServiceShell::control(ServiceControl control) {
  std::unique_lock lock(status_mutex_);
  ServiceState next = state_;
  switch (control) {
    case ServiceControl::kStop:
      // A repeated stop is dropped, so a service that has stopped can't go back to stopping.
      if (state_ == ServiceState::kStopPending || state_ == ServiceState::kStopped) return;
      next = ServiceState::kStopPending;
      break;
    case ServiceControl::kPause:
      if (state_ == ServiceState::kRunning) {
        // The pause and resume hooks run under status_mutex_; one that called state() or
        // report_detail() would deadlock.
        if (hooks_.pause) hooks_.pause();
        next = ServiceState::kPaused;
      }
      break;
    case ServiceControl::kContinue:
      if (state_ == ServiceState::kPaused) {
        if (hooks_.resume) hooks_.resume();
        next = ServiceState::kRunning;
      }
      break;
    case ServiceControl::kInterrogate:
      break;
  }
  // This has to come before report_status(), which overwrites the old state that the comparison
  // needs.
  if (const char* change = change_text(state_, next)) write_event(EventKind::kInfo, change);
  const bool reported = report_status(next);
  // Set even when the report failed, so a lost datagram can't prevent the stop. run() needs the
  // mutex for its last report, so STOPPING=1 is sent before STATUS=Stopped.
  if (control == ServiceControl::kStop) stop_event_.set();
  if (reported) return;
  lock.unlock();
  report_service_error("SetServiceStatus");
}

// The caller holds status_mutex_. The new state stays in place even when the send fails.
bool ServiceShell::report_status(ServiceState state) {
  state_ = state;
  return notify_service_manager(hooks_.notify_socket, status_text(state));
}

// A new line replaces the old one, so of two that come during the start only the second is
// published.
void ServiceShell::report_detail(const std::string& line) {
  std::lock_guard lock(status_mutex_);
  detail_ = line;
  if (state_ != ServiceState::kStartPending) publish_detail();
}

void ServiceShell::publish_detail() {
  write_event(EventKind::kInfo, detail_);
  // While paused or stopping, the detail is only an event line and the reported status stays as it
  // is.
  if (state_ != ServiceState::kRunning) return;
  std::string status = "STATUS=Running";
  if (!serving_.empty()) status += ": " + serving_;
  notify_service_manager(hooks_.notify_socket, status + "; " + detail_);
}

void ServiceShell::report_service_error(const char* text) {
  // Read first, since locking and formatting may change errno.
  const int code = errno;
  {
    std::lock_guard lock(status_mutex_);
    // With several errors, the last one decides the exit code.
    service_error_ = code;
    error_reported_ = true;
  }
  char first[64];
  std::snprintf(first, sizeof first, "VyxService error: %d", code);
  write_event(EventKind::kError, std::string(first) + " " + text);
  stop_event_.set();
}

ServiceState ServiceShell::state() {
  std::lock_guard lock(status_mutex_);
  return state_;
}

// A hook replaces both syslog and stderr and doesn't get the kind. Some callers hold
// status_mutex_, so the hook must not call shell methods that lock it.
void ServiceShell::write_event(EventKind kind, const std::string& line) {
  if (hooks_.event_log) {
    hooks_.event_log(line);
    return;
  }
  write_service_event(kind, line);
}

void open_service_log() {
  ::openlog(kServiceName, LOG_PID, LOG_DAEMON);
}

void close_service_log() {
  ::closelog();
}

void write_service_event(EventKind kind, const std::string& line) {
  ::syslog(syslog_priority(kind), "%s", line.c_str());
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

bool notify_service_manager(std::string_view socket_name, std::string_view state) {
  if (socket_name.empty()) return true;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Keeps at least one zero byte after the name in the zeroed array.
  if (socket_name.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, socket_name.data(), socket_name.size());
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // an abstract name
  // Counts just the bytes of the name: "@ab" adds 3. In an abstract name zero bytes are
  // significant, so passing the whole array would address another socket.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_name.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  const ssize_t sent = ::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&addr), len);
  return sent == static_cast<ssize_t>(state.size());
}

// New threads inherit the mask of the thread that makes them, which is why this comes before the
// others are started.
void block_control_signals() {
  const sigset_t set = control_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
  return set;
}

// `take` runs on an ordinary thread, not in a signal handler, so it may lock and allocate. Signals
// are handled one after another.
bool start_signal_thread(const sigset_t& set, std::function<void(int)> take) {
  Thread thread;
  const bool started = thread.start(
      [set, take = std::move(take)] {
        for (;;) {
          const int sig = ::sigwaitinfo(&set, nullptr);
          // A failed wait, such as an interrupted one, gives -1 and the loop waits again.
          if (sig > 0) take(sig);
        }
      },
      kControlStackSize);
  thread.detach();  // it waits for signals until the process ends
  return started;
}

// The thread keeps a reference to the shell and has no end, so the shell must outlive every
// control signal that may still come.
bool start_control_thread(ServiceShell& shell) {
  return start_signal_thread(control_signals(), [&shell](int sig) {
    if (sig == SIGUSR1) {
      shell.control(ServiceControl::kPause);
    } else if (sig == SIGUSR2) {
      shell.control(ServiceControl::kContinue);
    } else {
      shell.control(ServiceControl::kStop);  // a hang-up too: pages finish, the pipe goes; nothing reloads
    }
  });
}

}  // namespace vyx
