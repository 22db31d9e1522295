// The small pieces of one running service's state that more than one subsystem reads: the clock,
// the current save directory, and the session's figures. The service owns one of each and hands
// every subsystem only the pieces it uses.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/text.hpp"

namespace core {

inline constexpr const char* kVersion = "9.0.0";
inline constexpr int kVersionCode = 9;

// "Now" for every figure the service shows; tests put a clock of their own in its place.
struct TimeSource {
  std::function<TimePoint()> clock;  // empty: the system clock
  TimePoint now() const { return clock ? clock() : Clock::now(); }
};

// The save directory with its manifest path, replaced as one value when the user switches.
struct SavePaths {
  std::string saveDir;
  std::string manifestPath;
};

class SaveLocation {
 public:
  std::shared_ptr<const SavePaths> paths() const { return paths_.load(); }
  void set(const std::string& dir);

 private:
  std::atomic<std::shared_ptr<const SavePaths>> paths_;
};

// What this run of the service has done and where it listens, as the status reply shows it.
struct SessionFigures {
  TimePoint startTime = Clock::now();
  std::atomic<int64_t> bytes{0};       // bytes received this session
  std::atomic<int64_t> filesOK{0};     // files completed this session
  std::atomic<int64_t> listenPort{0};  // the HTTP port actually listened on
};

}  // namespace core
