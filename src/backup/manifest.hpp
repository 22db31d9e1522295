// The backup manifest: what the save directory holds, in memory and in manifest.json. Changes
// apply in memory at once; one writer saves them within a second, each save a complete durable
// file. A stored file says whose it is by itself, so an entry lost to a crash is found again.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/log.hpp"
#include "core/state.hpp"
#include "platform/files.hpp"

namespace backup {

// Two times this close count as the same (file systems round modification times).
inline constexpr int64_t kMtimeToleranceMs = 2000;
// Whether two times count as the same; any two times may be compared (no difference overflows).
inline bool timesMatch(int64_t a, int64_t b) {
  const uint64_t d = a > b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
                           : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
  return d < static_cast<uint64_t>(kMtimeToleranceMs);
}

// A file's MD5 as 16 bytes; all zero when not known.
using Digest = std::array<unsigned char, 16>;
// 32 hexadecimal digits (any case) as a digest; nullopt when malformed.
std::optional<Digest> parseDigest(std::string_view hex);
std::string formatDigest(const Digest& d);  // lower case
inline bool known(const Digest& d) { return d != Digest{}; }

// What a verify pass found wrong with a file that is still there.
enum class Suspect : uint8_t { none, changed, damaged };

struct Entry {
  int64_t size = 0;
  int64_t mtimeMs = 0;
  uint64_t item = 0;      // the item the file was stored for (itemKey); 0 in entries of older files
  Digest md5{};           // the file's content, when it was known as it was stored
  bool md5Later = false;  // md5 was read from the stored file later, not taken from the sender
  // A verify pass found the file changed or damaged: it stands, but holds the item no more.
  Suspect suspect = Suspect::none;
  bool dropped = false;  // its file was found gone: no longer held, left out of every save
};

// One sender item as the manifest compares it.
struct ItemRef {
  int64_t size = 0;
  int64_t mtimeMs = 0;
  uint64_t key = 0;    // itemKey of the item
  uint64_t owner = 0;  // the tag its uploads put on their files (identityKey)
};

// Whether the file at path (of the given details) is the item's by what the file itself says:
// the tag its upload left on it, or where it has none, its size and the time the service gave
// it (the sender's).
bool fileIsItems(const std::string& path, const platform::FileInfo& fi, const ItemRef& item);

// What stands at a stored path, as far as one item is concerned.
struct Look {
  bool held = false;      // the item's own file is there
  bool occupied = false;  // something else is there: another item's entry, a file or a folder
  bool blocked = false;   // a folder on the way is not a folder
};

// One finished upload as the manifest records it (its file already durable under rel).
struct Recorded {
  std::string rel;
  int64_t size = 0;
  int64_t mtimeMs = 0;
  uint64_t item = 0;
  Digest md5{};
};

struct ManifestTotals {
  int64_t count = 0;
  int64_t bytes = 0;
};

class Manifest {
 public:
  Manifest(core::SaveLocation& save, core::Log& log, const core::TimeSource& time);
  ~Manifest();

