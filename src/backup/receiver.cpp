#include "backup/receiver.hpp"

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <thread>
#include <vector>

#include "backup/check_request.hpp"
#include "backup/hash_pipe.hpp"
#include "backup/md5.hpp"
#include "backup/naming.hpp"
#include "backup/protocol.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "platform/error_text.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace backup {
namespace {

constexpr int64_t kMaxChunk = 32 << 20;
constexpr int64_t kWritebackStep = 8 << 20;
constexpr int64_t kFlushStep = 32 << 20;

ChunkOutcome refusal(int status, std::string message, bool close = false) {
  ChunkOutcome out;
  out.status = status;
  out.error = std::move(message);
  out.closeConnection = close;
  return out;
}

// The chunk does not go on from what the service holds of the item: the client continues
// from received (0 to start over).
ChunkOutcome conflict(int64_t received) {
  ChunkOutcome out;
  out.status = 409;
  out.received = received;
  return out;
}

}  // namespace

// What the service keeps of an upload between its chunks, with the path's lock: where its
// ".part" file stands and the running digest of an upload that arrives in order from offset 0,
// so the last chunk needs no second pass over the file.
struct UploadState : core::PathState {
  uint64_t owner = 0;   // the item writing into the ".part"
  std::string saveDir;  // the save directory it is written in
  int64_t end = 0;      // the ".part" holds this item's bytes from 0 to here
  bool hashed = false;  // md5 has taken exactly the bytes from 0 to hashedTo, in order
  int64_t hashedTo = 0;
  bool tagged = false;  // the ".part" carries the owner's tag (else its time names the owner)
  Md5 md5;
  core::TimePoint used;
  std::string writer;  // the writer token of the sender whose chunk came last ("" for none)
  // The pipe still hashing this upload's earlier blocks into md5, if any: the digest is only
  // read, reset or fed directly once it has caught up (settle).
  std::shared_ptr<HashPipe> pending;
  // Bytes written since the last step of the background flush, and whether one is under way.
  int64_t sinceFlush = 0;
  std::shared_ptr<std::atomic<bool>> flushing = std::make_shared<std::atomic<bool>>(false);

  ~UploadState() override { settle(); }
  void settle() {
    if (pending) pending->drain();
    pending.reset();
  }
};

int64_t ownerTimeMs(uint64_t owner) {
  constexpr int64_t kFrom = 315619200000;  // 1980-01-02 00:00 UTC: in range in every time zone
  return kFrom + static_cast<int64_t>(owner & ((uint64_t{1} << 30) - 1)) * 2000;
}

Item makeItem(const std::string& dev, const std::string& path, int64_t size, int64_t mtimeMs) {
  Item it;
  it.identity = itemIdentity(dev, path, size, mtimeMs);
  it.owner = identityKey(it.identity);
  it.ref = ItemRef{size, mtimeMs, itemKey(dev, path, size), it.owner};
  return it;
}

Placement Receiver::storedPath(const std::string& natural, const Item& item, Use use) {
  std::string base = storageRel(natural, item.identity);
  for (int round = 0;; ++round) {
    if (!safeRelPath(base)) return {base, false};
    const std::string alt = clashRel(base, item.identity);
    // An item keeps the path it was given while its upload goes on.
    bool baseReserved = false;
    {
      std::lock_guard lk(claimMu);
      const auto now = time_.now();
      for (const std::string* rel : {static_cast<const std::string*>(&base), &alt}) {
        auto it = claims_.find(platform::nameKey(*rel));
        if (it == claims_.end()) continue;
        if (it->second.owner == item.owner) {
          if (use != Use::look) it->second.used = now;
          return {*rel, false};
        }
        if (rel == &base) baseReserved = true;
      }
    }
    const bool adopt = use == Use::check;
    const Look atBase = manifest_.look(base, item.ref, adopt);
    if (atBase.blocked && round < 8) {
      if (auto b = unblock(base)) {
        base = std::move(*b);
        continue;
      }
    }
    if (atBase.held) return {base, true};
    if (manifest_.look(alt, item.ref, adopt).held) return {alt, true};
    // The service's own names, the ".part" of a file stored under such a name by an older copy
    // of the service, and another item's ".part" (its upload may come back to it, after a
    // restart or once its reservation is forgotten) are never written over.
    const std::string saveDir = save_.paths()->saveDir;
    const bool baseTaken = baseReserved || atBase.occupied || atBase.blocked || reservedRel(base) ||
                           manifest_.lookup(base + ".part").has_value() ||
                           partIs(diskPath(saveDir, base) + ".part", item) == PartIs::others;
    std::string result = baseTaken ? alt : base;
    if (use == Use::resume) {
      // Its reservation was forgotten (a restart, a long pause): its own ".part" tells where it
      // was going, and it stays its own whatever was reserved since.
      for (const std::string* rel : {static_cast<const std::string*>(&base), &alt})
        if (partIs(diskPath(saveDir, *rel) + ".part", item) == PartIs::items)
          return {claim(*rel, alt, item.owner, true), false};
    }
    if (use != Use::look) result = claim(std::move(result), alt, item.owner);
    return {result, false};
  }
}

