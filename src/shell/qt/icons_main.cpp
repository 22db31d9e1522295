// Writes the program's icon for the desktop's icon theme: the tray icon's picture, enlarged
// pixel for pixel, as OUT/<n>x<n>/apps/quillsafe.png for each size the theme looks for.
#include <QDir>
#include <QImage>
#include <cstdio>

#include "shell/model/tray_icon.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: qs-icons OUT\n", stderr);
    return 2;
  }
  const std::string rgba = shell::trayIconRGBA();
  const int side = shell::kTrayIconSide;
  const QImage img(reinterpret_cast<const uchar*>(rgba.data()), side, side, side * 4,
                   QImage::Format_RGBA8888);
  for (int n : {16, 24, 32, 48, 64, 128, 256}) {
    const QString dir = QString("%1/%2x%2/apps").arg(QString::fromLocal8Bit(argv[1])).arg(n);
    // Smooth below the drawing's size, sharp above it.
    const QImage out =
        img.scaled(n, n, Qt::IgnoreAspectRatio, n < side ? Qt::SmoothTransformation : Qt::FastTransformation);
    if (!QDir().mkpath(dir) || !out.save(dir + "/quillsafe.png", "PNG")) {
      std::fprintf(stderr, "qs-icons: cannot write %s\n", qPrintable(dir));
      return 1;
    }
  }
  return 0;
}
