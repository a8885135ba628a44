// Date and time functions: the clock they read, which tests replace.
#pragma once

#include <ctime>

namespace vyx {

using TimeSource = std::time_t (*)();

// The source of the current time of CurrentDateTime, CurrentTime, CurrentDate and DateDiff; null restores
// the system clock. Set before requests run (tests only).
void set_time_source(TimeSource source);

}  // namespace vyx
