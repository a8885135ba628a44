// What the window tests read from the X server and the drawing surface. Kept apart from GoogleTest, whose
// names Xlib's macros would break.
#include "desktop/x_probe_test.h"

#include <FL/Fl.H>
#include <FL/Fl_Window.H>
#include <FL/fl_draw.H>
#include <FL/x.H>
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <memory>
#include <string>
#include <vector>

#include "desktop/fltk_view.h"

namespace vyx::test {

// The window must have been shown already, since fl_xid has no X window to name before that.
bool size_hints(Fl_Window& window, SizeHints& out) {
  XSizeHints hints{};
  long supplied = 0;
  if (XGetWMNormalHints(fl_display, fl_xid(&window), &hints, &supplied) == 0) return false;
  // A field of the hints means something only when its flag is set, so both limits must be
  // flagged.
  if ((hints.flags & PMinSize) == 0 || (hints.flags & PMaxSize) == 0) return false;
  out = {hints.min_width, hints.min_height, hints.max_width, hints.max_height};
  return true;
}

std::string window_class(Fl_Window& window) {
  XClassHint hint{};
  if (XGetClassHint(fl_display, fl_xid(&window), &hint) == 0) return {};
  // Xlib allocated both names for the caller, so they are copied before XFree; a null name counts
  // as empty, giving "name/" or "/class".
  std::string both = std::string(hint.res_name != nullptr ? hint.res_name : "") + "/" +
                     (hint.res_class != nullptr ? hint.res_class : "");
  XFree(hint.res_name);
  XFree(hint.res_class);
  return both;
}

std::vector<unsigned long> window_icon_property(Fl_Window& window) {
  const Atom name = XInternAtom(fl_display, "_NET_WM_ICON", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // Reads from offset 0, without deleting the property, up to 1 << 20 units of 32 bits.
  if (XGetWindowProperty(fl_display, fl_xid(&window), name, 0, 1L << 20, False, XA_CARDINAL, &type, &format,
                         &count, &after, &data) != Success ||
      data == nullptr)
    return {};
  // 32-bit items come as longs, which may carry the sign of the item.
  const auto* items = reinterpret_cast<const unsigned long*>(data);
  std::vector<unsigned long> icon;
  // The count is checked before the two size items are read, then against the pixels they promise:
  // a 16 by 16 icon needs 2 + 256 = 258 items.
  if (format == 32 && count >= 2 && count >= 2 + items[0] * items[1]) {
    for (unsigned long i = 0; i < 2 + items[0] * items[1]; ++i) icon.push_back(items[i] & 0xFFFFFFFFul);
  }
  XFree(data);
  return icon;
}

std::vector<unsigned char> draw_splash_offscreen(Fl_Window& window, int width, int height) {
  // FLTK creates the off-screen surface to match the current window, so one has to be current
  // first.
  window.make_current();
  Fl_Offscreen offscreen = fl_create_offscreen(width, height);
  fl_begin_offscreen(offscreen);
  draw_splash(0, 0, width, height);
  // The pixels must be read before fl_end_offscreen, while the surface is still the drawing
  // target; the caller owns the returned array.
  std::unique_ptr<uchar[]> image(fl_read_image(nullptr, 0, 0, width, height));
  fl_end_offscreen();
  fl_delete_offscreen(offscreen);
  if (!image) return {};
  return std::vector<unsigned char>(image.get(), image.get() + static_cast<std::size_t>(width) * height * 3);
}

}  // namespace vyx::test
