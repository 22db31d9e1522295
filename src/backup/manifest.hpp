// The backup manifest: what the save directory holds, in memory and in manifest.json. Changes
// apply in memory at once; one writer saves them within a second, each save a complete durable
// file, after making the directory entries of new files durable.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/shared.hpp"

namespace backup {

struct entry {
  int64_t Size = 0;
  int64_t MtimeMs = 0;
};

struct ManifestTotals {
  int64_t count = 0;
  int64_t bytes = 0;
};

class Manifest {
 public:
  explicit Manifest(core::Shared& sh);
  ~Manifest();

  // Replaces the table with the manifest of the current save directory.
  void loadManifest();
  // Held already? May adopt a file found on disk into the table.
  bool has(const std::string& rel, int64_t size, int64_t mtimeMs);
  // An entry of that size whose time is less than 2 s away (no disk access).
  bool entryMatches(const std::string& rel, int64_t size, int64_t mtimeMs);
  // Held, without changing anything: a matching entry, or a matching file on disk. With
  // occupied: also whether anything stands at rel (an entry, or anything on disk), from the
  // same single look at the disk.
  bool holds(const std::string& rel, int64_t size, int64_t mtimeMs, bool* occupied = nullptr);
  bool hasFile(const std::string& rel, int64_t size);
  // Records a finished upload; dirs are the folders whose new entries must be durable first.
  // manifestPath is the manifest of the directory the upload wrote into: when the save directory
  // was switched meanwhile, that manifest file is updated instead of the current table.
  void record(const std::string& rel, int64_t size, int64_t mtimeMs, const std::vector<std::string>& dirs,
              const std::string& manifestPath = {});
  // Saves what is pending for the current directory, then switches to another one and loads
  // its manifest, all before any reader sees the new pair.
  void switchTo(const std::string& saveDir);
  std::optional<entry> lookup(const std::string& rel);
  ManifestTotals totals();

  // Saves pending changes now (exit paths, directory switch).
  void flush();
  // Starts/stops the background writer.
  void startWriter();
  void stopWriter();
  // Delay between the first unsaved change and its save.
  void setSaveDelayMs(int ms) { saveDelayMs_ = ms; }
  // Number of saves written since start (a burst of changes should cost one).
  int64_t saveCount() const { return saves_.load(); }
  // Encodes a table in the file's layout (sorted keys, one-space indent, no final line feed).
  static std::string encode(const std::unordered_map<std::string, entry>& table);

 private:
  using Row = std::pair<const std::string*, entry>;
  static std::string encodeRows(const std::vector<Row>& rows);
  void setLocked(const std::string& rel, entry e);
  void loadLocked();
  void recordInFile(const std::string& path, const std::string& rel, entry e, const std::vector<std::string>& dirs);
  void saveOnce();
  void writerLoop(std::stop_token st);

  core::Shared& sh_;
  std::mutex manMu;  // the table, its totals and what is pending
  std::unordered_map<std::string, entry> manifest_;
  std::string manifestPath_;  // the file this table belongs to
  ManifestTotals totals_;
  bool dirty_ = false;
  core::Clock::time_point dirtySince_;
  std::set<std::string> dirsToSync_;
  std::condition_variable_any cv_;
  // Entries added since the last save (their nodes stay put until the table is reloaded, which
  // takes saveMu too).
  std::vector<const std::pair<const std::string, entry>*> added_;

  std::mutex saveMu;  // one save at a time; taken before manMu
  // Every entry saved so far, in key order: a save sorts only what is new and merges it in.
  std::vector<const std::pair<const std::string, entry>*> order_;
  int saveDelayMs_ = 800;
  std::atomic<int64_t> saves_{0};
  std::jthread writer_;
};

}  // namespace backup
