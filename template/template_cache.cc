#include "template/template_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/path.h"
#include "platform/share.h"
#include "runtime/strings.h"

namespace vyx {
namespace {

// How long after its last change a file is not yet trusted by its stamp. File systems keep times in steps
// of the kernel's coarse clock (a few milliseconds; whole seconds on some, two on FAT), so two writes of the
// same size within one step leave the same stamp, nanoseconds or not. A file whose status change time (which
// no program can set back, unlike the modification time) is that close to the moment it was read is read
// again on its next use instead; once a template was read more than this after its last change, every later
// write gives it a later change time, which the stamp shows. What no stat can show: the system clock set
// back, or a writer on another machine whose clock lags ours by more than this.
constexpr int64_t kSettleNs = 2'000'000'000;

int64_t ns_of(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

int64_t now_ns() {
  struct timespec t {};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return ns_of(t);
}

FileStamp stamp_of(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
          static_cast<int64_t>(st.st_size), ns_of(st.st_mtim), ns_of(st.st_ctim)};
}

// A map of shared, immutable values bounded by their memory, least recently used out.
//
// Every request looks here, so the hit path must not make workers wait for each other: it takes the
// shared_mutex only shared (readers proceed together; only an insertion, that is a template loaded or
// changed, takes it exclusively), and it writes nothing shared but the value's use count. The order of use is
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

// Never destroyed: a worker may still run a template while the process exits.
BoundedCache<CompiledTemplate>& templates() {
  static auto* cache = new BoundedCache<CompiledTemplate>(kTemplateCacheBytes);
  return *cache;
}

BoundedCache<KeptTokens>& bodies() {
  static auto* cache = new BoundedCache<KeptTokens>(kBodyCacheBytes);
  return *cache;
}

// Whether a kept template is what reading its file now would give.
bool still_current(const CompiledTemplate& t) {
  if (t.loaded_ns - t.stamp.changed_ns <= kSettleNs) return false;
  struct stat st {};
  if (::stat(t.native_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // An open that denies reading would make reading it afresh fail: that is left to the read.
  return stamp_of(st) == t.stamp && share_allows_read(st.st_dev, st.st_ino);
}

std::shared_ptr<const CompiledTemplate> compile_template_file(std::string_view path) {
  auto t = std::make_shared<CompiledTemplate>();
  std::string raw;
  struct stat st {};
  if (!read_text_file(path, raw, &st)) return nullptr;
  t->loaded_ns = now_ns();
  t->native_path = native_path(path);
  t->stamp = stamp_of(st);
  t->complete = strip_comments(raw, t->text, t->notes) == 1;
  if (t->complete) keep_tokens(t->text, t->tokens);
  t->text.shrink_to_fit();
  return t;
}

}  // namespace

std::shared_ptr<const CompiledTemplate> load_compiled_template(std::string_view path) {
  BoundedCache<CompiledTemplate>& cache = templates();
  if (auto kept = cache.find(path); kept && still_current(*kept)) return kept;
  std::shared_ptr<const CompiledTemplate> fresh = compile_template_file(path);
  if (!fresh) {
    cache.erase(path);
    return nullptr;
  }
  cache.put(path, fresh, fresh->memory_size());
  return fresh;
}

std::shared_ptr<const KeptTokens> kept_tokens_of(std::string_view text) {
  BoundedCache<KeptTokens>& cache = bodies();
  if (auto kept = cache.find(text)) return kept;
  auto tokens = std::make_shared<KeptTokens>();
  keep_tokens(text, *tokens);
  cache.put(text, tokens, tokens->memory_size());
  return tokens;
}

void set_template_cache_limits(std::size_t templates_bytes, std::size_t bodies_bytes) {
  templates().set_limit(templates_bytes);
  bodies().set_limit(bodies_bytes);
}

std::size_t cached_template_count() {
  return templates().count();
}

}  // namespace vyx
