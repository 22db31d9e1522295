#include "transfer/send.hpp"

#include <algorithm>
#include <future>
#include <thread>

#include "backup/check_request.hpp"
#include "backup/md5.hpp"
#include "backup/protocol.hpp"
#include "backup/upload_many.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "http/client.hpp"
#include "platform/error_text.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "transfer/check_reply.hpp"
#include "transfer/incoming.hpp"

namespace transfer {

using namespace std::chrono_literals;

namespace {

constexpr size_t kChunk = 4u << 20;
// Files below this size go in batches to a peer that offers them: for them the time of one
// exchange is more than the time of their bytes.
constexpr int64_t kBatchBelow = 1 << 20;

}  // namespace

// A file's first chunk, read (and hashed when it is the whole file) before its turn.
struct Sender::FirstChunk {
  platform::File f;
  int buf = 0;         // which of the two buffers holds it
  int64_t offset = 0;  // where in the file it starts (the file's from)
  int64_t n = 0;       // bytes read, -1 on a read error
  std::error_code ec;
  std::string err;     // set when the file could not be opened or read
  backup::Md5 md5;     // fed with the chunk when it is the whole file
  std::string digest;  // then its hex
};

// Why a file's sending stopped short.
struct Sender::Failure {
  std::string err;        // empty: the file was sent
  int status = 0;         // the peer's HTTP status, 0 when the exchange itself failed
  int64_t received = -1;  // what a 409 says the peer holds
  bool cancelled = false;
  bool ok() const { return err.empty(); }
};

namespace {

// Where a file goes on from when the peer holds `held` bytes of it (whatever it claims): within
// the file, and at least the last chunk goes, with the digest, since a complete ".part" still
// needs it to become the stored file.
int64_t resumeAt(int64_t held, int64_t size) {
  const int64_t at = std::clamp<int64_t>(held, 0, std::max<int64_t>(size, 0));
  return size > 0 && at >= size ? std::max<int64_t>(0, size - static_cast<int64_t>(kChunk)) : at;
}

// Fills buf from offset: every chunk is 4 MiB except where the file ends. -1 on a read error.
int64_t fillChunk(platform::File& f, std::vector<char>& buf, int64_t offset, std::error_code& ec,
                  size_t want = kChunk) {
  want = std::min(want, buf.size());
  size_t n = 0;
  while (n < want) {
    int64_t got = f.pread(buf.data() + n, want - n, offset + static_cast<int64_t>(n), ec);
    if (got < 0) return -1;
    if (got == 0) break;
    n += static_cast<size_t>(got);
  }
  return static_cast<int64_t>(n);
}

}  // namespace

std::unique_ptr<Sender::FirstChunk> Sender::readFirst(const SendFileStat& file, std::vector<char> (&bufs)[2],
                                                      int buf) {
  auto fc = std::make_unique<Sender::FirstChunk>();
  fc->buf = buf;
  fc->f = platform::File::openRead(file.path, fc->ec);
  if (fc->ec) {
    fc->err = "open " + file.path + ": " + platform::errorText(fc->ec);
    return fc;
  }
  // What the peer holds already is hashed, not sent: the digest covers the whole file.
  while (fc->offset < file.from) {
    const int64_t n = fillChunk(fc->f, bufs[buf], fc->offset, fc->ec,
                                static_cast<size_t>(std::min<int64_t>(kChunk, file.from - fc->offset)));
    if (n < 0) {
      fc->err = "read " + file.path + ": " + platform::errorText(fc->ec);
      return fc;
    }
    if (n == 0) break;  // it shrank: sending finds out
    fc->md5.update(bufs[buf].data(), static_cast<size_t>(n));
    fc->offset += n;
  }
  fc->n = fillChunk(fc->f, bufs[buf], fc->offset, fc->ec);
  if (fc->n < 0) {
    fc->err = "read " + file.path + ": " + platform::errorText(fc->ec);
  } else if (fc->offset == 0 && fc->n > 0 && fc->n >= file.size) {
    fc->md5.update(bufs[buf].data(), static_cast<size_t>(fc->n));
    fc->digest = fc->md5.hexDigest();
  }
  return fc;
}

bool isTempFile(const std::string& path) {
  const std::string_view base = core::baseName(path);
  if (base.starts_with("~$")) return true;
  if (core::iequals(base, "thumbs.db") || core::iequals(base, "desktop.ini")) return true;
  return base.ends_with(".part");
}

std::vector<SendFileStat> expandPaths(const std::vector<std::string>& paths, std::string& err) {
  std::vector<SendFileStat> out;
  for (const auto& raw : paths) {
    std::string p = core::normalPath(raw);
    auto fi = platform::statPath(p);
    if (!fi.exists) {
      err = "路径不存在：" + p;
      return {};
    }
    if (!fi.isDir) {
      out.push_back({p, std::string(core::baseName(p)), fi.size, fi.mtimeMs, 0, false, ""});
      continue;
    }
    // Names below a chosen folder begin with that folder's own name, in "/" on the wire whatever
    // the system's separator.
    const std::string parent = platform::rootLength(p) == p.size() ? p : core::parentOf(p);
    size_t skip = parent.size();
    if (skip > 0 && !platform::isSeparator(parent.back())) ++skip;
    for (auto& e : platform::walkFiles(p)) {
      if (isTempFile(e.name)) continue;
      std::string rel = e.name.rfind(parent, 0) == 0 && e.name.size() > skip
                            ? e.name.substr(skip)
                            : std::string(core::baseName(e.name));
      for (auto& c : rel)
        if (platform::isSeparator(c)) c = '/';
      out.push_back({e.name, rel, e.size, e.mtimeMs, 0, false, ""});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.rel < b.rel; });
  return out;
}

std::string serverURL(const std::string& peer) {
  std::string base = peer.rfind("http", 0) == 0 ? peer : "http://" + peer;
  if (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string selfName() {
  std::string n = platform::hostName();
  return n.empty() ? "未知电脑" : n;
}

std::string urlEncode(std::string_view text) { return http::queryEscape(text, http::Escape::keepSlash); }

bool decodeSendRequest(std::string_view body, SendRequest& out) {
  core::json j = core::parseWhole(body);
  if (!j.is_object()) return false;
  if (!core::readString(j, "peer", out.peer) || !core::readString(j, "note", out.note)) return false;
  const auto* ps = core::member(j, "paths");
  if (!ps || ps->is_null()) return true;
  if (!ps->is_array()) return false;
  for (const auto& p : *ps) {
    if (!p.is_string()) return false;
    out.paths.push_back(p.get<std::string>());
  }
  return true;
}

Sender::Started Sender::start(const SendRequest& req) {
  {
    // Testing for a running job and reserving the slot is one decision; the job is installed
    // below, after the paths have been expanded without the lock.
    std::lock_guard lk(sendMu);
    bool busy = starting_;
    if (curSend_) {
      std::lock_guard jl(curSend_->mu);
      busy = busy || isActive(curSend_->status);
    }
    if (busy) return {409, "已有发送任务在进行中"};
    starting_ = true;
  }
  struct Release {
    Sender* s;
    bool armed = true;
    ~Release() {
      if (!armed) return;
      std::lock_guard lk(s->sendMu);
      s->starting_ = false;
    }
  } release{this};

  std::string err;
  if (req.peer.empty() || req.paths.empty()) return {400, "参数错误：需要 peer 和 paths"};
  const std::string& peer = req.peer;
  const std::string& note = req.note;
  const std::vector<std::string>& paths = req.paths;
  auto files = expandPaths(paths, err);
  if (!err.empty()) return {400, err};
  if (files.empty()) return {400, "选中的目录里没有文件"};

  auto job = std::make_shared<SendJob>();
  for (const auto& f : files) job->totalBytes += f.size;
  auto now = time_.now();
  job->id = newID(now);
  job->peer = peer;
  job->note = note;
  job->fileCount = static_cast<int64_t>(files.size());
  job->files = std::move(files);
  job->start = now;
  {
    std::lock_guard lk(sendMu);
    curSend_ = job;
    starting_ = false;
    release.armed = false;
  }
  log_.logf("准备向 {} 发送 {} 个文件（{}）", peer, job->fileCount, core::humanSize(job->totalBytes));
  tasks_.start([this, job](std::stop_token) { runSend(job); });
  return {200, "", job->id, job->fileCount, job->totalBytes};
}

void Sender::viewJob(const std::function<void(const SendJob*, int64_t seconds)>& view) {
  std::shared_ptr<SendJob> job;
  {
    std::lock_guard lk(sendMu);
    job = curSend_;
  }
  if (!job) return view(nullptr, 0);
  std::lock_guard jl(job->mu);
  int64_t seconds = job->seconds;
  if (seconds == 0) {
    auto until = job->end ? *job->end : time_.now();
    seconds = std::chrono::duration_cast<std::chrono::seconds>(until - job->start).count();
  }
  view(job.get(), seconds);
}

void Sender::cancel() {
  std::shared_ptr<SendJob> job;
  {
    std::lock_guard lk(sendMu);
    job = curSend_;
  }
  if (job) {
    std::lock_guard jl(job->mu);
    if (isActive(job->status)) {
      // Shown, and ended, at once; the task notices the flag within one pause and stops.
      job->status = SendState::cancelled;
      job->end = time_.now();
      job->cancelCh = true;
    }
  }
}

void Sender::cleanup() {
  std::lock_guard lk(sendMu);
  if (!curSend_) return;
  bool expired;
  {
    std::lock_guard jl(curSend_->mu);
    expired = !isActive(curSend_->status) && curSend_->end && time_.now() - *curSend_->end > 600s;
  }
  if (expired) curSend_.reset();
}

void Sender::stop() {
  {
    std::lock_guard lk(sendMu);
    if (curSend_) curSend_->cancelCh = true;
  }
  tasks_.stop();  // the job's task sees its cancel flag
}

void Sender::finish(SendJob& job, SendState state, const std::string& err) {
  std::lock_guard jl(job.mu);
  job.status = state;
  if (!err.empty()) job.err = err;
  if (!job.end) job.end = time_.now();  // a cancelled job ended when the user cancelled it
}

void Sender::failSend(SendJob& job, const std::string& message) {
  finish(job, SendState::failed, message);
  log_.logf("发送失败：{}", message);
}

bool Sender::endIfCancelled(SendJob& job) {
  if (!job.cancelCh) return false;
  finish(job, SendState::cancelled);
  return true;
}

std::optional<std::string> Sender::pingPeer(const std::string& base) {
  std::string err;
  auto reply = http::fetch("GET", base + "/api/ping", "", "", timeouts.exchange, err);
  if (!reply) return std::nullopt;
  core::json j = core::parseWhole(reply->body);
  if (j.is_discarded()) return std::nullopt;
  std::string name;
  if (const auto* n = core::member(j, "name"); n && n->is_string()) name = n->get<std::string>();
  return name;
}

void Sender::runSend(std::shared_ptr<SendJob> jobPtr) {
  SendJob& job = *jobPtr;
  const std::string base = serverURL(job.peer);
  if (auto name = pingPeer(base)) {
    std::lock_guard jl(job.mu);
    job.peerName = *name;
  }
  const std::optional<std::string> id = announce(base, job);
  if (!id || !awaitApproval(base, *id, job)) return;
  if (auto failed = sendFiles(base, job)) finishSent(job, *failed);
}

// The transfer request; the peer's id for it, or nullopt once the job has failed.
std::optional<std::string> Sender::announce(const std::string& base, SendJob& job) {
  // The transfer request: from is the same name the chunks carry as dev, so the peer watches
  // the folder the files really land in.
  core::Table req;
  core::ordered_json files = core::ordered_json::array();
  for (const auto& f : job.files) {
    core::ordered_json fj;
    fj["path"] = f.rel;
    fj["size"] = f.size;
    fj["mtimeMs"] = f.mtimeMs;
    files.push_back(std::move(fj));
  }
  req["files"] = std::move(files);
  req["from"] = selfName();
  req["note"] = job.note;
  std::string reqBody = core::encodeReply(req);
  reqBody.pop_back();
  std::string err;
  auto reply =
      http::fetch("POST", base + "/api/pc/request", reqBody, "application/json", timeouts.exchange, err);
  if (!reply) {
    failSend(job, "无法连接对方电脑： " + err);
    return std::nullopt;
  }
  core::json rj = core::parseWhole(reply->body);
  std::string id;
  bool okFlag = false;
  if (rj.is_object()) {
    if (const auto* o = core::member(rj, "ok"); o && o->is_boolean()) okFlag = o->get<bool>();
    if (const auto* i = core::member(rj, "id"); i && i->is_string()) id = i->get<std::string>();
  }
  if (!okFlag || id.empty()) {
    failSend(job, "对方拒绝了请求");
    return std::nullopt;
  }
  return id;
}

// Polls the peer until it lets the files in; false once the job has ended (refused, cancelled,
// out of time).
bool Sender::awaitApproval(const std::string& base, const std::string& id, SendJob& job) {
  std::string err;
  auto deadline = std::chrono::steady_clock::now() + timeouts.approval;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      failSend(job, "等待对方确认超时（10 分钟）");
      return false;
    }
    if (endIfCancelled(job)) return false;
    std::optional<RequestState> status;
    // The id is the peer's text: escaped, so it can only ever be a query value.
    auto poll =
        http::fetch("GET", base + "/api/pc/status?id=" + urlEncode(id), "", "", timeouts.exchange, err);
    if (poll) {
      core::json sj = core::parseWhole(poll->body);
      if (const auto* s = core::member(sj, "status"); s && s->is_string())
        status = requestStateFrom(s->get_ref<const std::string&>());
    }
    if (status == RequestState::approved) return true;
    if (status == RequestState::rejected) {
      finish(job, SendState::rejected);
      log_.line("对方拒绝了本次传输");
      return false;
    }
    std::this_thread::sleep_for(timeouts.pollPause);
  }
}

// Sends every file of the job; the number that failed, or nullopt when it ended early
// (cancelled, or the peer gone).
std::optional<int64_t> Sender::sendFiles(const std::string& base, SendJob& job) {
  {
    std::lock_guard jl(job.mu);
    if (job.status == SendState::waiting) job.status = SendState::uploading;
    job.start = time_.now();
  }
  log_.logf("对方已同意，开始发送 {} 个文件", job.fileCount);
  // What the peer holds already is not sent again; an older peer does not tell, and then
  // everything goes from the start.
  std::optional<BatchCaps> batch;
  const bool peerTells = askPeer(base, job, {}, &batch);
  int64_t skipped, skippedBytes;
  {
    std::lock_guard jl(job.mu);
    skipped = job.skippedFiles;
    skippedBytes = job.skippedBytes;
    job.carried = job.sentBytes;
    if (job.totalBytes > 0) job.progress = job.sentBytes * 100 / job.totalBytes;
  }
  if (skipped > 0) log_.logf("对方已有 {} 个文件（{}），不再发送", skipped, core::humanSize(skippedBytes));
  int64_t failed = 0;
  // One connection and two buffers serve every file of the job: one chunk is sent from one
  // buffer while the next (of the same file or the next one) is read into the other.
  http::ClientConnection conn;
  std::vector<char> bufs[2] = {std::vector<char>(kChunk), std::vector<char>(kChunk)};
  // The next file's first chunk, read while the current file's last chunk is on its way
  // (declared after the buffers: it is waited for before they go).
  std::future<std::unique_ptr<FirstChunk>> ahead;
  // Settled: skipped, or done or failed in a batch.
  const auto settled = [](const SendFileStat& f) { return f.skipped || f.done || !f.err.empty(); };
  auto nextToSend = [&](size_t i) -> const SendFileStat* {
    while (++i < job.files.size())
      if (!settled(job.files[i])) return &job.files[i];
    return nullptr;
  };
  // Small whole files go in batches when the peer offers them; what a batch leaves (or a file
  // of another kind) goes on its own.
  const auto batchable = [&](const SendFileStat& f) {
    return batch && !f.skipped && f.from == 0 && f.size < kBatchBelow && f.size <= batch->maxBytes;
  };
  size_t batchedTo = 0;
  for (size_t i = 0; i < job.files.size(); ++i) {
    auto& file = job.files[i];
    if (file.skipped) continue;
    if (endIfCancelled(job)) return std::nullopt;
    if (i >= batchedTo && batchable(file)) {
      std::vector<size_t> group;
      int64_t bytes = 0;
      for (size_t j = i; j < job.files.size() && static_cast<int64_t>(group.size()) < batch->maxFiles; ++j) {
        const SendFileStat& f = job.files[j];
        if (f.skipped) continue;
        if (!batchable(f) || bytes + f.size > batch->maxBytes) break;
        bytes += f.size;
        group.push_back(j);
      }
      batchedTo = group.back() + 1;
      // A first chunk read ahead for one of these is not needed.
      if (ahead.valid()) ahead.get();
      sendBatch(base, job, group, conn, failed);
    }
    if (settled(file)) continue;
    {
      std::lock_guard jl(job.mu);
      job.cur = file.rel;
    }
    std::unique_ptr<FirstChunk> first = ahead.valid() ? ahead.get() : readFirst(file, bufs, 0);
    bool peerGone = false;
    std::string ferr =
        sendOneFile(base, file, job, peerTells, conn, bufs, std::move(first), nextToSend(i), ahead, peerGone);
    if (!ferr.empty()) {
      noteFailed(job, file, ferr, failed);
      if (peerGone) {
        // Each of the other files would wait as long again for a peer that is not there.
        if (ahead.valid()) ahead.get();
        failSend(job, "对方电脑连接中断： " + ferr);
        return std::nullopt;
      }
    } else {
      noteDone(job, file);
    }
  }
  return failed;
}

void Sender::noteDone(SendJob& job, SendFileStat& file) {
  {
    std::lock_guard jl(job.mu);
    file.done = true;
  }
  stats_.noteFileDone(file.rel, file.size);
  std::lock_guard jl(job.mu);
  if (job.totalBytes > 0) job.progress = job.sentBytes * 100 / job.totalBytes;
}

void Sender::noteFailed(SendJob& job, SendFileStat& file, const std::string& err, int64_t& failed) {
  {
    std::lock_guard jl(job.mu);
    file.err = err;
  }
  ++failed;
  stats_.noteFileFail();
  log_.logf("✗ 发送失败 {}：{}", file.rel, err);
  std::lock_guard jl(job.mu);
  if (job.totalBytes > 0) job.progress = job.sentBytes * 100 / job.totalBytes;
}

namespace {

// A whole small file and its digest, read once. Its size is looked at one byte past the job's:
// a file that changed since goes on its own, where the single path says what became of it.
struct ReadWhole {
  std::string err;   // the file could not be opened or read
  bool same = true;  // it still has the job's size
};
ReadWhole readWhole(const SendFileStat& file, std::string& out, std::string& md5Hex) {
  ReadWhole r;
  std::error_code ec;
  platform::File f = platform::File::openRead(file.path, ec);
  if (ec) {
    r.err = "open " + file.path + ": " + platform::errorText(ec);
    return r;
  }
  const size_t at = out.size();
  const size_t want = static_cast<size_t>(file.size) + 1;
  out.resize(at + want);
  size_t n = 0;
  while (n < want) {
    const int64_t got = f.pread(out.data() + at + n, want - n, static_cast<int64_t>(n), ec);
    if (got < 0) {
      out.resize(at);
      r.err = "read " + file.path + ": " + platform::errorText(ec);
      return r;
    }
    if (got == 0) break;
    n += static_cast<size_t>(got);
  }
  out.resize(at + std::min(n, want - 1));
  r.same = n == want - 1;
  backup::Md5 md5;
  md5.update(out.data() + at, out.size() - at);
  md5Hex = md5.hexDigest();
  if (!r.same) out.resize(at);
  return r;
}

}  // namespace

void Sender::sendBatch(const std::string& base, SendJob& job, const std::vector<size_t>& group,
                       http::ClientConnection& conn, int64_t& failed) {
  std::vector<backup::ManyFile> head;
  std::vector<size_t> sent;  // the files in the batch, by their index in the job
  std::string data;
  size_t replyLimit = 64 << 10;
  for (size_t k : group) {
    SendFileStat& file = job.files[k];
    if (file.mtimeMs <= 0)
      if (auto fi = platform::statPath(file.path); fi.exists) file.mtimeMs = fi.mtimeMs;
    std::string md5;
    const ReadWhole r = readWhole(file, data, md5);
    if (!r.err.empty()) {
      noteFailed(job, file, r.err, failed);
      continue;
    }
    if (!r.same) continue;  // changed since the job was made: on its own
    head.push_back({file.rel, file.size, file.mtimeMs, md5, {}});
    sent.push_back(k);
    replyLimit += 256 + core::quoteString(file.rel).size();
  }
  if (sent.empty()) return;
  {
    std::lock_guard jl(job.mu);
    job.cur = job.files[sent.back()].rel;
  }
  const std::string body = backup::encodeUploadManyHeader(head) + data;
  data = {};
  std::string err;
  const std::string url = base + "/api/upload-many?dev=" + urlEncode(selfName()) + "&src=pc";
  auto reply =
      conn.request("POST", url, body, "application/octet-stream", timeouts.chunk, err, replyLimit + 1);
  // Any answer but a whole list of results, one per file in order, leaves them all for the
  // single path, which asks the peer again where needed.
  if (!reply || reply->status != 200 || reply->body.size() > replyLimit) {
    conn.close();
    return;
  }
  const core::json j = core::parseWhole(reply->body);
  const core::json* results = core::member(j, "results");
  if (!results || !results->is_array() || results->size() != sent.size()) return;
  for (size_t k = 0; k < sent.size(); ++k) {
    const core::json& res = (*results)[k];
    std::string path;
    int64_t status = 0, received = -1;
    if (!res.is_object() || !core::readString(res, "path", path) || path != head[k].path ||
        !core::readInt(res, "status", status) || !core::readInt(res, "received", received))
      return;
  }
  for (size_t k = 0; k < sent.size(); ++k) {
    SendFileStat& file = job.files[sent[k]];
    core::json res = (*results)[k];
    int64_t status = 0, received = -1;
    core::readInt(res, "status", status);
    core::readInt(res, "received", received);
    if (status == 200) {
      noteSent(job, file, file.size, file.size);
      noteDone(job, file);
    } else if (status == 409 && received >= file.size) {
      noteHeld(job, file, file.size);  // stored whole already
      noteDone(job, file);
    } else if (status != 409 && status != 422 && status < 500) {
      // Refused for good, as the single upload would have been: its status and answer.
      res.erase("path");
      res.erase("status");
      std::string text = core::encodeReply(res);
      text.resize(std::min<size_t>(text.size(), 512));
      noteFailed(job, file, "HTTP " + std::to_string(status) + " " + text, failed);
    }
    // Otherwise (a fault of the peer, a place to go on from, a digest that differed): the
    // single path tries it again under its own rules.
  }
}

bool Sender::askPeer(const std::string& base, SendJob& job, const std::vector<size_t>& which,
                     std::optional<BatchCaps>* batch) {
  std::vector<size_t> all;
  const std::vector<size_t>* idx = &which;
  if (which.empty()) {
    all.resize(job.files.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = i;
    idx = &all;
  }
  const std::string dev = selfName();
  // Batches well inside what a check may carry.
  constexpr size_t kBatch = 20000;
  std::vector<backup::CheckItem> items;
  for (size_t from = 0; from < idx->size(); from += kBatch) {
    const size_t to = std::min(idx->size(), from + kBatch);
    items.clear();
    for (size_t k = from; k < to; ++k) {
      const SendFileStat& f = job.files[(*idx)[k]];
      items.push_back({f.rel, f.size, f.mtimeMs, {}});
    }
    const std::string question =
        backup::encodeCheck(dev, items, {.resume = true, .fromPC = true, .uploadMany = batch != nullptr});
    // Read no further than an honest answer to these items can go: past that it is not one, and
    // a hostile peer could otherwise fill this side's memory.
    const size_t limit = checkReplyLimit(items);
    std::string err;
    auto reply = http::fetch("POST", base + "/api/check", question, "application/json", timeouts.chunk, err,
                             limit + 1);
    if (!reply || reply->status != 200 || reply->body.size() > limit) return false;
    // Only a peer that says it answered what was asked tells what it holds: "need" alone
    // comes from a copy that took the items for a phone's.
    std::optional<BatchCaps> caps;
    const std::optional<HeldByPeer> held = decodeCheckReply(reply->body, items, &caps);
    if (!held) return false;
    // Within this side's own caps too: a peer's word does not size this side's memory.
    if (batch && caps && from == 0)
      *batch = BatchCaps{std::min(caps->maxBytes, backup::kManyMaxBytes),
                         std::min(caps->maxFiles, backup::kManyMaxFiles)};
    reply.reset();
    for (size_t k = from; k < to; ++k) {
      SendFileStat& f = job.files[(*idx)[k]];
      const std::optional<int64_t>& got = (*held)[k - from];
      if (!got) {
        // Held whole (or refused by its name, which sending would not change).
        noteHeld(job, f, f.size);
        std::lock_guard jl(job.mu);
        f.skipped = true;
        if (which.empty()) {  // before sending: the job skips it
          ++job.skippedFiles;
          job.skippedBytes += f.size;
        }
        continue;
      }
      const int64_t at = resumeAt(*got, f.size);
      noteHeld(job, f, at);
      f.from = at;
    }
  }
  return true;
}

void Sender::noteHeld(SendJob& job, SendFileStat& file, int64_t at) {
  std::lock_guard jl(job.mu);
  job.sentBytes += at - file.sent;
  file.sent = at;
}

std::string Sender::sendOneFile(const std::string& base, SendFileStat& file, SendJob& job, bool peerTells,
                                http::ClientConnection& conn, std::vector<char> (&bufs)[2],
                                std::unique_ptr<FirstChunk> first, const SendFileStat* next,
                                std::future<std::unique_ptr<FirstChunk>>& ahead, bool& peerGone) {
  auto deadline = std::chrono::steady_clock::now() + timeouts.chunk;
  int64_t progressAt = file.sent;
  int tries = 0;
  bool restarted = false;
  for (;;) {
    Failure fail = uploadToPeer(base, file, job, conn, bufs, std::move(first), next, ahead);
    if (fail.ok() || fail.cancelled) return fail.err;
    // A refusal of the request itself, or this side's own fault: asking again changes nothing.
    const bool again =
        fail.status == 0 || fail.status >= 500 || fail.status == 409 || (fail.status == 422 && !restarted);
    if (!again) return fail.err;
    if (fail.status == 422) restarted = true;  // the peer's digest differed: once more from the start
    // The next file's first chunk was read into a buffer this file needs again: read later.
    if (ahead.valid()) ahead.get();
    conn.close();
    if (file.sent > progressAt) {
      progressAt = file.sent;
      deadline = std::chrono::steady_clock::now() + timeouts.chunk;
      tries = 0;
    }
    const auto pause = timeouts.retryPause * (1 << std::min(tries++, 3));
    if (std::chrono::steady_clock::now() + pause >= deadline || (fail.status >= 500 && tries > 4)) {
      peerGone = fail.status == 0;
      return fail.err;
    }
    log_.logf("发送 {} 中断（{}），{} 秒后继续", file.rel, fail.err,
              std::chrono::duration_cast<std::chrono::seconds>(pause).count());
    for (auto until = std::chrono::steady_clock::now() + pause; std::chrono::steady_clock::now() < until;) {
      if (job.cancelCh) return "已取消";
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(100ms, timeouts.retryPause));
    }
    // Where to go on from: what the peer says it holds, else from the start (always so after a
    // digest that differed). A peer that tells but does not answer yet (it is starting again)
    // is continued from what it had taken: it answers 409 with what it holds when that is less.
    int64_t at = 0;
    if (fail.status == 409 && fail.received >= 0) {
      if (file.size > 0 && fail.received >= file.size) {
        noteHeld(job, file, file.size);  // stored whole already
        return {};
      }
      at = fail.received;
    } else if (fail.status != 422 && peerTells) {
      std::vector<size_t> one{static_cast<size_t>(&file - job.files.data())};
      if (askPeer(base, job, one)) {
        if (file.skipped) {
          file.skipped = false;
          return {};  // it arrived whole after all
        }
        at = file.from;
      } else {
        at = file.sent;
      }
    }
    at = resumeAt(at, file.size);
    noteHeld(job, file, at);
    file.from = at;
    first = readFirst(file, bufs, 0);
  }
}

// The job's end after its files: done, or failed when any file failed.
void Sender::finishSent(SendJob& job, int64_t failed) {
  int64_t fileCount, total, seconds;
  {
    std::lock_guard jl(job.mu);
    if (job.status == SendState::uploading) {
      // A job with failed files is not a success.
      if (failed > 0) {
        job.status = SendState::failed;
        job.err = std::to_string(failed) + " 个文件发送失败";
      } else {
        job.status = SendState::done;
      }
    }
    if (!job.end) job.end = time_.now();
    job.progress = 100;
    job.seconds =
        std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(*job.end - job.start).count());
    // The average of what went over the network in this job.
    job.speedBps = std::max<int64_t>(0, job.sentBytes - job.carried) / job.seconds;
    job.etaSec = 0;
    fileCount = job.fileCount;
    total = job.totalBytes;
    seconds = job.seconds;
  }
  log_.logf("发送完成：{} 个文件，{}，耗时 {}", fileCount, core::humanSize(total), core::fmtDur(seconds));
}

