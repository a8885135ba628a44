// The accept loop shared by the three listeners: waits on its socket, the stop event, (for the request
// listeners) the pause gate and the pool's room for another worker. An accepted connection waits in the
// listener, costing no thread, until its first bytes come; only then does it go to a worker. While every
// worker is busy the listener accepts nothing, so further connections wait in the kernel's queue; a worker
// that finishes a request takes the next of them itself (take_waiting_connection), and while an idle worker
// watches the socket (WorkerPool::watch) it takes them in the listener's place. Short of descriptors, the
// oldest connection that has sent nothing yet is closed to make room, so that silent clients held open never
// keep out the working ones nor leave their requests without descriptors. Backs off and goes on after any
// other accept or worker start that failed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/fd.h"
#include "platform/socket.h"
#include "runtime/pause_gate.h"
#include "runtime/worker_pool.h"

namespace vyx {

// What passes between a listener and the workers that take connections from its socket themselves: the
// connections a worker accepted before their first bytes came (the listener waits for those bytes as for its
// own), and whether connections wait in the listener for a worker (then no worker takes a new one before
// them).
class ListenerInbox {
 public:
  int fd() const { return event_.fd(); }
  // False once the listener has ended; the caller then closes the connection itself.
  bool put(UniqueFd conn);
  std::vector<UniqueFd> take();
  // The listener ends: later puts are refused. What was put and not taken yet.
  std::vector<UniqueFd> close();
  // The listener has ended: its socket is no longer served.
  bool ended() const { return ended_.load(std::memory_order_acquire); }

  std::atomic<bool> connections_wait{false};
  // The lowest of the descriptors kept back for the requests being served: a worker that accepts a connection
  // at or above it hands it to the listener, which moves it out of them.
  std::atomic<int> reserve_start{INT32_MAX};

 private:
  ManualEvent event_;  // set while conns_ holds a connection
  std::mutex mutex_;
  std::vector<UniqueFd> conns_;
  std::atomic<bool> ended_{false};
};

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
  // Set when workers also take connections from this socket (take_waiting_connection); the socket is then
  // non-blocking.
  std::shared_ptr<ListenerInbox> inbox;
};

// Runs until the stop event is set; connections still waiting in the listener are then closed.
void run_listener(const ListenerSpec& spec);

// Run by a worker that has just finished a request, so that a connection waiting in the socket's queue needs
// no wake-up of another thread: accepts it as the listener would (its log lines, its count, its time-outs)
// unless the gate is closed or connections wait in the listener already. A connection whose first bytes are
// there comes back as its job; one without goes to the listener, which waits for them. Empty when nothing
// was taken here.
Job take_waiting_connection(const ListenerSpec& spec);

}  // namespace vyx
