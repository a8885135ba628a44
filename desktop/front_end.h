// The desktop front end's logic: the menu and its commands, the texts of its boxes, the configuration
// viewer's text, the window title from the connection count and the program's course from server start to
// exit. Toolkit calls go through Toolkit (desktop/toolkit.h).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/toolkit.h"

namespace vyx {

inline constexpr const char* kBoxTitle = "Morlat Vyx Server 2.0";
inline constexpr const char* kIdleTitle = "Vyx Idle";
inline constexpr const char* kViewerTitle = "Vyx.INI";
// The class name of every window of the program, which window managers group and find it by.
inline constexpr const char* kWindowClass = "VyxServer";
inline constexpr const char* kExitQuestion =
    "Closing Vyx Server will disable Vyx for all web accesses. Are you sure that you want to close Vyx "
    "Server?";
inline constexpr const char* kSupportSiteAddress = "the address your Vyx supplier gave you.";
inline constexpr const char* kMaskedValue = "********";

enum MenuCommand : int {
  kCommandHelpTopics = 40002,
  kCommandAbout = 40004,
  kCommandOpenIni = 40005,
  kCommandRefreshIni = 40006,
  kCommandExit = 40007,
};

struct MenuEntry {
  const char* popup;
  const char* label;
  int command;
  bool separator_after;
};

// The main window's menu in its order.
inline constexpr MenuEntry kMainMenu[] = {
    {"File", "&Open Vyx.INI", kCommandOpenIni, false},
    {"File", "&Refresh Vyx.INI", kCommandRefreshIni, true},
    {"File", "&Exit", kCommandExit, false},
    {"Help", "&Help Topics", kCommandHelpTopics, true},
    {"Help", "&About Morlat Vyx", kCommandAbout, false},
};
// The viewer's menu.
inline constexpr MenuEntry kViewerMenu[] = {{"File", "&Exit", kCommandExit, false}};

// The splash: what is written where, in which font and colour, inside the window below its menu bar.
enum class SplashFont { kMaker, kSmall, kName, kVersion, kNote, kNotice };
struct SplashFontSpec {
  SplashFont font;
  int height, width;  // the cell; width 0 for the system's variable-pitch font
  bool serif;
};
inline constexpr SplashFontSpec kSplashFonts[] = {
    {SplashFont::kMaker, 28, 14, true}, {SplashFont::kSmall, 14, 12, true},
    {SplashFont::kName, 32, 16, true},  {SplashFont::kVersion, 24, 12, true},
    {SplashFont::kNote, 20, 10, true},  {SplashFont::kNotice, 16, 0, false},
};
struct Rgb {
  unsigned char r, g, b;
};
inline constexpr Rgb kSplashTitleColour{0, 230, 230};
inline constexpr Rgb kSplashNoteColour{192, 192, 255};
inline constexpr Rgb kSplashNoticeColour{255, 255, 0};
struct SplashText {
  int x, y;  // the top left of the text's cell
  SplashFont font;
  Rgb colour;
  const char* text;
};
inline constexpr SplashText kSplashTexts[] = {
    {10, 10, SplashFont::kMaker, kSplashTitleColour, "Morlat"},
    {160, 12, SplashFont::kSmall, kSplashTitleColour, "TM"},
    {10, 40, SplashFont::kName, kSplashTitleColour, "Vyx"},
    {96, 45, SplashFont::kSmall, kSplashTitleColour, "TM"},
    {10, 75, SplashFont::kVersion, kSplashTitleColour, "Server Version 2.0"},
    {40, 145, SplashFont::kNote, kSplashNoteColour, "In order to use Vyx, Please leave"},
    {80, 165, SplashFont::kNote, kSplashNoteColour, "this program running"},
    {70, 215, SplashFont::kNotice, kSplashNoticeColour, "This program is protected by copyright law."},
    {70, 235, SplashFont::kNotice, kSplashNoticeColour, "Use it only as its licence allows."},
    {70, 255, SplashFont::kNotice, kSplashNoticeColour, "Copying it or passing it on without"},
    {70, 275, SplashFont::kNotice, kSplashNoticeColour, "leave may be against the law."},
    {70, 295, SplashFont::kNotice, kSplashNoticeColour, "All rights reserved."},
};
// The frame around the notice, drawn with a white pen.
inline constexpr int kSplashFrame[4] = {30, 200, 380, 320};  // left, top, right, bottom

std::string help_text();
std::string about_text();

// The widest line of a message box's text in pixels: with its icon, margins and buttons the box then fits an
// 800 by 600 screen.
inline constexpr int kMessageTextWidth = 400;

// The text with its lines broken at blanks so that none is wider than `width` as `measure` gives it; a word
// wider than that on its own is broken between characters. The text's own line ends stay.
std::string wrap_text(std::string_view text, int width, const std::function<int(std::string_view)>& measure);

// The window's icon: kIconSize by kIconSize pixels, three bytes (red, green, blue) each, row by row.
inline constexpr int kIconSize = 32;
const std::array<unsigned char, kIconSize * kIconSize * 3>& window_icon();

// "Vyx Current No. of Users: N".
std::string connection_title(int32_t count);

// A text for a toolkit label: every '@' doubled, so that none starts a symbol.
std::string escape_label(std::string_view text);

// The text of doruze.ini for the viewer: line ends as CR LF, the value of every key whose name ends in
// "password" (digits may follow, case ignored) as "********". False, with an empty text, when the file
// cannot be opened.
bool read_ini_text(std::string_view ini_path, std::string& text);

// The text with each CR LF as LF, for a toolkit that ends lines with LF.
std::string lf_line_ends(std::string_view text);

// Hands the connection count from the thread that changed it to the window's thread. store() keeps the
// newest count and wakes the window's thread, once until it has taken the count, and never waits. `wake`
// gives false when the wake could not be sent; the next store then tries again.
class CountHandOver {
 public:
  explicit CountHandOver(std::function<bool()> wake) : wake_(std::move(wake)) {}
  void store(int32_t count);
  // On the window's thread: the newest count when it changed since the last take.
  std::optional<int32_t> take();

 private:
  std::function<bool()> wake_;
  std::atomic<int32_t> count_{0};
  std::atomic<bool> pending_{false};
};

// The menu's commands.
class FrontEnd {
 public:
  FrontEnd(Toolkit& toolkit, std::function<int()> reload) : toolkit_(toolkit), reload_(std::move(reload)) {}
  // Runs a command of the menu; any other id is ignored.
  void command(int id);

 private:
  Toolkit& toolkit_;
  std::function<int()> reload_;
};

// The desktop program once its window is made: starts the server (1, or 0 on failure), then shows the window
// and runs its loop. A failed start shows no window, hands one line to `error_line` and gives 1.
int run_desktop(Toolkit& toolkit, const std::function<int()>& start,
                const std::function<void(const std::string&)>& error_line);

}  // namespace vyx
