#include "backup/receiver.hpp"

#include <charconv>
#include <condition_variable>
#include <thread>
#include <vector>

#include "backup/md5.hpp"
#include "backup/naming.hpp"
#include "core/json.hpp"
#include "platform/platform.hpp"

namespace backup {
namespace {

constexpr size_t kCheckLimit = 16u << 20;
constexpr int64_t kMaxChunk = 32 << 20;
constexpr size_t kIoBuf = 1 << 20;
constexpr int64_t kWritebackStep = 8 << 20;

// The running digest of an upload that arrives in order from offset 0, kept with the path's
// lock so the last chunk needs no second pass over the file.
struct UploadChain : core::PathState {
  Md5 md5;
  bool valid = false;
  int64_t next = 0;
  int64_t total = 0;
  std::string saveDir;
  std::string identity;
};

struct CheckItem {
  std::string path;
  int64_t size = 0;
  int64_t mtimeMs = 0;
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

// Two receive buffers per connection thread: one is hashed while the other fills.
std::vector<char>& ioBuffer(int which) {
  thread_local std::vector<char> buf[2] = {std::vector<char>(kIoBuf), std::vector<char>(kIoBuf)};
  return buf[which];
}

// Hashes blocks on a thread of its own while the connection thread receives and writes the next
// block: the digest of a large upload then costs no time of its own. Blocks are hashed in the
// order they are handed over.
class BackgroundHasher {
 public:
  BackgroundHasher() : worker_([this] { run(); }) {}
  ~BackgroundHasher() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }
  // Waits for the previous block, then hands this one over. data must stay valid until wait().
  void submit(Md5& md5, const char* data, size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !busy_; });
    md5_ = &md5;
    data_ = data;
    n_ = n;
    busy_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !busy_; });
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return busy_ || stop_; });
      if (busy_) {
        lk.unlock();
        md5_->update(data_, n_);
        lk.lock();
        busy_ = false;
        cv_.notify_all();
        continue;
      }
      if (stop_) return;
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  Md5* md5_ = nullptr;
  const char* data_ = nullptr;
  size_t n_ = 0;
  bool busy_ = false, stop_ = false;
  std::thread worker_;
};

BackgroundHasher& hasher() {
  thread_local BackgroundHasher h;
  return h;
}

