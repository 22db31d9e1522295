// The Win32 form of the desktop shell (shell/desktop.hpp).
#include "shell/desktop.hpp"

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

void notifyIncoming() { platform::beep(); }

void runWindow(const ShellOptions& opts) {
  win32::MainWindow* window = buildWindow(opts, [&] {
    win32::WindowOptions wo;
    wo.api.port = opts.port;
    wo.exit = opts.exit;
    wo.installPicker = opts.installPicker;
    return new win32::MainWindow(wo);
  });
  // Without a notification area the hidden window could never be reached.
  if (!window->trayShown) window->showWindow();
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
