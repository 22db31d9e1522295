#include "app/startup.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "app/service.hpp"
#include "core/config.hpp"
#include "core/exit.hpp"
#include "core/paths.hpp"
#include "discovery/discovery.hpp"
#include "platform/desktop.hpp"
#include "platform/error_text.hpp"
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
[[noreturn]] void platformRun(Server& srv, bool gui, bool tray) {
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
    opts.showAtStart = !tray;
    shell::runWindow(opts);
  }
#else
  (void)srv;
  (void)gui;
  (void)tray;
#endif
  exitOnTerminationSignal();
}

std::string startBanner(int port, const std::string& saveDir, const std::string& logPath) {
  std::string out = fmt::format("Velmo局域网传输 · 手机备份 + 电脑互传，端口 {}\n", port);
  out += fmt::format("  本机网页控制台：http://127.0.0.1:{}\n", port);
  const auto ips = discovery::localIPs();
  for (const auto& ip : ips)
    out +=
        fmt::format("  局域网地址：http://{}:{}    手机备份网页：http://{}:{}/phone\n", ip, port, ip, port);
  if (ips.empty()) out += "  （没有找到局域网地址：请确认电脑已连上 WiFi 或网线）\n";
  out += fmt::format("  保存目录：{}\n  日志文件：{}\n", saveDir, logPath);
  return out;
}

// QS_POOL_IDLE_MS, in milliseconds, overrides how long idle threads and buffers are kept, so a
// test of their going need not wait out the real time. Not for users; anything but a positive
// number up to an hour leaves the default.
std::chrono::milliseconds poolIdleFromEnvironment() {
  const char* v = std::getenv("QS_POOL_IDLE_MS");
  if (!v || !*v) return core::kPoolIdle;
  char* end = nullptr;
  const long long ms = std::strtoll(v, &end, 10);
  if (*end != '\0' || ms <= 0 || ms > 3600 * 1000) return core::kPoolIdle;
  return std::chrono::milliseconds(ms);
}

// QS_HIDE_UPLOAD_MANY=1 leaves the batch route out, so the program stands in for an older copy
// in tests and benchmarks. Not for users.
bool batchRouteFromEnvironment() {
  const char* v = std::getenv("QS_HIDE_UPLOAD_MANY");
  return !(v && std::string_view(v) == "1");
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
  const auto code = core::parseFlags(static_cast<int>(argp.size()), argp.data(), fl, flagText);
  const std::string exe = platform::executablePath();
  const std::string exeDir = exe.empty() ? "." : core::parentOf(exe);
  const core::Layout layout = core::chooseLayout(fl, exeDir, platform::installedProgramFolder(exeDir),
                                                 platform::settingsBesideProgram(), platform::userFolders());
  fl.cfg = layout.configPath;
  if (code) {
    platform::useConsole();
    if (*code == 0) {
      const core::Config shown = core::loadConfig(fl);
      flagText += "\n" + core::describeLayout(layout, core::resolveSaveDir(shown.saveDir, layout.saveBase));
    }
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
  bool another = platform::ensureSingleInstance();
  // Just upgraded: the old copy started this one and is ending now.
  for (int i = 0; another && i < 100 && !exe.empty() && platform::replacementPending(exe); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    another = platform::ensureSingleInstance();
  }
  if (!another && !exe.empty()) platform::removeReplacedProgram(exe);
  if (another) {
    // The running copy brings its window to the front, and this one leaves without a word; only
    // where none listens (one without a window) is the user told.
    if (platform::askRunningCopyToShow(std::chrono::seconds(2))) return 0;
    platform::showFatal(
        "程序已经在运行中。\n请点击右下角系统托盘图标查看/操作，如需退出请右键托盘图标选择「退出」。\n"
        "若要更新到新版本，请先退出旧版本再运行新文件。");
    return 0;
  }

  // Earlier versions kept an installed copy's settings beside it (read from the working
  // directory, which the start menu's shortcut set to the program's folder).
  const std::optional<std::string> takenOver =
      fl.cfgGiven ? std::nullopt : core::takeOverSettings(layout, exeDir);
  core::Config cfg = core::loadConfig(fl);
  std::string saveDir = core::resolveSaveDir(cfg.saveDir, layout.saveBase);
  if (auto ec = platform::makeDirs(saveDir)) {
    platform::showFatal("无法创建保存目录：\n" + platform::errorText(ec));
    return 1;
  }

  ServiceOptions opts;
  opts.cfg = cfg;
  opts.exeDir = exeDir;
  opts.saveDir = saveDir;
  opts.logPath = layout.logPath;
  opts.configPath = layout.configPath;
  opts.workBase = layout.workBase;
  if (layout.installed) (void)platform::makeDirs(core::parentOf(layout.logPath));
  opts.args = args;
  opts.workDir = platform::currentDir();
  opts.poolIdle = poolIdleFromEnvironment();
  opts.batchRoute = batchRouteFromEnvironment();
#ifdef QS_SHELL
  if (gui) opts.hooks.notify = shell::notify;
#endif
  // Lives until the process ends through exitProcess.
  auto* srv = new Server(opts);
  if (takenOver) srv->log().line(*takenOver);
  // Someone reads standard error: the log as it is written, and where to point the phone and
  // where things go once the service is up.
  const bool watched = platform::errorsWatched();
  srv->log().echoToErrors(watched);
  std::string err;
  if (!srv->start(err)) {
    srv->log().logf("HTTP 端口 {} 被占用：{}", cfg.httpPort, err);
    platform::showFatal(
        fmt::format("端口 {} "
                    "已被其他程序占用，程序无法启动。\n\n若已运行旧版本，请右键右下角系统托盘图标选「退出」后"
                    "再启动本版本。\n"
                    "详情见 {}",
                    cfg.httpPort, layout.logPath));
    core::exitProcess(1);
  }
  srv->serve();
  if (watched) {
    std::fputs(startBanner(srv->port(), saveDir, layout.logPath).c_str(), stderr);
    std::fflush(stderr);
  }
#ifdef QS_SHELL
  if (!gui && !fl.nogui) srv->log().line("没有可用的图形界面，以无窗口方式运行");
#endif
  platformRun(*srv, gui, fl.tray);
}

}  // namespace app
