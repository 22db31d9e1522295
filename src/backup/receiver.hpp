// The backup protocol: /api/check answers which files are missing, /api/upload stores chunks
// into a ".part" file and completes it (MD5 check, fsync, rename, manifest, statistics).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backup/check_request.hpp"
#include "backup/dir_sync.hpp"
#include "backup/flusher.hpp"
#include "backup/hash_pipe.hpp"
#include "backup/manifest.hpp"
#include "backup/naming.hpp"
#include "backup/protocol.hpp"
#include "backup/stats.hpp"
#include "core/log.hpp"
#include "core/path_locks.hpp"
#include "core/state.hpp"
#include "platform/files.hpp"

namespace backup {

// One sender item as the receiver tells items apart.
struct Item {
  std::string identity;  // device, sender's path, size and time (itemIdentity)
  uint64_t owner = 0;    // identityKey(identity): whose a reservation or a ".part" file is
  ItemRef ref;           // what the manifest compares
};
Item makeItem(const std::string& dev, const std::string& path, int64_t size, int64_t mtimeMs);
// Where the file system keeps no tags (FAT drives), a ".part" names its owner by its modification
// time instead, which means nothing else until the file is complete and takes the sender's: 30
// bits of the owner in even seconds from 1980 (FAT keeps even seconds from 1980 to 2107).
int64_t ownerTimeMs(uint64_t owner);

// Where an item's file is, or is to go.
struct Placement {
  std::string rel;    // stored relative path (the caller still checks it with safeRelPath)
  bool held = false;  // the item's file is there already
};

struct UploadState;

// The body of one upload chunk, read as it arrives from the sender.
class ChunkBody {
 public:
  virtual ~ChunkBody() = default;
  // The declared length, when the sender gives one.
  virtual std::optional<uint64_t> length() const = 0;
  // Reads up to n bytes; 0 at the end of the body; -1 on an error (err set).
  virtual int64_t read(char* buf, size_t n, std::string& err) = 0;
  virtual bool done() const = 0;
  // Whether the sender has gone: long work for it stops then.
  virtual bool senderGone() const = 0;
};

// How one chunk was taken.
struct ChunkOutcome {
  int status = 200;              // 200; 409: continue from received; otherwise a refusal
  std::string error;             // the refusal's text
  int64_t received = 0;          // with 200 and 409: what the service holds of the item
  bool closeConnection = false;  // the rest of the body was not read, or nobody waits for it
  bool busy = false;             // with 409: another writer is sending this item right now
};

// One chunk of an upload on its way to the disk: what it is, where it goes, and (once opened)
// its ".part" file and the upload's state kept under the path's lock.
struct Chunk {
  UploadArgs a;
  Item item;
  std::string stored, finalPath, partPath, folder;
  bool storedWhole = false;  // the item's file is already there under stored
  std::shared_ptr<const core::SavePaths> paths;
  std::optional<int64_t> declared;  // the body's length, when the request gives it
  platform::File f;
  bool madeDirs = false;  // the ".part" needed new folders
  UploadState* st = nullptr;
  std::string got;       // the stored file's digest (lower case), when known
  bool renamed = false;  // the file stands under its final name, not yet recorded or answered
};

// One whole file of a batch: its upload's arguments (a single chunk at offset 0) and its bytes.
struct WholeFile {
  UploadArgs args;
  std::string_view data;
};

class Receiver {
 public:
  // A reservation, and what the service keeps of an unfinished upload, are forgotten after this
  // long without activity of the item; the ".part" file itself stays and can be continued.
  static constexpr auto kIdle = std::chrono::hours(1);
  // Reservations kept at most (about 150 bytes each). Beyond, checks reserve nothing more: the
  // ".part" files' owners and the look before the final rename keep items apart all the same.
  static constexpr size_t kMaxClaims = 100000;
  // Unfinished uploads whose state (running digest, where the ".part" ends) is kept at most.
  static constexpr size_t kMaxKeptUploads = 10000;
  // A chunk from another writer (another tab of the same phone) waits this long after the last
  // chunk of the writer that holds the item: two senders of one file would only send it twice.
  static constexpr auto kWriterHold = std::chrono::seconds(5);

