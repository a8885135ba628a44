/*
 * Runs the caller's function on a pthread and tracks whether that thread still has to be joined or
 * detached. running_ is that record: start() sets it, while join(), detach() and moving from the
 * object clear it. It stays set after the body has returned, and handle_ has meaning only while it
 * is set.
 */
#include "platform/thread.h"

#include <cerrno>
#include <memory>
#include <utility>

namespace vyx {
namespace {

void* run_body(void* arg) noexcept {
  const std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

Thread::Thread(Thread&& other) noexcept
    : handle_(other.handle_), running_(std::exchange(other.running_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    join();
    handle_ = other.handle_;
    running_ = std::exchange(other.running_, false);
  }
  return *this;
}

bool Thread::start(std::function<void()> body, std::size_t stack_size) {
  if (running_ || !body) {
    errno = EINVAL;
    return false;
  }
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    errno = rc;
    return false;
  }
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  int rc = pthread_attr_setstacksize(&attr, stack_size);
  if (rc == 0) rc = pthread_create(&handle_, &attr, run_body, owned.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    errno = rc;
    return false;
  }
  // The thread may have freed the body by now; release() only forgets the pointer and never
  // touches what it points to.
  owned.release();  // the thread owns it now
  running_ = true;
  return true;
}

void Thread::join() {
  if (!running_) return;
  pthread_join(handle_, nullptr);
  running_ = false;
}

void Thread::detach() {
  if (!running_) return;
  pthread_detach(handle_);
  running_ = false;
}

}  // namespace vyx
