#include "transfer/incoming.hpp"

#include <algorithm>
#include <atomic>

#include "backup/naming.hpp"
#include "platform/platform.hpp"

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

core::ordered_json requestJSON(const pcRequest& r) {
  core::ordered_json j;
  j["id"] = r.ID;
  j["from"] = r.From;
  j["fromIP"] = r.FromIP;
  core::ordered_json files = core::ordered_json::array();
  if (r.Files)
    for (const auto& f : *r.Files) {
      core::ordered_json fj;
      fj["path"] = f.Path;
      fj["size"] = f.Size;
      fj["mtimeMs"] = f.MtimeMs;
      files.push_back(std::move(fj));
    }
  j["files"] = std::move(files);
  j["fileCount"] = r.FileCount;
  j["totalBytes"] = r.TotalBytes;
  j["totalTxt"] = r.TotalTxt;
  j["status"] = r.Status;
  j["note"] = r.Note;
  j["createdAt"] = r.CreatedAt;
  j["sentBytes"] = r.SentBytes;
  j["progress"] = r.Progress;
  return j;
}

void Incoming::handlePCRequest(http::Request& r, http::Response& w) {
  std::string body, err;
  if (r.readBody(body, 32u << 20, err) == http::Request::BodyStatus::error)
    return http::writeJSONErr(w, 400, "请求解析失败");
  pcRequest req;
  auto files = std::make_shared<std::vector<pcFile>>();
  try {
    core::json j = core::parseFirst(body);
    if (!j.is_null()) {
      if (!j.is_object()) throw std::runtime_error("not an object");
      if (!core::readString(j, "from", req.From) || !core::readString(j, "note", req.Note))
        throw std::runtime_error("wrong type");
      const auto* fl = core::member(j, "files");
      if (fl && !fl->is_null()) {
        if (!fl->is_array()) throw std::runtime_error("files");
        for (const auto& f : *fl) {
          pcFile pf;
          if (!f.is_null()) {
            if (!f.is_object() || !core::readString(f, "path", pf.Path)) throw std::runtime_error("file");
            if (!core::readInt(f, "size", pf.Size) || !core::readInt(f, "mtimeMs", pf.MtimeMs))
              throw std::runtime_error("file");
          }
          files->push_back(std::move(pf));
        }
      }
    }
  } catch (const std::exception&) {
    return http::writeJSONErr(w, 400, "请求解析失败");
  }
  if (files->empty()) return http::writeJSONErr(w, 400, "没有文件");

  auto now = sh_.now();
  for (const auto& f : *files) req.TotalBytes += f.Size;
  req.ID = newID(now);
  req.FromIP = clientIP(r);
  req.FileCount = static_cast<int64_t>(files->size());
  req.Files = std::move(files);
  req.TotalTxt = core::humanSize(req.TotalBytes);
  req.Status = "approved";
  req.CreatedAt = core::unixMillis(now);
  {
    std::lock_guard lk(reqMu);
    pending_[req.ID] = req;
  }
  sh_.log.logf("收到来自 {}（{}）的传输请求：{} 个文件，{}", req.From, req.FromIP, req.FileCount, req.TotalTxt);
  if (notifyIncoming)
    notifyIncoming();
  else
    platform::beep();
  core::json reply;
  reply["ok"] = true;
  reply["id"] = req.ID;
  reply["status"] = req.Status;
  http::writeJSON(w, reply);
}

void Incoming::handlePCStatus(http::Request& r, http::Response& w) {
  std::string id = r.query.get("id");
  std::string status, note;
  {
    std::lock_guard lk(reqMu);
    auto it = pending_.find(id);
    if (it == pending_.end()) return http::writeJSONErr(w, 404, "请求不存在或已过期");
    status = it->second.Status;
    note = it->second.Note;
  }
  core::json j;
  j["ok"] = true;
  j["status"] = status;
  j["note"] = note;
  http::writeJSON(w, j);
}

void Incoming::handlePCRespond(http::Request& r, http::Response& w) {
  std::string body, err;
  if (r.readBody(body, 1u << 20, err) != http::Request::BodyStatus::ok) return http::writeJSONErr(w, 400, "参数错误");
  std::string id;
  bool ok = false;
  try {
    core::json j = core::parseFirst(body);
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
      if (it->second.Status == "pending") it->second.Status = ok ? "approved" : "rejected";
      from = it->second.From;
    }
  }
  if (from) sh_.log.logf("请求 {} 已{}（来自 {}）", id, ok ? "同意" : "拒绝", *from);
  http::writeJSON(w, core::json{{"ok", true}});
}

void Incoming::handlePCIncoming(http::Request&, http::Response& w) {
  stats_.finalizeIdleBatch();
  std::vector<pcRequest> list;
  {
    std::lock_guard lk(reqMu);
    for (const auto& kv : pending_) list.push_back(kv.second);
  }
  for (auto& req : list) {
    if (req.Status != "approved") continue;
    int64_t sent = 0;
    for (const auto& f : *req.Files) {
      std::string natural = backup::finalRelPC(f.Path, req.From);
      std::string stored = natural;
      if (backup::safeRelPath(natural))
        stored = receiver_.storedPath(natural, backup::itemIdentity(req.From, f.Path, f.Size, f.MtimeMs), f.Size,
                                      f.MtimeMs, false);
      if (auto a = stats_.activeOf(stored)) {
        sent += a->Sent;
      } else if (manifest_.hasFile(stored, f.Size)) {
        sent += f.Size;
      }
    }
    req.SentBytes = sent;
    if (req.TotalBytes > 0) req.Progress = sent * 100 / req.TotalBytes;
    if (req.TotalBytes > 0 && sent >= req.TotalBytes) {
      req.Status = "done";
      std::lock_guard lk(reqMu);
      if (auto it = pending_.find(req.ID); it != pending_.end()) it->second.Status = "done";
    }
  }
  std::stable_sort(list.begin(), list.end(), [](const pcRequest& a, const pcRequest& b) { return a.CreatedAt > b.CreatedAt; });
  core::ordered_json j;
  j["ok"] = true;
  core::ordered_json arr = core::ordered_json::array();
  for (const auto& req : list) arr.push_back(requestJSON(req));
  j["requests"] = std::move(arr);
  j["speedBps"] = stats_.currentSpeed();
  http::writeJSON(w, j);
}

void Incoming::expireRequests() {
  int64_t now = core::unixMillis(sh_.now());
  std::lock_guard lk(reqMu);
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (now - it->second.CreatedAt > 1800000)
      it = pending_.erase(it);
    else
      ++it;
  }
}

}  // namespace transfer
