#include "backup/manifest.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "backup/naming.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "platform/error_text.hpp"
#include "platform/files.hpp"

namespace backup {

Manifest::Manifest(core::SaveLocation& save, core::Log& log, const core::TimeSource& time)
    : save_(save), log_(log), time_(time) {}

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
  save_.set(saveDir);
  loadLocked();
}

namespace {

uint64_t contentKey(const Digest& d) {
  uint64_t k = 0;
  for (int i = 0; i < 8; ++i) k = k << 8 | d[i];
  return k;
}

// The members of one entry as the file holds them; anything else is left as it was.
Entry decodeEntry(const core::json& v) {
  Entry e;
  if (const auto* s = core::member(v, "size")) core::asInt64(*s, e.size);
  if (const auto* m = core::member(v, "mtimeMs")) core::asInt64(*m, e.mtimeMs);
  if (const auto* i = core::member(v, "item"); i && i->is_string())
    e.item = parseItemKey(i->get_ref<const std::string&>());
  if (const auto* m = core::member(v, "md5"); m && m->is_string())
    if (auto d = parseDigest(m->get_ref<const std::string&>())) e.md5 = *d;
  if (const auto* l = core::member(v, "md5Later"); l && l->is_boolean()) e.md5Later = l->get<bool>();
  if (const auto* s = core::member(v, "suspect"); s && s->is_string()) {
    const auto& t = s->get_ref<const std::string&>();
    e.suspect = t == "damaged" ? Suspect::damaged : t == "changed" ? Suspect::changed : Suspect::none;
  }
  return e;
}

}  // namespace

bool fileIsItems(const std::string& path, const platform::FileInfo& fi, const ItemRef& item) {
  if (!fi.exists || fi.isDir || fi.size != item.size) return false;
  std::error_code ec;
  const auto f = platform::File::openRead(path, ec);
  if (ec) return false;
  if (const auto tag = f.tag()) return *tag == item.owner;
  return timesMatch(fi.mtimeMs, item.mtimeMs);
}

std::optional<Digest> parseDigest(std::string_view hex) {
  if (hex.size() != 32) return std::nullopt;
  Digest d{};
  for (size_t i = 0; i < 32; ++i) {
    const char c = hex[i];
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (v < 0) return std::nullopt;
    d[i / 2] = static_cast<unsigned char>(d[i / 2] << 4 | v);
  }
  return d;
}

std::string formatDigest(const Digest& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char b : d) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

void Manifest::loadLocked() {
  added_.clear();
  order_.clear();
  byContent_.clear();
  bySize_.clear();
  manifest_.clear();
  totals_ = {};
  dirty_ = false;
  manifestPath_ = save_.paths()->manifestPath;
  auto text = platform::readFile(manifestPath_);
  fileExpected_ = text.has_value();
  if (!text) return;
  core::json j = core::parseWhole(*text);
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it)
      if (it.value().is_object()) setLocked(it.key(), decodeEntry(it.value()));
  }
  log_.logf("已加载备份清单：{} 个文件", manifest_.size());
}

void Manifest::setLocked(const std::string& rel, Entry e) {
  e.dropped = false;
  auto [it, inserted] = manifest_.try_emplace(rel, e);
  if (inserted) {
    added_.push_back(&*it);
  } else if (!it->second.dropped) {
    totals_.count -= 1;
    totals_.bytes -= it->second.size;
  }
  const bool sameContent = !inserted && it->second.md5 == e.md5;  // indexed already
  const bool sameSize = sameContent && it->second.size == e.size;
  if (!inserted) it->second = e;
  totals_.count += 1;
  totals_.bytes += e.size;
  if (known(e.md5) && !sameContent) byContent_.emplace(contentKey(e.md5), &*it);
  if (known(e.md5) && !sameSize) bySize_.emplace(e.size, &*it);
}

std::vector<std::pair<std::string, Entry>> Manifest::holdersOfSize(int64_t size, size_t most) {
  std::vector<std::pair<std::string, Entry>> out;
  std::lock_guard lk(manMu);
  auto [from, to] = bySize_.equal_range(size);
  for (auto it = from; it != to && out.size() < most; ++it) {
    const Entry& e = it->second->second;
    const std::string& rel = it->second->first;
    if (!e.dropped && known(e.md5) && e.size == size &&
        std::find_if(out.begin(), out.end(), [&](const auto& h) { return h.first == rel; }) == out.end())
      out.emplace_back(rel, e);
  }
  return out;
}

