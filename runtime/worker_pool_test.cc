#include "runtime/worker_pool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "runtime/pause_gate.h"

namespace vyx {
namespace {

using std::chrono::milliseconds;
constexpr milliseconds kLong{20000};  // a guard against a hang, never waited out when the code is right

// Holds every job that reaches it until released; counts arrivals.
class Latch {
 public:
  void arrive_and_wait() {
    std::unique_lock lock(m_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  bool wait_arrivals(int n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, kLong, [&] { return arrived_ >= n; });
  }
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = false;
};

TEST(WorkerPoolTest, AFinishedWorkerTakesTheNextJob) {
  WorkerPool pool;
  std::atomic<pid_t> first{0}, second{0};
  ASSERT_TRUE(pool.submit([&] { first = ::gettid(); }));
  ASSERT_TRUE(pool.wait_until(1, 1, kLong));
  ASSERT_TRUE(pool.submit([&] { second = ::gettid(); }));
  ASSERT_TRUE(pool.wait_until(1, 1, kLong));
  EXPECT_EQ(first.load(), second.load());
  EXPECT_NE(first.load(), ::gettid());
}

// A worker done with a job asks for its next one before it goes idle, and runs it on the same thread
// without passing through the idle list.
TEST(WorkerPoolTest, AFinishedWorkerRunsTheJobItIsGivenNextBeforeGoingIdle) {
  std::atomic<int> asked{0};
  std::atomic<pid_t> first{0}, next{0};
  std::atomic<bool> give{true};
  WorkerPoolOptions options;
  options.next_job = [&]() -> Job {
    ++asked;
    if (!give.exchange(false)) return Job();
    return [&] { next = ::gettid(); };
  };
  WorkerPool pool(options);
  ASSERT_TRUE(pool.submit([&] { first = ::gettid(); }));
  ASSERT_TRUE(pool.wait_until(1, 1, kLong));
  EXPECT_EQ(next.load(), first.load());
  EXPECT_EQ(asked.load(), 2);  // after the job, and after the one it was given
  EXPECT_EQ(pool.worker_count(), 1u);
}

// A pipe whose bytes stand for connections: next_job takes one byte and gives a job for it.
class WatchedPipe {
 public:
  WatchedPipe() {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
      read_.reset(fds[0]);
      write_.reset(fds[1]);
    }
  }
  int fd() const { return read_.get(); }
  void bring() { ASSERT_EQ(::write(write_.get(), "x", 1), 1); }
  bool take() {
    char c;
    return ::read(read_.get(), &c, 1) == 1;
  }

