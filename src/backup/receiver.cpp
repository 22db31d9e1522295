#include "backup/receiver.hpp"

#include <charconv>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

#include "backup/check_request.hpp"
#include "backup/hash_pipe.hpp"
#include "backup/md5.hpp"
#include "backup/naming.hpp"
#include "core/json.hpp"
#include "platform/platform.hpp"

namespace backup {
namespace {

constexpr size_t kCheckLimit = 16u << 20;
constexpr int64_t kMaxChunk = 32 << 20;
constexpr int64_t kWritebackStep = 8 << 20;
constexpr int64_t kFlushStep = 32 << 20;

// Makes a large upload's data durable in steps while the rest still arrives, on a thread of its
// own: the disk's cache is then emptied along the way, and the fsync before the file's last
// answer finds little left to do. At most one step per file is under way at a time.
class Flusher {
 public:
  // upTo: the end of what was written before the job was posted.
  void post(platform::File f, int64_t upTo, std::shared_ptr<std::atomic<bool>> busy) {
    {
      std::lock_guard lk(mu_);
      queue_.push_back(Job{std::move(f), upTo, std::move(busy)});
      if (!started_) {
        started_ = true;
        std::thread([this] { run(); }).detach();
      }
    }
    cv_.notify_one();
  }

 private:
  struct Job {
    platform::File f;
    int64_t upTo = 0;
    std::shared_ptr<std::atomic<bool>> busy;
  };
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return !queue_.empty(); });
      Job job = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      // Only a head start: the final fsync still decides. What it wrote is let go of, so
      // the pages go straight back to the next blocks of the upload.
      if (!job.f.syncData()) job.f.dropCached(0, job.upTo);
      job.f.close();
      *job.busy = false;
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  bool started_ = false;
};

Flusher& flusher() {
  static Flusher* f = new Flusher;  // its thread runs until the process ends
  return *f;
}

// The running digest of an upload that arrives in order from offset 0, kept with the path's
// lock so the last chunk needs no second pass over the file.
struct UploadChain : core::PathState {
  Md5 md5;
  bool valid = false;
  int64_t next = 0;
  int64_t total = 0;
  std::string saveDir;
  std::string identity;
  // The pipe still hashing this upload's earlier blocks into md5, if any: the digest is only
  // read, reset or fed directly once it has caught up (settle).
  std::shared_ptr<HashPipe> pending;
  // Bytes written since the last step of the background flush, and whether one is under way.
  int64_t sinceFlush = 0;
  std::shared_ptr<std::atomic<bool>> flushing = std::make_shared<std::atomic<bool>>(false);

  void settle() {
    if (pending) pending->drain();
    pending.reset();
  }
};

bool iequalsHex(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Each connection thread receives into the blocks of its own hash pipe. The pipe outlives the
// thread while an upload's digest still waits on it.
const std::shared_ptr<HashPipe>& connectionPipe() {
  thread_local std::shared_ptr<HashPipe> pipe = std::make_shared<HashPipe>();
  return pipe;
}

}  // namespace