std::string Receiver::claim(std::string rel, const std::string& alt, uint64_t owner, bool takeOver) {
  std::lock_guard lk(claimMu);
  const auto now = time_.now();
  if (takeOver) {
    claims_.insert_or_assign(platform::nameKey(rel), Claim{owner, now});
    return rel;
  }
  for (;;) {
    auto it = claims_.find(platform::nameKey(rel));
    if (it != claims_.end()) {
      if (it->second.owner == owner || rel == alt) {
        // Ours, or the clash form is another item's too (a digest collision): keep to it.
        if (it->second.owner == owner) it->second.used = now;
        return rel;
      }
      rel = alt;
      continue;
    }
    if (claims_.size() < kMaxClaims) claims_.emplace(platform::nameKey(rel), Claim{owner, now});
    return rel;
  }
}

void Receiver::releaseClaim(const std::string& stored, uint64_t owner) {
  std::lock_guard lk(claimMu);
  auto it = claims_.find(platform::nameKey(stored));
  if (it != claims_.end() && it->second.owner == owner) claims_.erase(it);
}

size_t Receiver::claimCount() {
  std::lock_guard lk(claimMu);
  return claims_.size();
}

void Receiver::expireIdle() {
  const auto cutoff = time_.now() - kIdle;
  {
    std::lock_guard lk(claimMu);
    std::erase_if(claims_, [&](const auto& kv) { return kv.second.used < cutoff; });
  }
  // What is kept of unfinished uploads is a help, not a need (their ".part" files name their
  // items): when many pile up, every idle one goes.
  const bool many = locks_.size() > kMaxKeptUploads;
  locks_.sweep([&](core::PathState& s) {
    auto* up = dynamic_cast<UploadState*>(&s);
    return up && (many || up->used < cutoff);
  });
}

std::optional<std::string> Receiver::unblock(const std::string& rel) {
  const std::string saveDir = save_.paths()->saveDir;
  size_t components = 0;
  for (size_t pos = rel.find('/'); pos != std::string::npos; pos = rel.find('/', pos + 1)) {
    ++components;
    auto fi = platform::statPath(diskPath(saveDir, rel.substr(0, pos)));
    if (!fi.exists) return std::nullopt;
    if (!fi.isDir) return folderClashRel(rel, components);
  }
  return std::nullopt;
}

Receiver::PartIs Receiver::partIs(const std::string& partPath, const Item& item) {
  const auto fi = platform::statPath(partPath);
  if (!fi.exists) return PartIs::absent;
  if (fi.isDir) return PartIs::others;  // no upload's: a folder that only looks like one
  std::error_code ec;
  const auto f = platform::File::openRead(partPath, ec);
  if (ec) return PartIs::others;
  bool tagless = false;
  if (const auto tag = f.tag(&tagless)) return *tag == item.owner ? PartIs::items : PartIs::others;
  // Every upload tags its ".part" where the file system keeps tags: an untagged one there was
  // left by an older copy's upload that ended within one request, and is nobody's to go on with.
  if (!tagless) return PartIs::nobodys;
  // Elsewhere its time names its owner between chunks.
  const int64_t d = fi.mtimeMs - ownerTimeMs(item.owner);
  return d > -1000 && d < 1000 ? PartIs::items : PartIs::others;
}