std::vector<std::pair<std::string, Entry>> Manifest::holdersOf(int64_t size, const Digest& md5, size_t most) {
  std::vector<std::pair<std::string, Entry>> out;
  if (!known(md5)) return out;
  std::lock_guard lk(manMu);
  auto [from, to] = byContent_.equal_range(contentKey(md5));
  for (auto it = from; it != to && out.size() < most; ++it) {
    const Entry& e = it->second->second;
    const std::string& rel = it->second->first;
    if (!e.dropped && e.suspect == Suspect::none && e.size == size && e.md5 == md5 &&
        std::find_if(out.begin(), out.end(), [&](const auto& h) { return h.first == rel; }) == out.end())
      out.emplace_back(rel, e);
  }
  return out;
}

void Manifest::dropLocked(const std::string& rel, const Entry& seen) {
  auto it = manifest_.find(rel);
  if (it == manifest_.end() || it->second.dropped) return;
  const Entry& cur = it->second;
  // Changed since it was looked at (a new upload recorded it): that one stands.
  if (cur.size != seen.size || cur.mtimeMs != seen.mtimeMs || cur.item != seen.item) return;
  it->second.dropped = true;
  totals_.count -= 1;
  totals_.bytes -= cur.size;
  markDirtyLocked();
}

void Manifest::markDirtyLocked() {
  if (dirty_) return;  // the writer is already counting down to its save
  dirtySince_ = time_.now();
  dirty_ = true;
  cv_.notify_all();
}

Look Manifest::look(const std::string& rel, const ItemRef& item, bool adopt) {
  Look out;
  if (!safeRelPath(rel)) {
    out.occupied = true;  // an unsafe path is nobody's to take
    return out;
  }
  std::optional<Entry> e = lookup(rel);
  const auto fi = platform::statPath(diskPath(save_.paths()->saveDir, rel));
  out.blocked = fi.blocked;
  if (e && (!fi.exists || fi.isDir || fi.size != e->size)) {
    // The entry's file is gone (or replaced by something else): it holds nothing any more.
    std::lock_guard lk(manMu);
    dropLocked(rel, *e);
    e.reset();
  }
  out.occupied = e.has_value() || fi.exists;
  if (e && e->suspect != Suspect::none) {
    // A file a verify pass found spoiled holds nothing. The item's own damaged file gives way to
    // its upload; one changed on the PC is someone's edit, and the upload goes beside it.
    const bool items =
        e->item != 0 ? e->item == item.key : e->size == item.size && timesMatch(e->mtimeMs, item.mtimeMs);
    out.occupied = !(items && e->suspect == Suspect::damaged);
    return out;
  }
  if (e) {
    if (e->size != item.size) return out;
    if (timesMatch(e->mtimeMs, item.mtimeMs)) {
      out.held = e->item == 0 || e->item == item.key;
    } else {
      // An older entry of another time: the file is that entry's, unless its own time is ours.
      out.held = e->item == 0 && timesMatch(fi.mtimeMs, item.mtimeMs);
    }
    return out;
  }
  // A file that no entry claims (its entry was never saved, or it came from elsewhere) is the
  // item only when it says so itself: it is recorded with the item's own time, so that the
  // next check finds it held the same way.
  const std::string path = diskPath(save_.paths()->saveDir, rel);
  // Found under another spelling (the file system ignores letter case): another name's file.
  if (!platform::spelledAs(path, static_cast<size_t>(std::count(rel.begin(), rel.end(), '/')) + 1))
    return out;
  if (!fileIsItems(path, fi, item)) return out;
  out.held = true;
  if (adopt) {
    std::lock_guard lk(manMu);
    auto cur = manifest_.find(rel);
    if (cur == manifest_.end() || cur->second.dropped) {
      setLocked(rel, Entry{item.size, item.mtimeMs, item.key});
      markDirtyLocked();
    }
  }
  return out;
}

void Manifest::record(const std::string& rel, int64_t size, int64_t mtimeMs, uint64_t item, const Digest& md5,
                      const std::string& manifestPath) {
  std::unique_lock lk(manMu);
  if (!manifestPath.empty() && manifestPath != manifestPath_) {
    lk.unlock();
    recordInFile(manifestPath, rel, Entry{size, mtimeMs, item, md5});
    return;
  }
  setLocked(rel, Entry{size, mtimeMs, item, md5});
  markDirtyLocked();
}

