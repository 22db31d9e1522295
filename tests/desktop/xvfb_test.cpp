// Under a real X server (xvfb-run): a screenshot of the window with content, and the built
// program putting its window on the display.
#include <gtest/gtest.h>
#include <signal.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QTabWidget>
#include <filesystem>

#include "desktop_support.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;

namespace {

// Pixels of the root window that are not the black of an empty Xvfb screen.
int litPixels(const QImage& img) {
  int lit = 0;
  for (int y = 0; y < img.height(); y += 2)
    for (int x = 0; x < img.width(); x += 2)
      if ((img.pixel(x, y) & 0xFFFFFF) != 0) ++lit;
  return lit;
}

void requireX() {
  if (QGuiApplication::platformName() != QStringLiteral("xcb")) GTEST_SKIP() << "needs xvfb-run";
}

}  // namespace

TEST(Xvfb, ScreenshotOfTheWindowWithContent) {
  requireX();
  qstest::TestService s;
  qstest::Client c(s.port());
  std::string done = qstest::randomBytes(300000, 3), part = qstest::randomBytes(4 << 20, 4);
  ASSERT_EQ(
      c.post(qstest::uploadTarget("DCIM/Camera/IMG_0001.jpg", "Pixel 7", 0, 300000, 1, qstest::md5Hex(done)),
             done)
          .status,
      200);
  ASSERT_EQ(c.post(qstest::uploadTarget("DCIM/Camera/VID_0002.mp4", "Pixel 7", 0, 4 << 20, 1),
                   part.substr(0, 3 << 20))
                .status,
            200);
  qstest::TempDir t;
  qstest::writeFile(t / "Photos/2024/a.jpg", "a");
  qstest::writeFile(t / "Photos/说明.txt", "b");
  qstest::writeFile(t / "Photos/report.pdf", "c");

  dtest::Harness h(s.port(), true);
  auto* w = h.window.get();
  w->refreshBrowse(t / "Photos");
  w->pcAdd(t / "Photos/2024");
  w->pcAdd(t / "Photos/report.pdf");
  w->showWindow();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
  ASSERT_TRUE(dtest::waitFor([&] { return dtest::rows(w->lbTrans).size() == 2; }));
  w->repaint();  // painted and flushed to the server before the image is read back

  QImage shot = w->screen()->grabWindow(w->winId()).toImage();
  std::filesystem::create_directories(QS_SCREENSHOTS);
  std::string path = std::string(QS_SCREENSHOTS) + "/desktop.png";
  ASSERT_TRUE(shot.save(QString::fromStdString(path)));
  EXPECT_EQ(shot.size(), w->size() * w->devicePixelRatio());
  EXPECT_GT(litPixels(shot), 0);
}

TEST(Xvfb, TheProgramShowsItsWindowOnTheDisplay) {
  requireX();
  QScreen* screen = QGuiApplication::primaryScreen();
  if (litPixels(screen->grabWindow(0).toImage()) != 0) GTEST_SKIP() << "the screen is not empty";
  qstest::TempDir prog, work, runtime;
  std::string exe = qstest::copyBinary(prog.path());
  int port = qstest::freePort();
  qstest::Proc p({exe, "-port=" + std::to_string(port), "-dir", work / "save"}, work.path(),
                 {{"XDG_RUNTIME_DIR", runtime.path()}, {"TMPDIR", work.path()}});
  ASSERT_TRUE(qstest::waitForPort(port, 20s)) << p.stderrText();
  // No notification area under a bare X server, so the window comes up at once.
  EXPECT_TRUE(dtest::waitFor([&] { return litPixels(screen->grabWindow(0).toImage()) > 50000; }, 30s))
      << p.stderrText();
  screen->grabWindow(0).save(QString::fromStdString(std::string(QS_SCREENSHOTS) + "/desktop-program.png"));
  EXPECT_EQ(qstest::readFile(prog / "server.log").find("无窗口"), std::string::npos);
  EXPECT_EQ(qstest::readFile(work / "velmoquillsafe.ico").size(), 4286u);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(10s), 0);
}
