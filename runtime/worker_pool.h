// WorkerPool: kept worker threads for connections. A job goes to an idle worker, or to a new thread when
// none is idle, without limit; idle workers above a small number end after a while.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/thread.h"

namespace vyx {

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
};

class WorkerPool {
 public:
  explicit WorkerPool(WorkerPoolOptions options = {});
  // Waits for the running jobs, then ends every worker.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs the job on an idle worker or on a new one. False (the job dropped unrun, errno set) when no worker
  // was idle and no thread could be made.
  bool submit(Job job);

  std::size_t worker_count();  // workers alive, busy or idle
  std::size_t idle_count();
  // Waits until exactly `workers` are alive and `idle` of them idle; false when the time-out passed first.
  bool wait_until(std::size_t workers, std::size_t idle, std::chrono::milliseconds timeout);
  // Waits until every worker alive is idle, however many there are.
  bool wait_until_all_idle(std::chrono::milliseconds timeout);

 private:
  struct Worker;
  void run_worker(Worker* self);
  bool wait_for_job(Worker* self);  // false: the worker has ended
  void retire(Worker* self);
  void reap(std::vector<std::unique_ptr<Worker>> finished);

  const WorkerPoolOptions options_;
  std::mutex mutex_;
  std::condition_variable changed_;                // a worker went idle or ended
  std::list<std::unique_ptr<Worker>> workers_;     // alive
  std::list<Worker*> idle_;                        // most recently idle last: reused first
  std::vector<std::unique_ptr<Worker>> finished_;  // ended, not yet joined
  bool stopping_ = false;
};

}  // namespace vyx