void Manifest::recordAll(const std::vector<Recorded>& files, const std::string& manifestPath) {
  for (const Recorded& f : files) record(f.rel, f.size, f.mtimeMs, f.item, f.md5, manifestPath);
}

void Manifest::recordInFile(const std::string& path, const std::string& rel, Entry e) {
  std::lock_guard save(saveMu);
  std::unordered_map<std::string, Entry> table;
  if (auto text = platform::readFile(path)) {
    core::json j = core::parseWhole(*text);
    if (j.is_object())
      for (auto it = j.begin(); it != j.end(); ++it)
        if (it.value().is_object()) table[it.key()] = decodeEntry(it.value());
  }
  table[rel] = e;
  (void)platform::writeFileDurable(path, encode(table));
}

namespace {
bool sameFile(const Entry& a, const Entry& b) {
  return a.size == b.size && a.mtimeMs == b.mtimeMs && a.item == b.item && a.md5 == b.md5;
}
}  // namespace

bool Manifest::recordLaterDigest(const std::string& rel, const Entry& seen, const Digest& md5) {
  std::lock_guard lk(manMu);
  auto it = manifest_.find(rel);
  if (it == manifest_.end() || it->second.dropped || !sameFile(it->second, seen) || known(it->second.md5))
    return false;
  it->second.md5 = md5;
  it->second.md5Later = true;
  byContent_.emplace(contentKey(md5), &*it);
  bySize_.emplace(it->second.size, &*it);
  markDirtyLocked();
  return true;
}

bool Manifest::markSuspect(const std::string& rel, const Entry& seen, Suspect s) {
  std::lock_guard lk(manMu);
  auto it = manifest_.find(rel);
  if (it == manifest_.end() || it->second.dropped || !sameFile(it->second, seen)) return false;
  if (it->second.suspect != s) {
    it->second.suspect = s;
    markDirtyLocked();
  }
  return true;
}

bool Manifest::dropGone(const std::string& rel, const Entry& seen) {
  std::lock_guard lk(manMu);
  auto it = manifest_.find(rel);
  if (it == manifest_.end() || it->second.dropped || !sameFile(it->second, seen)) return false;
  dropLocked(rel, seen);
  return true;
}

std::vector<std::pair<std::string, Entry>> Manifest::entriesAfter(const std::string& after, size_t most,
                                                                  std::string* manifestPath) {
  std::vector<Node> picked;
  std::vector<std::pair<std::string, Entry>> out;
  std::lock_guard lk(manMu);
  if (manifestPath) *manifestPath = manifestPath_;
  const auto less = [](Node a, Node b) { return a->first < b->first; };
  // The `most` smallest paths after `after`, kept in a heap: one walk of the table per batch,
  // and no sorted copy of it held between batches.
  for (const auto& kv : manifest_) {
    if (kv.second.dropped || kv.first <= after) continue;
    if (picked.size() < most) {
      picked.push_back(&kv);
      std::push_heap(picked.begin(), picked.end(), less);
    } else if (kv.first < picked.front()->first) {
      std::pop_heap(picked.begin(), picked.end(), less);
      picked.back() = &kv;
      std::push_heap(picked.begin(), picked.end(), less);
    }
  }
  std::sort_heap(picked.begin(), picked.end(), less);
  out.reserve(picked.size());
  for (Node n : picked) out.emplace_back(n->first, n->second);
  return out;
}

std::optional<Entry> Manifest::lookup(const std::string& rel) {
  std::lock_guard lk(manMu);
  auto it = manifest_.find(rel);
  if (it == manifest_.end() || it->second.dropped) return std::nullopt;
  return it->second;
}

void Manifest::lookupMany(const std::vector<std::string>& rels, std::vector<std::optional<Entry>>& out) {
  out.assign(rels.size(), std::nullopt);
  std::lock_guard lk(manMu);
  for (size_t i = 0; i < rels.size(); ++i) {
    auto it = manifest_.find(rels[i]);
    if (it != manifest_.end() && !it->second.dropped) out[i] = it->second;
  }
}