void Receiver::quickPass(const std::vector<CheckItem>& items, size_t from, size_t to,
                         const NaturalNames& names, const std::string& dev, std::vector<Quick>& out) {
  const std::string saveDir = save_.paths()->saveDir;
  constexpr size_t kBatch = 256;  // entries looked up under one lock
  std::vector<std::string> naturals;
  std::vector<size_t> index;
  std::vector<std::optional<Entry>> entries;
  for (size_t start = from; start < to; start += kBatch) {
    naturals.clear();
    index.clear();
    for (size_t i = start; i < std::min(to, start + kBatch); ++i) {
      const CheckItem& it = items[i];
      out[i] = Quick::refused;
      if (!safeRelPath(it.path)) continue;
      std::string natural = names.of(it.path, it.mtimeMs);
      if (!safeRelPath(natural)) continue;
      out[i] = Quick::ask;
      naturals.push_back(std::move(natural));
      index.push_back(i);
    }
    manifest_.lookupMany(naturals, entries);
    for (size_t k = 0; k < naturals.size(); ++k) {
      const CheckItem& it = items[index[k]];
      const auto& e = entries[k];
      if (!e || e->suspect != Suspect::none || e->size != it.size || !timesMatch(e->mtimeMs, it.mtimeMs))
        continue;
      if (e->item != 0 && e->item != itemKey(dev, it.path, it.size)) continue;
      const auto fi = platform::statPath(diskPath(saveDir, naturals[k]));
      if (fi.exists && !fi.isDir && fi.size == it.size) out[index[k]] = Quick::held;
    }
  }
}

bool Receiver::heldByContent(const CheckItem& it, const std::string& stored,
                             const std::string& deviceFolder) {
  const auto md5 = parseDigest(it.md5);
  // Every empty file has the same content, and each must still be stored under its own name.
  if (!md5 || it.size == 0) return false;
  const std::string saveDir = save_.paths()->saveDir;
  for (const auto& [rel, e] : manifest_.holdersOf(it.size, *md5)) {
    if (!deviceFolder.empty() && rel.compare(0, deviceFolder.size() + 1, deviceFolder + "/") != 0) continue;
    if (rel == stored) continue;  // the item's own place: looked at already
    // The recorded digest says what the file holds only while it keeps the time the service
    // gave it: edited or replaced on the PC, it holds something else.
    const auto fi = platform::statPath(diskPath(saveDir, rel));
    if (fi.exists && !fi.isDir && fi.size == it.size && timesMatch(fi.mtimeMs, e.mtimeMs)) return true;
  }
  return false;
}

bool Receiver::sizeHeld(int64_t size, const std::string& deviceFolder) {
  if (size == 0) return false;  // never held by content (heldByContent)
  // Other devices' files of this size may come first: look further than one device needs.
  constexpr size_t kLook = 256;
  for (const auto& [rel, e] : manifest_.holdersOfSize(size, kLook)) {
    if (e.suspect != Suspect::none) continue;
    if (deviceFolder.empty() || rel.compare(0, deviceFolder.size() + 1, deviceFolder + "/") == 0) return true;
  }
  return false;
}

int64_t Receiver::partReceived(const std::string& natural, const Item& item, const std::string& placed) {
  const std::string saveDir = save_.paths()->saveDir;
  const std::string base = storageRel(natural, item.identity);
  const std::string alt = clashRel(base, item.identity);
  for (const std::string* rel : {&placed, &base, &alt}) {
    if (!safeRelPath(*rel)) continue;
    std::error_code ec;
    auto f = platform::File::openRead(diskPath(saveDir, *rel) + ".part", ec);
    if (ec) continue;
    int64_t size = -1;
    {
      // What this run of the service answered for it, where the upload's state is still kept
      // (file systems without tags have nothing else); otherwise its tag tells.
      auto guard = locks_.lockFile(platform::nameKey(*rel));
      const auto* st = dynamic_cast<const UploadState*>(guard.state().get());
      if (st && st->owner == item.owner && st->saveDir == saveDir) size = std::min(st->end, f.size(ec));
    }
    if (size < 0 && partIs(diskPath(saveDir, *rel) + ".part", item) == PartIs::items) size = f.size(ec);
    if (size < 0 || ec) continue;
    if (*rel != placed) {
      releaseClaim(placed, item.owner);
      claim(*rel, alt, item.owner, true);
    }
    return size;
  }
  return 0;
}

