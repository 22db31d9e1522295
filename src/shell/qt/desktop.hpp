// The Qt form of the desktop shell (shell/desktop.hpp): the toolkit when a display answers, the
// window with its tray icon, and the toolkit's forms of the fatal message, the bell and the
// folder picker.
#pragma once

#include <string>

#include "shell/desktop.hpp"

namespace shell::qt {

// The fatal message box itself (the toolkit must be running on this thread).
void showFatalBox(const std::string& message);
class MainWindow;
// Each later start of the program brings window (living until the process ends) to the front.
void bringUpOnLaterStarts(MainWindow* window);

}  // namespace shell::qt
