// The accept loop shared by the three listeners: waits on its socket, the stop event, (for the request
// listeners) the pause gate and the pool's room for another worker. An accepted connection waits in the
// listener, costing no thread, until its first bytes come; only then does it go to a worker. While every
// worker is busy the listener accepts nothing, so further connections wait in the kernel's queue. Backs off
// and goes on after an accept or a worker start that failed.
#pragma once

#include <functional>

#include "platform/fd.h"
#include "platform/socket.h"
#include "runtime/worker_pool.h"

namespace vyx {

class PauseGate;

struct ListenerSpec {
  int listen_fd = -1;
  int stop_fd = -1;                 // readable: the listener returns
  const PauseGate* gate = nullptr;  // nullptr: pause does not apply
  bool counted = false;             // raises the open-connection count when a connection is accepted
  bool pipe = false;                // the seqpacket pipe: its own log lines
  // The listening socket carries the connection time-outs, which every TCP connection it accepts takes over;
  // false: they are set on each connection.
  bool timeouts_inherited = false;
  WorkerPool* pool = nullptr;
  // The job that serves a connection whose first bytes came, or that sent nothing within idle_timeout_ms
  // (expired). An empty job closes the connection.
  std::function<Job(UniqueFd conn, bool expired)> make_job;
  int idle_timeout_ms = kConnectionTimeoutMs;  // an accepted connection's wait for its first bytes
  int backoff_min_ms = 50;                     // first wait after a failure; doubles up to backoff_max_ms
  int backoff_max_ms = 1000;
};

// Runs until the stop event is set; connections still waiting in the listener are then closed.
void run_listener(const ListenerSpec& spec);

}  // namespace vyx
