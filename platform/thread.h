// Thread: one thread made with pthread_create and an explicit stack size; joined when it goes unless
// detached.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace vyx {

// Stack of a worker thread: deep template nesting runs on it.
constexpr std::size_t kWorkerStackSize = 8u * 1024 * 1024;

class Thread {
 public:
  Thread() = default;
  ~Thread() { join(); }
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;  // joins the thread this one held
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Runs `body` on a new thread. False, with errno set, when the thread could not be made (or this one still
  // holds a thread). An exception leaving `body` ends the process.
  bool start(std::function<void()> body, std::size_t stack_size = kWorkerStackSize);

  bool joinable() const { return running_; }
  void join();    // waits for the thread; nothing when not joinable
  void detach();  // lets the thread run on alone; nothing when not joinable

 private:
  pthread_t handle_{};
  bool running_ = false;
};

}  // namespace vyx
