/*
 * Shows the desktop front end with FLTK: a main window of fixed size with a menu and a splash
 * picture, message boxes and a modal text viewer. A menu choice goes to the front end as a command
 * number, and the front end was given this view to show its results through. Connection counts may
 * come from other threads, so they are only stored there and a wake-up lets the event loop put
 * them in the title. Everything else belongs on the thread that built the view and runs its loop,
 * until the quit flag ends it.
 */
#include "desktop/fltk_view.h"

#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Menu_Bar.H>
#include <FL/Fl_RGB_Image.H>
#include <FL/Fl_Text_Buffer.H>
#include <FL/Fl_Text_Display.H>
#include <FL/Fl_Widget.H>
#include <FL/fl_ask.H>
#include <FL/fl_draw.H>
#include <FL/x.H>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace vyx {
namespace {

// The viewer's size and place, in pixels from its dialog units, and from the main window's corner.
constexpr int kViewerX = 70, kViewerY = 100, kViewerWidth = 714, kViewerHeight = 524;
// The message boxes' font, which their texts are measured in.
constexpr Fl_Font kMessageFont = FL_HELVETICA;
constexpr Fl_Fontsize kMessageSize = 14;

const SplashFontSpec& font_spec(SplashFont font) {
  for (const SplashFontSpec& spec : kSplashFonts)
    if (spec.font == font) return spec;
  // A font missing from the table is drawn as its first entry, so the table must not be empty.
  return kSplashFonts[0];
}

class SplashBox : public Fl_Widget {
 public:
  SplashBox(int x, int y, int w, int h) : Fl_Widget(x, y, w, h) {}
  // FLTK draws a child in its window's coordinates, so the widget's own position is passed along
  // and not 0, 0.
  void draw() override { draw_splash(x(), y(), w(), h()); }
};

void add_menu(Fl_Menu_Bar& bar, const MenuEntry* begin, const MenuEntry* end, Fl_Callback* callback) {
  for (const MenuEntry* entry = begin; entry != end; ++entry) {
    // FLTK splits the path at each slash into submenus, so a slash within a label would open a
    // further level.
    const std::string path = std::string(entry->popup) + "/" + entry->label;
    // The command number travels in the callback's pointer argument and is turned back into a
    // number in on_menu; it is never used as an address.
    bar.add(path.c_str(), 0, callback, reinterpret_cast<void*>(static_cast<intptr_t>(entry->command)),
            entry->separator_after ? FL_MENU_DIVIDER : 0);
  }
}

// Hiding is enough: it ends the loop in show_ini_viewer, which owns the window and destroys it.
void close_viewer(Fl_Widget*, void* viewer) {
  static_cast<Fl_Window*>(viewer)->hide();
}

// The text as a message box shows it: wrapped in the boxes' font to their width, '@' kept literal.
std::string box_text(std::string_view text) {
  // fl_width measures in the current font, so the font must be set before the text is wrapped.
  fl_font(kMessageFont, kMessageSize);
  // Escaping follows wrapping, so the escapes do not count towards a line's width.
  return escape_label(wrap_text(text, kMessageTextWidth, [](std::string_view line) {
    // The length is passed because a piece of the text has no terminator of its own. Adding 0.5
    // rounds to the nearest pixel: 41.6 becomes 42.
    return static_cast<int>(fl_width(line.data(), static_cast<int>(line.size())) + 0.5);
  }));
}

// The class name and icon of every window the program makes, message boxes included.
void set_window_identity() {
  // Runs before the main window is made, as these defaults are for windows made later.
  Fl_Window::default_xclass(kWindowClass);
  const Fl_RGB_Image icon(window_icon().data(), kIconSize, kIconSize, 3);
  Fl_Window::default_icon(&icon);  // copied
}

}  // namespace

void draw_splash(int left, int top, int width, int height) {
  fl_push_clip(left, top, width, height);
  fl_color(FL_WHITE);
  fl_rectf(left, top, width, height);
  for (const SplashText& text : kSplashTexts) {
    const SplashFontSpec& spec = font_spec(text.font);
    // A cell height holds the font's internal leading above the letters.
    fl_font(spec.serif ? FL_TIMES : FL_HELVETICA, spec.serif ? spec.height * 7 / 8 : 12);
    fl_color(fl_rgb_color(text.colour.r, text.colour.g, text.colour.b));
    // FLTK places text by its baseline, while the table gives the top of the cell: with y 10,
    // height 20 and descent 4 the baseline lies 26 below the top.
    fl_draw(text.text, left + text.x, top + text.y + fl_height() - fl_descent());
  }
  fl_color(FL_WHITE);
  fl_rect(left + kSplashFrame[0], top + kSplashFrame[1], kSplashFrame[2] - kSplashFrame[0],
          kSplashFrame[3] - kSplashFrame[1]);
  fl_pop_clip();
}

