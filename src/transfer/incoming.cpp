/*
 * Keeps peer announcements in one map and works out how far each has come. add builds a request,
 * counts what the receiver already holds of it, and only then stores it; noteArrived later marks
 * single files, and list adds the bytes still in flight. pending_ and weight_ are shared under
 * reqMu, while the log, the notifier and the statistics are called outside it.
 */
#include "transfer/incoming.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include "backup/naming.hpp"
#include "core/json.hpp"
#include "platform/desktop.hpp"
#include "platform/process.hpp"

namespace transfer {

// Takes the larger of the clock and the last id plus one, so ids differ even within one tick or
// after the clock steps back: with last at 500, a clock of 500 or 480 gives 501. A failed exchange
// reloads prev, and next is worked out again from it.
std::string newID(core::TimePoint now) {
  static std::atomic<int64_t> last{0};
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  int64_t prev = last.load();
  while (true) {
    int64_t next = ns > prev ? ns : prev + 1;
    if (last.compare_exchange_weak(prev, next)) return std::to_string(next);
  }
}

// The answer holds only while the lock does, so add tests both limits again with the real weight.
bool Incoming::hasRoom(uint64_t declared) {
  std::lock_guard lk(reqMu);
  return pending_.size() < kMaxRequests && weight_ + declared <= kMaxAnnouncedBytes;
}

std::optional<PCRequest> Incoming::add(PCRequestBody body, const std::string& fromIP) {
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
  req.fromIP = fromIP;
  // Counted before the next line moves the vector away.
  req.fileCount = static_cast<int64_t>(body.files.size());
  req.files = std::make_shared<const std::vector<PCFile>>(std::move(body.files));
  req.totalTxt = core::humanSize(req.totalBytes);
  req.status = RequestState::approved;  // every request is let in at once
  req.createdAt = core::unixMillis(now);
  countStored(t);
  const PCRequest summary = req;  // the files are shared, not copied
  {
    std::lock_guard lk(reqMu);
    // Test and insertion share one lock, so two calls cannot both take the last place. weight_
    // grows without asking whether emplace inserted, since newID gives no id twice.
    if (pending_.size() >= kMaxRequests || weight_ + t.weight > kMaxAnnouncedBytes) return std::nullopt;
    weight_ += t.weight;
    pending_.emplace(summary.id, std::move(t));
  }
  log_.logf("收到来自 {}（{}）的传输请求：{} 个文件，{}", summary.from, summary.fromIP, summary.fileCount,
            summary.totalTxt);
  if (notify_)
    notify_("电脑传来文件", fmt::format("来自 {}：{} 个文件，{}，正在接收", summary.from, summary.fileCount,
                                        summary.totalTxt));
  else
    platform::beep();
  return summary;
}

std::optional<Incoming::Answer> Incoming::status(const std::string& id) {
  std::lock_guard lk(reqMu);
  auto it = pending_.find(id);
  if (it == pending_.end()) return std::nullopt;
  return Answer{it->second.req.status, it->second.req.note};
}

void Incoming::respond(const std::string& id, bool approve) {
  // Copied out so the log line is written after the lock is released; empty for an unknown id.
  std::optional<std::string> from;
  {
    std::lock_guard lk(reqMu);
    auto it = pending_.find(id);
    if (it != pending_.end()) {
      PCRequest& req = it->second.req;
      if (req.status == RequestState::pending)
        req.status = approve ? RequestState::approved : RequestState::rejected;
      from = req.from;
    }
  }
  if (from) log_.logf("请求 {} 已{}（来自 {}）", id, approve ? "同意" : "拒绝", *from);
}

std::vector<PCRequest> Incoming::list() {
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
      // A local sum, so in-flight bytes never enter the kept count: with 400 of 1000 bytes stored
      // and 100 in flight, the listing shows 500 and 50 percent.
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
  return list;
}

std::optional<Incoming::FilesPage> Incoming::files(const std::string& id, size_t offset, size_t limit) {
  std::lock_guard lk(reqMu);
  auto it = pending_.find(id);
  if (it == pending_.end()) return std::nullopt;
  const Tracked& t = it->second;
  const auto& all = *t.req.files;
  FilesPage page;
  page.fileCount = t.req.fileCount;
  // An offset past the end gives an empty page, not nullopt; with 250 files, offset 200 and limit
  // 100 give the last 50.
  for (size_t i = offset; i < all.size() && page.files.size() < limit; ++i)
    page.files.push_back({all[i], t.arrived[i]});
  return page;
}

void Incoming::expireRequests() {
  int64_t now = core::unixMillis(time_.now());
  std::lock_guard lk(reqMu);
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (now - it->second.req.createdAt > 1800000) {
      // Given back before the erase destroys the entry; otherwise add would in time refuse
      // everything.
      weight_ -= it->second.weight;
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
}

// Binary search finds the first match, then the run of equal paths is walked. This relies on the
// order countStored made: for files b, a, a byPath is 1, 2, 0, and looking up a calls f with 1,
// then 2. f cannot stop the walk, so callers keep their own flag.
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

// One arrival marks at most one entry in each request of this sender: the first unmarked one with
// the same path and size. A path announced twice with equal sizes thus needs two arrivals.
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
