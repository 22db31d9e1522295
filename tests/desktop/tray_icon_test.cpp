// The icon as the Qt view installs it: the file in the temp directory, and that Qt loads it.
#include "shell/qt/tray_icon.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QIcon>
#include <QImage>
#include <cstdlib>

#include "shell/model/tray_icon.hpp"
#include "support/support.hpp"

TEST(TrayIcon, WrittenToTheTempDirectoryAndLoaded) {
  qstest::TempDir tmp;
  std::string before = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  setenv("TMPDIR", tmp.path().c_str(), 1);
  qstest::writeFile(tmp / "velmoquillsafe.ico", "stale");  // replaced, not appended to
  QIcon icon = shell::qt::installTrayIcon();
  // Put back before the first assertion, so a failing ASSERT cannot leave later tests pointing at
  // a removed directory.
  before.empty() ? unsetenv("TMPDIR") : setenv("TMPDIR", before.c_str(), 1);

  // The path follows TMPDIR as it stands at the call, so it now names the restored directory, or
  // /tmp when the variable was unset or empty.
  EXPECT_EQ(shell::trayIconPath(), (before.empty() ? std::string("/tmp") : before) + "/velmoquillsafe.ico");
  EXPECT_EQ(qstest::readFile(tmp / "velmoquillsafe.ico"), shell::trayIconBytes());
  struct stat st {};
  ASSERT_EQ(stat((tmp / "velmoquillsafe.ico").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  ASSERT_FALSE(icon.isNull());
  QImage img = icon.pixmap(32, 32).toImage().convertToFormat(QImage::Format_ARGB32);
  ASSERT_EQ(img.size(), QSize(32, 32));
  EXPECT_EQ(img.pixel(16, 4), qRgba(0xFF, 0xFF, 0xFF, 0xFF));
  // The blue that the icon file stores as F6 7C 2E, blue byte first; qRgba takes red first.
  EXPECT_EQ(img.pixel(0, 12), qRgba(0x2E, 0x7C, 0xF6, 0xFF));
  EXPECT_EQ(img.pixel(8, 25), qRgba(0xFF, 0xFF, 0xFF, 0xFF));
  EXPECT_EQ(qAlpha(img.pixel(0, 0)), 0);
}
