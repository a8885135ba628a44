// The six process-wide locks: re-entrant, created first in main in a fixed order, never destroyed.
// Debug builds check the order in which a thread takes them.
#pragma once

#include <mutex>

namespace vyx {

enum class LockId { kRandom, kConnectionCount, kFile, kRuntime, kConfig, kPreset };

// Creates the six locks in their fixed order; call once, first thing in main. Later calls do nothing.
void init_process_locks();

std::recursive_mutex& process_lock(LockId id);

// Takes one lock for a scope; in debug builds aborts on a take that breaks the lock order
// (config < file < runtime; preset and connection-count < runtime; random alone).
class ProcessLock {
 public:
  explicit ProcessLock(LockId id);
  ~ProcessLock();
  ProcessLock(const ProcessLock&) = delete;
  ProcessLock& operator=(const ProcessLock&) = delete;

 private:
  LockId id_;
};

// Whether taking `next` while this thread holds `held` keeps the lock order.
bool lock_order_allows(LockId held, LockId next);

}  // namespace vyx
