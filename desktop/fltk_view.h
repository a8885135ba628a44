// The desktop window in FLTK: the fixed-size status window with its menu bar and splash, the message boxes,
// the modal configuration viewer and the busy cursor. Only the thread that made the view calls it; the
// connection counter hands it the count through count_observer().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "desktop/front_end.h"
#include "desktop/toolkit.h"

class Fl_Double_Window;
class Fl_Menu_Bar;
class Fl_Widget;

namespace vyx {

inline constexpr int kWindowX = 112, kWindowY = 36, kWindowWidth = 415, kWindowHeight = 407;
inline constexpr int kMenuBarHeight = 25;

// Draws the splash with its top left at (left, top) in the current drawing surface.
void draw_splash(int left, int top, int width, int height);

class FltkView final : public Toolkit {
 public:
  // Opens the display and makes the main window, titled "Vyx Idle", not shown yet. `reload` is the menu's
  // configuration reload.
  explicit FltkView(std::function<int()> reload);
  ~FltkView() override;

  // For the connection counter: stores the count and wakes this view's thread, which sets the title.
  std::function<void(int32_t)> count_observer();
  // Sets the title from a count handed over, if any (the loop does this on its own).
  void apply_count();

  Fl_Double_Window& window() { return *window_; }
  Fl_Menu_Bar& menu_bar() { return *menu_bar_; }
  FrontEnd& front_end() { return front_end_; }

  void show_message(BoxIcon icon, const std::string& title, const std::string& text) override;
  bool ask_yes_no(const std::string& title, const std::string& text) override;
  void begin_busy() override;
  void end_busy() override;
  void show_ini_viewer(const std::string& text) override;
  int show_and_run() override;
  void quit() override;
  bool quit_requested() const { return quit_; }

 private:
  static void on_menu(Fl_Widget* bar, void* command);
  static void on_window(Fl_Widget* window, void* view);
  static void on_count(void* view);

  FrontEnd front_end_;
  CountHandOver hand_over_;
  std::unique_ptr<Fl_Double_Window> window_;
  Fl_Menu_Bar* menu_bar_ = nullptr;  // owned by the window
  bool quit_ = false;
};

}  // namespace vyx