std::vector<uint32_t> Receiver::check(const std::string& dev, const std::vector<CheckItem>& items,
                                      std::vector<int64_t>* received, bool fromPC,
                                      std::vector<std::pair<uint32_t, std::string>>* refused,
                                      std::vector<bool>* sameSize) {
  // A PC's files go under its folder whatever this side's naming mode.
  const std::string naming = fromPC ? std::string("pc") : naming_;
  const NaturalNames names(dev, naming);
  // Most items of a repeated backup are held by their own entry: the entry and one look at the
  // file settle them, which for a whole phone is 100,000 looks at the disk. They change nothing,
  // so the two halves of a large check take them side by side.
  std::vector<Quick> quick(items.size());
  auto pass = [&](size_t from, size_t to) { quickPass(items, from, to, names, dev, quick); };
  if (items.size() >= kSplitCheckAt) {
    std::jthread other(pass, items.size() / 2, items.size());
    pass(0, items.size() / 2);
  } else {
    pass(0, items.size());
  }
  // Files are held by content only among this device's own: in the naming mode that files
  // them under the device's folder, that folder (the other modes keep no device apart).
  std::string deviceFolder;
  if (naming != "time" && naming != "original") {
    const std::string probe = storageRel(names.of("x", 0), std::string());
    if (const size_t slash = probe.find('/'); slash != std::string::npos)
      deviceFolder = probe.substr(0, slash);
  }
  std::vector<uint32_t> need;
  int64_t held = 0;
  // Many items share a size (a burst of one camera's shots does not): one look per size.
  std::unordered_map<int64_t, bool> sizes;
  for (uint32_t i = 0; i < items.size(); ++i) {
    const CheckItem& it = items[i];
    if (quick[i] == Quick::refused) {
      if (refused) {
        std::string why = pathRefusal(it.path);
        if (why.empty()) why = pathRefusal(names.of(it.path, it.mtimeMs));
        refused->emplace_back(i, why.empty() ? std::string("文件路径不合规") : std::move(why));
      }
      continue;
    }
    if (quick[i] == Quick::held) {
      ++held;
      continue;
    }
    // Reserved until it arrives, unless it is stored already (a file there without an entry is
    // taken into the manifest) or its content is.
    const std::string natural = names.of(it.path, it.mtimeMs);
    const Item item = makeItem(dev, it.path, it.size, it.mtimeMs);
    const Placement place = storedPath(natural, item, Use::check);
    if (place.held) {
      ++held;
      continue;
    }
    if (!it.md5.empty() && heldByContent(it, place.rel, deviceFolder)) {
      releaseClaim(place.rel, item.owner);
      ++held;
      continue;
    }
    need.push_back(i);
    if (received) received->push_back(partReceived(natural, item, place.rel));
    if (sameSize) {
      auto [at, fresh] = sizes.try_emplace(it.size, false);
      if (fresh) at->second = sizeHeld(it.size, deviceFolder);
      sameSize->push_back(at->second);
    }
  }
  if (!need.empty()) log_.logf("增量比对：{} 个待传，{} 个已存在", need.size(), held);
  return need;
}

namespace {
int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

bool Receiver::uploadsBusy() const {
  if (chunksRunning_.load() > 0) return true;
  const int64_t last = lastChunkEndMs_.load();
  return last != 0 && steadyMs() - last < std::chrono::milliseconds(kBusyAfter).count();
}

Receiver::Running::Running(Receiver& rc) : r(rc) { r.chunksRunning_.fetch_add(1); }
Receiver::Running::~Running() {
  r.lastChunkEndMs_.store(steadyMs());
  r.chunksRunning_.fetch_sub(1);
}

namespace {

// The helper threads of the batches running now (in every service of the process).
std::atomic<size_t> manyHelpers{0};

// A whole file of a batch, read from the request body already in memory.
class MemoryBody final : public ChunkBody {
 public:
  MemoryBody(std::string_view data, const std::function<bool()>& gone) : data_(data), gone_(gone) {}
  std::optional<uint64_t> length() const override { return data_.size(); }
  int64_t read(char* buf, size_t n, std::string&) override {
    n = std::min(n, data_.size() - at_);
    std::memcpy(buf, data_.data() + at_, n);
    at_ += n;
    return static_cast<int64_t>(n);
  }
  bool done() const override { return at_ == data_.size(); }
  bool senderGone() const override { return gone_ && gone_(); }