  // naming: the naming mode of the settings ("phone" or "flat").
  Receiver(std::string naming, core::SaveLocation& save, core::Log& log, const core::TimeSource& time,
           core::SessionFigures& session, Manifest& manifest, Stats& stats)
      : naming_(std::move(naming)),
        save_(save),
        log_(log),
        time_(time),
        session_(session),
        manifest_(manifest),
        stats_(stats) {}

  // The items of one check the sender is to upload (their indexes), in order. Items not yet
  // held are reserved for the uploads that follow.
  // Items that carry their content's digest are held too when this device's files hold that
  // content under another name. With received, the sender continues unfinished files: it gets,
  // beside each needed item, the bytes of it that its ".part" file already holds. fromPC: the
  // items are another PC's, named as its uploads (src=pc) are stored. With refused, the items
  // the service will not take (their indexes, in order) each with the reason. With sameSize,
  // beside each needed item: whether a stored file of this device with a known digest has its
  // size (only then can the item's digest find it held by content).
  std::vector<uint32_t> check(const std::string& dev, const std::vector<CheckItem>& items,
                              std::vector<int64_t>* received = nullptr, bool fromPC = false,
                              std::vector<std::pair<uint32_t, std::string>>* refused = nullptr,
                              std::vector<bool>* sameSize = nullptr);
  // One chunk of an upload: written into the item's ".part" and, with the last one, made the
  // stored file (durable, checked against the digest, named, recorded).
  ChunkOutcome receiveChunk(const UploadArgs& args, ChunkBody& body);
  // Several whole files, each taken exactly as the single chunk of its upload would be, except
  // that their folders are synced once each and their entries recorded together, before any of
  // them is answered. One outcome per file, in order; one file's failure is its own.
  std::vector<ChunkOutcome> receiveMany(const std::vector<WholeFile>& files,
                                        const std::function<bool()>& gone);
  // Threads that take the files of one batch at once.
  static constexpr size_t kManyThreads = 8;

  // What the caller is about to do with the path.
  enum class Use {
    look,    // only find where the item is (nothing reserved, nothing adopted)
    check,   // reserve the path for the upload that follows; a matching file on disk is adopted
    start,   // an upload begins at offset 0: reserve the path
    resume,  // an upload goes on: find the ".part" the item was writing into
  };
  // Stored relative path of one item: its storage form, or the clash form when that is taken by
  // a different file or reserved for another item. The same item gets the same path in its
  // check, in every chunk and in later checks.
  Placement storedPath(const std::string& natural, const Item& item, Use use);
  // Forgets reservations and upload state idle for longer than kIdle (housekeeping).
  void expireIdle();
  // Before the first upload: how long the digest pipes and the background flush keep their
  // threads and buffers without work, and whom they tell when they let them go.
  void setIdleRelease(const core::IdleRelease& idle) {
    pipes_.setIdle(idle);
    flusher_.setIdle(idle);
  }
  size_t claimCount();
  // The free bytes of the save directory's disk, where the system says.
  std::optional<int64_t> freeSpace() const { return platform::freeBytes(save_.paths()->saveDir); }
  // Whether uploads are running: a chunk is being taken, or one was less than kBusyAfter ago
  // (a sender's next chunk follows at once). Background readers of the disk step aside then.
  static constexpr auto kBusyAfter = std::chrono::seconds(3);
  bool uploadsBusy() const;

  // Told of every file from a peer PC stored whole: its sender's name and path and its size.
  std::function<void(const std::string& from, const std::string& path, int64_t size)> onArrivedFromPC;

