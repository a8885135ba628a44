#include "platform/locks.h"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace vyx {
namespace {

constexpr int kLockCount = 6;

// Never destroyed: detached threads may still take a lock while the process exits.
std::array<std::recursive_mutex*, kLockCount>& lock_table() {
  static auto* table = [] {
    auto* t = new std::array<std::recursive_mutex*, kLockCount>{};
    for (auto& m : *t) m = new std::recursive_mutex;
    return t;
  }();
  return *table;
}

[[maybe_unused]] const char* lock_name(LockId id) {
  static constexpr const char* kNames[kLockCount] = {"random_lock",  "connection_count_lock", "file_lock",
                                                     "runtime_lock", "config_lock",           "preset_lock"};
  return kNames[static_cast<int>(id)];
}

#ifndef NDEBUG
// How often this thread holds each lock (re-entrant takes count).
thread_local std::array<int, kLockCount> held_count{};

void check_order(LockId next) {
  if (held_count[static_cast<int>(next)] > 0) return;  // re-entry is always allowed
  for (int i = 0; i < kLockCount; ++i) {
    if (held_count[i] > 0 && !lock_order_allows(static_cast<LockId>(i), next)) {
      std::fprintf(stderr, "lock order broken: %s taken while holding %s\n", lock_name(next),
                   lock_name(static_cast<LockId>(i)));
      std::abort();
    }
  }
}
#endif

}  // namespace

void init_process_locks() {
  (void)lock_table();
}

std::recursive_mutex& process_lock(LockId id) {
  return *lock_table()[static_cast<int>(id)];
}

bool lock_order_allows(LockId held, LockId next) {
  if (held == next) return true;
  if (held == LockId::kRandom || next == LockId::kRandom) return false;  // random is taken alone
  if (held == LockId::kRuntime) return false;                            // runtime is innermost
  if (held == LockId::kFile && next == LockId::kConfig) return false;    // config before file
  return true;
}

ProcessLock::ProcessLock(LockId id) : id_(id) {
#ifndef NDEBUG
  check_order(id);
#endif
  process_lock(id).lock();
#ifndef NDEBUG
  ++held_count[static_cast<int>(id)];
#endif
}

ProcessLock::~ProcessLock() {
#ifndef NDEBUG
  --held_count[static_cast<int>(id_)];
#endif
  process_lock(id_).unlock();
}

}  // namespace vyx