 private:
  std::string_view data_;
  size_t at_ = 0;
  const std::function<bool()>& gone_;
};

}  // namespace

ChunkOutcome Receiver::receiveChunk(const UploadArgs& args, ChunkBody& body) {
  Running running{*this};
  Chunk c;
  c.a = args;
  return takeChunk(body, c, false);
}

std::vector<ChunkOutcome> Receiver::receiveMany(const std::vector<WholeFile>& files,
                                                const std::function<bool()>& gone) {
  Running running{*this};
  std::vector<ChunkOutcome> outs(files.size());
  std::vector<Chunk> chunks(files.size());
  // The files go side by side, as uploads of separate requests would: each thread holds one
  // path's lock at a time, and their fsyncs share the file system's journal commits instead of
  // waiting for one each.
  std::atomic<size_t> next{0};
  const auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < files.size();) {
      try {
        MemoryBody body(files[i].data, gone);
        chunks[i].a = files[i].args;
        outs[i] = takeChunk(body, chunks[i], true);
      } catch (const std::exception& e) {
        outs[i] = refusal(500, std::string("保存失败: ") + e.what());
        chunks[i].renamed = false;
      }
    }
  };
  {
    // Helpers come from one budget for all batches: a flood of batches gets no more threads (and
    // their buffers) than one, beyond the request threads it already holds.
    size_t want = std::min(files.size(), kManyThreads) - 1, got = 0;
    for (size_t cur = manyHelpers.load(); want > 0;) {
      got = std::min(want, kManyThreads - std::min(cur, kManyThreads));
      if (manyHelpers.compare_exchange_weak(cur, cur + got)) break;
    }
    std::vector<std::jthread> helpers;
    for (size_t k = 0; k < got; ++k) helpers.emplace_back(work);
    work();
    helpers.clear();
    manyHelpers.fetch_sub(got);
  }
  // One sync per folder for the whole batch, then one manifest write for all its files (per
  // save directory: the directory may have been switched meanwhile).
  std::map<std::string, std::error_code> folders;
  std::map<std::string, std::vector<Recorded>> records;
  for (const Chunk& c : chunks) {
    if (!c.renamed) continue;
    for (const auto& d : foldersOf(c)) folders.emplace(d, std::error_code());
    records[c.paths->manifestPath].push_back(recordOf(c));
  }
  for (auto& [dir, err] : folders) err = dirSync_.sync(dir);
  for (const auto& [manifestPath, list] : records) manifest_.recordAll(list, manifestPath);
  for (size_t i = 0; i < files.size(); ++i) {
    if (!chunks[i].renamed) continue;
    std::error_code err;
    for (const auto& d : foldersOf(chunks[i]))
      if (!err) err = folders[d];
    noteStored(chunks[i], err, outs[i]);
  }
  return outs;
}

ChunkOutcome Receiver::takeChunk(ChunkBody& body, Chunk& c, bool deferComplete) {
  if (auto bad = placeChunk(body, c)) return refusal(bad->status, bad->message);
  auto guard = locks_.lockFile(platform::nameKey(c.stored));
  // The ".part" closes before the path's lock is let go: on Windows a name that is still open
  // (even deleted) cannot be created again by the chunk that waited for the lock.
  struct CloseFirst {
    platform::File& f;
    ~CloseFirst() { f.close(); }
  } closeFirst{c.f};
  ChunkOutcome out;
  if (!openPart(c, guard, out)) return out;
  const std::optional<int64_t> end = writeChunk(body, c, out);
  if (!end) return out;
  out.received = *end;
  if (*end < c.a.total) {
    // Without tags, the ".part" names its item by the item's time.
    if (!c.st->tagged) (void)c.f.setMtimeMs(ownerTimeMs(c.item.owner));
    stats_.noteActive(c.stored, *end, c.a.total, false, true, c.a.fromPC ? c.a.dev : std::string(),
                      c.a.fromPC ? c.a.path : std::string());
    return out;
  }
  if (finishFile(body, c, guard, out) && !deferComplete) completeFile(c, out);
  return out;
}

std::optional<Refusal> Receiver::placeChunk(const ChunkBody& body, Chunk& c) {
  const UploadArgs& a = c.a;
  if (auto len = body.length()) {
    if (*len > static_cast<uint64_t>(kMaxChunk)) return Refusal{413, "数据块过大"};
    c.declared = static_cast<int64_t>(*len);
    if (*c.declared > a.total - a.offset) return Refusal{400, "数据超出文件总长"};
  }
  const std::string natural =
      a.fromPC ? finalRelPC(a.path, a.dev) : finalRel(a.path, a.dev, a.mtime, naming_);
  if (!safeRelPath(natural)) return Refusal{400, "参数非法"};
  c.item = makeItem(a.dev, a.path, a.total, a.mtime);
  const Placement place = storedPath(natural, c.item, a.offset == 0 ? Use::start : Use::resume);
  if (!safeRelPath(place.rel)) return Refusal{400, "参数非法"};
  c.storedWhole = place.held;
  c.stored = place.rel;
  c.paths = save_.paths();
  c.finalPath = diskPath(c.paths->saveDir, c.stored);
  c.partPath = c.finalPath + ".part";
  c.folder = core::parentOf(c.finalPath);
  if (a.offset == 0) {
    if (auto free = platform::freeBytes(c.paths->saveDir); free && a.total > *free) {
      releaseClaim(c.stored, c.item.owner);
      return Refusal{507, "磁盘空间不足"};
    }
  }
  return std::nullopt;
}

