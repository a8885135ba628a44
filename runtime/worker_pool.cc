#include "runtime/worker_pool.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

namespace vyx {
namespace {

// A worker's wake-up: raised once for each job handed over and once when the pool ends. An idle worker
// sleeps on it in the kernel; the library's semaphores spin and yield before they sleep, which costs every
// other thread CPU.
class WakeFlag {
 public:
  void raise() {
    state_.store(1, std::memory_order_release);
    futex(FUTEX_WAKE_PRIVATE, 1, nullptr);
  }
  // Takes the flag; false when it was not raised within the time-out.
  bool wait_for(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (state_.exchange(0, std::memory_order_acquire) != 0) return true;
      const auto left = end - std::chrono::steady_clock::now();
      if (left <= left.zero()) return false;
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
      const timespec ts{static_cast<time_t>(secs.count()),
                        static_cast<long>(std::chrono::nanoseconds(left - secs).count())};
      futex(FUTEX_WAIT_PRIVATE, 0, &ts);  // returns at once when the flag is already raised
    }
  }

 private:
  void futex(int op, uint32_t value, const timespec* timeout) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&state_), op, value, timeout, nullptr, 0);
  }
  std::atomic<uint32_t> state_{0};
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
};

}  // namespace

struct WorkerPool::Worker {
  Thread thread;
  // The worker needs no lock to start the job it is woken for.
  WakeFlag wake;
  Job job;                // set under the pool's mutex while the worker is idle
  bool launched = false;  // its Thread is fully made: only then may it end and be joined
  std::list<std::unique_ptr<Worker>>::iterator self;
  std::list<Worker*>::iterator idle_entry;
};

WorkerPool::WorkerPool(WorkerPoolOptions options) : options_(options) {
  room_event_.set();
}

WorkerPool::~WorkerPool() {
  std::vector<std::unique_ptr<Worker>> finished;
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    for (Worker* w : idle_) w->wake.raise();
    changed_.wait(lock, [this] { return workers_.empty(); });
    finished.swap(finished_);
  }
  reap(std::move(finished));
}

bool WorkerPool::submit(Job job) {
  switch (try_submit(job)) {
    case Submitted::kRunning:
      return true;
    case Submitted::kFull:
      errno = EAGAIN;
      return false;
    case Submitted::kFailed:
      break;
  }
  return false;
}

Submitted WorkerPool::try_submit(Job& job) {
  std::vector<std::unique_ptr<Worker>> finished;
  Worker* idle = nullptr;
  Worker* fresh = nullptr;
  {
    std::lock_guard lock(mutex_);
    finished.swap(finished_);
    if (!idle_.empty()) {
      idle = idle_.back();
      idle_.pop_back();
      idle->job = std::move(job);
    } else if (workers_.size() < options_.max_workers) {
      // Counted from now on, so that no other caller can pass the limit while the thread is made.
      auto owned = std::make_unique<Worker>();
      fresh = owned.get();
      fresh->self = workers_.insert(workers_.end(), std::move(owned));
    }
    update_room();
  }
  // Off the idle list, the worker waits for this wake-up and cannot end before it.
  if (idle != nullptr) idle->wake.raise();
  reap(std::move(finished));  // joins outside the lock: the ended workers are gone or nearly so
  if (idle != nullptr) return Submitted::kRunning;
  if (fresh == nullptr) return Submitted::kFull;
  fresh->job = std::move(job);  // not yet running: no other thread looks at it
  return start_worker(fresh) ? Submitted::kRunning : Submitted::kFailed;
}

// Made outside the lock, so that other listeners and returning workers are not held up by it.
bool WorkerPool::start_worker(Worker* w) {
  const bool started = w->thread.start([this, w] { run_worker(w); }, options_.stack_size);
  const int saved = errno;
  std::unique_ptr<Worker> dropped;
  {
    std::lock_guard lock(mutex_);
    if (started) {
      w->launched = true;
    } else {
      dropped = std::move(*w->self);
      workers_.erase(w->self);
      update_room();
      changed_.notify_all();
    }
  }
  dropped.reset();  // releases the job's connection outside the lock
  errno = saved;
  return started;
}

void WorkerPool::run_worker(Worker* self) {
  for (;;) {
    self->job();
    self->job = Job();  // what the job held goes now, not when the worker is next used
    if (options_.next_job) {
      // Still busy: the pool's count and room stay as they are.
      if (Job next = options_.next_job()) {
        self->job = std::move(next);
        continue;
      }
    }
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      self->idle_entry = idle_.insert(idle_.end(), self);
      update_room();
      changed_.notify_all();
    }
    if (!wait_for_job(self)) return;
  }
  std::lock_guard lock(mutex_);
  retire(self);
}

bool WorkerPool::wait_for_job(Worker* self) {
  for (;;) {
    if (self->wake.wait_for(options_.idle_linger)) break;
    std::lock_guard lock(mutex_);
    const bool on_list = !self->job && !stopping_;  // else a job or the end is on its way
    if (on_list && self->launched && idle_.size() > options_.idle_keep) {
      idle_.erase(self->idle_entry);
      retire(self);
      return false;
    }
  }
  if (self->job) return true;
  std::lock_guard lock(mutex_);  // the pool ends
  idle_.erase(self->idle_entry);
  retire(self);
  return false;
}

// Under the mutex: hands this worker to the next reaper. It must touch nothing of itself afterwards.
void WorkerPool::retire(Worker* self) {
  finished_.push_back(std::move(*self->self));
  workers_.erase(self->self);
  update_room();
  changed_.notify_all();
}

void WorkerPool::reap(std::vector<std::unique_ptr<Worker>> finished) {
  for (auto& w : finished) w->thread.join();
}

// Under the mutex. The event changes only when the pool fills or frees, not with every job; it is reset
// before the flag falls, so a listener that sees no room never finds the event still readable for long.
void WorkerPool::update_room() {
  const bool room = !idle_.empty() || workers_.size() < options_.max_workers;
  if (room == room_.load(std::memory_order_relaxed)) return;
  if (room) {
    room_.store(true, std::memory_order_release);
    room_event_.set();
  } else {
    room_event_.reset();
    room_.store(false, std::memory_order_release);
  }
}

std::size_t WorkerPool::worker_count() {
  std::lock_guard lock(mutex_);
  return workers_.size();
}

std::size_t WorkerPool::idle_count() {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

bool WorkerPool::wait_until(std::size_t workers, std::size_t idle, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return workers_.size() == workers && idle_.size() == idle; });
}

bool WorkerPool::wait_until_all_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return workers_.size() == idle_.size(); });
}

}  // namespace vyx
