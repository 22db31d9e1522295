#include "backup/manifest.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "backup/naming.hpp"
#include "core/json.hpp"
#include "platform/platform.hpp"

namespace backup {

Manifest::Manifest(core::Shared& sh) : sh_(sh) {}

Manifest::~Manifest() { stopWriter(); }

void Manifest::loadManifest() {
  std::lock_guard save(saveMu);
  std::lock_guard lk(manMu);
  loadLocked();
}

void Manifest::switchTo(const std::string& saveDir) {
  saveOnce();
  std::lock_guard save(saveMu);
  std::lock_guard lk(manMu);
  sh_.setSaveDir(saveDir);
  loadLocked();
}

void Manifest::loadLocked() {
  added_.clear();
  order_.clear();
  manifest_.clear();
  totals_ = {};
  dirty_ = false;
  dirsToSync_.clear();
  manifestPath_ = sh_.paths()->manifestPath;
  auto text = platform::readFile(manifestPath_);
  if (!text) return;
  core::json j = core::json::parse(*text, nullptr, false);
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      const auto& v = it.value();
      if (!v.is_object()) continue;
      entry e;
      if (const auto* s = core::member(v, "size")) core::asInt64(*s, e.Size);
      if (const auto* m = core::member(v, "mtimeMs")) core::asInt64(*m, e.MtimeMs);
      setLocked(it.key(), e);
    }
  }
  sh_.log.logf("已加载备份清单：{} 个文件", manifest_.size());
}

void Manifest::setLocked(const std::string& rel, entry e) {
  auto [it, inserted] = manifest_.try_emplace(rel, e);
  if (inserted) {
    totals_.count += 1;
    added_.push_back(&*it);
  } else {
    totals_.bytes -= it->second.Size;
    it->second = e;
  }
  totals_.bytes += e.Size;
}

bool Manifest::entryMatches(const std::string& rel, int64_t size, int64_t mtimeMs) {
  std::lock_guard lk(manMu);
  auto it = manifest_.find(rel);
  return it != manifest_.end() && it->second.Size == size && std::llabs(it->second.MtimeMs - mtimeMs) < 2000;
}

bool Manifest::holds(const std::string& rel, int64_t size, int64_t mtimeMs, bool* occupied) {
  if (occupied) *occupied = true;  // an unsafe path is nobody's to take
  if (!safeRelPath(rel)) return false;
  std::optional<entry> e = lookup(rel);
  if (e && e->Size == size && std::llabs(e->MtimeMs - mtimeMs) < 2000) return true;
  auto fi = platform::statPath(diskPath(sh_.paths()->saveDir, rel));
  if (occupied) *occupied = e.has_value() || fi.exists;
  if (!fi.exists || fi.isDir || fi.size != size) return false;
  // With an entry of another time, the file on disk is that entry's file: only a file whose own
  // time also matches is this item. (Stored files carry their sender's time.)
  if (e && std::llabs(fi.mtimeMs - mtimeMs) >= 2000) return false;
  return true;
}

bool Manifest::has(const std::string& rel, int64_t size, int64_t mtimeMs) {
  if (!safeRelPath(rel)) return false;
  std::optional<entry> e = lookup(rel);
  if (e && e->Size == size && std::llabs(e->MtimeMs - mtimeMs) < 2000) return true;
  auto fi = platform::statPath(diskPath(sh_.paths()->saveDir, rel));
  if (!fi.exists || fi.isDir || fi.size != size) return false;
  if (e && std::llabs(fi.mtimeMs - mtimeMs) >= 2000) return false;
  std::lock_guard lk(manMu);
  auto cur = manifest_.find(rel);
  if (cur != manifest_.end() && cur->second.Size == size && cur->second.MtimeMs == fi.mtimeMs) return true;
  setLocked(rel, entry{size, fi.mtimeMs});
  if (!dirty_) {
    dirtySince_ = sh_.now();
    dirty_ = true;
    cv_.notify_all();
  }
  return true;
}

bool Manifest::hasFile(const std::string& rel, int64_t size) {
  if (!safeRelPath(rel)) return false;
  auto fi = platform::statPath(diskPath(sh_.paths()->saveDir, rel));
  return fi.exists && !fi.isDir && fi.size == size;
}

void Manifest::record(const std::string& rel, int64_t size, int64_t mtimeMs,
                      const std::vector<std::string>& dirs, const std::string& manifestPath) {
  std::unique_lock lk(manMu);
  if (!manifestPath.empty() && manifestPath != manifestPath_) {
    lk.unlock();
    recordInFile(manifestPath, rel, entry{size, mtimeMs}, dirs);
    return;
  }
  setLocked(rel, entry{size, mtimeMs});
  dirsToSync_.insert(dirs.begin(), dirs.end());
  if (dirty_) return;  // the writer is already counting down to its save
  dirtySince_ = sh_.now();
  dirty_ = true;
  cv_.notify_all();
}

