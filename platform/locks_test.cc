/*
 * Checks that a lock is freed only by its last release, that the order rule answers as tabled, and
 * that a debug build aborts on a forbidden take.
 */
#include "platform/locks.h"

#include <gtest/gtest.h>

#include <thread>

namespace vyx {
namespace {

// The mutexes are recursive, so a try from the holding thread would succeed; only another thread
// can see the hold. The join comes before `got` is read.
bool free_for_another_thread(LockId id) {
  bool got = false;
  std::thread([&] {
    std::unique_lock lock(process_lock(id), std::try_to_lock);
    got = lock.owns_lock();
  }).join();
  return got;
}

TEST(LocksTest, ReentrantAndFreeOnceLeftAsOftenAsTaken) {
  init_process_locks();
  {
    ProcessLock outer(LockId::kFile);
    {
      ProcessLock inner(LockId::kFile);
      EXPECT_FALSE(free_for_another_thread(LockId::kFile));
    }
    // Two takes and one release leave one hold, so the inner scope's end must not free the mutex.
    EXPECT_FALSE(free_for_another_thread(LockId::kFile));
    EXPECT_TRUE(free_for_another_thread(LockId::kRuntime));
  }
  EXPECT_TRUE(free_for_another_thread(LockId::kFile));
}

TEST(LocksTest, OrderTable) {
  using L = LockId;
  struct Case {
    LockId held, next;
    bool allowed;
  } cases[] = {
      {L::kConfig, L::kFile, true},
      {L::kFile, L::kConfig, false},
      {L::kFile, L::kRuntime, true},
      {L::kRuntime, L::kFile, false},
      {L::kPreset, L::kRuntime, true},
      {L::kRuntime, L::kPreset, false},
      {L::kConnectionCount, L::kRuntime, true},
      {L::kRuntime, L::kRuntime, true},
      {L::kRandom, L::kFile, false},
      {L::kFile, L::kRandom, false},
      {L::kRandom, L::kRandom, true},
      {L::kConfig, L::kRuntime, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lock_order_allows(c.held, c.next), c.allowed)
        << static_cast<int>(c.held) << " then " << static_cast<int>(c.next);
  }
}

#ifndef NDEBUG
// EXPECT_DEATH runs the block in a child process, so the abort does not end the test run.
TEST(LocksDeathTest, DebugBuildStopsABrokenOrder) {
  EXPECT_DEATH(
      {
        ProcessLock file(LockId::kFile);
        ProcessLock config(LockId::kConfig);
      },
      "lock order broken: config_lock taken while holding file_lock");
}
#endif

}  // namespace
}  // namespace vyx
