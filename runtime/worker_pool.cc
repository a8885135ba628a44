#include "runtime/worker_pool.h"

#include <cerrno>
#include <semaphore>

namespace vyx {

struct WorkerPool::Worker {
  Thread thread;
  // Released once for each job handed over and once when the pool ends; the worker then needs no lock to
  // start the job.
  std::binary_semaphore wake{0};
  Job job;                // set under the pool's mutex while the worker is idle
  bool launched = false;  // its Thread is fully made: only then may it end and be joined
  std::list<std::unique_ptr<Worker>>::iterator self;
  std::list<Worker*>::iterator idle_entry;
};

WorkerPool::WorkerPool(WorkerPoolOptions options) : options_(options) {}

WorkerPool::~WorkerPool() {
  std::vector<std::unique_ptr<Worker>> finished;
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    for (Worker* w : idle_) w->wake.release();
    changed_.wait(lock, [this] { return workers_.empty(); });
    finished.swap(finished_);
  }
  reap(std::move(finished));
}

bool WorkerPool::submit(Job job) {
  std::vector<std::unique_ptr<Worker>> finished;
  Worker* idle = nullptr;
  {
    std::lock_guard lock(mutex_);
    finished.swap(finished_);
    if (!idle_.empty()) {
      idle = idle_.back();
      idle_.pop_back();
      idle->job = std::move(job);
    }
  }
  // Off the idle list, the worker waits for this release and cannot end before it.
  if (idle != nullptr) idle->wake.release();
  reap(std::move(finished));  // joins outside the lock: the ended workers are gone or nearly so
  if (idle != nullptr) return true;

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
  for (;;) {
    self->job();
    self->job = Job();  // what the job held goes now, not when the worker is next used
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      self->idle_entry = idle_.insert(idle_.end(), self);
      changed_.notify_all();
    }
    if (!wait_for_job(self)) return;
  }
  std::lock_guard lock(mutex_);
  retire(self);
}

bool WorkerPool::wait_for_job(Worker* self) {
  for (;;) {
    if (self->wake.try_acquire_for(options_.idle_linger)) break;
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

bool WorkerPool::wait_until_all_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return workers_.size() == idle_.size(); });
}

}  // namespace vyx
