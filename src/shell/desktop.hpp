// The desktop shell as start-up sees it, whichever toolkit draws it (Qt 6 on Linux, the Win32 API
// on Windows): the toolkit started when a desktop answers, the window with its tray icon, and the
// toolkit's forms of the fatal message and the bell.
#pragma once

#include <functional>
#include <string>

#include "platform/process.hpp"
#include "shell/model/api.hpp"
#include "shell/model/window_actions.hpp"

namespace shell {

struct ShellOptions {
  int port = 0;                                 // the service's HTTP port, reached over loopback
  std::function<void(const std::string&)> log;  // the service log
  std::function<void(int)> exit;                // the service's one way out of the process
  InstallFolderPicker installPicker;            // where /api/pick-folder finds the window's chooser
  // A start the user made (not the one at logon, which asks for the tray alone): the window comes
  // up in front at once. The Qt shell starts in the tray either way.
  bool showAtStart = false;
};

// Makes showFatal also show the toolkit's message box when a desktop is available. Call on the
// main thread before anything can fail.
void installFatalDialog();
// Starts the toolkit on the calling (main) thread. False when no desktop answered: the caller
// then stays headless.
bool startToolkit();
// Tells the user something from any thread: the tray's notification with its title and line
// where there is one, else the bell.
void notify(const std::string& title, const std::string& text);
// Builds the window and runs the message loop; the process ends inside. On the main thread,
// after startToolkit returned true.
[[noreturn]] void runWindow(const ShellOptions& opts);

// A window that could not be built: the failure goes to the log and to the fatal message, and
// the process ends with status 1.
[[noreturn]] inline void windowFailed(const ShellOptions& opts, const std::string& logged,
                                      const std::string& shown) {
  if (opts.log) opts.log(logged);
  platform::showFatal(shown + "\n\n请把此提示文字及程序目录下 server.log 的内容发给开发者排查。");
  opts.exit(1);
  platform::exitNow(1);  // exit is the service's and does not come back; this only says so
}

// Builds the view's window with make() (it lives until the process ends); when that throws,
// windowFailed with the texts for the scroll view or for the window.
template <class Make>
auto buildWindow(const ShellOptions& opts, Make make) -> decltype(make()) {
  try {
    return make();
  } catch (const ScrollViewError& e) {
    windowFailed(opts, std::string("创建滚动容器失败：") + e.what(),
                 std::string("创建界面失败：") + e.what());
  } catch (const std::exception& e) {
    windowFailed(opts, std::string("创建窗口失败：") + e.what(), std::string("创建窗口失败：") + e.what());
  }
}

}  // namespace shell