 private:
  UniqueFd read_, write_;
};

bool becomes(const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + kLong;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

bool fd_readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1;
}

// An idle worker waits on the watched descriptors itself: what they bring runs on it without a submit, and
// with two idle workers, the other watches while the first runs it.
TEST(WorkerPoolTest, AnIdleWorkerWatchesTheDescriptorsAndRunsWhatTheyBring) {
  WatchedPipe pipe;
  Latch held;
  std::mutex m;
  std::vector<pid_t> ran;
  std::atomic<bool> hold{false};
  WorkerPoolOptions options;
  options.next_job = [&]() -> Job {
    if (!pipe.take()) return Job();
    return [&] {
      {
        std::lock_guard lock(m);
        ran.push_back(::gettid());
      }
      if (hold) held.arrive_and_wait();
    };
  };
  WorkerPool pool(options);
  std::atomic<pid_t> first{0};
  ASSERT_TRUE(pool.submit([&] { first = ::gettid(); }));
  ASSERT_TRUE(pool.wait_until(1, 1, kLong));
  EXPECT_FALSE(pool.watched());
  EXPECT_TRUE(fd_readable(pool.unwatched_fd(), 0));

  pool.watch({pipe.fd()});
  ASSERT_TRUE(becomes([&] { return pool.watched(); }));
  EXPECT_FALSE(fd_readable(pool.unwatched_fd(), 0));
  pipe.bring();
  ASSERT_TRUE(becomes([&] {
    std::lock_guard lock(m);
    return ran.size() == 1;
  }));
  EXPECT_EQ(ran[0], first.load());
  ASSERT_TRUE(pool.wait_until(1, 1, kLong));
  ASSERT_TRUE(becomes([&] { return pool.watched(); }));  // it watches again

  // A second worker: while the watcher runs a held job, the other one watches and takes the next byte.
  Latch both;
  ASSERT_TRUE(pool.submit([&] { both.arrive_and_wait(); }));
  ASSERT_TRUE(pool.submit([&] { both.arrive_and_wait(); }));
  ASSERT_TRUE(both.wait_arrivals(2));
  both.open();
  ASSERT_TRUE(pool.wait_until(2, 2, kLong));
  hold = true;
  pipe.bring();
  ASSERT_TRUE(held.wait_arrivals(1));
  ASSERT_TRUE(becomes([&] { return pool.watched(); }));
  pipe.bring();
  ASSERT_TRUE(held.wait_arrivals(2));
  held.open();
  ASSERT_TRUE(pool.wait_until(2, 2, kLong));
  std::lock_guard lock(m);
  ASSERT_EQ(ran.size(), 3u);
  EXPECT_NE(ran[1], ran[2]);
}

// A descriptor that stays readable with nothing for the pool (say, paused) is left to the listener: the
// watcher asks once and stops watching, rather than spinning on it; a job still reaches it.
TEST(WorkerPoolTest, AWatcherThatFindsNothingStopsWatchingAndStillTakesJobs) {
  WatchedPipe pipe;
  std::atomic<int> asked{0};
  WorkerPoolOptions options;
  options.next_job = [&]() -> Job {
    ++asked;
    return Job();
  };
  WorkerPool pool(options);
  ASSERT_TRUE(pool.submit([] {}));
  ASSERT_TRUE(pool.wait_until(1, 1, kLong));
  pool.watch({pipe.fd()});
  ASSERT_TRUE(becomes([&] { return pool.watched(); }));
  const int before = asked.load();
  pipe.bring();
  EXPECT_TRUE(fd_readable(pool.unwatched_fd(), static_cast<int>(kLong.count())));
  EXPECT_FALSE(pool.watched());
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(asked.load(), before + 1);

  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool.submit([&] { ran = true; }));
  ASSERT_TRUE(pool.wait_until(1, 1, kLong));
  EXPECT_TRUE(ran);
  pool.watch({});  // as before the sockets close
  EXPECT_FALSE(pool.watched());
}

// The only idle worker is the watcher: a submitted job wakes it from its watch.
TEST(WorkerPoolTest, AJobReachesTheOnlyIdleWorkerWhileItWatches) {
  WatchedPipe pipe;
  WorkerPoolOptions options;
  options.next_job = [] { return Job(); };
  options.max_workers = 1;
  WorkerPool pool(options);
  ASSERT_TRUE(pool.submit([] {}));
  ASSERT_TRUE(pool.wait_until(1, 1, kLong));
  pool.watch({pipe.fd()});
  ASSERT_TRUE(becomes([&] { return pool.watched(); }));
  for (int i = 0; i < 20; ++i) {
    std::atomic<bool> ran{false};
    ASSERT_TRUE(pool.submit([&] { ran = true; }));
    ASSERT_TRUE(pool.wait_until(1, 1, kLong));
    EXPECT_TRUE(ran);
    ASSERT_TRUE(becomes([&] { return pool.watched(); }));
  }
}

// Jobs handed to workers while the watch passes between them: each reaches its worker, however the
// hand-overs and the watch interleave (a wake-up meant for one worker is never taken by another).
TEST(WorkerPoolTest, JobsReachTheirWorkersWhileTheWatchPassesBetweenThem) {
  WatchedPipe pipe;  // never readable: only jobs wake the workers
  WorkerPoolOptions options;
  options.next_job = [] { return Job(); };
  WorkerPool pool(options);
  pool.watch({pipe.fd()});
  std::mutex m;
  std::condition_variable cv;
  int done = 0;
  for (int round = 0; round < 2000; ++round) {
    const int jobs = 1 + round % 3;
    for (int j = 0; j < jobs; ++j) {
      ASSERT_TRUE(pool.submit([&] {
        std::lock_guard lock(m);
        ++done;
        cv.notify_all();
      }));
    }
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, kLong, [&] { return done == jobs; })) << "round " << round;
    done = 0;
  }
}

TEST(WorkerPoolTest, EveryConcurrentJobHasAThreadOfItsOwn) {
  constexpr int kJobs = 40;
  WorkerPool pool;
  Latch latch;
  std::mutex m;
  std::set<pid_t> threads;
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(pool.submit([&] {
      {
        std::lock_guard lock(m);
        threads.insert(::gettid());
      }
      latch.arrive_and_wait();  // no job ends before all have started: a bounded pool would hang here
    }));
  }
  ASSERT_TRUE(latch.wait_arrivals(kJobs));
  EXPECT_EQ(pool.worker_count(), static_cast<std::size_t>(kJobs));
  latch.open();
  EXPECT_EQ(threads.size(), static_cast<std::size_t>(kJobs));
}

TEST(WorkerPoolTest, IdleWorkersAboveTheKeptNumberEnd) {
  WorkerPoolOptions options;
  options.idle_keep = 2;
  options.idle_linger = milliseconds(5);
  WorkerPool pool(options);
  Latch latch;
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(pool.submit([&] { latch.arrive_and_wait(); }));
  ASSERT_TRUE(latch.wait_arrivals(6));
  latch.open();
  EXPECT_TRUE(pool.wait_until(2, 2, kLong));
  // The kept ones still serve.
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool.submit([&] { ran = true; }));
  EXPECT_TRUE(pool.wait_until(2, 2, kLong));
  EXPECT_TRUE(ran);
}

