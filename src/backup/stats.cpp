/*
 * Keeps live transfer figures in two groups: files in flight, recent files and the speed window
 * under statMu, the current batch and its last report under repMu. No method takes both locks, so
 * they need no order between them. Nothing here runs on a timer: stale in-flight entries go when
 * noteActive or snapshot prunes, and a batch closes when a caller runs finalizeIdleBatch after a
 * quiet spell.
 */
#include "backup/stats.hpp"

#include <fmt/format.h>

#include "backup/naming.hpp"

namespace backup {

using namespace std::chrono_literals;

namespace {
constexpr size_t kPruneActiveAt = 4096;
}

void Stats::noteBytes(int64_t n) {
  // fetch_add returns the value before the addition, so n is added again; the window is fed
  // running totals, not increments.
  int64_t total = session_.bytes.fetch_add(n) + n;
  std::lock_guard lk(statMu);
  speed_.add(time_.now(), total);
}

// The caller must hold statMu; it is not recursive, so snapshot calls this and not currentSpeed.
int64_t Stats::speedLocked() const { return speed_.rate().value_or(0); }

int64_t Stats::currentSpeed() {
  std::lock_guard lk(statMu);
  return speedLocked();
}

void Stats::noteActive(const std::string& rel, int64_t sent, int64_t total, bool done, bool recordRecent,
                       const std::string& fromPC, const std::string& sourcePath) {
  std::lock_guard lk(statMu);
  auto now = time_.now();
  if (!done) {
    // Abandoned uploads leave entries behind; the status reply drops them after a minute, and
    // so does this when many pile up while nobody asks.
    if (active_.size() >= kPruneActiveAt)
      std::erase_if(active_, [&](const auto& kv) { return now - kv.second.updated > 60s; });
    // Creates the entry or overwrites all its fields, so each progress call for a peer PC's file
    // must pass fromPC: an empty one takes the file out of activeFromPCs.
    auto& a = active_[rel];
    a.path = rel;
    a.sent = sent;
    a.total = total;
    a.updated = now;
    a.fromPC = fromPC;
    a.sourcePath = sourcePath;
    return;
  }
  active_.erase(rel);
  if (!recordRecent) return;
  recent_.push_front({rel, total, core::clockText(now)});
  if (recent_.size() > 30) recent_.resize(30);
}

void Stats::noteFileDone(const std::string& rel, int64_t size, bool fromPhone) {
  std::string ext = extOf(rel);
  std::lock_guard lk(repMu);
  auto now = time_.now();
  if (!curBatch_ || curBatch_->finished) curBatch_ = BatchStat{now, now, 0, 0, 0, 0, 0, false};
  curBatch_->last = now;
  curBatch_->files += 1;
  curBatch_->bytes += size;
  curBatch_->fromPhones += fromPhone;
  if (isImageExt(ext))
    curBatch_->images += 1;
  else if (isVideoExt(ext))
    curBatch_->videos += 1;
}

void Stats::noteFileFail() {
  std::lock_guard lk(repMu);
  if (!curBatch_) {
    auto now = time_.now();
    curBatch_ = BatchStat{now, now, 0, 0, 0, 0, 0, false};
  }
  curBatch_->fails += 1;
}

void Stats::finalizeIdleBatch() {
  std::unique_lock lk(repMu);
  if (!curBatch_ || curBatch_->finished || curBatch_->files == 0) return;
  if (time_.now() - curBatch_->last < 15s) return;
  auto& b = *curBatch_;
  b.finished = true;
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(b.last - b.start).count();
  // Fractions are dropped, so a batch shorter than a second gives 0, which would divide by zero
  // below. 31457280 bytes in 12 s average 2621440 bytes/s, shown as 2.5 MB/s.
  if (secs <= 0) secs = 1;
  Report r;
  r.start = core::clockText(b.start);
  r.end = core::clockText(b.last);
  r.duration = core::fmtDur(secs);
  r.seconds = secs;
  r.files = b.files;
  r.images = b.images;
  r.videos = b.videos;
  r.bytes = b.bytes;
  r.fromPhones = b.fromPhones;
  r.bytesTxt = core::humanSize(b.bytes);
  r.avgBps = b.bytes / secs;
  r.avgBpsTxt = fmt::format("{:.1f} MB/s", static_cast<double>(r.avgBps) / 1048576.0);
  lastReport_ = r;
  log_.logf("本轮报告：{} 个文件（图片 {} / 视频 {}），{}，耗时 {}，均速 {}", r.files, r.images, r.videos,
            r.bytesTxt, r.duration, r.avgBpsTxt);
  // The callback gets the local copy with repMu free, so it may call lastReport without deadlock;
  // b must not be used from here on.
  lk.unlock();
  if (onReport_) onReport_(r);
}

std::optional<Report> Stats::lastReport() {
  std::lock_guard lk(repMu);
  return lastReport_;
}

LiveSnapshot Stats::snapshot() {
  LiveSnapshot s;
  std::lock_guard lk(statMu);
  auto cutoff = time_.now() - 60s;
  for (auto it = active_.begin(); it != active_.end();) {
    if (it->second.updated < cutoff)
      it = active_.erase(it);
    else
      ++it;
  }
  s.active.reserve(active_.size());
  for (const auto& kv : active_) s.active.push_back(kv.second);
  sortActive(s.active);
  size_t n = std::min<size_t>(recent_.size(), 12);
  s.recent.assign(recent_.begin(), recent_.begin() + static_cast<long>(n));
  s.speedBps = speedLocked();
  return s;
}

std::optional<ActiveFile> Stats::activeOf(const std::string& rel) {
  std::lock_guard lk(statMu);
  auto it = active_.find(rel);
  if (it == active_.end()) return std::nullopt;
  return it->second;
}

std::vector<ActiveFile> Stats::activeFromPCs() {
  std::vector<ActiveFile> out;
  std::lock_guard lk(statMu);
  for (const auto& kv : active_)
    if (!kv.second.fromPC.empty()) out.push_back(kv.second);
  return out;
}

void sortActive(std::vector<ActiveFile>& list) {
  // Insertion sort, where the strict comparison leaves ties in their order: times 1, 3, 2 become
  // 3, 1, 2 and then 3, 2, 1.
  for (size_t i = 1; i < list.size(); ++i)
    for (size_t j = i; j > 0 && list[j].updated > list[j - 1].updated; --j) std::swap(list[j], list[j - 1]);
}

}  // namespace backup