bool Receiver::openPart(Chunk& c, core::PathLocks::Guard& guard, ChunkOutcome& out) {
  const UploadArgs& a = c.a;
  auto* st = dynamic_cast<UploadState*>(guard.state().get());
  if (st && (st->owner != c.item.owner || st->saveDir != c.paths->saveDir)) st = nullptr;  // another item's
  // What the item's own ".part" holds: what this run answered of it, else what the file says.
  std::error_code ec;
  int64_t held = -1;
  c.f = platform::File::openExisting(c.partPath, ec);
  if (!ec) {
    if (st) {
      held = st->end;
    } else if (partIs(c.partPath, c.item) == PartIs::items) {
      held = c.f.size(ec);
      if (ec) held = -1;
    }
  }
  if (held >= 0 && st && !a.writer.empty() && !st->writer.empty() && st->writer != a.writer &&
      time_.now() - st->used < kWriterHold) {
    out = conflict(held);
    out.busy = true;
    return false;
  }
  if (held >= 0) {
    // Written in place, also from offset 0: a late copy of an earlier chunk (stalled, then let
    // through or cut) must not take back what was answered since. A sender that starts over
    // writes every byte again anyway, and the digest decides.
    if (held < a.offset) {
      out = conflict(c.storedWhole ? a.total : held);
      return false;
    }
    if (!st) {
      guard.state() = std::make_unique<UploadState>();
      st = static_cast<UploadState*>(guard.state().get());
      st->owner = c.item.owner;
      st->saveDir = c.paths->saveDir;
      st->end = held;
      bool tagless = false;
      (void)c.f.tag(&tagless);
      st->tagged = !tagless;
    }
  } else if (a.offset > 0) {
    // No ".part" of this item: only a chunk at offset 0 begins one.
    c.f.close();
    releaseClaim(c.stored, c.item.owner);  // it holds nothing here: no reason to keep the name
    out = conflict(c.storedWhole ? a.total : 0);
    return false;
  } else if (c.storedWhole && !a.writer.empty()) {
    // Stored meanwhile (by another page of the same phone): a sender that names itself is told
    // so rather than sending the whole file again.
    c.f.close();
    out = conflict(a.total);
    return false;
  } else {
    // A new ".part" in place of whatever stood there (nobody's: storedPath saw to that).
    c.f = platform::File::createFresh(c.partPath, ec);
    if (ec) {
      if (auto dirErr = platform::makeDirs(c.folder)) {
        out = refusal(500, "无法创建文件: " + platform::errorText(dirErr));
        return false;
      }
      c.madeDirs = true;
      c.f = platform::File::createFresh(c.partPath, ec);
      if (ec) {
        out = refusal(500, "无法创建文件: " + platform::errorText(ec));
        return false;
      }
    }
    guard.state() = std::make_unique<UploadState>();
    st = static_cast<UploadState*>(guard.state().get());
    st->owner = c.item.owner;
    st->saveDir = c.paths->saveDir;
    st->hashed = true;
    // The tag names the item from the first byte on: its upload can be continued after a
    // restart, and the stored file keeps it.
    st->tagged = !c.f.setTag(c.item.owner);
  }
  st->used = time_.now();
  st->writer = a.writer;
  c.st = st;
  return true;
}

