// A steady clock in milliseconds for time-outs and elapsed times; it never goes back when the wall clock is
// set.
#pragma once

#include <cstdint>

namespace vyx {

// Milliseconds since an arbitrary fixed point (system start).
std::int64_t steady_ms();

}  // namespace vyx
