#include "transfer/handlers.hpp"

#include <algorithm>
#include <stdexcept>

#include "backup/protocol.hpp"
#include "core/json.hpp"

namespace transfer {
namespace {

// The files of a request the list names: the list is polled every second or so, and a request
// may announce 100,000 files; the whole list is paged through /api/pc/incoming-files instead.
constexpr size_t kListedFiles = 5;
// A page of /api/pc/incoming-files: what is not asked for, and the most it gives.
constexpr int64_t kFilesPage = 200;
constexpr int64_t kMaxFilesPage = 1000;

// One request as the listing writes it: its fields in order, with its first few files.
void writeRequest(core::JsonWriter& jw, const PCRequest& r) {
  jw.beginObject();
  jw.key("id").value(r.id).key("from").value(r.from).key("fromIP").value(r.fromIP);
  jw.key("files").beginArray();
  if (r.files)
    for (size_t i = 0; i < r.files->size() && i < kListedFiles; ++i) {
      const PCFile& f = (*r.files)[i];
      jw.beginObject()
          .key("path")
          .value(f.path)
          .key("size")
          .value(f.size)
          .key("mtimeMs")
          .value(f.mtimeMs)
          .endObject();
    }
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

core::ordered_json jobJSON(const SendJob& j, int64_t seconds) {
  core::ordered_json o;
  o["id"] = j.id;
  o["peer"] = j.peer;
  o["peerName"] = j.peerName;
  o["note"] = j.note;
  o["files"] = nullptr;
  o["fileCount"] = j.fileCount;
  o["totalBytes"] = j.totalBytes;
  o["sentBytes"] = j.sentBytes;
  o["cur"] = j.cur;
  o["progress"] = j.progress;
  o["speedBps"] = j.speedBps;
  o["etaSec"] = j.etaSec;
  o["status"] = stateText(j.status);
  o["err"] = j.err;
  o["seconds"] = seconds;
  o["skippedFiles"] = j.skippedFiles;
  o["skippedBytes"] = j.skippedBytes;
  return o;
}

}  // namespace

void handlePCRequest(Incoming& incoming, core::BodySlots& slots, http::Request& r, http::Response& w) {
  // Refused before its body is read: one longer than any announcement for good (a retry would
  // not help), one that cannot fit now for the moment (its text is about the size of what it
  // would keep); the latter again once it is its turn to be decoded.
  const uint64_t declared = r.body && r.body->contentLength() ? *r.body->contentLength() : 0;
  if (declared > kMaxAnnouncementBody) return http::writeJSONErr(w, 413, "请求过大");
  if (!incoming.hasRoom(declared)) return http::writeJSONErr(w, 429, "传输请求过多，请稍后再试");
  auto slot = slots.acquire(r.body ? r.body->contentLength() : std::nullopt);
  if (!slot) return http::writeJSONErr(w, 503, "服务器忙，请稍后再试");
  if (!incoming.hasRoom(declared)) return http::writeJSONErr(w, 429, "传输请求过多，请稍后再试");
  PCRequestBody body;
  {
    std::string text, err;
    switch (r.readBody(text, kMaxAnnouncementBody, err)) {
      case http::Request::BodyStatus::ok:
        break;
      case http::Request::BodyStatus::tooLarge:  // sent without its length
        return http::writeJSONErr(w, 413, "请求过大");
      case http::Request::BodyStatus::error:
        return http::writeJSONErr(w, 400, "请求解析失败");
    }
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
  auto added = incoming.add(std::move(body), r.remoteIP);
  slot.reset();  // only now: the next announcement sees this one's weight
  if (!added) return http::writeJSONErr(w, 429, "传输请求过多，请稍后再试");
  core::json reply;
  reply["ok"] = true;
  reply["id"] = added->id;
  reply["status"] = stateText(added->status);
  http::writeJSON(w, reply);
}

void handlePCStatus(Incoming& incoming, http::Request& r, http::Response& w) {
  auto answer = incoming.status(r.query.get("id"));
  if (!answer) return http::writeJSONErr(w, 404, "请求不存在或已过期");
  core::json j;
  j["ok"] = true;
  j["status"] = stateText(answer->status);
  j["note"] = answer->note;
  http::writeJSON(w, j);
}

void handlePCRespond(Incoming& incoming, http::Request& r, http::Response& w) {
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
  incoming.respond(id, ok);
  http::writeJSON(w, core::json{{"ok", true}});
}

void handlePCIncoming(Incoming& incoming, http::Request&, http::Response& w) {
  const std::vector<PCRequest> list = incoming.list();
  std::string text;
  core::JsonWriter jw(text);
  jw.beginObject().key("ok").value(true).key("requests").beginArray();
  for (const auto& req : list) writeRequest(jw, req);
  jw.endArray().key("speedBps").value(incoming.speedBps()).endObject().finish();
  http::writeJSONText(w, std::move(text));
}

void handlePCIncomingFiles(Incoming& incoming, http::Request& r, http::Response& w) {
  int64_t offset = 0, limit = kFilesPage;
  const auto number = [&](const char* name, int64_t& out) {
    const std::string v = r.query.get(name);
    return v.empty() || (backup::parseLeadingInt(v, out) && out >= 0);
  };
  if (!number("offset", offset) || !number("limit", limit)) return http::writeJSONErr(w, 400, "参数错误");
  const std::string id = r.query.get("id");
  auto page =
      incoming.files(id, static_cast<size_t>(offset), static_cast<size_t>(std::min(limit, kMaxFilesPage)));
  if (!page) return http::writeJSONErr(w, 404, "请求不存在或已过期");
  core::ordered_json files = core::ordered_json::array();
  for (const auto& f : page->files) {
    core::ordered_json o;
    o["path"] = f.file.path;
    o["size"] = f.file.size;
    o["mtimeMs"] = f.file.mtimeMs;
    o["arrived"] = f.arrived;
    files.push_back(std::move(o));
  }
  core::Table reply;
  reply["ok"] = true;
  reply["id"] = id;
  reply["offset"] = offset;
  reply["fileCount"] = page->fileCount;
  reply["files"] = std::move(files);
  http::writeJSON(w, reply);
}

void handleSend(Sender& sender, http::Request& r, http::Response& w) {
  std::string body, err;
  SendRequest req;
  // A body that cannot be read or decoded asks for nothing: the sender refuses it (after the
  // running-job test, as it answers every request).
  if (r.readBody(body, 64u << 20, err) != http::Request::BodyStatus::ok || !decodeSendRequest(body, req))
    req = {};
  const Sender::Started started = sender.start(req);
  if (started.status != 200) return http::writeJSONErr(w, started.status, started.error);
  core::json reply;
  reply["ok"] = true;
  reply["id"] = started.id;
  reply["fileCount"] = started.fileCount;
  reply["totalBytes"] = started.totalBytes;
  http::writeJSON(w, reply);
}

void handleSendStatus(Sender& sender, http::Request&, http::Response& w) {
  core::Table j;
  sender.viewJob([&](const SendJob* job, int64_t seconds) {
    if (job)
      j["job"] = jobJSON(*job, seconds);
    else
      j["job"] = nullptr;
  });
  j["ok"] = true;
  http::writeJSON(w, j);
}

void handleSendCancel(Sender& sender, http::Request&, http::Response& w) {
  sender.cancel();
  http::writeJSON(w, core::json{{"ok", true}});
}

}  // namespace transfer
