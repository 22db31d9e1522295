#include "shell/qt/tray_icon.hpp"

#include "shell/model/tray_icon.hpp"

namespace shell::qt {

QIcon installTrayIcon() {
  QIcon icon(QString::fromStdString(writeTrayIcon()));
  // QIcon reads lazily; an icon with no sizes is one that did not load.
  if (icon.availableSizes().isEmpty()) return QIcon();
  return icon;
}

}  // namespace shell::qt