ManifestTotals Manifest::totals() {
  std::lock_guard lk(manMu);
  return totals_;
}

void Manifest::checkStillThere() {
  std::lock_guard save(saveMu);
  dropVanished();
}

void Manifest::dropVanished() {
  std::string path;
  {
    std::lock_guard lk(manMu);
    path = manifestPath_;
  }
  if (!fileExpected_ || platform::statPath(path).exists) return;
  fileExpected_ = false;
  std::vector<std::pair<std::string, Entry>> rows;
  std::string saveDir;
  {
    std::lock_guard lk(manMu);
    if (path != manifestPath_) return;
    saveDir = save_.paths()->saveDir;
    rows.reserve(manifest_.size());
    for (const auto& [rel, e] : manifest_)
      if (!e.dropped) rows.emplace_back(rel, e);
  }
  std::vector<size_t> gone;
  for (size_t i = 0; i < rows.size(); ++i) {
    auto fi = platform::statPath(diskPath(saveDir, rows[i].first));
    if (!fi.exists || fi.isDir || fi.size != rows[i].second.size) gone.push_back(i);
  }
  std::lock_guard lk(manMu);
  if (path != manifestPath_) return;
  for (size_t i : gone) dropLocked(rows[i].first, rows[i].second);
  if (!gone.empty()) log_.logf("备份清单文件已不在，{} 个文件已不在磁盘上", gone.size());
}

std::string Manifest::encode(const std::unordered_map<std::string, Entry>& table) {
  std::vector<Row> rows;
  rows.reserve(table.size());
  for (const auto& kv : table) rows.emplace_back(&kv.first, kv.second);
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return *a.first < *b.first; });
  return encodeRows(rows);
}

std::string Manifest::encodeRows(const std::vector<Row>& rows) {
  std::string out;
  out.reserve(rows.size() * 96);
  out += "{";
  bool first = true;
  for (const auto& [key, e] : rows) {
    if (e.dropped) continue;
    out += first ? "\n " : ",\n ";
    first = false;
    out += core::quoteString(*key);
    out += ": {\n  \"size\": ";
    out += std::to_string(e.size);
    out += ",\n  \"mtimeMs\": ";
    out += std::to_string(e.mtimeMs);
    if (e.item != 0) {
      // Older copies of the service read past members they do not know.
      out += ",\n  \"item\": \"";
      out += formatItemKey(e.item);
      out += '"';
    }
    if (known(e.md5)) {
      out += ",\n  \"md5\": \"";
      out += formatDigest(e.md5);
      out += '"';
      if (e.md5Later) out += ",\n  \"md5Later\": true";
    }
    if (e.suspect != Suspect::none)
      out +=
          e.suspect == Suspect::damaged ? ",\n  \"suspect\": \"damaged\"" : ",\n  \"suspect\": \"changed\"";
    out += "\n }";
  }
  out += first ? "}" : "\n}";
  return out;
}

void Manifest::saveOnce() {
  std::lock_guard save(saveMu);
  // A save into an emptied or deleted save directory must not bring back what went with it.
  dropVanished();
  std::string path;
  std::vector<Node> fresh;
  std::vector<Entry> values;  // order_'s values, then fresh's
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
    dirty_ = false;
  }
  // The new entries in key order, then merged with the saved order.
  const size_t saved = order_.size();
  std::vector<size_t> idx(fresh.size());
  for (size_t k = 0; k < idx.size(); ++k) idx[k] = k;
  std::sort(idx.begin(), idx.end(), [&](size_t x, size_t y) { return fresh[x]->first < fresh[y]->first; });
  std::vector<Row> rows;
  rows.reserve(values.size());
  std::vector<Node> merged;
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
  saves_.fetch_add(1);
  if (auto ec = platform::writeFileDurable(path, text)) {
    if (!saveFailing_) log_.logf("备份清单保存失败：{}", platform::errorText(ec));
    saveFailing_ = true;
    // Not saved: keep it pending so the next round writes it again.
    std::lock_guard lk(manMu);
    if (path == manifestPath_) {
      if (!dirty_) dirtySince_ = time_.now();
      dirty_ = true;
    }
    return;
  }
  if (saveFailing_) log_.line("备份清单已重新保存");
  saveFailing_ = false;
  std::lock_guard lk(manMu);
  if (path == manifestPath_) fileExpected_ = true;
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
