// What the window tests read from the X server and the drawing surface, without Xlib's macros.
#pragma once

#include <vector>

class Fl_Window;

namespace vyx::test {

struct SizeHints {
  int min_width, min_height, max_width, max_height;
};

// The window's least and greatest size as the window manager is told; false when either is not given.
bool size_hints(Fl_Window& window, SizeHints& hints);

// The splash drawn off-screen at that size: RGB bytes, row by row; empty on failure.
std::vector<unsigned char> draw_splash_offscreen(Fl_Window& window, int width, int height);

}  // namespace vyx::test
