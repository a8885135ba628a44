#include "runtime/worker_pool.h"

#include <linux/futex.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <iterator>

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
  // Its wake-up while it watches (an eventfd it polls beside the watched descriptors), made the first time it
  // is made the watcher. Its own, so that no other thread can take a wake-up meant for it.
  UniqueFd watch_wake;
  Job job;                // set under the pool's mutex while the worker is idle
  bool launched = false;  // its Thread is fully made: only then may it end and be joined
  std::list<std::unique_ptr<Worker>>::iterator self;
  std::list<Worker*>::iterator idle_entry;
};

WorkerPool::WorkerPool(WorkerPoolOptions options) : options_(options) {
  room_event_.set();
  unwatched_event_.set();
}

WorkerPool::~WorkerPool() {
  std::vector<std::unique_ptr<Worker>> finished;
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    for (Worker* w : idle_) w->wake.raise();
    if (watcher_ != nullptr) wake_watcher(watcher_);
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
      idle = take_idle_worker();
      idle->job = std::move(job);
    } else if (workers_.size() < options_.max_workers) {
      // Counted from now on, so that no other caller can pass the limit while the thread is made.
      auto owned = std::make_unique<Worker>();
      fresh = owned.get();
      fresh->self = workers_.insert(workers_.end(), std::move(owned));
    }
    update_room();
  }
  // Off the idle list, the worker waits for this wake-up and cannot end before it. A watcher was woken
  // through its own eventfd by take_idle_worker.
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
    // Still busy: the pool's count and room stay as they are.
    if (options_.next_job) {
      if (Job next = options_.next_job()) {
        self->job = std::move(next);
        continue;
      }
    }
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      go_idle(self);
      appoint_watcher();  // itself, when none watches: no wake-up needed
    }
    if (!wait_for_job(self)) return;
  }
  std::lock_guard lock(mutex_);
  retire(self);
}

// Under the mutex. The most recently idle worker is used first, but not the watcher while another is idle:
// it goes on watching.
WorkerPool::Worker* WorkerPool::take_idle_worker() {
  Worker* w = idle_.back();
  if (w == watcher_ && idle_.size() > 1) w = *std::prev(idle_.end(), 2);
  idle_.erase(w->idle_entry);
  if (w == watcher_) {
    stop_watching();
    wake_watcher(w);  // its WakeFlag is not what it sleeps on
  }
  return w;
}

// Under the mutex.
void WorkerPool::go_idle(Worker* self) {
  self->idle_entry = idle_.insert(idle_.end(), self);
  update_room();
  changed_.notify_all();
}

// Under the mutex.
void WorkerPool::leave_idle(Worker* self) {
  idle_.erase(self->idle_entry);
  if (watcher_ == self) stop_watching();
}

bool WorkerPool::wait_for_job(Worker* self) {
  for (;;) {
    bool watching = false;
    {
      std::lock_guard lock(mutex_);
      if (self->job) return true;
      if (stopping_) {
        leave_idle(self);
        retire(self);
        return false;
      }
      watching = watcher_ == self;
    }
    switch (watching ? watch_once(self) : wait_once(self)) {
      case Woken::kJob:
        return true;
      case Woken::kRetired:
        return false;
      case Woken::kAgain:
        break;
    }
  }
}

// An idle worker that does not watch sleeps until it is handed a job, made the watcher, or the pool ends.
WorkerPool::Woken WorkerPool::wait_once(Worker* self) {
  if (self->wake.wait_for(options_.idle_linger)) return Woken::kAgain;  // the caller sees why
  std::lock_guard lock(mutex_);
  const bool on_list = !self->job && !stopping_ && watcher_ != self;  // else a wake-up is on its way
  if (on_list && self->launched && idle_.size() > options_.idle_keep) {
    idle_.erase(self->idle_entry);
    // Let go: a join left for the next job or the pool's end would never come where the process ends
    // without either, as the server does. Nothing of the pool is touched after retire.
    self->thread.detach();
    retire(self);
    return Woken::kRetired;
  }
  return Woken::kAgain;
}

