// Receive statistics: files in flight, recently finished files, the speed window, and the batch
// of finished files with its report when it goes idle.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/log.hpp"
#include "core/speed_window.hpp"
#include "core/state.hpp"

namespace backup {

struct ActiveFile {
  std::string path;
  int64_t sent = 0;
  int64_t total = 0;
  core::TimePoint updated;
  std::string fromPC, sourcePath;  // for a file from a peer PC: its name and its own path
};

struct RecentFile {
  std::string path;
  int64_t size = 0;
  std::string at;
};

struct BatchStat {
  core::TimePoint start, last;
  int64_t files = 0, images = 0, videos = 0, bytes = 0, fails = 0;
  int64_t fromPhones = 0;  // of files, those a phone backed up
  bool finished = false;
};

struct Report {
  std::string start, end, duration;
  int64_t seconds = 0, files = 0, images = 0, videos = 0, bytes = 0;
  int64_t fromPhones = 0;  // of files, those a phone backed up
  std::string bytesTxt;
  int64_t avgBps = 0;
  std::string avgBpsTxt;
};

// What the status reply shows of the live figures, copied under statMu.
struct LiveSnapshot {
  std::vector<ActiveFile> active;  // most recently updated first
  std::vector<RecentFile> recent;  // newest first, at most 12
  int64_t speedBps = 0;
};

class Stats {
 public:
  Stats(core::Log& log, const core::TimeSource& time, core::SessionFigures& session)
      : log_(log), time_(time), session_(session) {}

  void noteBytes(int64_t n);
  // done: the file left the in-flight table; recordRecent: whether it goes into the recent list.
  // A file from a peer PC names the sender and its path for the sender's request.
  void noteActive(const std::string& rel, int64_t sent, int64_t total, bool done, bool recordRecent = true,
                  const std::string& fromPC = {}, const std::string& sourcePath = {});
  // A file stored (or sent); fromPhone: a phone's backup, not a PC's transfer.
  void noteFileDone(const std::string& rel, int64_t size, bool fromPhone = false);
  void noteFileFail();
  void finalizeIdleBatch();
  // Called with each report as its batch goes idle (outside the locks; on the thread that
  // closed the batch). Set before the service starts.
  void onReport(std::function<void(const Report&)> f) { onReport_ = std::move(f); }
  int64_t currentSpeed();
  // Drops in-flight entries idle for more than 60 s and copies what the status reply shows.
  LiveSnapshot snapshot();
  // In-flight entry of one stored path, if any.
  std::optional<ActiveFile> activeOf(const std::string& rel);
  // In-flight files from peer PCs (progress of incoming PC transfers).
  std::vector<ActiveFile> activeFromPCs();
  std::optional<Report> lastReport();

 private:
  int64_t speedLocked() const;

  core::Log& log_;
  const core::TimeSource& time_;
  core::SessionFigures& session_;
  std::mutex statMu;
  std::unordered_map<std::string, ActiveFile> active_;
  std::deque<RecentFile> recent_;
  core::SpeedWindow speed_;

  std::mutex repMu;
  std::optional<BatchStat> curBatch_;
  std::optional<Report> lastReport_;
  std::function<void(const Report&)> onReport_;
};

void sortActive(std::vector<ActiveFile>& list);

}  // namespace backup
