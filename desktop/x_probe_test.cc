// What the window tests read from the X server and the drawing surface. Kept apart from GoogleTest, whose
// names Xlib's macros would break.
#include "desktop/x_probe_test.h"

#include <FL/Fl.H>
#include <FL/Fl_Window.H>
#include <FL/fl_draw.H>
#include <FL/x.H>
#include <X11/Xutil.h>

#include <memory>

#include "desktop/fltk_view.h"

namespace vyx::test {

bool size_hints(Fl_Window& window, SizeHints& out) {
  XSizeHints hints{};
  long supplied = 0;
  if (XGetWMNormalHints(fl_display, fl_xid(&window), &hints, &supplied) == 0) return false;
  if ((hints.flags & PMinSize) == 0 || (hints.flags & PMaxSize) == 0) return false;
  out = {hints.min_width, hints.min_height, hints.max_width, hints.max_height};
  return true;
}

std::vector<unsigned char> draw_splash_offscreen(Fl_Window& window, int width, int height) {
  window.make_current();
  Fl_Offscreen offscreen = fl_create_offscreen(width, height);
  fl_begin_offscreen(offscreen);
  draw_splash(0, 0, width, height);
  std::unique_ptr<uchar[]> image(fl_read_image(nullptr, 0, 0, width, height));
  fl_end_offscreen();
  fl_delete_offscreen(offscreen);
  if (!image) return {};
  return std::vector<unsigned char>(image.get(), image.get() + static_cast<std::size_t>(width) * height * 3);
}

}  // namespace vyx::test
