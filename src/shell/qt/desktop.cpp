#include "shell/qt/desktop.hpp"

#include <QApplication>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QThread>
#include <atomic>
#include <thread>

#include "platform/desktop.hpp"
#include "platform/process.hpp"
#include "shell/qt/window.hpp"

namespace shell {
namespace {

enum class Toolkit { untried, running, unavailable };
Toolkit toolkit = Toolkit::untried;  // main thread only
std::atomic<bool> bellReady{false};
qt::MainWindow* theWindow = nullptr;  // once built (UI thread only)

bool onToolkitThread() { return QApplication::instance() && QThread::currentThread() == qApp->thread(); }

}  // namespace

namespace qt {

void showFatalBox(const std::string& message) {
  QMessageBox box(QMessageBox::Critical, QStringLiteral("Velmo局域网传输"), QString::fromStdString(message),
                  QMessageBox::Ok);
  box.exec();
}

void bringUpOnLaterStarts(MainWindow* window) {
  platform::listenForLaterStarts([window] {
    QMetaObject::invokeMethod(
        window, [window] { window->bringToFront(); }, Qt::QueuedConnection);
  });
}

}  // namespace qt

void installFatalDialog() {
  // The toolkit may only start on the main thread; elsewhere standard error has to do.
  platform::setFatalDialog([mainThread = std::this_thread::get_id()](const std::string& message) {
    if (std::this_thread::get_id() != mainThread || !platform::haveDisplay()) return;
    if (!startToolkit() || !onToolkitThread()) return;
    qt::showFatalBox(message);
  });
}

bool startToolkit() {
  if (toolkit == Toolkit::unavailable) return false;
  if (!QApplication::instance()) {
    // Qt tries the listed platforms in turn and moves on when one cannot connect. Landing on
    // the offscreen one therefore means no window system answered. A platform the user chose
    // through QT_QPA_PLATFORM is taken as it is.
    static QByteArray platforms;
    bool chosen = !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
    if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) platforms += "wayland;";
    if (!qEnvironmentVariableIsEmpty("DISPLAY")) platforms += "xcb;";
    platforms += "offscreen";
    static char arg0[] = "quillsafe-server", platformFlag[] = "-platform";
    static char* argv[] = {arg0, platformFlag, platforms.data(), nullptr};
    static int argc = chosen ? 1 : 3;
    auto* app = new QApplication(argc, argv);
    if (!chosen && QGuiApplication::platformName() == QStringLiteral("offscreen")) {
      delete app;
      toolkit = Toolkit::unavailable;
      return false;
    }
    // Message boxes close while the main window is hidden; that must not end the loop.
    QApplication::setQuitOnLastWindowClosed(false);
  }
  toolkit = Toolkit::running;
  bellReady = true;
  return true;
}

void notify(const std::string& title, const std::string& text) {
  if (!bellReady) return platform::beep();
  QMetaObject::invokeMethod(
      qApp,
      [title, text] {
        // The tray's message where the desktop shows them, else the bell.
        qt::MainWindow* w = theWindow;
        if (!w || !w->notify(QString::fromStdString(title), QString::fromStdString(text)))
          QApplication::beep();
      },
      Qt::QueuedConnection);
}

void runWindow(const ShellOptions& opts) {
  qt::MainWindow* window = buildWindow(opts, [&] {
    qt::WindowOptions wo;
    wo.api.port = opts.port;
    wo.exit = opts.exit;
    wo.installPicker = opts.installPicker;
    return new qt::MainWindow(wo);
  });
  theWindow = window;
  qt::bringUpOnLaterStarts(window);
  // Without a notification area the hidden window could never be reached.
  if (!QSystemTrayIcon::isSystemTrayAvailable()) window->show();
  QApplication::exec();
  opts.exit(0);
  platform::exitNow(0);  // exit is the service's and does not come back; this only says so
}

}  // namespace shell
