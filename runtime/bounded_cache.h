// BoundedCache: a map from texts to shared, immutable values, bounded by their memory (least recently used
// out) and read by many threads at once.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/strings.h"

namespace vyx {

// Every request looks into such a cache, so the hit path must not make workers wait for each other: it takes
// the shared_mutex only shared (readers proceed together; only an insertion, such as a template loaded or
// changed, takes it exclusively), and it writes nothing shared but the value's use count. A sharded map
// would still send every request for one hot template to one shard's lock, and copy-on-write snapshots
// would copy the whole map on each insertion. The order of use is
// kept without a write per hit: each entry holds the epoch of its last use, and the epoch moves only when an
// entry is inserted, so a hot entry is written once per insertion at most. Values are handed out as
// shared_ptr, so an entry evicted or replaced while a request still runs it stays alive for that request.
template <class V>
class BoundedCache {
 public:
  explicit BoundedCache(std::size_t limit) : limit_(limit) {}

  std::shared_ptr<const V> find(std::string_view key) const {
    std::shared_lock lock(mutex_);
    const auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    const uint64_t epoch = epoch_.load(std::memory_order_relaxed);
    if (it->second.used.load(std::memory_order_relaxed) != epoch)
      it->second.used.store(epoch, std::memory_order_relaxed);
    return it->second.value;
  }

  void put(std::string_view key, std::shared_ptr<const V> value, std::size_t bytes) {
    bytes += key.size() + sizeof(Slot);
    std::unique_lock lock(mutex_);
    erase_locked(key);
    if (bytes > limit_) return;  // larger than the whole cache: used once, not kept
    const uint64_t epoch = epoch_.fetch_add(1, std::memory_order_relaxed) + 1;
    map_.try_emplace(std::string(key), std::move(value), bytes, epoch);
    used_bytes_ += bytes;
    if (used_bytes_ > limit_) evict_locked();
  }

  void erase(std::string_view key) {
    std::unique_lock lock(mutex_);
    erase_locked(key);
  }

  void set_limit(std::size_t limit) {
    std::unique_lock lock(mutex_);
    limit_ = limit;
    if (used_bytes_ > limit_) evict_locked();
  }

  std::size_t count() const {
    std::shared_lock lock(mutex_);
    return map_.size();
  }

 private:
  struct Slot {
    Slot(std::shared_ptr<const V> v, std::size_t b, uint64_t u) : value(std::move(v)), bytes(b), used(u) {}
    std::shared_ptr<const V> value;
    std::size_t bytes;
    mutable std::atomic<uint64_t> used;
  };

  void erase_locked(std::string_view key) {
    const auto it = map_.find(key);
    if (it == map_.end()) return;
    used_bytes_ -= it->second.bytes;
    map_.erase(it);
  }

  // Drops the least recently used entries down to three quarters of the limit, so that a full cache sorts
  // its entries once per many insertions rather than on each.
  void evict_locked() {
    using Iterator = typename Map::iterator;
    std::vector<std::pair<uint64_t, Iterator>> order;
    order.reserve(map_.size());
    for (auto it = map_.begin(); it != map_.end(); ++it)
      order.emplace_back(it->second.used.load(std::memory_order_relaxed), it);
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const std::size_t target = limit_ / 4 * 3;
    for (const auto& [used, it] : order) {
      if (used_bytes_ <= target) break;
      used_bytes_ -= it->second.bytes;
      map_.erase(it);
    }
  }

  using Map = std::unordered_map<std::string, Slot, TextHash, std::equal_to<>>;
  mutable std::shared_mutex mutex_;
  Map map_;
  std::atomic<uint64_t> epoch_{1};
  std::size_t used_bytes_ = 0;
  std::size_t limit_;
};

}  // namespace vyx
