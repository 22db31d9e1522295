// State every subsystem of one running service reads: fixed settings, the current save
// directory, the log, the per-path locks, the two session counters and the clock.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/log.hpp"
#include "core/path_locks.hpp"
#include "core/slots.hpp"
#include "core/text.hpp"

namespace core {

// The save directory with its manifest path, replaced as one value when the user switches.
struct SavePaths {
  std::string saveDir;
  std::string manifestPath;
};

inline constexpr const char* kVersion = "9.0.0";
inline constexpr int kVersionCode = 9;

struct Shared {
  Config cfg;                     // fixed after start-up; cfg.SaveDir follows paths() (see savePaths)
  std::string exeDir;             // the program directory
  std::vector<std::string> args;  // the command line after the program name (for a restart)
  std::string workDir;            // the working directory at start
  TimePoint startTime;
  Log log;
  PathLocks locks;
  BodySlots bodySlots{2};  // large request bodies decoded at once
  std::atomic<int64_t> sessionBytes{0};
  std::atomic<int64_t> filesOK{0};
  std::atomic<int64_t> listenPort{0};  // the HTTP port actually listened on
  // Tests replace the clock; everything that reads "now" for figures goes through now().
  std::function<TimePoint()> clock;

  TimePoint now() const { return clock ? clock() : Clock::now(); }
  std::shared_ptr<const SavePaths> paths() const { return paths_.load(); }
  void setSaveDir(const std::string& dir);
  // The record as config.json should hold it now.
  Config currentConfig() const;

 private:
  std::atomic<std::shared_ptr<const SavePaths>> paths_;
};

}  // namespace core