bool parseLeadingInt(const std::string& s, int64_t& out) {
  const char* b = s.data();
  const char* e = s.data() + s.size();
  bool neg = false;
  if (b < e && (*b == '+' || *b == '-')) {
    neg = *b == '-';
    ++b;
  }
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(b, e, v);
  if (p == b || ec != std::errc()) return false;
  if (neg ? v > static_cast<uint64_t>(INT64_MAX) + 1 : v > static_cast<uint64_t>(INT64_MAX)) return false;
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

std::string Receiver::storedPath(const std::string& natural, const std::string& identity, int64_t size,
                                 int64_t mtimeMs, bool claim, bool* absent) {
  if (absent) *absent = false;
  if (!safeRelPath(natural)) return natural;
  std::lock_guard lk(claimMu);
  auto it = claims_.find(natural);
  const std::string alt = clashRel(natural, identity);
  std::string result;
  bool taken = false;
  if (it != claims_.end()) {
    result = it->second == identity ? natural : alt;
  } else if (manifest_.holds(natural, size, mtimeMs, &taken)) {
    return natural;  // stored already: nothing to reserve
  } else if (manifest_.holds(alt, size, mtimeMs)) {
    return alt;
  } else {
    // Held at neither path, as just seen: the one to upload into is free or the clash form.
    result = taken ? alt : natural;
    if (absent) *absent = true;
  }
  if (claim) {
    auto [c, inserted] = claims_.try_emplace(result, identity);
    if (!inserted && c->second != identity) {
      // The clash form is held by another item too (a digest collision): keep to ours.
      result = alt;
    }
  }
  return result;
}

void Receiver::releaseClaim(const std::string& stored, const std::string& identity) {
  std::lock_guard lk(claimMu);
  auto it = claims_.find(stored);
  if (it != claims_.end() && it->second == identity) claims_.erase(it);
}

void Receiver::handleCheck(http::Request& r, http::Response& w) {
  std::string body, err;
  if (r.readBody(body, kCheckLimit, err) == http::Request::BodyStatus::error)
    return http::writeJSONErr(w, 400, "请求解析失败: " + err);
  std::string dev;
  std::vector<CheckItem> items;
  try {
    decodeCheck(body, dev, items);
  } catch (const std::exception& e) {
    return http::writeJSONErr(w, 400, std::string("请求解析失败: ") + e.what());
  }
  body.clear();
  body.shrink_to_fit();

  const std::string naming = sh_.cfg.Naming;
  core::ordered_json need = core::ordered_json::array();
  int64_t held = 0;
  for (const auto& it : items) {
    if (!safeRelPath(it.path)) continue;
    std::string natural = finalRel(it.path, dev, it.mtimeMs, naming);
    if (!safeRelPath(natural)) continue;
    // Most items of a repeated backup are held by their own entry: one lookup settles them.
    if (manifest_.entryMatches(natural, it.size, it.mtimeMs)) {
      ++held;
      continue;
    }
    std::string id = itemIdentity(dev, it.path, it.size, it.mtimeMs);
    // Reserved until it arrives, unless the disk holds it already (a file there without an
    // entry is taken into the manifest).
    bool absent = false;
    std::string stored = storedPath(natural, id, it.size, it.mtimeMs, true, &absent);
    if (!absent && manifest_.has(stored, it.size, it.mtimeMs)) {
      releaseClaim(stored, id);
      ++held;
      continue;
    }
    core::ordered_json item;
    item["path"] = it.path;
    item["size"] = it.size;
    item["mtimeMs"] = it.mtimeMs;
    need.push_back(std::move(item));
  }
  if (!need.empty()) sh_.log.logf("增量比对：{} 个待传，{} 个已存在", need.size(), held);
  core::ordered_json reply;
  reply["need"] = std::move(need);
  http::writeJSON(w, reply);
}

void Receiver::handleUpload(http::Request& r, http::Response& w) {
  int64_t offset = 0, total = 0, mtime = 0;
  if (!parseLeadingInt(r.query.get("offset"), offset)) return http::writeJSONErr(w, 400, "offset 参数错误");
  if (!parseLeadingInt(r.query.get("total"), total)) return http::writeJSONErr(w, 400, "total 参数错误");
  if (!parseLeadingInt(r.query.get("mtime"), mtime)) return http::writeJSONErr(w, 400, "mtime 参数错误");
  const std::string path = r.query.get("path");
  const std::string dev = r.query.get("dev");
  const std::string wantMd5 = r.query.get("md5");
  const bool fromPC = r.query.get("src") == "pc";
  if (!safeRelPath(path)) return http::writeJSONErr(w, 400, "参数非法");
  if (total < 1 || offset < 0 || offset >= total) return http::writeJSONErr(w, 400, "参数非法");

  // The body: streamed to the file when its length is declared, else read whole (bounded).
  std::string mem, err;
  int64_t len = 0;
  const auto declared = r.body ? r.body->contentLength() : std::optional<uint64_t>(0);
  const bool streaming = declared.has_value();
  if (streaming) {
    if (*declared > static_cast<uint64_t>(kMaxChunk)) return http::writeJSONErr(w, 413, "数据块过大");
    len = static_cast<int64_t>(*declared);
  } else {
    auto st = r.readBody(mem, kMaxChunk, err);
    if (st == http::Request::BodyStatus::error) {
      w.close = true;
      return http::writeJSONErr(w, 400, "读取数据失败: " + err);
    }
    if (st == http::Request::BodyStatus::tooLarge) {
      w.close = true;
      return http::writeJSONErr(w, 413, "数据块过大");
    }
    len = static_cast<int64_t>(mem.size());
  }
  if (offset + len > total) return http::writeJSONErr(w, 400, "数据超出文件总长");

  const std::string natural = fromPC ? finalRelPC(path, dev) : finalRel(path, dev, mtime, sh_.cfg.Naming);
  if (!safeRelPath(natural)) return http::writeJSONErr(w, 400, "参数非法");
  const std::string identity = itemIdentity(dev, path, total, mtime);
  const std::string stored = storedPath(natural, identity, total, mtime, true);
  const auto paths = sh_.paths();
  const std::string finalPath = diskPath(paths->saveDir, stored);
  const std::string partPath = finalPath + ".part";
  const std::string folder = core::dirName(finalPath);

  auto guard = sh_.locks.lockFile(stored);
  std::error_code ec;
  // A chunk at offset 0 starts the file over.
  platform::File f = platform::File::openReadWrite(partPath, ec, offset == 0);
  bool madeDirs = false;
  if (ec) {
    (void)platform::makeDirs(folder);
    madeDirs = true;
    f = platform::File::openReadWrite(partPath, ec, offset == 0);
    if (ec) return http::writeJSONErr(w, 500, "无法创建文件: " + ec.message());
  }

  auto* chain = dynamic_cast<UploadChain*>(guard.state().get());
  if (!chain) {
    guard.state() = std::make_unique<UploadChain>();
    chain = static_cast<UploadChain*>(guard.state().get());
  }
  const auto& pipe = connectionPipe();
  // Blocks another connection handed over finish first; our own pipe keeps their order.
  if (chain->pending != pipe) chain->settle();
  if (offset == 0) {
    chain->settle();
    chain->md5.reset();
    chain->valid = true;
    chain->next = 0;
    chain->sinceFlush = 0;
    chain->total = total;
    chain->saveDir = paths->saveDir;
    chain->identity = identity;
  } else if (!(chain->valid && chain->next == offset && chain->total == total &&
               chain->saveDir == paths->saveDir && chain->identity == identity)) {
    chain->valid = false;  // out of order or after a restart: the last chunk hashes the file
  }

  if (streaming) {
    // Large bodies are hashed on the pipe's thread while the next blocks arrive; the hashing
    // may run on past this answer and is caught up with by the next chunk that needs it.
    // A file's last chunk is hashed there too, while its data goes to the disk.
    const bool pipelined =
        chain->valid && (len > static_cast<int64_t>(HashPipe::kBlock) || (offset + len == total && !wantMd5.empty()));
    if (!pipelined) chain->settle();
    int64_t done = 0, sinceWriteback = 0;
    while (done < len) {
      char* buf = pipe->block();
      size_t want = static_cast<size_t>(std::min<int64_t>(len - done, static_cast<int64_t>(HashPipe::kBlock)));
      // Fill the block (the socket hands out at most what has arrived).
      size_t filled = 0;
      while (filled < want) {
        int64_t n = r.body->read(buf + filled, want - filled, err);
        if (n <= 0) {
          chain->valid = false;
          w.close = true;
          return http::writeJSONErr(w, 400, "读取数据失败: " + (n < 0 ? err : std::string("unexpected EOF")));
        }
        filled += static_cast<size_t>(n);
      }
      if ((ec = f.pwriteAll(buf, filled, offset + done))) {
        chain->valid = false;
        return http::writeJSONErr(w, 500, "写入失败: " + ec.message());
      }
      if (pipelined) {
        pipe->submit(chain->md5, buf, filled);
        chain->pending = pipe;
      } else if (chain->valid) {
        chain->md5.update(buf, filled);
      }
      int64_t n = static_cast<int64_t>(filled);
      done += n;
      sinceWriteback += n;
      if (sinceWriteback >= kWritebackStep) {
        // Start writing back now so the final fsync does not wait for the whole file.
        f.startWriteback(offset + done - sinceWriteback, sinceWriteback);
        sinceWriteback = 0;
      }
      chain->sinceFlush += n;
      if (chain->sinceFlush >= kFlushStep && !chain->flushing->exchange(true)) {
        std::error_code dec;
        platform::File dup = f.duplicate(dec);
        if (dec) {
          *chain->flushing = false;
        } else {
          flusher().post(std::move(dup), offset + done, chain->flushing);
          chain->sinceFlush = 0;
        }
      }
    }
    // Chunks are often smaller than one step: start the rest now rather than leave it all to
    // the final fsync.
    if (sinceWriteback > 0 && len >= static_cast<int64_t>(HashPipe::kBlock))
      f.startWriteback(offset + done - sinceWriteback, sinceWriteback);
  } else if (len > 0) {
    if ((ec = f.pwriteAll(mem.data(), mem.size(), offset))) {
      chain->valid = false;
      return http::writeJSONErr(w, 500, "写入失败: " + ec.message());
    }
    if (chain->valid) {
      chain->settle();
      chain->md5.update(mem.data(), mem.size());
    }
  }
  if (chain->valid) chain->next = offset + len;

  stats_.noteBytes(len);
  const int64_t end = offset + len;
  if (end < total) {
    stats_.noteActive(stored, end, total, false);
    core::json ok;
    ok["ok"] = true;
    ok["received"] = end;
    return http::writeJSON(w, ok);
  }

  // Durable before it says so: data and time on disk (while the digest catches up), then the
  // final name.
  if (mtime > 0) (void)f.setMtimeMs(mtime);
  const std::error_code syncErr = f.sync();
  chain->settle();
  std::string got;
  if (!wantMd5.empty()) {
    if (chain->valid && chain->next == total) {
      got = chain->md5.hexDigest();
    } else {
      std::error_code mec;
      got = fileMD5(partPath, mec);
    }
  }
  // The upload's state is done with: a phone's worth of paths must not each keep one.
  guard.state().reset();
  chain = nullptr;
  if (!wantMd5.empty() && (got.empty() || !iequalsHex(got, wantMd5))) {
    f.close();
    (void)platform::removeFile(partPath);
    // Discarded: it leaves the in-flight list but never shows as received.
    stats_.noteActive(stored, end, total, true, false);
    releaseClaim(stored, identity);
    http::writeJSONErr(w, 422, "MD5 校验失败，已丢弃");
    sh_.log.logf("✗ MD5 不一致：{}", path);
    return;
  }
  if (syncErr) return http::writeJSONErr(w, 500, "保存失败: " + syncErr.message());
  // A large file's last pages are on the disk now: free them for the next upload too.
  if (total >= kFlushStep) f.dropCached(0, total);
  f.close();
  if ((ec = platform::renameReplace(partPath, finalPath)))
    return http::writeJSONErr(w, 500, "保存失败: " + ec.message());
  // New folders need their own entries made durable too, up to the save directory.
  std::vector<std::string> dirs{folder};
  if (madeDirs)
    for (std::string d = core::dirName(folder); d.size() >= paths->saveDir.size() && d != dirs.back();
         d = core::dirName(d))
      dirs.push_back(d);
  manifest_.record(stored, total, mtime, dirs, paths->manifestPath);
  int64_t n = sh_.filesOK.fetch_add(1) + 1;
  stats_.noteFileDone(stored, total);
  stats_.noteActive(stored, end, total, true);
  releaseClaim(stored, identity);
  sh_.log.logf("✓ [{}] {} ({})", n, stored, core::humanSize(total));
  core::json ok;
  ok["ok"] = true;
  ok["received"] = end;
  http::writeJSON(w, ok);
}

}  // namespace backup
