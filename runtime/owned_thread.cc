/*
 * Runs an owner's loop on one thread, with stopping_ asking it to finish and ended_ telling a
 * time-limited waiter that it has.
 */
#include "runtime/owned_thread.h"

#include <algorithm>
#include <utility>

namespace vyx {

bool OwnedThread::start(std::function<void()> loop) {
  if (thread_.joinable()) return false;
  {
    std::lock_guard lock(mutex_);
    stopping_ = false;
    ended_ = false;
  }
  return thread_.start([this, loop = std::move(loop)] {
    loop();
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  });
}

void OwnedThread::request_stop() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so a loop about to wait cannot miss the wake.
    stopping_ = true;
  }
  changed_.notify_all();
}

bool OwnedThread::wait_stopped(std::chrono::milliseconds limit) {
  if (!thread_.joinable()) return true;
  {
    std::unique_lock lock(mutex_);
    // A negative limit becomes zero, and a loop already ended still gives true.
    if (!changed_.wait_for(lock, std::max(limit, std::chrono::milliseconds(0)), [this] { return ended_; }))
      return false;
  }
  thread_.join();
  return true;
}

void OwnedThread::stop() {
  request_stop();
  thread_.join();
}

}  // namespace vyx