// The hand-over's wake function reports success, which Fl::awake gives as 0.
FltkView::FltkView(std::function<int()> reload)
    : front_end_(*this, std::move(reload)), hand_over_([this] { return Fl::awake(on_count, this) == 0; }) {
  Fl::lock();  // lets other threads wake the loop
  fl_open_display();
  set_window_identity();
  fl_close = "OK";
  fl_message_font(kMessageFont, kMessageSize);
  window_ = std::make_unique<Fl_Double_Window>(kWindowX, kWindowY, kWindowWidth, kWindowHeight, kIdleTitle);
  // Constructing the window made it the current group, so this bar and the splash box join it and
  // are deleted with it.
  menu_bar_ = new Fl_Menu_Bar(0, 0, kWindowWidth, kMenuBarHeight);
  // The menu items' argument is taken by the command number, so the view is reached through the
  // bar.
  menu_bar_->user_data(this);
  add_menu(*menu_bar_, std::begin(kMainMenu), std::end(kMainMenu), on_menu);
  new SplashBox(0, kMenuBarHeight, kWindowWidth, kWindowHeight - kMenuBarHeight);
  window_->end();
  window_->color(FL_WHITE);
  // Equal least and greatest sizes keep the user from resizing the window.
  window_->size_range(kWindowWidth, kWindowHeight, kWindowWidth, kWindowHeight);
  window_->callback(on_window, this);
}

FltkView::~FltkView() = default;

// The function holds a plain pointer to the view, so it must not be called once the view is gone.
std::function<void(int32_t)> FltkView::count_observer() {
  return [this](int32_t count) { hand_over_.store(count); };
}

// Finding no count is normal when an earlier wake-up already took it. The title is copied, as the
// string ends with the statement.
void FltkView::apply_count() {
  if (const std::optional<int32_t> count = hand_over_.take())
    window_->copy_label(connection_title(*count).c_str());
}

void FltkView::on_count(void* view) {
  static_cast<FltkView*>(view)->apply_count();
}

void FltkView::on_menu(Fl_Widget* bar, void* command) {
  auto* view = static_cast<FltkView*>(bar->user_data());
  view->front_end_.command(static_cast<int>(reinterpret_cast<intptr_t>(command)));
}

void FltkView::on_window(Fl_Widget*, void* view) {
  // Escape asks the window to close; only the close box ends the program.
  if (Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape) return;
  static_cast<FltkView*>(view)->quit();
}

void FltkView::show_message(BoxIcon icon, const std::string& title, const std::string& text) {
  fl_message_title(title.c_str());
  const std::string shown = box_text(text);
  if (icon == BoxIcon::kExclamation) {
    // The text goes in as an argument, so a percent sign in it is not read as a format.
    fl_alert("%s", shown.c_str());
  } else {
    fl_message("%s", shown.c_str());
  }
}

bool FltkView::ask_yes_no(const std::string& title, const std::string& text) {
  fl_message_title(title.c_str());
  // The result is the button's index, so only Yes gives 1; closing the box with Escape gives 0 and
  // counts as No.
  return fl_choice("%s", fl_no, fl_yes, nullptr, box_text(text).c_str()) == 1;
}

void FltkView::begin_busy() {
  window_->cursor(FL_CURSOR_WAIT);
  // The loop does not run during the work that follows, so the cursor change is sent out now.
  Fl::flush();
}

void FltkView::end_busy() {
  window_->cursor(FL_CURSOR_DEFAULT);
}

void FltkView::show_ini_viewer(const std::string& text) {
  Fl_Text_Buffer buffer;  // outlives the display that shows it
  Fl_Double_Window viewer(window_->x() + kViewerX, window_->y() + kViewerY, kViewerWidth, kViewerHeight,
                          kViewerTitle);
  auto* bar = new Fl_Menu_Bar(0, 0, kViewerWidth, kMenuBarHeight);
  for (const MenuEntry& entry : kViewerMenu) {
    const std::string path = std::string(entry.popup) + "/" + entry.label;
    // Each entry closes the viewer, whatever its command.
    bar->add(path.c_str(), 0, close_viewer, &viewer);
  }
  auto* display = new Fl_Text_Display(0, kMenuBarHeight, kViewerWidth, kViewerHeight - kMenuBarHeight);
  viewer.end();
  buffer.text(lf_line_ends(text).c_str());
  display->buffer(&buffer);
  // Modal, so the main window takes no input while the loop below waits for the viewer to close.
  viewer.set_modal();
  viewer.show();
  while (viewer.shown()) Fl::wait();
}

int FltkView::show_and_run() {
  window_->show();
  while (!quit_) Fl::wait(1e20);
  return 0;
}

void FltkView::quit() {
  // Only sets the flag; show_and_run returns once the callback in progress has ended.
  quit_ = true;
}

}  // namespace vyx