// The watcher sleeps in one poll on the watched descriptors and its wake-up. When one becomes readable it
// leaves the idle list (so that no job is handed to it meanwhile) and asks next_job; with a job, another idle
// worker takes over the watch. Without, the descriptor was taken by another thread (it watches on), or it
// stays readable with nothing for this worker (paused, or the listener's): then it stops watching, which
// wakes the listener, and it is not woken for that descriptor again.
WorkerPool::Woken WorkerPool::watch_once(Worker* self) {
  pollfd fds[kMaxWatched + 1];
  std::size_t n = 0;
  {
    std::lock_guard lock(mutex_);
    if (self->job || stopping_ || watcher_ != self) return Woken::kAgain;
    if (watch_fds_.empty()) {
      stop_watching();
      return Woken::kAgain;
    }
    for (int fd : watch_fds_) fds[n++] = pollfd{fd, POLLIN, 0};
  }
  fds[n] = pollfd{self->watch_wake.get(), POLLIN, 0};
  if (const int rc = ::poll(fds, n + 1, -1); rc <= 0) {
    if (rc < 0 && errno != EINTR) {  // waiting again at once would only spin
      std::lock_guard lock(mutex_);
      if (watcher_ == self) stop_watching();
    }
    return Woken::kAgain;
  }
  if (fds[n].revents != 0) {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t r = ::read(self->watch_wake.get(), &count, sizeof count);
  }
  const auto readable = [&fds, n] {
    for (std::size_t i = 0; i < n; ++i)
      if (fds[i].revents != 0) return true;
    return false;
  };
  if (!readable()) return Woken::kAgain;
  {
    std::lock_guard lock(mutex_);
    if (self->job || stopping_ || watcher_ != self) return Woken::kAgain;
    idle_.erase(self->idle_entry);
    update_room();
  }
  Job job = options_.next_job();
  bool stays_readable = false;
  if (!job) {
    for (std::size_t i = 0; i < n; ++i) fds[i].revents = 0;
    stays_readable = ::poll(fds, n, 0) > 0;
  }
  Worker* appointed = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (job) {
      if (watcher_ == self) {
        watcher_ = nullptr;
        appointed = appoint_watcher();
        if (appointed == nullptr) update_watched();
      }
    } else {
      if (stopping_) {
        if (watcher_ == self) stop_watching();
        retire(self);  // off the idle list, so the pool's end did not wake it
        return Woken::kRetired;
      }
      go_idle(self);
      if (stays_readable && watcher_ == self) stop_watching();
    }
  }
  if (appointed != nullptr) appointed->wake.raise();
  if (!job) return Woken::kAgain;
  self->job = std::move(job);  // off the idle list: no other thread looks at it
  return Woken::kJob;
}

// Under the mutex: the most recently idle worker becomes the watcher, if there is one and a watch; the
// caller raises its wake-up outside the lock.
WorkerPool::Worker* WorkerPool::appoint_watcher() {
  if (watcher_ != nullptr || watch_fds_.empty() || stopping_ || idle_.empty()) return nullptr;
  Worker* w = idle_.back();
  if (!w->watch_wake) w->watch_wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!w->watch_wake) return nullptr;  // it cannot watch: the listener keeps the sockets
  watcher_ = w;
  update_watched();
  return watcher_;
}

// Under the mutex.
void WorkerPool::stop_watching() {
  watcher_ = nullptr;
  update_watched();
}

void WorkerPool::wake_watcher(Worker* w) {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(w->watch_wake.get(), &one, sizeof one);
}

void WorkerPool::watch(std::vector<int> fds) {
  Worker* appointed = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (fds.size() > kMaxWatched) fds.resize(kMaxWatched);
    watch_fds_ = std::move(fds);
    if (Worker* watcher = watcher_; watcher != nullptr) {
      if (watch_fds_.empty()) stop_watching();  // at once: the descriptors may close next
      wake_watcher(watcher);                    // it polls the new set, or stops watching
    } else {
      appointed = appoint_watcher();
    }
  }
  if (appointed != nullptr) appointed->wake.raise();
}

// Under the mutex: hands this worker to the next reaper, which joins it unless it was let go. It must touch
// nothing of itself afterwards.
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

// Under the mutex. The event is set after the flag falls, so a listener that saw the watch still there and
// waits on the event wakes.
void WorkerPool::update_watched() {
  const bool watched = watcher_ != nullptr;
  if (watched == watched_.load(std::memory_order_relaxed)) return;
  if (watched) {
    unwatched_event_.reset();
    watched_.store(true, std::memory_order_release);
  } else {
    watched_.store(false, std::memory_order_release);
    unwatched_event_.set();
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
