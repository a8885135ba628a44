// What the window tests read from the X server and the drawing surface, without Xlib's macros.
#pragma once

#include <string>
#include <vector>

class Fl_Window;

namespace vyx::test {

struct SizeHints {
  int min_width, min_height, max_width, max_height;
};

// The window's least and greatest size as the window manager is told; false when either is not given.
bool size_hints(Fl_Window& window, SizeHints& hints);

// The window's WM_CLASS as "name/class"; empty when it has none.
std::string window_class(Fl_Window& window);

// The window's first icon of _NET_WM_ICON: its width, its height, then a 0xAARRGGBB value per pixel, row by
// row; empty when it has none.
std::vector<unsigned long> window_icon_property(Fl_Window& window);

// The splash drawn off-screen at that size: RGB bytes, row by row; empty on failure.
std::vector<unsigned char> draw_splash_offscreen(Fl_Window& window, int width, int height);

}  // namespace vyx::test
