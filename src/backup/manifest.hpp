// The backup manifest: what the save directory holds, in memory and in manifest.json. Changes
// apply in memory at once and go to a journal beside manifest.json: a finished upload's entry is
// synced there before record() returns, other changes within a second. Now and then (when the
// journal has grown past a part of manifest.json's size, and at a clean stop) the table is folded
// into a fresh, complete manifest.json and the journal starts over, so that manifest.json stays the
// whole file that other copies read, and a save costs what changed rather than the whole table.
// A stored file also says whose it is by itself, so an entry lost anyway is found again.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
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

// A finished upload as recordAll takes it.
struct Recorded {
  std::string rel;
  int64_t size;
  int64_t mtimeMs;
  uint64_t item;
  Digest md5;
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
  // The stored paths whose entries say they hold this content (size and digest), with their
  // entries, the file on disk not looked at; at most `most` of them (many copies of one content
  // cost no more).
  std::vector<std::pair<std::string, Entry>> holdersOf(int64_t size, const Digest& md5, size_t most = 32);
  // Stored paths whose entries have this size and a known digest (not dropped, not suspect), with
  // their entries; at most `most`. Tells a sender which items are worth hashing.
  std::vector<std::pair<std::string, Entry>> holdersOfSize(int64_t size, size_t most = 32);
  // Records several finished uploads at once (each file already durable under its name): as one
  // record() per file, but one durable write for all of them.
  void recordAll(const std::vector<Recorded>& files, const std::string& manifestPath = {});
  // Saves what is pending for the current directory, then switches to another one and loads
  // its manifest, all before any reader sees the new pair. The new table is read while the old
  // one still answers.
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

  // Folds everything into manifest.json now (exit paths, directory switch).
  void flush();
  // Starts/stops the background writer.
  void startWriter();
  void stopWriter();
  // Delay between the first unsaved change and its save.
  void setSaveDelayMs(int ms) { saveDelayMs_ = ms; }
  // Number of saves written by the writer and flush() since start (a burst of changes should
  // cost one); the syncs of record() are not counted.
  int64_t saveCount() const { return saves_.load(); }
  // Encodes a table in the file's layout (sorted keys, one-space indent, no final line feed).
  static std::string encode(const std::unordered_map<std::string, Entry>& table);

 private:
  struct Table;
  static std::string encodeRows(const std::vector<std::pair<const std::string*, Entry>>& rows);
  void setLocked(const std::string& rel, Entry e);
  void dropLocked(const std::string& rel, const Entry& seen);
  void markDirtyLocked(uint32_t id);
  uint64_t journalLocked(uint32_t id);
  void waitDurable(uint64_t seq);
  uint64_t writeJournal();
  bool appendJournal(const std::string& buf, const std::string& jpath);
  void adoptTable(std::unique_ptr<Table> t, const std::string& manifestPath);
  std::unique_ptr<Table> readTable(const std::string& manifestPath, bool& journalUsable,
                                   int64_t& journalBytes, int64_t& manifestBytes, bool& fileExpected);
  void recordInFile(const std::string& path, const std::vector<Recorded>& files);
  void dropVanished();
  void saveOnce();
  void writerLoop(std::stop_token st);

  core::SaveLocation& save_;
  core::Log& log_;
  const core::TimeSource& time_;
  std::mutex manMu;  // the table, its totals, what is pending and the journal's unwritten bytes
  std::unique_ptr<Table> t_;
  std::string manifestPath_;  // the file this table belongs to
  bool dirty_ = false;        // changes wait for the writer (ids in pending_)
  bool foldDue_ = false;      // the journal has grown enough to be folded
  std::vector<uint32_t> pending_;
  core::Clock::time_point dirtySince_;
  std::condition_variable_any cv_;
  std::string jbuf_;          // journal records not yet written, in the order of the changes
  uint64_t appended_ = 0;     // records put into jbuf_ so far
  int64_t journalBytes_ = 0;  // records in the journal file since the last fold
  int64_t manifestBytes_ = 0;
  bool journalUsable_ = true;  // false while a journal of a newer version stands there

  std::mutex jfileMu_;  // the journal file; taken before manMu, after saveMu
  platform::File jfile_;
  int64_t jEnd_ = 0;  // where the next record goes
  bool journalFailing_ = false;

  std::mutex jMu_;  // who writes the journal now, and what is durable
  std::condition_variable jcv_;
  bool writing_ = false;
  uint64_t durable_ = 0;

  std::mutex saveMu;           // one fold at a time; taken before jfileMu_ and manMu
  bool fileExpected_ = false;  // the manifest file was read or written: it should be there
  bool saveFailing_ = false;   // the last save failed (logged once per streak)
  int saveDelayMs_ = 800;
  std::atomic<int64_t> saves_{0};
  std::jthread writer_;
};

}  // namespace backup
