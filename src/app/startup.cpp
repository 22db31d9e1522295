#include "app/startup.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <thread>

#include "app/service.hpp"
#include "core/config.hpp"
#include "core/exit.hpp"
#include "core/paths.hpp"
#include "platform/desktop.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#ifdef QS_SHELL
#include "control/control.hpp"
#include "shell/desktop.hpp"
#endif

namespace app {
namespace {

[[noreturn]] void exitOnTerminationSignal() {
  platform::waitForTerminationSignal();
  core::exitProcess(0);
}

// The main thread becomes the window's UI thread when the toolkit runs; otherwise it waits for
// SIGINT/SIGTERM (the console's Ctrl+C on Windows) and leaves through the one exit path.
[[noreturn]] void platformRun(Server& srv, bool gui) {
#ifdef QS_SHELL
  if (gui) {
    // Every thread blocks the signals; this one takes them while the message loop runs.
    std::thread(exitOnTerminationSignal).detach();
    shell::ShellOptions opts;
    opts.port = srv.port();
    opts.log = [&srv](const std::string& line) { srv.log().line(line); };
    opts.exit = [](int status) { core::exitProcess(status); };
    // The folder chooser has to run on the UI thread, so the endpoint asks the window for it.
    opts.installPicker = [&srv](shell::FolderPicker pick) { srv.control().setPickFolder(std::move(pick)); };
    shell::runWindow(opts);
  }
#else
  (void)srv;
  (void)gui;
#endif
  exitOnTerminationSignal();
}

}  // namespace

int runMain(int argc, char** argv) {
  platform::blockTerminationSignals();
  platform::limitHeapPools();

  const std::vector<std::string> args = platform::programArguments(argc, argv);
  std::vector<const char*> argp;
  for (const auto& a : args) argp.push_back(a.c_str());
  core::Flags fl;
  std::string flagText;
  if (auto code = core::parseFlags(static_cast<int>(argp.size()), argp.data(), fl, flagText)) {
    platform::useConsole();
    std::fputs(flagText.c_str(), stderr);
    return *code;
  }
  // The window and tray when a desktop takes them and they are wanted; otherwise the program
  // runs without them, printing to the console it was started from.
  bool gui = false;
#ifdef QS_SHELL
  gui = !fl.nogui && platform::haveDisplay() && shell::startToolkit();
#endif
  if (!gui) platform::useConsole();
  platform::setConsoleUTF8();
#ifdef QS_SHELL
  if (gui) shell::installFatalDialog();
#endif
  core::Config cfg = core::loadConfig(fl);
  std::string exe = platform::executablePath();
  std::string exeDir = exe.empty() ? "." : core::parentOf(exe);

  bool another = platform::ensureSingleInstance();
  // Just upgraded: the old copy started this one and is ending now.
  for (int i = 0; another && i < 100 && !exe.empty() && platform::replacementPending(exe); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    another = platform::ensureSingleInstance();
  }
  if (!another && !exe.empty()) platform::removeReplacedProgram(exe);
  if (another) {
    platform::showFatal(
        "程序已经在运行中。\n请点击右下角系统托盘图标查看/操作，如需退出请右键托盘图标选择「退出」。\n"
        "若要更新到新版本，请先退出旧版本再运行新文件。");
    return 0;
  }

  std::string saveDir = core::resolveSaveDir(cfg.saveDir, exeDir);
  if (auto ec = platform::makeDirs(saveDir)) {
    platform::showFatal("无法创建保存目录：\n" + ec.message());
    return 1;
  }

  ServiceOptions opts;
  opts.cfg = cfg;
  opts.exeDir = exeDir;
  opts.saveDir = saveDir;
  opts.logPath = exeDir + "/server.log";
  opts.args = args;
  opts.workDir = platform::currentDir();
#ifdef QS_SHELL
  if (gui) opts.hooks.notifyIncoming = shell::notifyIncoming;
#endif
  // Lives until the process ends through exitProcess.
  auto* srv = new Server(opts);
  std::string err;
  if (!srv->start(err)) {
    srv->log().logf("HTTP 端口 {} 被占用：{}", cfg.httpPort, err);
    platform::showFatal(
        fmt::format("端口 {} "
                    "已被其他程序占用，程序无法启动。\n\n若已运行旧版本，请右键右下角系统托盘图标选「退出」后"
                    "再启动本版本。\n"
                    "详情见程序目录下的 server.log",
                    cfg.httpPort));
    core::exitProcess(1);
  }
  srv->serve();
#ifdef QS_SHELL
  if (!gui && !fl.nogui) srv->log().line("没有可用的图形界面，以无窗口方式运行");
#endif
  platformRun(*srv, gui);
}

}  // namespace app
