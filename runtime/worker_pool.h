// WorkerPool: kept worker threads for connections. A job goes to an idle worker, or to a new thread when
// none is idle, up to a fixed number of workers; idle workers above a small number end after a while, let go
// (no join is left for them). One idle worker at a time may watch descriptors that bring jobs of their own
// (the listening sockets), so that work coming to an idle server wakes the thread that does it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/thread.h"
#include "runtime/pause_gate.h"

namespace vyx {

// Workers alive at once; while all are busy, the listeners leave further connections in the kernel's queue.
inline constexpr std::size_t kMaxWorkers = 1024;

// A move-only job, so that it can own a connection: dropping a job that never ran releases what it holds.
class Job {
 public:
  Job() = default;
  template <class F>
  Job(F body) : impl_(std::make_unique<Model<F>>(std::move(body))) {}  // NOLINT: implicit by design
  explicit operator bool() const { return impl_ != nullptr; }
  void operator()() { impl_->run(); }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Model final : Concept {
    explicit Model(F b) : body(std::move(b)) {}
    void run() override { body(); }
    F body;
  };
  std::unique_ptr<Concept> impl_;
};

struct WorkerPoolOptions {
  std::size_t idle_keep = 8;                     // idle workers that wait without end
  std::chrono::milliseconds idle_linger{30000};  // how long a worker above idle_keep waits for a job
  std::size_t stack_size = kWorkerStackSize;
  std::size_t max_workers = kMaxWorkers;
  // Asked by a worker that has just finished a job, before it goes idle, and by the watcher when a watched
  // descriptor became readable: a job it runs next instead (empty: none). Called without the pool's lock.
  std::function<Job()> next_job;
};

enum class Submitted {
  kRunning,  // an idle worker or a new one has the job
  kFull,     // every worker allowed is busy: the job is left with the caller
  kFailed,   // no thread could be made: the job is dropped unrun, errno set
};

class WorkerPool {
 public:
  explicit WorkerPool(WorkerPoolOptions options = {});
  // Waits for the running jobs, then ends every worker.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs the job on an idle worker or on a new one; see Submitted for what becomes of the job otherwise.
  Submitted try_submit(Job& job);
  // As try_submit, but a job that cannot run now is dropped: false, errno EAGAIN when the pool is full.
  bool submit(Job job);

  // Whether a job submitted now would find a worker (a hint: another thread may take it first).
  bool has_room() const { return room_.load(std::memory_order_acquire); }
  // Readable while has_room(): a listener waits on it for a worker to come free.
  int room_fd() const { return room_event_.fd(); }

  // Descriptors whose readability means next_job may have a job (empty, as at first: none). One idle worker,
  // the watcher, waits on them beside its wake-up and runs what next_job gives; another idle worker then
  // watches. When next_job gives nothing while they stay readable (what waits there is another thread's),
  // it stops watching, and none does until a worker next comes back from a job. Set it empty before the
  // descriptors close.
  void watch(std::vector<int> fds);
  static constexpr std::size_t kMaxWatched = 8;  // descriptors beyond these are not watched
  // Whether an idle worker watches them now (a hint), and an event readable while none does: a listener
  // waits on those sockets itself only then.
  bool watched() const { return watched_.load(std::memory_order_acquire); }
  int unwatched_fd() const { return unwatched_event_.fd(); }

  std::size_t worker_count();  // workers alive, busy or idle
  std::size_t idle_count();
  // Waits until exactly `workers` are alive and `idle` of them idle; false when the time-out passed first.
  bool wait_until(std::size_t workers, std::size_t idle, std::chrono::milliseconds timeout);
  // Waits until every worker alive is idle, however many there are.
  bool wait_until_all_idle(std::chrono::milliseconds timeout);

 private:
  struct Worker;
  enum class Woken {
    kJob,      // the worker has a job
    kAgain,    // nothing for it yet: it looks again why it was woken, and waits again
    kRetired,  // it has ended
  };
  Worker* take_idle_worker();
  bool start_worker(Worker* w);
  void run_worker(Worker* self);
  bool wait_for_job(Worker* self);  // false: the worker has ended
  Woken wait_once(Worker* self);
  Woken watch_once(Worker* self);
  void go_idle(Worker* self);
  void leave_idle(Worker* self);
  Worker* appoint_watcher();
  void stop_watching();
  static void wake_watcher(Worker* w);
  void retire(Worker* self);
  void reap(std::vector<std::unique_ptr<Worker>> finished);
  void update_room();
  void update_watched();

  const WorkerPoolOptions options_;
  std::mutex mutex_;
  std::condition_variable changed_;                // a worker went idle or ended
  std::list<std::unique_ptr<Worker>> workers_;     // alive
  std::list<Worker*> idle_;                        // most recently idle last: reused first
  std::vector<std::unique_ptr<Worker>> finished_;  // ended, not yet joined
  bool stopping_ = false;
  std::atomic<bool> room_{true};  // changed under the mutex, with room_event_
  ManualEvent room_event_;
  std::vector<int> watch_fds_;
  Worker* watcher_ = nullptr;         // idle, or taking a job from a watched descriptor
  std::atomic<bool> watched_{false};  // changed under the mutex, with unwatched_event_
  ManualEvent unwatched_event_;
};

}  // namespace vyx