void Manifest::recordInFile(const std::string& path, const std::string& rel, entry e,
                            const std::vector<std::string>& dirs) {
  std::lock_guard save(saveMu);
  std::unordered_map<std::string, entry> table;
  if (auto text = platform::readFile(path)) {
    core::json j = core::json::parse(*text, nullptr, false);
    if (j.is_object())
      for (auto it = j.begin(); it != j.end(); ++it) {
        entry x;
        if (const auto* s = core::member(it.value(), "size")) core::asInt64(*s, x.Size);
        if (const auto* m = core::member(it.value(), "mtimeMs")) core::asInt64(*m, x.MtimeMs);
        table[it.key()] = x;
      }
  }
  table[rel] = e;
  for (const auto& d : dirs) (void)platform::syncDir(d);
  (void)platform::writeFileDurable(path, encode(table));
}

std::optional<entry> Manifest::lookup(const std::string& rel) {
  std::lock_guard lk(manMu);
  auto it = manifest_.find(rel);
  if (it == manifest_.end()) return std::nullopt;
  return it->second;
}

ManifestTotals Manifest::totals() {
  std::lock_guard lk(manMu);
  return totals_;
}

std::string Manifest::encode(const std::unordered_map<std::string, entry>& table) {
  std::vector<Row> rows;
  rows.reserve(table.size());
  for (const auto& kv : table) rows.emplace_back(&kv.first, kv.second);
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return *a.first < *b.first; });
  return encodeRows(rows);
}

std::string Manifest::encodeRows(const std::vector<Row>& rows) {
  if (rows.empty()) return "{}";
  std::string out;
  out.reserve(rows.size() * 96);
  out += "{";
  bool first = true;
  for (const auto& [key, e] : rows) {
    out += first ? "\n " : ",\n ";
    first = false;
    out += core::quoteString(*key);
    out += ": {\n  \"size\": ";
    out += std::to_string(e.Size);
    out += ",\n  \"mtimeMs\": ";
    out += std::to_string(e.MtimeMs);
    out += "\n }";
  }
  out += "\n}";
  return out;
}

void Manifest::saveOnce() {
  std::lock_guard save(saveMu);
  std::string path;
  std::set<std::string> dirs;
  std::vector<const std::pair<const std::string, entry>*> fresh;
  std::vector<entry> values;  // order_'s values, then fresh's
  {
    // Only the values are copied under the lock; sorting and encoding a large table would
    // hold up every check and upload meanwhile.
    std::lock_guard lk(manMu);
    if (!dirty_) return;
    fresh.swap(added_);
    values.reserve(order_.size() + fresh.size());
    for (const auto* n : order_) values.push_back(n->second);
    for (const auto* n : fresh) values.push_back(n->second);
    path = manifestPath_;
    dirs.swap(dirsToSync_);
    dirty_ = false;
  }
  // The new entries in key order, then merged with the saved order.
  const size_t saved = order_.size();
  std::vector<size_t> idx(fresh.size());
  for (size_t k = 0; k < idx.size(); ++k) idx[k] = k;
  std::sort(idx.begin(), idx.end(), [&](size_t x, size_t y) { return fresh[x]->first < fresh[y]->first; });
  std::vector<Row> rows;
  rows.reserve(values.size());
  std::vector<const std::pair<const std::string, entry>*> merged;
  merged.reserve(values.size());
  size_t a = 0, b = 0;
  while (a < saved || b < idx.size()) {
    if (b == idx.size() || (a < saved && order_[a]->first < fresh[idx[b]]->first)) {
      rows.emplace_back(&order_[a]->first, values[a]);
      merged.push_back(order_[a]);
      ++a;
    } else {
      rows.emplace_back(&fresh[idx[b]]->first, values[saved + idx[b]]);
      merged.push_back(fresh[idx[b]]);
      ++b;
    }
  }
  order_.swap(merged);
  const std::string text = encodeRows(rows);
  // New files' directory entries reach the disk before a manifest that names them.
  for (const auto& d : dirs) (void)platform::syncDir(d);
  saves_.fetch_add(1);
  if (platform::writeFileDurable(path, text)) {
    // Not saved: keep it pending so the next round writes it again.
    std::lock_guard lk(manMu);
    if (path == manifestPath_) {
      if (!dirty_) dirtySince_ = sh_.now();
      dirty_ = true;
    }
  }
}

void Manifest::flush() { saveOnce(); }

void Manifest::writerLoop(std::stop_token st) {
  std::unique_lock lk(manMu);
  while (!st.stop_requested()) {
    if (!cv_.wait(lk, st, [&] { return dirty_; })) break;
    // Coalesce: give further changes up to the save delay to join this save.
    auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(saveDelayMs_);
    cv_.wait_until(lk, st, due, [] { return false; });
    lk.unlock();
    saveOnce();
    lk.lock();
  }
}

void Manifest::startWriter() {
  writer_ = std::jthread([this](std::stop_token st) { writerLoop(st); });
}

void Manifest::stopWriter() {
  if (writer_.joinable()) {
    writer_.request_stop();
    writer_.join();
  }
}

}  // namespace backup
