// The stop event and the pause gate that the listeners wait on beside their sockets: both are eventfds, so a
// listener sleeps in one poll() and never needs to be suspended.
#pragma once

#include <atomic>
#include <mutex>

#include "platform/fd.h"

namespace vyx {

// A manual-reset event: once set, its fd stays readable for every waiter until it is reset.
class ManualEvent {
 public:
  ManualEvent();  // not set; valid() false when no eventfd could be made
  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  void set();
  void reset();
  bool is_set() const;
  // Waits until set; false when timeout_ms (-1: none) passed first.
  bool wait(int timeout_ms) const;

 private:
  UniqueFd fd_;
  std::mutex mutex_;  // set and reset each keep the counter at 0 or 1
};

// Pause and continue of the request listeners. While paused they accept nothing; connections wait in the
// socket's queue until continue.
class PauseGate {
 public:
  PauseGate();
  bool valid() const { return open_.valid(); }
  void pause();
  void resume();
  bool paused() const { return paused_.load(std::memory_order_acquire); }
  // Readable while the gate is open (not paused).
  int open_fd() const { return open_.fd(); }

 private:
  std::mutex mutex_;  // keeps the flag and the event in step when pause and continue race
  ManualEvent open_;
  std::atomic<bool> paused_{false};
};

}  // namespace vyx
