/*
 * Reads the monotonic clock and joins its seconds and nanoseconds into whole milliseconds.
 */
#include "platform/clock.h"

#include <time.h>

namespace vyx {

std::int64_t steady_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace vyx
