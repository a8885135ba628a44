// Displays and tools for tests of windows: a private Xvfb for this test process (its display number chosen by
// Xvfb itself, so tests running side by side never share one) with a screen of 800 by 600, the smallest the
// windows must fit, or else the display of $DISPLAY; and a runner for X tools such as xdotool with a time
// limit.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vyx::test {

// True when a display can be used; DISPLAY then names it. The private Xvfb ends with the process.
bool ensure_display();

// Window tests skip only where no display can be had and CI is unset; under CI they fail instead.
#define VYX_REQUIRE_DISPLAY()                                              \
  do {                                                                     \
    if (!::vyx::test::ensure_display()) {                                  \
      if (std::getenv("CI") != nullptr) FAIL() << "no X display under CI"; \
      GTEST_SKIP() << "no X display (set DISPLAY or install xvfb)";        \
    }                                                                      \
  } while (0)

struct ToolRun {
  int status = -1;  // the exit status; -1 when the tool could not run or did not end in time (then killed)
  std::string out;  // its standard output
};

// Runs a program (looked up on PATH, no shell), waiting at most timeout_ms.
ToolRun run_tool(const std::vector<std::string>& args, int timeout_ms);

// True when the program is found on PATH.
bool have_tool(const std::string& name);

}  // namespace vyx::test