  // Replaces the table with the manifest of the current save directory.
  void loadManifest();
  // One look at the disk for rel. An item is held only when its file is really there: by its
  // entry (same size, time within the tolerance, and the same item where the entry names one),
  // or as a file that no entry claims and that says it is the item's (fileIsItems), which adopt
  // takes into the table for it. An entry whose file is gone or has another size is dropped.
  Look look(const std::string& rel, const ItemRef& item, bool adopt);
  // Records a finished upload (its file already durable under its name). manifestPath is the
  // manifest of the directory the upload wrote into: when the save directory was switched
  // meanwhile, that manifest file is updated instead of the current table.
  void record(const std::string& rel, int64_t size, int64_t mtimeMs, uint64_t item, const Digest& md5,
              const std::string& manifestPath = {});
  // Records several finished uploads at once (each file already durable under its name): as one
  // record() per file, but one durable write for all of them.
  void recordAll(const std::vector<Recorded>& files, const std::string& manifestPath = {});
  // Stored paths whose entries have this size and a known digest (not dropped), with their
  // entries; at most `most`. Used to tell a sender which items are worth hashing.
  std::vector<std::pair<std::string, Entry>> holdersOfSize(int64_t size, size_t most = 32);
  // The stored paths whose entries say they hold this content (size and digest), with their
  // entries, the file on disk not looked at; at most `most` of them (many copies of one content
  // cost no more).
  std::vector<std::pair<std::string, Entry>> holdersOf(int64_t size, const Digest& md5, size_t most = 32);
  // Saves what is pending for the current directory, then switches to another one and loads
  // its manifest, all before any reader sees the new pair.
  void switchTo(const std::string& saveDir);
  std::optional<Entry> lookup(const std::string& rel);
  // The entries of several paths under one lock (a dropped entry as none).
  void lookupMany(const std::vector<std::string>& rels, std::vector<std::optional<Entry>>& out);
  ManifestTotals totals();
  // When the manifest file has vanished (the save directory was deleted or emptied), drops
  // the entries whose files went with it. Cheap when nothing happened: one look at the file.
  void checkStillThere();

  // What a verify pass found, applied only while the entry is still the one it read (same size,
  // time and item): the digest of a file stored without one; a file that no longer holds its
  // item (changed or damaged), or one that does again (Suspect::none); a file gone (dropped).
  // False when the entry changed meanwhile.
  bool recordLaterDigest(const std::string& rel, const Entry& seen, const Digest& md5);
  bool markSuspect(const std::string& rel, const Entry& seen, Suspect s);
  bool dropGone(const std::string& rel, const Entry& seen);
  // Up to `most` entries whose paths come after `after` in byte order, in that order, and the
  // saved directory they belong to (a verify pass walks the table this way across restarts).
  std::vector<std::pair<std::string, Entry>> entriesAfter(const std::string& after, size_t most,
                                                          std::string* manifestPath = nullptr);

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
  static std::string encode(const std::unordered_map<std::string, Entry>& table);

 private:
  using Row = std::pair<const std::string*, Entry>;
  using Node = const std::pair<const std::string, Entry>*;
  static std::string encodeRows(const std::vector<Row>& rows);
  void setLocked(const std::string& rel, Entry e);
  void dropLocked(const std::string& rel, const Entry& seen);
  void markDirtyLocked();
  void loadLocked();
  void recordInFile(const std::string& path, const std::string& rel, Entry e);
  void dropVanished();
  void saveOnce();
  void writerLoop(std::stop_token st);

  core::SaveLocation& save_;
  core::Log& log_;
  const core::TimeSource& time_;
  std::mutex manMu;  // the table, its totals and what is pending
  std::unordered_map<std::string, Entry> manifest_;
  // Entries by their content: the first 8 bytes of the digest -> the entry's node (stale nodes,
  // whose entry changed since, are passed over by holdersOf).
  std::unordered_multimap<uint64_t, Node> byContent_;
  // Entries with a known digest by their size (stale nodes passed over as in byContent_).
  std::unordered_multimap<int64_t, Node> bySize_;
  std::string manifestPath_;  // the file this table belongs to
  ManifestTotals totals_;
  bool dirty_ = false;
  core::Clock::time_point dirtySince_;
  std::condition_variable_any cv_;
  // Entries added since the last save (their nodes stay put until the table is reloaded, which
  // takes saveMu too; dropped entries keep their nodes).
  std::vector<Node> added_;

  std::mutex saveMu;  // one save at a time; taken before manMu
  // Every entry saved so far, in key order: a save sorts only what is new and merges it in.
  std::vector<Node> order_;
  bool fileExpected_ = false;  // the manifest file was read or written: it should be there
  bool saveFailing_ = false;   // the last save failed (logged once per streak)
  int saveDelayMs_ = 800;
  std::atomic<int64_t> saves_{0};
  std::jthread writer_;
};

}  // namespace backup