std::optional<int64_t> Receiver::writeChunk(ChunkBody& body, Chunk& c, ChunkOutcome& out) {
  const UploadArgs& a = c.a;
  UploadState* st = c.st;
  platform::File& f = c.f;
  std::error_code ec;
  // The upload's own pipe keeps the order of the blocks it still hashes; with another one,
  // those finish first.
  HashPipeLease pipe(pipes_, st->pending);
  if (st->pending != pipe.get()) st->settle();
  if (a.offset == 0 && !(st->hashed && st->hashedTo == 0)) {
    // From the start again: so is the digest.
    st->settle();
    st->md5.reset();
    st->hashed = true;
    st->hashedTo = 0;
  } else if (a.offset != st->hashedTo) {
    st->hashed = false;  // out of order: the last chunk hashes the file
  }

  // The body goes to the file block by block. Large bodies are hashed on the pipe's thread
  // while the next blocks arrive; the hashing may run on past this answer and is caught up
  // with by the next chunk that needs it. A file's last chunk is hashed there too, while its
  // data goes to the disk.
  const bool lastByLength = c.declared && a.offset + *c.declared == a.total;
  const bool pipelined = st->hashed && (!c.declared || *c.declared > static_cast<int64_t>(HashPipe::kBlock) ||
                                        (lastByLength && !a.md5.empty()));
  if (!pipelined) st->settle();
  // A chunk that does not arrive whole leaves nothing behind: the ".part" keeps exactly what
  // was answered before it.
  // What earlier chunks were answered for stays, also when this one went over it again.
  const int64_t keep = std::max(a.offset, st->end);
  auto refuse = [&](int status, const std::string& msg) {
    st->settle();
    (void)f.truncate(keep);
    st->end = keep;
    st->hashed = false;
    // The rest of a body that is refused is not read: the connection cannot be used again.
    out = refusal(status, msg, status == 413 || status == 400);
  };
  const int64_t room = std::min<int64_t>(kMaxChunk, a.total - a.offset);
  int64_t done = 0, sinceWriteback = 0;
  std::string err;
  for (;;) {
    const int64_t left = c.declared ? *c.declared - done : kMaxChunk + 1 - done;
    if (left <= 0 || body.done()) break;
    char* buf = pipe->block();
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(HashPipe::kBlock)));
    // Fill the block (the socket hands out at most what has arrived).
    size_t filled = 0;
    bool ended = false;
    while (filled < want) {
      int64_t n = body.read(buf + filled, want - filled, err);
      if (n < 0 || (n == 0 && c.declared)) {
        refuse(400, "读取数据失败: " + (n < 0 ? err : std::string("unexpected EOF")));
        return std::nullopt;
      }
      if (n == 0) {
        ended = true;
        break;
      }
      filled += static_cast<size_t>(n);
    }
    if (filled == 0) break;
    if (done + static_cast<int64_t>(filled) > kMaxChunk) {
      refuse(413, "数据块过大");
      return std::nullopt;
    }
    if (done + static_cast<int64_t>(filled) > room) {
      refuse(400, "数据超出文件总长");
      return std::nullopt;
    }
    if ((ec = f.pwriteAll(buf, filled, a.offset + done))) {
      // A full disk is the PC's state, not the file's: the sender waits for room, as it does
      // for a file that does not fit from the start.
      if (ec == std::errc::no_space_on_device) {
        refuse(507, "磁盘空间不足");
        return std::nullopt;
      }
      refuse(500, "写入失败: " + platform::errorText(ec));
      return std::nullopt;
    }
    if (pipelined) {
      pipe->submit(st->md5, buf, filled);
      st->pending = pipe.get();
    } else if (st->hashed) {
      st->md5.update(buf, filled);
    }
    const int64_t n = static_cast<int64_t>(filled);
    done += n;
    sinceWriteback += n;
    if (sinceWriteback >= kWritebackStep) {
      // Start writing back now so the final fsync does not wait for the whole file.
      f.startWriteback(a.offset + done - sinceWriteback, sinceWriteback);
      sinceWriteback = 0;
    }
    st->sinceFlush += n;
    if (st->sinceFlush >= kFlushStep && !st->flushing->exchange(true)) {
      std::error_code dec;
      platform::File dup = f.duplicate(dec);
      if (dec) {
        *st->flushing = false;
      } else {
        flusher_.post(std::move(dup), a.offset + done, st->flushing);
        st->sinceFlush = 0;
      }
    }
    if (ended) break;
  }
  // Chunks are often smaller than one step: start the rest now rather than leave it all to
  // the final fsync.
  if (sinceWriteback > 0 && done >= static_cast<int64_t>(HashPipe::kBlock))
    f.startWriteback(a.offset + done - sinceWriteback, sinceWriteback);
  const int64_t end = a.offset + done;
  st->end = std::max(st->end, end);
  if (st->hashed) st->hashedTo = end;
  st->used = time_.now();  // a writer holds the item from its last chunk's end

  stats_.noteBytes(done);
  return end;
}

