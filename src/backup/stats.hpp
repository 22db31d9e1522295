// Receive statistics: files in flight, recently finished files, the speed window, and the batch
// of finished files with its report when it goes idle.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/shared.hpp"
#include "core/speed_window.hpp"

namespace backup {

struct activeFile {
  std::string Path;
  int64_t Sent = 0;
  int64_t Total = 0;
  core::TimePoint Updated;
  std::string FromPC, SourcePath;  // for a file from a peer PC: its name and its own path
};

struct recentFile {
  std::string Path;
  int64_t Size = 0;
  std::string At;
};

struct batchStat {
  core::TimePoint Start, Last;
  int64_t Files = 0, Images = 0, Videos = 0, Bytes = 0, Fails = 0;
  bool Finished = false;
};

struct report {
  std::string Start, End, Duration;
  int64_t Seconds = 0, Files = 0, Images = 0, Videos = 0, Bytes = 0;
  std::string BytesTxt;
  int64_t AvgBps = 0;
  std::string AvgBpsTxt;
};

// What the status reply shows of the live figures, copied under statMu.
struct LiveSnapshot {
  std::vector<activeFile> active;  // most recently updated first
  std::vector<recentFile> recent;  // newest first, at most 12
  int64_t speedBps = 0;
};

class Stats {
 public:
  explicit Stats(core::Shared& sh) : sh_(sh) {}

  void noteBytes(int64_t n);
  // done: the file left the in-flight table; recordRecent: whether it goes into the recent list.
  // A file from a peer PC names the sender and its path for the sender's request.
  void noteActive(const std::string& rel, int64_t sent, int64_t total, bool done, bool recordRecent = true,
                  const std::string& fromPC = {}, const std::string& sourcePath = {});
  void noteFileDone(const std::string& rel, int64_t size);
  void noteFileFail();
  void finalizeIdleBatch();
  int64_t currentSpeed();
  // Drops in-flight entries idle for more than 60 s and copies what the status reply shows.
  LiveSnapshot snapshot();
  // In-flight entry of one stored path, if any.
  std::optional<activeFile> activeOf(const std::string& rel);
  // In-flight files from peer PCs (progress of incoming PC transfers).
  std::vector<activeFile> activeFromPCs();
  std::optional<report> lastReport();

 private:
  int64_t speedLocked() const;

  core::Shared& sh_;
  std::mutex statMu;
  std::unordered_map<std::string, activeFile> active_;
  std::deque<recentFile> recent_;
  core::SpeedWindow speed_;

  std::mutex repMu;
  std::optional<batchStat> curBatch_;
  std::optional<report> lastReport_;
};

void sortActive(std::vector<activeFile>& list);

}  // namespace backup
