#include "runtime/listener.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/socket.h"
#include "runtime/connection_count.h"
#include "runtime/log.h"
#include "runtime/pause_gate.h"

namespace vyx {
namespace {

// Errors of one pending connection that accept(2) passes on; the next accept may well succeed.
bool connection_error(int err) {
  switch (err) {
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}

class Backoff {
 public:
  Backoff(int min_ms, int max_ms) : min_(min_ms), max_(max_ms), next_(min_ms) {}
  // Waits on the stop event; false when stopped meanwhile.
  bool wait(int stop_fd) {
    pollfd p{stop_fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, next_);
    next_ = std::min(max_, next_ * 2);
    return !(rc > 0 && p.revents != 0);
  }
  void reset() { next_ = min_; }

 private:
  int min_, max_, next_;
};

enum class Wake { kStop, kConnection, kAgain, kFailed };

// Sleeps until the stop event, a pending connection or (while paused) the gate's opening.
Wake wait_for_connection(const ListenerSpec& spec) {
  const bool gated = spec.gate != nullptr && spec.gate->paused();
  pollfd fds[2] = {{spec.stop_fd, POLLIN, 0}, {gated ? spec.gate->open_fd() : spec.listen_fd, POLLIN, 0}};
  if (::poll(fds, 2, -1) < 0) return errno == EINTR ? Wake::kAgain : Wake::kFailed;
  if (fds[0].revents != 0) return Wake::kStop;
  if (gated || fds[1].revents == 0) return Wake::kAgain;
  // A pause that came while this listener slept leaves the connection waiting in the queue.
  if (spec.gate != nullptr && spec.gate->paused()) return Wake::kAgain;
  return Wake::kConnection;
}

}  // namespace

void run_listener(const ListenerSpec& spec) {
  Backoff backoff(spec.backoff_min_ms, spec.backoff_max_ms);
  if (spec.pipe) log_write(0, LOG_TRACE, "A named pipe created successfully\n");
  for (;;) {
    const Wake wake = wait_for_connection(spec);
    if (wake == Wake::kStop) return;
    if (wake == Wake::kAgain) continue;
    if (wake == Wake::kFailed) {
      if (!backoff.wait(spec.stop_fd)) return;
      continue;
    }
    UniqueFd conn = accept_connection(spec.listen_fd);
    if (!conn) {
      const int err = errno;
      if (spec.pipe) log_write(0, LOG_TRACE, "Can not build connection with the client\n");
      // Out of descriptors or memory: accepting again at once would only spin.
      if (!connection_error(err) && !backoff.wait(spec.stop_fd)) return;
      continue;
    }
    log_write(0, LOG_TRACE, "Received a request from the client to connect\n");
    if (!spec.pipe) {
      // Set on each connection, whatever the listening socket passed on.
      set_send_timeout(conn.get(), kConnectionTimeoutMs);
      set_receive_timeout(conn.get(), kConnectionTimeoutMs);
    }
    if (spec.counted) connection_count_up();
    const bool started = spec.spawn(std::move(conn));
    if (spec.pipe) log_write(0, LOG_TRACE, "A named pipe created successfully\n");
    if (started) {
      backoff.reset();
      continue;
    }
    if (spec.counted) connection_count_down();
    log_write(0, LOG_ERROR, "Can't start a worker thread for the connection\n");
    if (!backoff.wait(spec.stop_fd)) return;
  }
}

}  // namespace vyx
