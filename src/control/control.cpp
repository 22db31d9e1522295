/*
 * Answers the control page's requests by joining figures from the manifest, statistics, session
 * and platform layers, and carries out the changes it asks for. Changes to the save directory or
 * verify settings take effect first and are then written out through currentConfig(), with
 * switchMu keeping the settings file to one writer. Where locks nest, switchMu comes before setMu.
 * Opening folders, quitting and refreshing the firewall state run as background tasks, so their
 * callers do not wait.
 */
#include "control/control.hpp"

#include <algorithm>
#include <filesystem>
#include <locale>
#include <thread>

#include "core/exit.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "discovery/discovery.hpp"
#include "platform/desktop.hpp"
#include "platform/error_text.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/programs.hpp"

namespace control {
namespace {

// Lower-cases UTF-8 text by the Unicode case mapping of the C.UTF-8 locale.
std::string lowerUTF8(const std::string& s) {
  // Built once, on first use. A system without C.UTF-8 falls back to the classic locale instead of
  // failing the folder listing.
  static const std::locale loc = [] {
    try {
      return std::locale("C.UTF-8");
    } catch (...) {
      return std::locale::classic();
    }
  }();
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte's top bits give the length. É is C3 89: C3 >> 5 is 6, so two bytes; 3 << 6 | 9
    // makes U+00C9, which lowers to U+00E9 and is written back as C3 A9.
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + static_cast<size_t>(len) > s.size()) {
      out += s[i++];  // not UTF-8: kept as it is
      continue;
    }
    char32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (int k = 1; k < len; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<size_t>(k)]) & 0x3F);
    cp = static_cast<char32_t>(std::tolower(static_cast<wchar_t>(cp), loc));
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    i += static_cast<size_t>(len);
  }
  return out;
}

}  // namespace

void Control::setPickFolder(PickFolderFn fn) {
  std::lock_guard lk(pickMu);
  pickFn_ = std::move(fn);
}

std::optional<std::string> Control::pickFolder() {
  PickFolderFn fn;
  {
    // The chooser is copied and called outside the lock, so setPickFolder() is not blocked for as
    // long as a dialog stays open.
    std::lock_guard lk(pickMu);
    fn = pickFn_;
  }
  if (fn) return fn();
  return platform::pickFolderDialog("选择备份保存文件夹");
}

std::vector<BrowseItem> listRoots() {
  std::vector<BrowseItem> out;
  for (const auto& r : platform::listRoots()) {
    BrowseItem b;
    b.name = r;
    b.path = r;
    b.isDir = true;
    out.push_back(std::move(b));
  }
  return out;
}

StatusFigures Control::status() {
  StatusFigures f;
  f.name = platform::hostName();
  f.totals = manifest_.totals();
  f.live = stats_.snapshot();
  f.ips = discovery::localIPs();
  f.uptimeSec = std::chrono::duration_cast<std::chrono::seconds>(time_.now() - session_.startTime).count();
  f.port = session_.listenPort.load();
  f.saveRoot = save_.paths()->saveDir;
  f.logPath = files_.logPath;
  f.sessionBytes = session_.bytes.load();
  return f;
}

SwitchResult Control::switchSaveDir(const std::string& dir) {
  std::filesystem::path p = core::fsPath(dir);
  // With workBase "/home/u", "photos" becomes "/home/u/photos". The folder is created before
  // anything is switched, so a refusal leaves the present save directory in use.
  if (p.is_relative()) {
    std::string base = files_.workBase.empty() ? platform::currentDir() : files_.workBase;
    if (base.empty()) return {"", "路径无效"};
    p = core::fsPath(base) / p;
  }
  std::string abs = core::normalPath(core::utf8Of(p));
  if (abs.empty()) return {"", "路径无效"};
  if (auto ec = platform::makeDirs(abs)) return {"", "目录无法创建: " + platform::errorText(ec)};

  std::lock_guard lk(switchMu);
  // Must come before currentConfig(), which takes the directory to write from save_.
  manifest_.switchTo(abs);
  // The settings file that was read (its folder may not be there yet on a first change).
  if (const std::string parent = core::parentOf(files_.configPath); !parent.empty() && parent != ".")
    (void)platform::makeDirs(parent);
  (void)platform::writeFileDurable(files_.configPath, core::encodeConfig(currentConfig()));
  log_.logf("保存目录已切换为：{}", abs);
  return {abs, ""};
}

bool Control::autostart() const { return platform::autostartOn(); }

std::string Control::setAutostart(bool on) {
  // Settings read from the working directory (a portable copy on Linux, as a terminal starts it)
  // would not be found by the start at log-in, which comes up in another folder: the entry names
  // the file in use now.
  std::vector<std::string> args;
  // Run in /opt/q, a configPath of "config.json" gives the arguments -cfg /opt/q/config.json. An
  // absolute path needs none.
  if (const auto cfg = core::fsPath(files_.configPath); cfg.is_relative()) {
    const std::string here = platform::currentDir();
    if (!here.empty()) args = {"-cfg", core::normalPath(core::utf8Of(core::fsPath(here) / cfg))};
  }
  std::string err = platform::setAutostart(on, platform::executablePath(), args);
  if (err.empty()) log_.line(on ? "已开启开机启动" : "已关闭开机启动");
  return err;
}

