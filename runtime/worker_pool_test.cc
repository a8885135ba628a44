#include "runtime/worker_pool.h"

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
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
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
