// The program's icon as Qt loads it, from the icon file the shell model draws.
#pragma once

#include <QIcon>

namespace shell::qt {

// Writes the icon file (a failed write is ignored) and loads it; a null icon when it will not load.
QIcon installTrayIcon();

}  // namespace shell::qt
