// How the built program picks between the window and the headless wait.
#include <gtest/gtest.h>
#include <signal.h>

#include <QtTest/QTest>

#include "support/support.hpp"

using namespace std::chrono_literals;

TEST(Startup, HeadlessWithoutAUsableDisplay) {
  // No display at all, and a display that names no running X server.
  for (const char* display : {"", ":97"}) {
    qstest::TempDir prog, work, runtime;
    std::string exe = qstest::copyBinary(prog.path());
    int port = qstest::freePort();
    qstest::Proc p({exe, "-port=" + std::to_string(port), "-dir", work / "save"}, work.path(),
                   {{"XDG_RUNTIME_DIR", runtime.path()},
                    {"DISPLAY", display},
                    {"WAYLAND_DISPLAY", ""},
                    {"QT_QPA_PLATFORM", ""}});
    ASSERT_TRUE(qstest::waitForPort(port, 20s)) << p.stderrText();
    std::string line = "没有可用的图形界面，以无窗口方式运行\n";
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return qstest::readFile(prog / "server.log").find(line) != std::string::npos; }, 10000))
        << display << "\n"
        << qstest::readFile(prog / "server.log") << p.stderrText();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(10s), 0) << display;
  }
}
