/*
 * Runs real threads to check the stack size, that each body runs once, and how a thread is handed
 * on by move, join and detach. Results are read after a join or a future's wait, which makes the
 * body's writes visible to the test.
 */
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

namespace vyx {
namespace {

TEST(ThreadTest, RunsBodyWithTheAskedStackAndJoinsOnDestruction) {
  std::size_t stack = 0;
  int ran = 0;
  {
    Thread t;
    ASSERT_TRUE(t.start([&] {
      pthread_attr_t attr;
      pthread_getattr_np(pthread_self(), &attr);
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
      ++ran;
    }));
    EXPECT_TRUE(t.joinable());
  }  // joined here: the writes above are visible
  EXPECT_EQ(ran, 1);
  EXPECT_GE(stack, kWorkerStackSize);
}

TEST(ThreadTest, UsesADeepStack) {
  // Far more than the default thread stack of some systems would hold, well within 8 MiB.
  std::atomic<int> sum{0};
  Thread t;
  ASSERT_TRUE(t.start([&] {
    // The writes at both ends, 1 and 2, span 6 MiB of stack, and volatile keeps the compiler from
    // dropping them.
    volatile char big[6 * 1024 * 1024];
    big[0] = 1;
    big[sizeof big - 1] = 2;
    sum = big[0] + big[sizeof big - 1];
  }));
  t.join();
  EXPECT_FALSE(t.joinable());
  EXPECT_EQ(sum, 3);
}

TEST(ThreadTest, MoveJoinDetachAndRefusedStarts) {
  std::promise<void> go;
  std::shared_future<void> started = go.get_future().share();
  std::atomic<int> done{0};
  Thread a;
  ASSERT_TRUE(a.start([&, started] { started.wait(), ++done; }));
  EXPECT_FALSE(a.start([] {}));  // already holds a thread
  Thread b = std::move(a);
  EXPECT_FALSE(a.joinable());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(b.joinable());
  // The body waits for this, so it must come before the assignment below, whose join would
  // otherwise never return.
  go.set_value();
  b = Thread();  // joins the moved thread
  EXPECT_EQ(done, 1);

  Thread empty;
  EXPECT_FALSE(empty.start(std::function<void()>()));
  empty.join();  // nothing to join

  std::promise<void> finished;
  std::future<void> detached_done = finished.get_future();
  Thread d;
  ASSERT_TRUE(d.start([&finished] { finished.set_value(); }));
  d.detach();
  EXPECT_FALSE(d.joinable());
  detached_done.wait();
}

TEST(ThreadTest, ManyThreadsEachRunOnce) {
  std::atomic<int> count{0};
  std::vector<Thread> threads(32);
  for (Thread& t : threads) ASSERT_TRUE(t.start([&] { ++count; }));
  // Destroying the elements joins their threads, so the count is final when it is compared.
  threads.clear();
  EXPECT_EQ(count, 32);
}

}  // namespace
}  // namespace vyx