 private:
  struct Claim {
    uint64_t owner = 0;
    core::TimePoint used;
  };
  // Reserves rel for owner, or alt when rel is another item's; takeOver: rel is the owner's own
  // (its ".part" says so) whoever reserved it meanwhile.
  std::string claim(std::string rel, const std::string& alt, uint64_t owner, bool takeOver = false);
  // A check's first pass over items [from, to): refused, held by their own entry and file, or to
  // be asked about in full. Reads only.
  enum class Quick : uint8_t { refused, held, ask };
  static constexpr size_t kSplitCheckAt = 4096;
  void quickPass(const std::vector<CheckItem>& items, size_t from, size_t to, const NaturalNames& names,
                 const std::string& dev, std::vector<Quick>& out);
  void releaseClaim(const std::string& stored, uint64_t owner);
  // Whether a file of this device already holds the item's content (its entry's digest, and the
  // file on disk with its size).
  bool heldByContent(const CheckItem& it, const std::string& stored, const std::string& deviceFolder);
  // Whether a file of this device (below deviceFolder, any when empty) is recorded with this
  // size and its digest, so that heldByContent could find an item of that size.
  bool sizeHeld(int64_t size, const std::string& deviceFolder);
  // The bytes of the item's own ".part" file, at placed or at either of its natural places (the
  // reservation then moves there); 0 when it has none.
  int64_t partReceived(const std::string& natural, const Item& item, const std::string& placed);
  // The steps of an upload chunk. placeChunk checks the chunk against its file and finds the
  // stored path (a refusal when the chunk cannot be taken); the others put their refusal into
  // out and say so by returning false (nullopt): openPart opens or creates the ".part" under the path's lock,
  // writeChunk writes the body into it (the end it reached), completeFile makes the finished
  // file durable, checks it and gives it its name.
  // takeChunk runs them under the path's lock; with the last chunk it makes the file durable
  // under its name (finishFile), and unless deferred, the rest follows at once (completeFile):
  // its folders synced, the manifest entry, the statistics and the log (noteStored).
  ChunkOutcome takeChunk(ChunkBody& body, Chunk& c, bool deferComplete);
  std::optional<Refusal> placeChunk(const ChunkBody& body, Chunk& c);
  bool openPart(Chunk& c, core::PathLocks::Guard& guard, ChunkOutcome& out);
  std::optional<int64_t> writeChunk(ChunkBody& body, Chunk& c, ChunkOutcome& out);
  bool finishFile(const ChunkBody& body, Chunk& c, core::PathLocks::Guard& guard, ChunkOutcome& out);
  void completeFile(Chunk& c, ChunkOutcome& out);
  // The folders whose entries the stored file needs on the disk: its own, and those made for it.
  std::vector<std::string> foldersOf(const Chunk& c) const;
  Recorded recordOf(const Chunk& c) const;
  // After the manifest took the file: counted, logged and answered, or refused when a folder
  // sync failed (the file stands, but is not promised).
  void noteStored(const Chunk& c, std::error_code folderErr, ChunkOutcome& out);
  // Chunks being taken, and when the last ended: uploadsBusy.
  struct Running {
    Receiver& r;
    explicit Running(Receiver& rc);
    ~Running();
  };
  // rel with the first folder on its way that is a file on disk replaced by its clash form.
  std::optional<std::string> unblock(const std::string& rel);
  // Whose the ".part" at partPath is, as far as item is concerned: its tag says; where the file
  // system keeps no tags, its time (ownerTimeMs, set after every chunk) does.
  enum class PartIs { absent, items, others, nobodys };
  static PartIs partIs(const std::string& partPath, const Item& item);

  const std::string naming_;
  core::SaveLocation& save_;
  core::Log& log_;
  const core::TimeSource& time_;
  core::SessionFigures& session_;
  Manifest& manifest_;
  Stats& stats_;
  std::mutex claimMu;                              // stored path -> the item uploading into it
  std::unordered_map<std::string, Claim> claims_;  // by platform::nameKey of the stored path
  std::atomic<int> chunksRunning_{0};
  std::atomic<int64_t> lastChunkEndMs_{0};  // steady clock
  HashPipePool pipes_;
  Flusher flusher_;
  DirSync dirSync_;
  core::PathLocks locks_;
};

}  // namespace backup
