// The program's icon, drawn in memory (a white upward arrow over a bar on a rounded blue
// square) and written as a 32 x 32 icon file, since the program ships no icon resource.
#pragma once

#include <string>

class QIcon;

namespace desktop {

// The 4286 bytes of the icon file; the same every time.
std::string trayIconBytes();
// Where the icon file goes: the temp directory's "velmoquillsafe.ico".
std::string trayIconPath();
// Writes the icon file (a failed write is ignored) and loads it; a null icon when it will not load.
QIcon installTrayIcon();

}  // namespace desktop
