// The desktop shell as start-up sees it: the Qt toolkit when a display answers, the window with
// its tray icon, and the toolkit's forms of the fatal message, the bell and the folder picker.
#pragma once

#include <functional>
#include <string>

#include "shell/model/api.hpp"

namespace shell::qt {

struct ShellOptions {
  int port = 0;                                 // the service's HTTP port, reached over loopback
  std::function<void(const std::string&)> log;  // the service log
  std::function<void(int)> exit;                // the service's one way out of the process
  InstallFolderPicker installPicker;            // where /api/pick-folder finds the window's chooser
};

// Makes showFatal also show a message box when a display is available. Call on the main thread
// before anything can fail.
void installFatalDialog();
// The fatal message box itself (the toolkit must be running on this thread).
void showFatalBox(const std::string& message);
// Starts the toolkit on the calling (main) thread. False when no window system answered: the
// caller then stays headless.
bool startToolkit();
// Rings the bell from any thread; the platform's bell until the toolkit runs.
void notifyIncoming();
// Builds the window and runs the message loop; the process ends inside. On the main thread,
// after startToolkit returned true.
[[noreturn]] void runWindow(const ShellOptions& opts);

}  // namespace shell::qt
