// Loaded templates kept between requests: a template file read, stripped of its comments and cut into the
// tokens that the runner and the tag executors read, once; kept by path and checked against its file with one
// stat before each use. And the kept tokens of block bodies, kept by their text. Both are bounded in memory
// and shared by all workers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "template/lexer.h"
#include "template/loader.h"

namespace vyx {

// Memory the two caches hold at most.
inline constexpr std::size_t kTemplateCacheBytes = 64u << 20;
inline constexpr std::size_t kBodyCacheBytes = 16u << 20;

// What identifies the content of a file without reading it.
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;  // status change: also moves on a rewrite that sets the old modification time again
  bool operator==(const FileStamp&) const = default;
};

// A template file as loading it gives it: the text without its comments (when `complete`), what stripping
// noted, and the text's kept tokens.
struct CompiledTemplate {
  std::string native_path;  // the path checked before each use
  FileStamp stamp;
  int64_t loaded_ns = 0;  // the real-time clock after the read
  bool complete = false;  // false: the text ended inside a comment and nothing of it runs
  StripNotes notes;
  std::string text;
  KeptTokens tokens;

  std::size_t memory_size() const {
    return sizeof(*this) + native_path.capacity() + text.capacity() + tokens.memory_size();
  }
};

// The template at `path` (internal form) as reading it now gives it: the kept one when its file is unchanged,
// else the file is read again. Null when the file cannot be opened or read or is not a regular file.
std::shared_ptr<const CompiledTemplate> load_compiled_template(std::string_view path);

// The kept tokens of a text (a block body), made the first time that text is asked for.
std::shared_ptr<const KeptTokens> kept_tokens_of(std::string_view text);

// Memory limits of the two caches, in bytes (the least recently used entries go first); for tests.
void set_template_cache_limits(std::size_t templates, std::size_t bodies);
// Entries held now; for tests.
std::size_t cached_template_count();

}  // namespace vyx
