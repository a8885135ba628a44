// The few toolkit calls the desktop front end's logic makes. The FLTK view implements them; tests record
// them, so the logic runs without a display.
#pragma once

#include <string>

namespace vyx {

enum class BoxIcon { kInformation, kExclamation };

class Toolkit {
 public:
  virtual ~Toolkit() = default;

  // A message box with one OK button; returns when it is closed.
  virtual void show_message(BoxIcon icon, const std::string& title, const std::string& text) = 0;
  // A message box with Yes and No; true for Yes.
  virtual bool ask_yes_no(const std::string& title, const std::string& text) = 0;
  // The busy cursor over the main window, from begin to end.
  virtual void begin_busy() = 0;
  virtual void end_busy() = 0;
  // The modal configuration viewer with this text (CR LF line ends); returns when it is closed.
  virtual void show_ini_viewer(const std::string& text) = 0;
  // Shows the main window, then runs the event loop until quit(); the loop's exit code.
  virtual int show_and_run() = 0;
  virtual void quit() = 0;
};

}  // namespace vyx
