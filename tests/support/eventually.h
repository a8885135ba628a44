// eventually: a test's wait for a condition it needs, polled, with a limit that only a fault reaches.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace vyx::test {

// Polls until `done`; false when it never came within `limit` (a safety net only).
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace vyx::test
