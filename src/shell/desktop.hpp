// The desktop shell as start-up sees it, whichever toolkit draws it (Qt 6 on Linux, the Win32 API
// on Windows): the toolkit started when a desktop answers, the window with its tray icon, and the
// toolkit's forms of the fatal message and the bell.
#pragma once

#include <functional>
#include <string>

#include "shell/model/api.hpp"

namespace shell {

struct ShellOptions {
  int port = 0;                                 // the service's HTTP port, reached over loopback
  std::function<void(const std::string&)> log;  // the service log
  std::function<void(int)> exit;                // the service's one way out of the process
  InstallFolderPicker installPicker;            // where /api/pick-folder finds the window's chooser
};

// Makes showFatal also show the toolkit's message box when a desktop is available. Call on the
// main thread before anything can fail.
void installFatalDialog();
// Starts the toolkit on the calling (main) thread. False when no desktop answered: the caller
// then stays headless.
bool startToolkit();
// Rings the bell from any thread.
void notifyIncoming();
// Builds the window and runs the message loop; the process ends inside. On the main thread,
// after startToolkit returned true.
[[noreturn]] void runWindow(const ShellOptions& opts);

}  // namespace shell