void Sender::noteSent(SendJob& job, SendFileStat& file, int64_t end, int64_t len) {
  std::lock_guard jl(job.mu);
  file.sent = end;
  job.sentBytes += len;
  if (job.totalBytes > 0) job.progress = job.sentBytes * 100 / job.totalBytes;
  job.speed.add(time_.now(), job.sentBytes);
  if (auto rate = job.speed.rate()) {
    job.speedBps = *rate;
    if (job.speedBps > 0) job.etaSec = (job.totalBytes - job.sentBytes) / job.speedBps;
  }
}

Sender::Failure Sender::uploadToPeer(const std::string& base, SendFileStat& file, SendJob& job,
                                     http::ClientConnection& conn, std::vector<char> (&bufs)[2],
                                     std::unique_ptr<FirstChunk> first, const SendFileStat* next,
                                     std::future<std::unique_ptr<FirstChunk>>& ahead) {
  if (!first->err.empty()) return {first->err, -1};
  platform::File& f = first->f;
  backup::Md5& md5 = first->md5;
  std::error_code ec = first->ec;
  backup::UploadArgs chunk;
  chunk.path = file.rel;
  chunk.dev = selfName();
  chunk.total = file.size;
  chunk.fromPC = true;
  int64_t offset = first->offset;
  int cur = first->buf;
  int64_t n = first->n;
  for (;;) {
    if (job.cancelCh) return {"已取消", -1, -1, true};
    if (n < 0) return {"read " + file.path + ": " + platform::errorText(ec), -1};
    // An empty file is sent too, as one chunk of nothing: until it is, the peer holds nothing
    // under its name.
    const bool empty = n == 0 && file.size == 0 && offset == 0;
    if (n == 0 && !empty) {
      // A file that shrank after the job was made never completes on the peer.
      if (offset < file.size) return {"文件大小已变化：" + file.path, -1};
      return {};
    }
    if (file.mtimeMs <= 0) {
      auto fi = platform::statPath(file.path);
      if (fi.exists) file.mtimeMs = fi.mtimeMs;
    }
    const std::vector<char>& buf = bufs[cur];
    const size_t len = static_cast<size_t>(n);
    int64_t end = offset + n;
    chunk.offset = offset;
    chunk.mtime = file.mtimeMs;
    bool last = end >= file.size;
    std::future<void> hashing;
    std::future<int64_t> nextChunk;
    std::error_code nextEc;
    if (last) {
      if (offset == 0 && !first->digest.empty()) {
        chunk.md5 = first->digest;  // hashed when it was read
      } else {
        md5.update(buf.data(), len);
        chunk.md5 = md5.hexDigest();
      }
      // The next file's first chunk is read meanwhile.
      if (next)
        ahead = std::async(std::launch::async,
                           [next, &bufs, other = cur ^ 1] { return readFirst(*next, bufs, other); });
    } else {
      // While these bytes are on their way, their digest is computed and the next chunk read.
      hashing = std::async(std::launch::async, [&md5, &buf, len] { md5.update(buf.data(), len); });
      nextChunk =
          std::async(std::launch::async, [&, end] { return fillChunk(f, bufs[cur ^ 1], end, nextEc); });
    }
    std::string err;
    const std::string url = base + "/api/upload?" + backup::formatUpload(chunk);
    auto reply = conn.request("POST", url, std::string_view(buf.data(), len), "application/octet-stream",
                              timeouts.chunk, err, 512);
    if (hashing.valid()) hashing.wait();
    if (nextChunk.valid()) {
      n = nextChunk.get();
      ec = nextEc;
    }
    if (!reply) return {err, 0};
    if (reply->status != 200) {
      Failure fail{"HTTP " + std::to_string(reply->status) + " " + reply->body, reply->status};
      if (reply->status == 409) {
        core::json j = core::parseWhole(reply->body);
        int64_t got = -1;
        if (j.is_object() && core::readInt(j, "received", got) && got >= 0) fail.received = got;
      }
      return fail;
    }
    noteSent(job, file, end, static_cast<int64_t>(len));
    offset = end;
    cur ^= 1;
    if (last) return {};
  }
}

}  // namespace transfer
