#include "platform/malloc_arenas.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace vyx {
namespace {

// The arenas the allocator has made so far: one <heap> each in its report.
int arenas_made() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* report = ::open_memstream(&text, &size);
  if (report == nullptr) return -1;
  ::malloc_info(0, report);
  std::fclose(report);
  int count = 0;
  for (const char* at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) ++count;
  std::free(text);
  return count;
}

// Many threads that allocate at the same moment, each on its first allocation, make no arena past the cap
// (or past those made before it, which stay).
TEST(MallocArenasTest, ThreadsAllocatingTogetherMakeNoArenaPastTheCap) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator stands in for the C library's arenas";
#endif
  const int before = arenas_made();
  ASSERT_GT(before, 0);
  const int cap = limit_malloc_arenas();
  ASSERT_GE(cap, 2);
  const int threads = 8 * cap + 8;  // past the allocator's own bound of eight per CPU
  std::barrier all_allocated(threads);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&all_allocated] {
      std::string held(4096, 'x');  // the thread's first allocation takes its arena
      all_allocated.arrive_and_wait();
    });
  }
  for (std::thread& t : pool) t.join();
  EXPECT_LE(arenas_made(), std::max(before, cap));
}

}  // namespace
}  // namespace vyx
