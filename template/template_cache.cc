#include "template/template_cache.h"

#include <sys/stat.h>

#include <ctime>

#include "platform/path.h"
#include "platform/share.h"
#include "runtime/bounded_cache.h"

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
