// The local control surface: the status snapshot, the save directory, browsing the PC's
// folders, the folder picker, the file manager, the firewall and quitting.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "backup/manifest.hpp"
#include "backup/stats.hpp"
#include "backup/verify.hpp"
#include "core/config.hpp"
#include "core/log.hpp"
#include "core/state.hpp"
#include "core/tasks.hpp"
#include "platform/programs.hpp"

namespace control {

// A folder chooser: the chosen folder, or nullopt ("未选择目录").
using PickFolderFn = std::function<std::optional<std::string>()>;

struct BrowseItem {
  std::string name, path;
  bool isDir = false;
  int64_t size = 0, mtime = 0;
  std::string parent;
};
// The file system's tops, as the browser lists them when no path is given.
std::vector<BrowseItem> listRoots();

struct StatusFigures {
  std::string name;  // this machine's name
  backup::ManifestTotals totals;
  backup::LiveSnapshot live;
  std::vector<std::string> ips;
  int64_t uptimeSec = 0;
  int64_t port = 0;
  std::string saveRoot;
  std::string logPath;
  int64_t sessionBytes = 0;
};

struct SwitchResult {
  std::string saveRoot;  // the new save directory
  std::string error;     // or why not
};

struct Listing {
  std::string error;  // the folder cannot be read
  std::vector<BrowseItem> items;
};

class Control {
 public:
  // exitFn: how the quit endpoint ends the process (default: exitProcess).
  Control(const core::Config& cfg, core::SaveLocation& save, const core::SessionFigures& session,
          core::Log& log, const core::TimeSource& time, backup::Manifest& manifest, backup::Stats& stats,
          std::function<void(int)> exitFn = {})
      : cfg_(cfg),
        save_(save),
        session_(session),
        log_(log),
        time_(time),
        manifest_(manifest),
        stats_(stats),
        exitFn_(std::move(exitFn)),
        verifyRateMiB_(cfg.verifyRateMiB),
        verifyEveryDays_(cfg.verifyEveryDays) {}

  // Where the settings are written, what a typed directory is taken from (empty: the working
  // directory) and the log the status shows.
  struct Files {
    std::string configPath = "config.json";
    std::string workBase;
    std::string logPath;
  };
  void setFiles(Files f) { files_ = std::move(f); }

  // What the status reply shows.
  StatusFigures status();
  std::string saveDir() const { return save_.paths()->saveDir; }
  // Makes dir (a relative one taken from the working directory, or the home folder of an
  // installed copy) the save directory, and writes the settings file with it. The absolute
  // directory, or the refusal's text.
  SwitchResult switchSaveDir(const std::string& dir);
  // The folder's entries, folders first, then by name ignoring case; path empty: the roots.
  Listing browse(const std::string& path);
  // The desktop's folder chooser (or the window's): the chosen folder, or nullopt.
  std::optional<std::string> pickFolder();
  // Opens the save directory in the desktop's file manager, in the background.
  void openSaveFolder();
  // Ends the process a moment from now, so the answer still reaches the page.
  void quitSoon();
  // Lets the service's ports through the firewall (the user confirms it), then reads the rules
  // again.
  platform::FirewallResult allowThroughFirewall();
  // Whether the firewall rules are in place, as last read. Reading runs a program, so the status
  // never waits for it: a reading older than five minutes (or none yet) starts a fresh one in the
  // background and the last answer (unknown at first) stands meanwhile.
  platform::FirewallRules firewallRules();

  // The desktop window offers its own chooser here (it has to run on the window's thread);
  // none (nullptr) leaves the desktop's folder dialog.
  void setPickFolder(PickFolderFn fn);

  // Waits for the jobs the handlers started (opening the folder, quitting).
  void stop() { tasks_.stop(); }

  // Whether the program starts with the user's session, and turning that on or off (the
  // refusal's text, or empty).
  bool autostart() const;
  std::string setAutostart(bool on);

  // The verify pass the settings reach.
  void setVerifier(backup::Verifier* v) { verifier_ = v; }
  // The verify pass's rate (MiB/s, 0: unbounded) and interval (days, 0: only on request), either
  // or both: applied at once and written to the settings file. False (nothing changed) when one
  // is out of range.
  bool setVerifySettings(std::optional<int64_t> rateMiB, std::optional<int64_t> everyDays);
  static backup::VerifySettings verifySettingsOf(int64_t rateMiB, int64_t everyDays) {
    return {rateMiB << 20, everyDays * 24 * 3600 * 1000};
  }

 private:
  // The settings record as config.json should hold it now: the fixed settings with the
  // current save directory.
  core::Config currentConfig() const;

  const core::Config& cfg_;
  core::SaveLocation& save_;
  const core::SessionFigures& session_;
  core::Log& log_;
  const core::TimeSource& time_;
  backup::Manifest& manifest_;
  backup::Stats& stats_;

  Files files_;
  std::function<void(int)> exitFn_;
  std::mutex pickMu;
  PickFolderFn pickFn_;
  std::mutex switchMu;       // one save-directory switch at a time
  std::mutex fwMu;           // the firewall reading below
  platform::FirewallRules fwRules_ = platform::FirewallRules::unknown;
  std::optional<std::chrono::steady_clock::time_point> fwReadAt_;
  bool fwReading_ = false;
  mutable std::mutex setMu;  // the verify settings below
  int64_t verifyRateMiB_ = 0;
  int64_t verifyEveryDays_ = 0;
  backup::Verifier* verifier_ = nullptr;
  core::Tasks tasks_;
};

}  // namespace control