// Durable before it says so: data and time on disk (while the digest catches up), then the
// final name. False when it answered with a refusal.
bool Receiver::finishFile(const ChunkBody& body, Chunk& c, core::PathLocks::Guard& guard, ChunkOutcome& out) {
  const UploadArgs& a = c.a;
  UploadState* st = c.st;
  platform::File& f = c.f;
  std::error_code ec;
  if (a.mtime > 0) (void)f.setMtimeMs(a.mtime);
  const std::error_code syncErr = f.sync();
  st->settle();
  std::string got;
  if (a.md5.empty() && st->hashed) {
    got = st->md5.hexDigest();  // known at no cost: kept for the content checks of later backups
  } else if (!a.md5.empty()) {
    if (st->hashed) {
      got = st->md5.hexDigest();
    } else {
      std::error_code mec;
      got = fileMD5(c.partPath, mec, [&body] { return body.senderGone(); });
      if (mec == std::errc::operation_canceled) {
        // Nobody waits for the answer: the file stays as it is for a retry of this chunk.
        st->hashed = false;
        out = refusal(500, "校验已中止", true);
        return false;
      }
    }
  }
  // The upload's state is done with: a phone's worth of paths must not each keep one.
  guard.state().reset();
  c.st = st = nullptr;
  if (!a.md5.empty() && (got.empty() || !core::iequals(got, a.md5))) {
    f.close();
    (void)platform::removeFile(c.partPath);
    // Discarded: it leaves the in-flight list but never shows as received.
    stats_.noteActive(c.stored, a.total, a.total, true, false);
    releaseClaim(c.stored, c.item.owner);
    out = refusal(422, "MD5 校验失败，已丢弃");
    log_.logf("✗ MD5 不一致：{}", a.path);
    return false;
  }
  if (syncErr) {
    out = refusal(500, "保存失败: " + platform::errorText(syncErr));
    return false;
  }
  // A large file's last pages are on the disk now: free them for the next upload too.
  if (a.total >= kFlushStep) f.dropCached(0, a.total);
  f.close();
  // Another item's file may have reached this name meanwhile (reservations are a courtesy and
  // capped): it is never replaced. This item starts over and is placed beside it.
  const Look there = manifest_.look(c.stored, c.item.ref, false);
  if (there.occupied && !there.held) {
    (void)platform::removeFile(c.partPath);
    stats_.noteActive(c.stored, a.total, a.total, true, false);
    releaseClaim(c.stored, c.item.owner);
    out = conflict(0);
    return false;
  }
  if ((ec = platform::renameReplace(c.partPath, c.finalPath))) {
    out = refusal(500, "保存失败: " + platform::errorText(ec));
    return false;
  }
  c.got = std::move(got);
  c.renamed = true;
  return true;
}

std::vector<std::string> Receiver::foldersOf(const Chunk& c) const {
  // The answer promises that the file survives a power cut: its name must be on the disk too,
  // and so must new folders' own entries, up to the save directory.
  std::vector<std::string> dirs{c.folder};
  if (c.madeDirs)
    for (std::string d = core::parentOf(c.folder); d.size() >= c.paths->saveDir.size() && d != dirs.back();
         d = core::parentOf(d))
      dirs.push_back(d);
  return dirs;
}

Recorded Receiver::recordOf(const Chunk& c) const {
  return Recorded{c.stored, c.a.total, c.a.mtime, c.item.ref.key, parseDigest(c.got).value_or(Digest{})};
}

void Receiver::completeFile(Chunk& c, ChunkOutcome& out) {
  std::error_code folderErr;
  for (const auto& d : foldersOf(c))
    if (auto e = dirSync_.sync(d); e && !folderErr) folderErr = e;
  // The file stands under its name either way: it is recorded, but not promised.
  const Recorded r = recordOf(c);
  manifest_.record(r.rel, r.size, r.mtimeMs, r.item, r.md5, c.paths->manifestPath);
  noteStored(c, folderErr, out);
}

void Receiver::noteStored(const Chunk& c, std::error_code folderErr, ChunkOutcome& out) {
  const UploadArgs& a = c.a;
  if (folderErr) {
    releaseClaim(c.stored, c.item.owner);
    out = refusal(500, "保存失败: " + platform::errorText(folderErr));
    return;
  }
  int64_t n = session_.filesOK.fetch_add(1) + 1;
  stats_.noteFileDone(c.stored, a.total, !a.fromPC);
  stats_.noteActive(c.stored, a.total, a.total, true);
  releaseClaim(c.stored, c.item.owner);
  log_.logf("✓ [{}] {} ({})", n, c.stored, core::humanSize(a.total));
  if (a.fromPC && onArrivedFromPC) onArrivedFromPC(a.dev, a.path, a.total);
}

}  // namespace backup
