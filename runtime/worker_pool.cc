#include "runtime/worker_pool.h"

#include <cerrno>

namespace vyx {

struct WorkerPool::Worker {
  Thread thread;
  std::condition_variable wake;  // a job was handed over, or the pool ends
  Job job;                       // set under the pool's mutex while the worker is idle
  bool launched = false;         // its Thread is fully made: only then may it end and be joined
  std::list<std::unique_ptr<Worker>>::iterator self;
  std::list<Worker*>::iterator idle_entry;
};

WorkerPool::WorkerPool(WorkerPoolOptions options) : options_(options) {}

WorkerPool::~WorkerPool() {
  std::vector<std::unique_ptr<Worker>> finished;
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    for (Worker* w : idle_) w->wake.notify_one();
    changed_.wait(lock, [this] { return workers_.empty(); });
    finished.swap(finished_);
  }
  reap(std::move(finished));
}

bool WorkerPool::submit(Job job) {
  std::vector<std::unique_ptr<Worker>> finished;
  bool handed = false;
  {
    std::lock_guard lock(mutex_);
    finished.swap(finished_);
    if (!idle_.empty()) {
      Worker* w = idle_.back();
      idle_.pop_back();
      w->job = std::move(job);
      w->wake.notify_one();
      handed = true;
    }
  }
  reap(std::move(finished));  // joins outside the lock: the ended workers are gone or nearly so
  if (handed) return true;

  auto owned = std::make_unique<Worker>();
  Worker* w = owned.get();
  w->job = std::move(job);
  {
    std::lock_guard lock(mutex_);
    w->self = workers_.insert(workers_.end(), std::move(owned));
  }
  // Made outside the lock, so that other listeners and returning workers are not held up by it.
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
      changed_.notify_all();
    }
  }
  dropped.reset();  // releases the job's connection outside the lock
  errno = saved;
  return started;
}

void WorkerPool::run_worker(Worker* self) {
  std::unique_lock lock(mutex_, std::defer_lock);
  for (;;) {
    self->job();
    self->job = Job();  // what the job held goes now, not when the worker is next used
    lock.lock();
    self->idle_entry = idle_.insert(idle_.end(), self);
    changed_.notify_all();
    bool ended = false;
    while (!self->job && !ended) {
      if (stopping_) {
        ended = true;
      } else if (self->wake.wait_for(lock, options_.idle_linger) == std::cv_status::timeout && !self->job &&
                 self->launched && idle_.size() > options_.idle_keep) {
        ended = true;
      }
    }
    if (ended) break;
    lock.unlock();  // the submitter took this worker off the idle list
  }
  idle_.erase(self->idle_entry);
  finished_.push_back(std::move(*self->self));
  workers_.erase(self->self);
  changed_.notify_all();
}

void WorkerPool::reap(std::vector<std::unique_ptr<Worker>> finished) {
  for (auto& w : finished) w->thread.join();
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

}  // namespace vyx
