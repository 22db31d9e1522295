#include "backup/handlers.hpp"

#include "backup/check_request.hpp"
#include "backup/protocol.hpp"
#include "backup/upload_many.hpp"
#include "core/json.hpp"
#include "platform/process.hpp"

namespace backup {
namespace {

constexpr size_t kCheckLimit = 16u << 20;

// The request's body as the receiver reads a chunk.
class RequestBody final : public ChunkBody {
 public:
  explicit RequestBody(http::Request& r) : r_(r) {}
  std::optional<uint64_t> length() const override {
    return r_.body ? r_.body->contentLength() : std::optional<uint64_t>(0);
  }
  int64_t read(char* buf, size_t n, std::string& err) override {
    return r_.body ? r_.body->read(buf, n, err) : 0;
  }
  bool done() const override { return r_.body && r_.body->done(); }
  bool senderGone() const override { return r_.gone && r_.gone(); }

 private:
  http::Request& r_;
};

}  // namespace

void handleCheck(Receiver& receiver, core::BodySlots& slots, http::Request& r, http::Response& w,
                 bool offerBatches) {
  auto slot = slots.acquire(r.body ? r.body->contentLength() : std::nullopt);
  if (!slot) return http::writeJSONErr(w, 503, "服务器忙，请稍后再试");
  std::string body, err;
  if (r.readBody(body, kCheckLimit, err) == http::Request::BodyStatus::error)
    return http::writeJSONErr(w, 400, "请求解析失败: " + err);
  std::string dev;
  std::vector<CheckItem> items;
  CheckOptions opts;
  try {
    decodeCheck(body, dev, items, opts);
  } catch (const std::exception& e) {
    return http::writeJSONErr(w, 400, std::string("请求解析失败: ") + e.what());
  }
  body.clear();
  body.shrink_to_fit();
  std::vector<int64_t> received;
  const bool resume = opts.resume;
  std::vector<std::pair<uint32_t, std::string>> refused;
  std::vector<bool> sameSize;
  std::vector<uint32_t> need =
      receiver.check(dev, items, resume ? &received : nullptr, opts.fromPC, opts.refused ? &refused : nullptr,
                     opts.sameSize ? &sameSize : nullptr);
  // Written as it goes: a first backup asks for a whole phone.
  std::string text;
  text.reserve(need.size() * 80 + 16);
  core::JsonWriter jw(text);
  jw.beginObject().key("need").beginArray();
  for (size_t k = 0; k < need.size(); ++k) {
    const CheckItem& it = items[need[k]];
    jw.beginObject().key("path").value(it.path).key("size").value(it.size).key("mtimeMs").value(it.mtimeMs);
    if (resume) jw.key("received").value(received[k]);
    if (opts.sameSize) jw.key("sameSize").value(static_cast<bool>(sameSize[k]));
    jw.endObject();
  }
  jw.endArray();
  // What was understood, so a sender can tell this reply from one that ignored its asking (an
  // older copy answers "need" alone, which then says nothing about what it holds).
  if (resume) jw.key("resume").value(true);
  if (resume && opts.fromPC) jw.key("src").value("pc");
  // Only to a sender that asks: an older one counts whatever is not needed as held.
  if (opts.refused) {
    jw.key("refused").beginArray();
    for (const auto& [k, why] : refused) {
      const CheckItem& it = items[k];
      jw.beginObject().key("path").value(it.path).key("size").value(it.size).key("mtimeMs").value(it.mtimeMs);
      jw.key("reason").value(why).endObject();
    }
    jw.endArray();
  }
  if (opts.sameSize) jw.key("sameSize").value(true);
  // The batch route and its caps, to a sender that asks (an older copy answers without them,
  // and its sender then sends one file per request).
  if (opts.uploadMany && offerBatches)
    jw.key("uploadMany")
        .beginObject()
        .key("maxBytes")
        .value(kManyMaxBytes)
        .key("maxFiles")
        .value(kManyMaxFiles)
        .endObject();
  jw.endObject().finish();
  const bool large = items.size() > 10000;
  items = {};
  need = {};
  http::writeJSONText(w, std::move(text));
  // What a large check decoded is all free now: give it back rather than keep it.
  if (large) platform::releaseFreeMemory();
}

namespace {

// What /api/upload answers for one outcome (its status is out.status).
core::json uploadAnswer(const Receiver& receiver, const UploadArgs& a, const ChunkOutcome& out) {
  core::json j;
  if (out.status == 200) {
    j["ok"] = true;
    j["received"] = out.received;
    return j;
  }
  j["ok"] = false;
  if (out.status == 409) {
    j["error"] = out.busy ? "这个文件正由另一个页面发送" : "续传位置不符";
    if (out.busy) j["busy"] = true;
    j["received"] = out.received;
    return j;
  }
  j["error"] = out.error;
  // A page that names itself shows how much room the PC has ("剩余 …"); others get the plain refusal.
  if (out.status == 507 && !a.writer.empty())
    if (auto free = receiver.freeSpace()) j["free"] = *free;
  return j;
}

}  // namespace

void handleUpload(Receiver& receiver, http::Request& r, http::Response& w) {
  UploadArgs a;
  if (auto bad = parseUpload(r.query, a)) return http::writeJSONErr(w, bad->status, bad->message);
  RequestBody body(r);
  const ChunkOutcome out = receiver.receiveChunk(a, body);
  w.close = out.closeConnection;
  http::writeJSON(w, uploadAnswer(receiver, a, out));
  w.status = out.status;
}

namespace {

// The batch's body, read whole once its declared length is within the caps (the slot held
// meanwhile); else the refusal, after which the connection closes unread.
std::optional<Refusal> readBatch(core::BodySlots& slots, http::Request& r,
                                 std::optional<core::BodySlots::Ticket>& slot, std::string& body) {
  const std::optional<uint64_t> length = r.body ? r.body->contentLength() : std::nullopt;
  if (!length) return Refusal{400, "请求解析失败: no Content-Length"};
  if (*length > kManyMaxBody) return Refusal{413, "批量过大"};
  slot = slots.acquire(length);
  if (!slot) return Refusal{503, "服务器忙，请稍后再试"};
  std::string err;
  if (r.readBody(body, static_cast<size_t>(*length), err) != http::Request::BodyStatus::ok ||
      body.size() != *length)
    return Refusal{400, "读取数据失败: " + (err.empty() ? std::string("unexpected EOF") : err)};
  return std::nullopt;
}

// Each file as the single chunk of its own upload: refused as that would be, else taken.
std::vector<ChunkOutcome> takeBatch(Receiver& receiver, const UploadArgs& common,
                                    const std::vector<ManyFile>& files, const std::function<bool()>& gone) {
  std::vector<WholeFile> taken;
  std::vector<ChunkOutcome> outs(files.size());
  std::vector<size_t> where;
  for (size_t i = 0; i < files.size(); ++i) {
    UploadArgs a = common;
    a.path = files[i].path;
    a.total = files[i].size;
    a.mtime = files[i].mtimeMs;
    a.md5 = files[i].md5;
    if (auto bad = checkUpload(a)) {
      outs[i].status = bad->status;
      outs[i].error = bad->message;
      continue;
    }
    where.push_back(i);
    taken.push_back(WholeFile{std::move(a), files[i].data});
  }
  const std::vector<ChunkOutcome> got = receiver.receiveMany(taken, gone);
  for (size_t k = 0; k < where.size(); ++k) outs[where[k]] = got[k];
  return outs;
}

}  // namespace

void handleUploadMany(Receiver& receiver, core::BodySlots& slots, http::Request& r, http::Response& w) {
  UploadArgs common;
  common.dev = r.query.get("dev");
  common.fromPC = r.query.get("src") == "pc";
  common.writer = r.query.get("writer");
  if (common.writer.size() > kMaxWriter) return http::writeJSONErr(w, 400, "writer 参数错误");
  std::optional<core::BodySlots::Ticket> slot;
  std::string body;
  if (auto bad = readBatch(slots, r, slot, body)) {
    w.close = true;
    return http::writeJSONErr(w, bad->status, bad->message);
  }
  std::vector<ManyFile> files;
  if (auto bad = decodeUploadMany(body, files)) return http::writeJSONErr(w, bad->status, bad->message);
  const std::vector<ChunkOutcome> outs = takeBatch(receiver, common, files, r.gone);
  core::json results = core::json::array();
  for (size_t i = 0; i < files.size(); ++i) {
    core::json j = uploadAnswer(receiver, common, outs[i]);
    j["path"] = files[i].path;
    j["status"] = outs[i].status;
    results.push_back(std::move(j));
  }
  core::json reply;
  reply["ok"] = true;
  reply["results"] = std::move(results);
  http::writeJSON(w, reply);
}

namespace {

constexpr int64_t kProblemsPage = 100;
constexpr int64_t kMaxProblemsPage = 1000;

core::ordered_json passJSON(const std::optional<VerifyPass>& p) {
  if (!p) return nullptr;
  core::ordered_json j;
  j["start"] = p->startMs;
  j["end"] = p->endMs;
  j["complete"] = p->complete;
  j["files"] = p->files;
  j["bytes"] = p->bytes;
  for (Outcome o : {Outcome::ok, Outcome::missing, Outcome::changed, Outcome::damaged, Outcome::unreadable,
                    Outcome::recorded})
    j[outcomeName(o)] = p->count(o);
  return j;
}

void verifyReport(Verifier& verifier, http::Request& r, http::Response& w) {
  int64_t offset = 0, limit = kProblemsPage;
  const auto number = [&](const char* name, int64_t& out) {
    const std::string v = r.query.get(name);
    return v.empty() || (parseLeadingInt(v, out) && out >= 0);
  };
  if (!number("offset", offset) || !number("limit", limit)) return http::writeJSONErr(w, 400, "参数错误");
  const VerifyReport rep =
      verifier.report(static_cast<size_t>(offset), static_cast<size_t>(std::min(limit, kMaxProblemsPage)));
  core::ordered_json problems = core::ordered_json::array();
  for (const auto& q : rep.problems) {
    core::ordered_json o;
    const size_t slash = q.path.find('/');
    o["device"] = slash == std::string::npos ? std::string() : q.path.substr(0, slash);
    o["path"] = q.path;
    o["outcome"] = outcomeName(q.outcome);
    o["found"] = q.foundMs;
    problems.push_back(std::move(o));
  }
  core::Table j;
  j["ok"] = true;
  j["running"] = rep.running;
  j["line"] = rep.line;
  j["last"] = passJSON(rep.last);
  j["current"] = passJSON(rep.current);
  j["offset"] = offset;
  j["problemCount"] = static_cast<int64_t>(rep.problemCount);
  j["problems"] = std::move(problems);
  http::writeJSON(w, j);
}

}  // namespace

void handleVerify(Verifier& verifier, http::Request& r, http::Response& w) {
  if (r.method == "GET") return verifyReport(verifier, r, w);
  std::string body, err;
  if (r.readBody(body, 4096, err) != http::Request::BodyStatus::ok)
    return http::writeJSONErr(w, 400, "参数错误");
  const core::json j = core::parseWhole(body);
  std::string action;
  if (!j.is_object() || !core::readString(j, "action", action)) return http::writeJSONErr(w, 400, "参数错误");
  if (action == "start") {
    verifier.requestPass();
  } else if (action == "stop") {
    verifier.requestStop();
  } else {
    return http::writeJSONErr(w, 400, "参数错误");
  }
  http::writeJSON(w, core::json{{"ok", true}});
}

}  // namespace backup
