#include "transfer/incoming.hpp"

#include <algorithm>
#include <atomic>

#include "backup/naming.hpp"
#include "platform/desktop.hpp"
#include "platform/process.hpp"

namespace transfer {

std::string newID(core::TimePoint now) {
  static std::atomic<int64_t> last{0};
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  int64_t prev = last.load();
  while (true) {
    int64_t next = ns > prev ? ns : prev + 1;
    if (last.compare_exchange_weak(prev, next)) return std::to_string(next);
  }
}

std::string clientIP(const http::Request& r) { return r.remoteIP; }

void writeRequest(core::JsonWriter& jw, const PCRequest& r) {
  jw.beginObject();
  jw.key("id").value(r.id).key("from").value(r.from).key("fromIP").value(r.fromIP);
  jw.key("files").beginArray();
  if (r.files)
    for (const auto& f : *r.files)
      jw.beginObject()
          .key("path")
          .value(f.path)
          .key("size")
          .value(f.size)
          .key("mtimeMs")
          .value(f.mtimeMs)
          .endObject();
  jw.endArray();
  jw.key("fileCount")
      .value(r.fileCount)
      .key("totalBytes")
      .value(r.totalBytes)
      .key("totalTxt")
      .value(r.totalTxt);
  jw.key("status").value(stateText(r.status)).key("note").value(r.note).key("createdAt").value(r.createdAt);
  jw.key("sentBytes").value(r.sentBytes).key("progress").value(r.progress);
  jw.endObject();
}

void Incoming::handlePCRequest(http::Request& r, http::Response& w) {
  // Refused before its body is read when it cannot fit anyway (its text is about the size of
  // what it would keep), again once it is its turn to be decoded.
  const uint64_t declared = r.body && r.body->contentLength() ? *r.body->contentLength() : 0;
  auto full = [&] {
    std::lock_guard lk(reqMu);
    return pending_.size() >= kMaxRequests || weight_ + declared > kMaxAnnouncedBytes;
  };
  if (full()) return http::writeJSONErr(w, 429, "传输请求过多，请稍后再试");
  auto slot = decodeSlots_.acquire(r.body ? r.body->contentLength() : std::nullopt);
  if (!slot) return http::writeJSONErr(w, 503, "服务器忙，请稍后再试");
  if (full()) return http::writeJSONErr(w, 429, "传输请求过多，请稍后再试");
  PCRequestBody body;
  {
    std::string text, err;
    if (r.readBody(text, 32u << 20, err) == http::Request::BodyStatus::error)
      return http::writeJSONErr(w, 400, "请求解析失败");
    switch (decodePCRequest(text, body)) {
      case PCRequestFault::none:
        break;
      case PCRequestFault::tooManyFiles:
        return http::writeJSONErr(w, 413, "文件数量过多");
      case PCRequestFault::malformed:
        return http::writeJSONErr(w, 400, "请求解析失败");
    }
  }
  if (body.files.empty()) return http::writeJSONErr(w, 400, "没有文件");

  Tracked t;
  PCRequest& req = t.req;
  auto now = time_.now();
  for (const auto& f : body.files) {
    req.totalBytes += f.size;
    t.weight += f.path.size() + sizeof(PCFile) + 16;
  }
  req.id = newID(now);
  req.from = std::move(body.from);
  req.note = std::move(body.note);
  req.fromIP = clientIP(r);
  req.fileCount = static_cast<int64_t>(body.files.size());
  req.files = std::make_shared<const std::vector<PCFile>>(std::move(body.files));
  req.totalTxt = core::humanSize(req.totalBytes);
  req.status = RequestState::approved;  // every request is let in at once
  req.createdAt = core::unixMillis(now);
  countStored(t);
  const PCRequest summary = req;  // the files are shared, not copied
  {
    std::lock_guard lk(reqMu);
    if (pending_.size() >= kMaxRequests || weight_ + t.weight > kMaxAnnouncedBytes)
      return http::writeJSONErr(w, 429, "传输请求过多，请稍后再试");
    weight_ += t.weight;
    pending_.emplace(summary.id, std::move(t));
  }
  slot.reset();  // only now: the next announcement sees this one's weight
  log_.logf("收到来自 {}（{}）的传输请求：{} 个文件，{}", summary.from, summary.fromIP, summary.fileCount,
            summary.totalTxt);
  if (notify_)
    notify_();
  else
    platform::beep();
  core::json reply;
  reply["ok"] = true;
  reply["id"] = summary.id;
  reply["status"] = stateText(summary.status);
  http::writeJSON(w, reply);
}

void Incoming::handlePCStatus(http::Request& r, http::Response& w) {
  std::string id = r.query.get("id");
  RequestState status;
  std::string note;
  {
    std::lock_guard lk(reqMu);
    auto it = pending_.find(id);
    if (it == pending_.end()) return http::writeJSONErr(w, 404, "请求不存在或已过期");
    status = it->second.req.status;
    note = it->second.req.note;
  }
  core::json j;
  j["ok"] = true;
  j["status"] = stateText(status);
  j["note"] = note;
  http::writeJSON(w, j);
}

void Incoming::handlePCRespond(http::Request& r, http::Response& w) {
  std::string body, err;
  if (r.readBody(body, 1u << 20, err) != http::Request::BodyStatus::ok)
    return http::writeJSONErr(w, 400, "参数错误");
  std::string id;
  bool ok = false;
  try {
    core::json j = core::parseFirst(body, err);
    if (j.is_discarded()) throw std::runtime_error(err);
    if (!j.is_null()) {
      if (!j.is_object() || !core::readString(j, "id", id)) throw std::runtime_error("id");
      const auto* o = core::member(j, "ok");
      if (o && !o->is_null()) {
        if (!o->is_boolean()) throw std::runtime_error("ok");
        ok = o->get<bool>();
      }
    }
  } catch (const std::exception&) {
    return http::writeJSONErr(w, 400, "参数错误");
  }
  std::optional<std::string> from;
  {
    std::lock_guard lk(reqMu);
    auto it = pending_.find(id);
    if (it != pending_.end()) {
      PCRequest& req = it->second.req;
      if (req.status == RequestState::pending)
        req.status = ok ? RequestState::approved : RequestState::rejected;
      from = req.from;
    }
  }
  if (from) log_.logf("请求 {} 已{}（来自 {}）", id, ok ? "同意" : "拒绝", *from);
  http::writeJSON(w, core::json{{"ok", true}});
}

void Incoming::handlePCIncoming(http::Request&, http::Response& w) {
  stats_.finalizeIdleBatch();
  const std::vector<backup::ActiveFile> arriving = stats_.activeFromPCs();
  std::vector<PCRequest> list;
  {
    std::lock_guard lk(reqMu);
    list.reserve(pending_.size());
    for (auto& [id, t] : pending_) {
      list.push_back(t.req);
      PCRequest& req = list.back();
      if (req.status != RequestState::approved) continue;
      int64_t sent = t.arrivedBytes;
      for (const auto& a : arriving) {
        if (a.fromPC != req.from) continue;
        bool counted = false;  // one in-flight file stands for one announced file
        forPath(t, a.sourcePath, [&](uint32_t i) {
          if (counted || t.arrived[i] || (*req.files)[i].size != a.total) return;
          sent += a.sent;
          counted = true;
        });
      }
      req.sentBytes = sent;
      if (req.totalBytes > 0) req.progress = sent * 100 / req.totalBytes;
      if (req.totalBytes > 0 && sent >= req.totalBytes) {
        req.status = RequestState::done;
        t.req.status = RequestState::done;
      }
    }
  }
  std::stable_sort(list.begin(), list.end(),
                   [](const PCRequest& a, const PCRequest& b) { return a.createdAt > b.createdAt; });
  // Written as it goes: the announced files of every request are in it.
  size_t estimate = 64;
  for (const auto& req : list) {
    estimate += 512;
    for (const auto& f : *req.files) estimate += f.path.size() + 64;
  }
  std::string text;
  text.reserve(estimate);  // about what it takes: growing it would hold two copies at once
  core::JsonWriter jw(text);
  jw.beginObject().key("ok").value(true).key("requests").beginArray();
  for (const auto& req : list) writeRequest(jw, req);
  jw.endArray().key("speedBps").value(stats_.currentSpeed()).endObject().finish();
  size_t files = 0;
  for (const auto& req : list) files += static_cast<size_t>(req.fileCount);
  list.clear();
  http::writeJSONText(w, std::move(text));
  if (files > 10000) platform::releaseFreeMemory();
}

void Incoming::expireRequests() {
  int64_t now = core::unixMillis(time_.now());
  std::lock_guard lk(reqMu);
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (now - it->second.req.createdAt > 1800000) {
      weight_ -= it->second.weight;
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
}

template <class F>
void Incoming::forPath(const Tracked& t, const std::string& path, F&& f) {
  const auto& files = *t.req.files;
  auto it = std::lower_bound(t.byPath.begin(), t.byPath.end(), path,
                             [&](uint32_t i, const std::string& p) { return files[i].path < p; });
  for (; it != t.byPath.end() && files[*it].path == path; ++it) f(*it);
}

void Incoming::countStored(Tracked& t) {
  const auto& files = *t.req.files;
  t.byPath.resize(files.size());
  for (uint32_t i = 0; i < files.size(); ++i) t.byPath[i] = i;
  std::stable_sort(t.byPath.begin(), t.byPath.end(),
                   [&](uint32_t a, uint32_t b) { return files[a].path < files[b].path; });
  t.arrived.assign(files.size(), false);
  for (uint32_t i = 0; i < files.size(); ++i) {
    const PCFile& f = files[i];
    const std::string natural = backup::finalRelPC(f.path, t.req.from);
    if (!backup::safeRelPath(natural)) continue;  // never stored, so never counted
    const auto item = backup::makeItem(t.req.from, f.path, f.size, f.mtimeMs);
    if (receiver_.storedPath(natural, item, backup::Receiver::Use::look).held) {
      t.arrived[i] = true;
      t.arrivedBytes += f.size;
    }
  }
}

void Incoming::noteArrived(const std::string& from, const std::string& path, int64_t size) {
  std::lock_guard lk(reqMu);
  for (auto& [id, t] : pending_) {
    if (t.req.from != from) continue;
    bool counted = false;
    forPath(t, path, [&](uint32_t i) {
      if (counted || t.arrived[i] || (*t.req.files)[i].size != size) return;
      t.arrived[i] = true;
      t.arrivedBytes += size;
      counted = true;
    });
  }
}

}  // namespace transfer
