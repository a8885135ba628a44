// OwnedThread: the one background thread of an object (the mail sender, the data sources' retries), started
// with the object's loop, told to stop, and waited for, also within a limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "platform/thread.h"

namespace vyx {

// The loop waits on changed() under mutex(), which guard the owner's state beside the stop; a stop wakes it
// there, and stop_requested() then holds. The owner's other threads wake it the same way.
class OwnedThread {
 public:
  OwnedThread() = default;
  ~OwnedThread() { stop(); }
  OwnedThread(const OwnedThread&) = delete;
  OwnedThread& operator=(const OwnedThread&) = delete;

  // Runs `loop` on the thread. False when it runs already or could not be made.
  bool start(std::function<void()> loop);
  bool running() const { return thread_.joinable(); }
  // The loop ends at its next wait; nothing waits for it.
  void request_stop();
  // Waits at most `limit` for the loop to end; false when it still runs then (it is left running).
  bool wait_stopped(std::chrono::milliseconds limit);
  // Stops and waits for the end.
  void stop();

  std::mutex& mutex() { return mutex_; }
  std::condition_variable& changed() { return changed_; }
  bool stop_requested() const { return stopping_; }  // under mutex()

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool ended_ = false;
  Thread thread_;
};

}  // namespace vyx