// Decodes a check body: {"dev": text, "items": [{path, size, mtimeMs}]}. Throws with the
// decoder's message on malformed JSON or a member of the wrong type.
void decodeCheck(const std::string& body, std::string& dev, std::vector<CheckItem>& items) {
  core::json j = core::parseFirst(body);
  if (j.is_null()) return;
  if (!j.is_object()) throw std::runtime_error("cannot decode " + std::string(j.type_name()) + " into the check request");
  if (!core::readString(j, "dev", dev)) throw std::runtime_error("dev: cannot decode it into text");
  const auto* arr = core::member(j, "items");
  if (!arr || arr->is_null()) return;
  if (!arr->is_array()) throw std::runtime_error("items: cannot decode " + std::string(arr->type_name()) + " into a list");
  items.reserve(arr->size());
  for (const auto& it : *arr) {
    CheckItem ci;
    if (!it.is_null()) {
      if (!it.is_object()) throw std::runtime_error("items: cannot decode " + std::string(it.type_name()) + " into an item");
      if (!core::readString(it, "path", ci.path)) throw std::runtime_error("path: cannot decode it into text");
      for (auto [name, field] : {std::pair{"size", &ci.size}, std::pair{"mtimeMs", &ci.mtimeMs}})
        if (!core::readInt(it, name, *field))
          throw std::runtime_error(std::string(name) + ": cannot decode " + core::member(it, name)->dump() +
                                   " into an integer");
    }
    items.push_back(std::move(ci));
  }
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
                                 int64_t mtimeMs, bool claim) {
  if (!safeRelPath(natural)) return natural;
  std::lock_guard lk(claimMu);
  auto it = claims_.find(natural);
  const std::string alt = clashRel(natural, identity);
  std::string result;
  if (it != claims_.end()) {
    result = it->second == identity ? natural : alt;
  } else if (manifest_.holds(natural, size, mtimeMs)) {
    return natural;  // stored already: nothing to reserve
  } else if (manifest_.holds(alt, size, mtimeMs)) {
    return alt;
  } else {
    result = manifest_.occupied(natural) ? alt : natural;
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
    std::string stored = storedPath(natural, id, it.size, it.mtimeMs, false);
    if (manifest_.has(stored, it.size, it.mtimeMs)) {
      ++held;
      continue;
    }
    storedPath(natural, id, it.size, it.mtimeMs, true);  // reserve it until it arrives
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
  platform::File f = platform::File::openReadWrite(partPath, ec);
  bool madeDirs = false;
  if (ec) {
    (void)platform::makeDirs(folder);
    madeDirs = true;
    f = platform::File::openReadWrite(partPath, ec);
    if (ec) return http::writeJSONErr(w, 500, "无法创建文件: " + ec.message());
  }

  auto* chain = dynamic_cast<UploadChain*>(guard.state().get());
  if (!chain) {
    guard.state() = std::make_unique<UploadChain>();
    chain = static_cast<UploadChain*>(guard.state().get());
  }
  if (offset == 0) {
    if ((ec = f.truncate(0))) return http::writeJSONErr(w, 500, "写入失败: " + ec.message());
    chain->md5.reset();
    chain->valid = true;
    chain->next = 0;
    chain->total = total;
    chain->saveDir = paths->saveDir;
    chain->identity = identity;
  } else if (!(chain->valid && chain->next == offset && chain->total == total &&
               chain->saveDir == paths->saveDir && chain->identity == identity)) {
    chain->valid = false;  // out of order or after a restart: the last chunk hashes the file
  }

  if (streaming) {
    // Large bodies are hashed in the background, one block behind the receiving.
    const bool pipelined = chain->valid && len > static_cast<int64_t>(kIoBuf);
    int which = 0;
    int64_t done = 0, sinceWriteback = 0;
    while (done < len) {
      auto& buf = ioBuffer(which);
      size_t want = static_cast<size_t>(std::min<int64_t>(len - done, static_cast<int64_t>(buf.size())));
      // Fill the block (the socket hands out at most what has arrived).
      size_t filled = 0;
      while (filled < want) {
        int64_t n = r.body->read(buf.data() + filled, want - filled, err);
        if (n <= 0) {
          if (pipelined) hasher().wait();
          chain->valid = false;
          w.close = true;
          return http::writeJSONErr(w, 400, "读取数据失败: " + (n < 0 ? err : std::string("unexpected EOF")));
        }
        filled += static_cast<size_t>(n);
      }
      if ((ec = f.pwriteAll(buf.data(), filled, offset + done))) {
        if (pipelined) hasher().wait();
        chain->valid = false;
        return http::writeJSONErr(w, 500, "写入失败: " + ec.message());
      }
      if (pipelined) {
        hasher().submit(chain->md5, buf.data(), filled);
        which ^= 1;
      } else if (chain->valid) {
        chain->md5.update(buf.data(), filled);
      }
      int64_t n = static_cast<int64_t>(filled);
      done += n;
      sinceWriteback += n;
      if (sinceWriteback >= kWritebackStep) {
        // Start writing back now so the final fsync does not wait for the whole file.
        f.startWriteback(offset + done - sinceWriteback, sinceWriteback);
        sinceWriteback = 0;
      }
    }
    if (pipelined) hasher().wait();
  } else if (len > 0) {
    if ((ec = f.pwriteAll(mem.data(), mem.size(), offset))) {
      chain->valid = false;
      return http::writeJSONErr(w, 500, "写入失败: " + ec.message());
    }
    if (chain->valid) chain->md5.update(mem.data(), mem.size());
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

  if (!wantMd5.empty()) {
    std::string got;
    if (chain->valid && chain->next == total) {
      got = chain->md5.hexDigest();
    } else {
      std::error_code mec;
      got = fileMD5(partPath, mec);
    }
    chain->valid = false;
    if (got.empty() || !iequalsHex(got, wantMd5)) {
      f.close();
      (void)platform::removeFile(partPath);
      // Discarded: it leaves the in-flight list but never shows as received.
      stats_.noteActive(stored, end, total, true, false);
      releaseClaim(stored, identity);
      http::writeJSONErr(w, 422, "MD5 校验失败，已丢弃");
      sh_.log.logf("✗ MD5 不一致：{}", path);
      return;
    }
  }
  chain->valid = false;

  // Durable before it says so: data and time on disk, then the final name.
  if (mtime > 0) (void)f.setMtimeMs(mtime);
  if ((ec = f.sync())) return http::writeJSONErr(w, 500, "保存失败: " + ec.message());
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
