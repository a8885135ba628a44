// The accept loop shared by the three listeners: waits on its socket, the stop event and (for the request
// listeners) the pause gate; hands each connection to a worker; backs off and goes on after an accept or a
// worker start that failed.
#pragma once

#include <functional>

#include "platform/fd.h"

namespace vyx {

class PauseGate;

struct ListenerSpec {
  int listen_fd = -1;
  int stop_fd = -1;                 // readable: the listener returns
  const PauseGate* gate = nullptr;  // nullptr: pause does not apply
  bool counted = false;             // raises the open-connection count before the worker starts
  bool pipe = false;                // the seqpacket pipe: its own log lines
  // Starts a worker for the connection; false when none could be started (the connection is then closed).
  std::function<bool(UniqueFd)> spawn;
  int backoff_min_ms = 50;  // first wait after a failure; doubles up to backoff_max_ms
  int backoff_max_ms = 1000;
};

// Runs until the stop event is set.
void run_listener(const ListenerSpec& spec);

}  // namespace vyx
