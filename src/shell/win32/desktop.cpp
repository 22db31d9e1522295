// The Win32 form of the desktop shell (shell/desktop.hpp).
#include "shell/desktop.hpp"

#include <atomic>

#include "platform/desktop.hpp"
#include "platform/process.hpp"
#include "shell/win32/window.hpp"

namespace shell {

// The fatal message is the system's message box already (platform::showFatal).
void installFatalDialog() {}

bool startToolkit() {
  win32::becomeDpiAware();
  // A session whose desktop takes no windows (a service, wine without an X server) runs the
  // program without one: a trial window tells.
  HWND trial = ::CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                 ::GetModuleHandleW(nullptr), nullptr);
  if (!trial) return false;
  ::DestroyWindow(trial);
  return true;
}

namespace {
std::atomic<win32::MainWindow*> theWindow{nullptr};  // once built; it lives until the process ends
}  // namespace

void notify(const std::string& title, const std::string& text) {
  win32::MainWindow* w = theWindow.load();
  if (!w) return platform::beep();
  w->post([w, title, text] {
    if (!w->notify(title, text)) platform::beep();
  });
}

void runWindow(const ShellOptions& opts) {
  win32::MainWindow* window = buildWindow(opts, [&] {
    win32::WindowOptions wo;
    wo.api.port = opts.port;
    wo.exit = opts.exit;
    wo.installPicker = opts.installPicker;
    return new win32::MainWindow(wo);
  });
  theWindow = window;
  // A later start of the program brings this window to the front.
  platform::listenForLaterStarts([window] { window->post([window] { window->bringToFront(); }); });
  // A start the user made shows the window in front, as the first start after installing does
  // (the start at logon stays in the tray); without a notification area the hidden window could
  // never be reached.
  if (opts.showAtStart)
    window->bringToFront();
  else if (!window->trayShown)
    window->showWindow();
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (::IsDialogMessageW(window->hwnd, &msg)) continue;  // Tab between the controls
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  opts.exit(0);
  platform::exitNow(0);
}

}  // namespace shell
