// The user's desktop session: whether there is one, its folder chooser, its file manager, its bell.
#pragma once

#include <optional>
#include <string>

namespace platform {

// True when a graphical session is reachable (DISPLAY or WAYLAND_DISPLAY set).
bool haveDisplay();

// Shows the desktop's folder chooser; nullopt when cancelled or unavailable.
std::optional<std::string> pickFolderDialog(const std::string& title);
// Opens a folder in the desktop's file manager, without waiting; failures are ignored.
void openFolder(const std::string& dir);
// Opens this PC's control page (http://127.0.0.1:<port>/) in the default browser, without
// waiting; failures are ignored. Only the port goes into the address.
void openControlPage(int port);
// Rings the system bell; no-op where there is none.
void beep();

}  // namespace platform