core::Config Control::currentConfig() const {
  core::Config c = cfg_;
  c.saveDir = save_.paths()->saveDir;
  // Callers must not hold setMu, since it is taken here.
  std::lock_guard lk(setMu);
  c.verifyRateMiB = verifyRateMiB_;
  c.verifyEveryDays = verifyEveryDays_;
  return c;
}

bool Control::setVerifySettings(std::optional<int64_t> rateMiB, std::optional<int64_t> everyDays) {
  // Both values are checked before either is stored, so a bad one leaves the other unchanged too.
  if (rateMiB && (*rateMiB < 0 || *rateMiB > core::kMaxVerifyRateMiB)) return false;
  if (everyDays && (*everyDays < 0 || *everyDays > core::kMaxVerifyEveryDays)) return false;
  std::lock_guard sw(switchMu);  // one writer of the settings file at a time
  {
    // Released before currentConfig() locks it again. The verifier is told under the lock, so two
    // changes cannot reach it in the wrong order. A rate of 50 arrives there as 52,428,800 bytes
    // per second; an absent value keeps the stored one.
    std::lock_guard lk(setMu);
    if (rateMiB) verifyRateMiB_ = *rateMiB;
    if (everyDays) verifyEveryDays_ = *everyDays;
    if (verifier_) verifier_->setSettings(verifySettingsOf(verifyRateMiB_, verifyEveryDays_));
  }
  if (const std::string parent = core::parentOf(files_.configPath); !parent.empty() && parent != ".")
    (void)platform::makeDirs(parent);
  (void)platform::writeFileDurable(files_.configPath, core::encodeConfig(currentConfig()));
  return true;
}

Listing Control::browse(const std::string& path) {
  Listing out;
  if (path.empty()) {
    out.items = listRoots();
    return out;
  }
  std::error_code ec;
  auto entries = platform::listDir(path, ec);
  if (ec) {
    out.error = "无法打开目录: " + platform::errorText(ec);
    return out;
  }
  std::vector<std::pair<std::string, BrowseItem>> rows;
  rows.reserve(entries.size());
  for (auto& e : entries) {
    BrowseItem b;
    b.name = e.name;
    b.path = core::joinPath(path, e.name);
    b.isDir = e.isDir;
    b.size = e.isDir ? 0 : e.size;
    b.mtime = e.mtimeMs;
    // The lower-cased name is only a sort key, made once per entry rather than in each comparison;
    // the name shown keeps its case.
    rows.emplace_back(lowerUTF8(e.name), std::move(b));
  }
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    // When the kinds differ, a goes first exactly if it is the folder. Names that differ only in
    // case have equal keys, and std::sort promises no order between them.
    if (a.second.isDir != b.second.isDir) return a.second.isDir;
    return a.first < b.first;
  });
  out.items.reserve(rows.size());
  for (auto& row : rows) out.items.push_back(std::move(row.second));
  return out;
}

void Control::openSaveFolder() {
  std::string dir = save_.paths()->saveDir;
  tasks_.start([dir](std::stop_token) { platform::openFolder(dir); });
}

void Control::quitSoon() {
  // Copied into the task by value, with the default standing in when no exit function was given.
  auto exit = exitFn_ ? exitFn_ : [](int status) { core::exitProcess(status); };
  tasks_.start([this, exit](std::stop_token) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // lets the answer reach the page
    log_.line("通过网页退出");
    exit(0);
  });
}

platform::FirewallResult Control::allowThroughFirewall() {
  auto res = platform::addFirewallRules(cfg_.httpPort, cfg_.udpPort);
  if (!res.error.empty())
    log_.logf("防火墙放行失败：{}", res.error);
  else
    log_.logf("防火墙规则已添加：{}", res.output);
  // The request waits for the commands anyway; the status tells what came of them at once.
  const auto rules = platform::firewallRulesState(cfg_.httpPort, cfg_.udpPort);
  std::lock_guard lk(fwMu);
  fwRules_ = rules;
  fwReadAt_ = std::chrono::steady_clock::now();
  return res;
}

platform::FirewallRules Control::firewallRules() {
  constexpr auto kFresh = std::chrono::minutes(5);
  platform::FirewallRules last;
  {
    std::lock_guard lk(fwMu);
    last = fwRules_;
    // An answer 4 minutes old is returned as it is; at 6 minutes it is still returned, but a new
    // reading starts. Setting fwReading_ under the same lock keeps calls arriving meanwhile from
    // starting a second one.
    if (fwReading_ || (fwReadAt_ && std::chrono::steady_clock::now() - *fwReadAt_ <= kFresh)) return last;
    fwReading_ = true;
  }
  const bool started = tasks_.start([this](std::stop_token) {
    const auto rules = platform::firewallRulesState(cfg_.httpPort, cfg_.udpPort);
    std::lock_guard lk(fwMu);
    fwRules_ = rules;
    fwReadAt_ = std::chrono::steady_clock::now();
    fwReading_ = false;
  });
  // The task that would clear the flag never runs, so it is cleared here; otherwise no later call
  // could start a reading.
  if (!started) {
    std::lock_guard lk(fwMu);
    fwReading_ = false;
  }
  return last;
}

}  // namespace control