// A worker that ends while idle is let go: none is left for a join that never comes where the pool is never
// destroyed, as the server's is not (its process ends with _exit). ThreadSanitizer reports a thread that
// ended unjoined at the process's end.
TEST(WorkerPoolTest, IdleWorkersThatEndAreLeftToNoJoin) {
  WorkerPoolOptions options;
  options.idle_keep = 0;
  options.idle_linger = milliseconds(1);
  static WorkerPool* const pool = new WorkerPool(options);  // kept until the process ends
  Latch latch;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool->submit([&] { latch.arrive_and_wait(); }));
  ASSERT_TRUE(latch.wait_arrivals(3));
  latch.open();
  EXPECT_TRUE(pool->wait_until(0, 0, kLong));
}

TEST(WorkerPoolTest, AJobThatCannotStartIsDroppedUnrun) {
  WorkerPoolOptions options;
  options.stack_size = std::size_t{1} << 46;  // no address space for such a stack
  WorkerPool pool(options);
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  bool ran = false;
  EXPECT_FALSE(pool.submit([&ran, h = std::move(held)] { ran = true; }));
  EXPECT_FALSE(ran);
  EXPECT_TRUE(watch.expired());  // what the job owned is released
  EXPECT_EQ(pool.worker_count(), 0u);
}

TEST(WorkerPoolTest, DestructionWaitsForRunningJobs) {
  std::atomic<int> done{0};
  Latch latch;
  {
    WorkerPool pool;
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(pool.submit([&] {
        latch.arrive_and_wait();
        ++done;
      }));
    ASSERT_TRUE(latch.wait_arrivals(3));
    latch.open();
  }
  EXPECT_EQ(done.load(), 3);
}

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST(WorkerPoolTest, AFullPoolLeavesTheJobWithTheCallerAndSignalsWhenAWorkerIsFree) {
  WorkerPoolOptions options;
  options.max_workers = 2;
  WorkerPool pool(options);
  Latch latch;
  EXPECT_TRUE(pool.has_room());
  EXPECT_TRUE(readable(pool.room_fd()));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(pool.submit([&] { latch.arrive_and_wait(); }));
  ASSERT_TRUE(latch.wait_arrivals(2));
  EXPECT_FALSE(pool.has_room());
  EXPECT_FALSE(readable(pool.room_fd()));

  std::atomic<bool> ran{false};
  Job job([&] { ran = true; });
  EXPECT_EQ(pool.try_submit(job), Submitted::kFull);
  EXPECT_TRUE(job);  // still the caller's
  EXPECT_FALSE(pool.submit([&] { ran = true; }));
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(pool.worker_count(), 2u);

  latch.open();
  ASSERT_TRUE(pool.wait_until(2, 2, kLong));
  EXPECT_TRUE(pool.has_room());
  EXPECT_TRUE(readable(pool.room_fd()));
  EXPECT_EQ(pool.try_submit(job), Submitted::kRunning);
  ASSERT_TRUE(pool.wait_until(2, 2, kLong));
  EXPECT_TRUE(ran);
}

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define VYX_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define VYX_TEST_SANITIZED 1
#endif
#endif
#ifdef VYX_TEST_SANITIZED
constexpr bool kSanitized = true;  // their runtimes yield in their own locks
#else
constexpr bool kSanitized = false;
#endif

std::atomic<int> yields{0};

// Every sched_yield of this process raises SIGSYS instead and is counted.
bool count_yields() {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_sched_yield, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
  struct sigaction sa {};
  sa.sa_handler = [](int) { yields.fetch_add(1); };
  return ::sigaction(SIGSYS, &sa, nullptr) == 0 && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST(WorkerPoolTest, IdleWorkersSleepWithoutSpinning) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's runtime yields on its own";
  // In a child of its own, so that the filter binds nothing else.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!count_yields()) ::_exit(100);
    {
      WorkerPool pool;
      Latch latch;
      for (int i = 0; i < 4; ++i) pool.submit([&] { latch.arrive_and_wait(); });
      if (!latch.wait_arrivals(4)) ::_exit(101);
      latch.open();
      for (int round = 0; round < 50; ++round) {
        if (!pool.wait_until(4, 4, kLong)) ::_exit(102);
        pool.submit([] {});
      }
      if (!pool.wait_until(4, 4, kLong)) ::_exit(102);
    }
    ::_exit(std::min(yields.load(), 99));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "sched_yield calls (100 and above: the set-up failed)";
}

TEST(PauseGateTest, OpenFdIsReadableOnlyWhileNotPaused) {
  PauseGate gate;
  ASSERT_TRUE(gate.valid());
  ManualEvent probe;
  auto readable = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  };
  EXPECT_FALSE(gate.paused());
  EXPECT_TRUE(readable(gate.open_fd()));
  gate.pause();
  gate.pause();  // a second pause keeps it paused
  EXPECT_TRUE(gate.paused());
  EXPECT_FALSE(readable(gate.open_fd()));
  gate.resume();
  EXPECT_FALSE(gate.paused());
  EXPECT_TRUE(readable(gate.open_fd()));
  gate.resume();  // a continue while running changes nothing
  EXPECT_TRUE(readable(gate.open_fd()));
  EXPECT_FALSE(probe.is_set());
  probe.set();
  probe.set();
  EXPECT_TRUE(probe.wait(-1));
  probe.reset();
  EXPECT_FALSE(probe.is_set());
}

}  // namespace
}  // namespace vyx
