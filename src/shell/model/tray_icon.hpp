// The program's icon, drawn in memory (a white upward arrow over a bar on a rounded blue
// square) and written as a 32 x 32 icon file, since the program ships no icon resource.
#pragma once

#include <string>

namespace shell {

// The icon's 32 x 32 pixels, rows from the top, each pixel red, green, blue, alpha.
inline constexpr int kTrayIconSide = 32;
std::string trayIconRGBA();
// The 4286 bytes of the icon file; the same every time.
std::string trayIconBytes();
// Where the icon file goes: the temp directory's "velmoquillsafe.ico".
std::string trayIconPath();
// Writes the icon file there (a failed write is ignored, the view then finds no icon) and
// returns its path.
std::string writeTrayIcon();

}  // namespace shell
