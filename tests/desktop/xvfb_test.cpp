// Under a real X server (xvfb-run): a screenshot of the window with content, and the built
// program putting its window on the display.
#include <gtest/gtest.h>
#include <signal.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QTabWidget>
#include <QWidget>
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

// The share of the screen's pixels (every fourth) that are exactly colour.
double shareOf(const QImage& img, QRgb colour) {
  int hits = 0, all = 0;
  for (int y = 0; y < img.height(); y += 4)
    for (int x = 0; x < img.width(); x += 4, ++all)
      if ((img.pixel(x, y) & 0xFFFFFF) == (colour & 0xFFFFFF)) ++hits;
  return all ? static_cast<double>(hits) / all : 0;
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

// A second start while the program runs: it leaves at once and quietly, and the running copy's
// window comes up above what covered it (a bare X server has no window manager, so stacking
// order is the server's own and tells the raise apart).
TEST(Xvfb, ASecondStartBringsTheRunningWindowUp) {
  requireX();
  QScreen* screen = QGuiApplication::primaryScreen();
  if (litPixels(screen->grabWindow(0).toImage()) != 0) GTEST_SKIP() << "the screen is not empty";
  qstest::TempDir prog, work, runtime;
  std::string exe = qstest::copyBinary(prog.path());
  const std::map<std::string, std::string> env{{"XDG_RUNTIME_DIR", runtime.path()}, {"TMPDIR", work.path()}};
  int port = qstest::freePort();
  qstest::Proc first({exe, "-port=" + std::to_string(port), "-dir", work / "save"}, work.path(), env);
  ASSERT_TRUE(qstest::waitForPort(port, 20s)) << first.stderrText();
  ASSERT_TRUE(dtest::waitFor([&] { return litPixels(screen->grabWindow(0).toImage()) > 50000; }, 30s))
      << "the window is up";

  // Something of another program's covers the whole screen, the window included.
  const QRgb cover = qRgb(255, 0, 255);
  QWidget over;
  over.setAutoFillBackground(true);
  QPalette pal = over.palette();
  pal.setColor(QPalette::Window, QColor(cover));
  over.setPalette(pal);
  over.setGeometry(screen->geometry());
  over.show();
  over.raise();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&over));
  ASSERT_TRUE(dtest::waitFor([&] { return shareOf(screen->grabWindow(0).toImage(), cover) > 0.99; }, 10s));

  auto later = [&] {
    return std::make_unique<qstest::Proc>(
        std::vector<std::string>{exe, "-port=" + std::to_string(qstest::freePort()), "-dir", work / "two"},
        work.path(), env);
  };
  auto second = later();
  EXPECT_EQ(second->wait(10s), 0);
  EXPECT_EQ(second->stderrText().find("程序已经在运行中"), std::string::npos) << second->stderrText();
  EXPECT_FALSE(std::filesystem::exists(work / "two"));
  // The running copy's window (820 x 700 of the 1280 x 1024 screen) stands above the cover now.
  EXPECT_TRUE(dtest::waitFor([&] { return shareOf(screen->grabWindow(0).toImage(), cover) < 0.7; }, 10s));
  screen->grabWindow(0).save(
      QString::fromStdString(std::string(QS_SCREENSHOTS) + "/desktop-second-start.png"));

  // Covered again and asked again: each later start brings it up.
  over.raise();
  ASSERT_TRUE(dtest::waitFor([&] { return shareOf(screen->grabWindow(0).toImage(), cover) > 0.99; }, 10s));
  second = later();
  EXPECT_EQ(second->wait(10s), 0);
  EXPECT_TRUE(dtest::waitFor([&] { return shareOf(screen->grabWindow(0).toImage(), cover) < 0.7; }, 10s));
  EXPECT_EQ(qstest::Client(port).get("/api/ping").status, 200);
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(10s), 0);
}
