/*
 * One worker thread walks the manifest by path, re-reads the stored files and sorts each into an
 * Outcome. loop() opens or resumes a pass, runPass() takes entries in batches, verifyOne() judges
 * a file and updates its entry, and note() and finishPass() book the result in state_. Other
 * threads set settings and request flags or copy figures out under verMu, which is not held while
 * files are read. Once start() has run, only the worker creates or ends state_.current, so
 * runPass() can rely on it between locks.
 */
#include "backup/verify.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "backup/md5.hpp"
#include "backup/naming.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace backup {

using namespace std::chrono_literals;

namespace {

constexpr size_t kBlock = 1 << 20;                       // bytes read at a time
constexpr size_t kBatch = 64;                            // entries taken from the manifest at a time
constexpr int64_t kSaveEveryMs = 2000;                   // how often a running pass's place reaches the disk
constexpr auto kBusyPoll = 500ms;                        // how often a pass that stepped aside looks again
constexpr auto kBurst = std::chrono::milliseconds(250);  // reads the pace lets through at once
// Counted on top of the first read: attempt runs 0, 1, 2, 3 in verifyOne(), so a file is read at
// most four times.
constexpr int kRereads = 3;  // reads of a file that keeps being replaced meanwhile

// Indexed by Outcome, so the order must follow the enum, here and in kTexts. The names are also
// keys in the state file: after renaming one, decodePass() no longer finds what was saved under
// the old name.
constexpr std::array<const char*, kOutcomes> kNames{"ok",      "missing",    "changed",
                                                    "damaged", "unreadable", "recorded"};
constexpr std::array<const char*, kOutcomes> kTexts{"完好", "缺失",     "已改动",
                                                    "损坏", "无法读取", "补记校验值"};

std::optional<Outcome> outcomeOf(std::string_view name) {
  for (size_t i = 0; i < kOutcomes; ++i)
    if (name == kNames[i]) return static_cast<Outcome>(i);
  return std::nullopt;
}

// 12345 as "12,345".
std::string grouped(int64_t n) {
  // The sign is taken off first so that it never counts as a digit. For 12345 the comma falls
  // before index 2, where 5 - 2 = 3 digits remain.
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

// Leaves out the suspect mark: an entry differing only in that is no reason to read the file
// again.
bool sameEntry(const Entry& a, const Entry& b) {
  return a.size == b.size && a.mtimeMs == b.mtimeMs && a.item == b.item && a.md5 == b.md5;
}

core::ordered_json passJSON(const VerifyPass& p) {
  core::ordered_json j;
  j["start"] = p.startMs;
  j["end"] = p.endMs;
  j["complete"] = p.complete;
  j["files"] = p.files;
  j["bytes"] = p.bytes;
  for (size_t i = 0; i < kOutcomes; ++i) j[kNames[i]] = p.counts[i];
  j["position"] = p.position;
  core::ordered_json probs = core::ordered_json::array();
  for (const auto& q : p.problems) {
    core::ordered_json r;
    r["path"] = q.path;
    r["outcome"] = kNames[static_cast<size_t>(q.outcome)];
    r["found"] = q.foundMs;
    probs.push_back(std::move(r));
  }
  j["problems"] = std::move(probs);
  return j;
}

// A bad entry costs only itself: a problem without a path or with an unknown outcome is skipped.
// The list stops at the same limit note() keeps.
std::optional<VerifyPass> decodePass(const core::json* v) {
  if (!v || !v->is_object()) return std::nullopt;
  VerifyPass p;
  core::readInt(*v, "start", p.startMs);
  core::readInt(*v, "end", p.endMs);
  core::readBool(*v, "complete", p.complete);
  core::readInt(*v, "files", p.files);
  core::readInt(*v, "bytes", p.bytes);
  for (size_t i = 0; i < kOutcomes; ++i) core::readInt(*v, kNames[i], p.counts[i]);
  core::readString(*v, "position", p.position);
  if (const auto* probs = core::member(*v, "problems"); probs && probs->is_array()) {
    for (const auto& r : *probs) {
      if (p.problems.size() >= Verifier::kMaxProblems) break;
      VerifyProblem q;
      std::string name;
      if (!r.is_object() || !core::readString(r, "path", q.path) || !core::readString(r, "outcome", name))
        continue;
      const auto o = outcomeOf(name);
      if (!o || q.path.empty()) continue;
      q.outcome = *o;
      core::readInt(r, "found", q.foundMs);
      p.problems.push_back(std::move(q));
    }
  }
  return p;
}

std::string monthDay(int64_t ms) {
  const std::tm tm = platform::localTime(static_cast<std::time_t>(ms / 1000));
  return fmt::format("{}月{}日", tm.tm_mon + 1, tm.tm_mday);
}

}  // namespace

const char* outcomeName(Outcome o) { return kNames[static_cast<size_t>(o)]; }

bool isProblem(Outcome o) { return o != Outcome::ok && o != Outcome::recorded; }

Verifier::Verifier(core::SaveLocation& save, Manifest& manifest, core::Log& log, const core::TimeSource& time,
                   std::function<bool()> busy)
    : save_(save), manifest_(manifest), log_(log), time_(time), busy_(std::move(busy)) {}

Verifier::~Verifier() { stop(); }

int64_t Verifier::nowMs() const { return core::unixMillis(time_.now()); }

// The notification ends no wait, as the predicates look only at the request flags. A new rate
// counts from the next pace() call, a new interval when the idle loop next asks due(), within
// about a second.
void Verifier::setSettings(const VerifySettings& s) {
  std::lock_guard lk(verMu);
  settings_ = s;
  cv_.notify_all();
}

void Verifier::start() {
  {
    std::lock_guard lk(verMu);
    loadState(save_.paths()->saveDir);
  }
  worker_ = std::jthread([this](std::stop_token st) { loop(st); });
}

// Must be called without verMu, because the worker takes it to save its place before ending. The
// stop token also wakes the cv_ waits, so no delay is sat out.
void Verifier::stop() {
  if (!worker_.joinable()) return;
  worker_.request_stop();
  worker_.join();
}

void Verifier::requestPass() {
  std::lock_guard lk(verMu);
  // While a pass runs, asking again changes nothing (it would start another one after it).
  if (!state_.current) passRequested_ = true;
  // Also withdraws a stop the worker has not acted on yet, so the running pass goes on.
  stopRequested_ = false;
  cv_.notify_all();
}

// The stop flag is set only while a pass runs; left set while idle, it would end the next pass at
// once.
void Verifier::requestStop() {
  std::lock_guard lk(verMu);
  passRequested_ = false;
  if (state_.current) stopRequested_ = true;
  cv_.notify_all();
}

// A missing file, or one that is not a JSON object, leaves an empty state. passRequested_ is kept,
// so a request made just before a directory switch is not lost. Resetting loadedAtMs_ makes the
// first-pass delay count from the switch.
void Verifier::loadState(const std::string& saveDir) {
  // Called with verMu held.
  state_ = {};
  stateDir_ = saveDir;
  loadedAtMs_ = nowMs();
  stopRequested_ = false;
  const auto text = platform::readFile(core::joinPath(saveDir, kStateName));
  if (!text) return;
  const core::json j = core::parseWhole(*text);
  if (!j.is_object()) return;
  state_.last = decodePass(core::member(j, "last"));
  state_.current = decodePass(core::member(j, "current"));
  core::readInt(j, "lastFullEnd", state_.lastFullEndMs);
}

void Verifier::saveState() {
  // Called with verMu held; the file is small (at most the problems of two passes).
  core::ordered_json j;
  j["current"] = state_.current ? passJSON(*state_.current) : core::ordered_json(nullptr);
  j["last"] = state_.last ? passJSON(*state_.last) : core::ordered_json(nullptr);
  j["lastFullEnd"] = state_.lastFullEndMs;
  lastSaveMs_ = nowMs();
  if (auto ec = platform::writeFileDurable(core::joinPath(stateDir_, kStateName), core::encodeIndented(j)))
    log_.logf("校验记录保存失败：{}", ec.message());
}

// A request wins even when everyMs is 0. With the default 30 days, 2,592,000,000 ms must have
// passed since the last full pass ended; with none on record, 600,000 ms since the state was
// loaded.
bool Verifier::due(int64_t now) {
  if (passRequested_) return true;
  if (settings_.everyMs <= 0) return false;
  if (state_.lastFullEndMs > 0) return now - state_.lastFullEndMs >= settings_.everyMs;
  return now - loadedAtMs_ >= std::chrono::milliseconds(kFirstPassDelay).count();
}

void Verifier::loop(std::stop_token st) {
  std::unique_lock lk(verMu);
  while (!st.stop_requested()) {
    const auto paths = save_.paths();
    if (paths->saveDir != stateDir_) loadState(paths->saveDir);
    if (!state_.current && due(nowMs())) {
      passRequested_ = false;
      state_.current = VerifyPass{};
      state_.current->startMs = nowMs();
      saveState();
    }
    if (state_.current) {
      // runPass() and its helpers lock verMu themselves, and one thread cannot take a std::mutex
      // twice. Releasing it also lets line() and report() answer during a pass.
      lk.unlock();
      runPass(st, paths->saveDir, paths->manifestPath);
      lk.lock();
      continue;
    }
    cv_.wait_for(lk, st, 1s, [&] { return passRequested_; });
  }
}

bool Verifier::shouldEnd(std::stop_token st) {
  if (st.stop_requested()) return true;
  std::lock_guard lk(verMu);
  return stopRequested_;
}

void Verifier::runPass(std::stop_token st, const std::string& saveDir, const std::string& manifestPath) {
  std::string position;
  {
    std::lock_guard lk(verMu);
    position = state_.current->position;
  }
  for (;;) {
    std::string batchManifest;
    const auto batch = manifest_.entriesAfter(position, kBatch, &batchManifest);
    // The save directory was switched: this pass stays on record in its own directory.
    if (batchManifest != manifestPath || save_.paths()->saveDir != saveDir) {
      // Only loop() reloads state_ and stateDir_, so both still belong to the old directory here
      // and the place is saved there.
      std::lock_guard lk(verMu);
      saveState();
      return;
    }
    if (batch.empty()) {
      std::lock_guard lk(verMu);
      finishPass(true);
      return;
    }
    for (const auto& [rel, e] : batch) {
      int64_t bytes = 0;
      const std::optional<Outcome> o = verifyOne(st, saveDir, rel, e, bytes);
      // The file cut off is not noted and position stays before it, so it is read again from its
      // start. That also covers a stop withdrawn by requestPass(): neither test below holds, and
      // the next batch begins there.
      if (!o) break;
      note(rel, *o, bytes);
      position = rel;
    }
    std::lock_guard lk(verMu);
    // Tested before the requested stop: ending the thread keeps state_.current for resuming, while
    // a request closes the pass as incomplete.
    if (st.stop_requested()) {
      saveState();
      return;
    }
    if (stopRequested_) {
      stopRequested_ = false;
      finishPass(false);
      return;
    }
  }
}

// Counts, problems and position change under one lock and are saved together, so files done after
// the last save are verified again following a crash but not counted twice. Beyond kMaxProblems a
// problem still raises its count and reaches the log.
void Verifier::note(const std::string& rel, Outcome o, int64_t bytes) {
  std::lock_guard lk(verMu);
  VerifyPass& p = *state_.current;
  p.files += 1;
  p.bytes += bytes;
  p.counts[static_cast<size_t>(o)] += 1;
  p.position = rel;
  if (isProblem(o)) {
    if (p.problems.size() < kMaxProblems) p.problems.push_back({rel, o, nowMs()});
    log_.logf("✗ 校验发现{}：{}", kTexts[static_cast<size_t>(o)], rel);
  }
  if (nowMs() - lastSaveMs_ >= kSaveEveryMs) saveState();
}

void Verifier::finishPass(bool complete) {
  // Called with verMu held.
  VerifyPass p = std::move(*state_.current);
  // Moving the value out leaves the optional engaged; without the reset loop() would take the pass
  // as still running.
  state_.current.reset();
  p.endMs = nowMs();
  p.complete = complete;
  p.position.clear();
  if (complete) state_.lastFullEndMs = p.endMs;
  log_.logf(
      "{}：{} 个文件（{}），{} 个完好，{} 个损坏，{} 个已改动，{} 个缺失，{} 个无法读取，{} 个补记校验值",
      complete ? "校验完成" : "校验已停止", p.files, core::humanSize(p.bytes), p.count(Outcome::ok),
      p.count(Outcome::damaged), p.count(Outcome::changed), p.count(Outcome::missing),
      p.count(Outcome::unreadable), p.count(Outcome::recorded));
  state_.last = std::move(p);
  saveState();
}

// Compares size and time first and reads only a file that matches both. e is a copy, replaced by
// the manifest's newer entry before a retry.
std::optional<Outcome> Verifier::verifyOne(std::stop_token st, const std::string& saveDir,
                                           const std::string& rel, Entry e, int64_t& bytesRead) {
  const std::string path = diskPath(saveDir, rel);
  for (int attempt = 0;; ++attempt) {
    if (!waitWhileBusy(st)) return std::nullopt;
    Outcome o = Outcome::ok;
    Digest got{};
    const platform::FileInfo before = platform::statPath(path);
    if (!before.exists) {
      o = Outcome::missing;
    } else if (before.isDir || before.size != e.size || !timesMatch(before.mtimeMs, e.mtimeMs)) {
      o = Outcome::changed;
    } else {
      std::error_code ec;
      platform::File f = platform::File::openRead(path, ec);
      int64_t n = 0;
      if (ec) {
        o = Outcome::unreadable;
      } else if (!readDigest(st, f, e.size, got, n, ec)) {
        if (!ec) return std::nullopt;
        o = Outcome::unreadable;
      } else if (n != e.size) {
        o = Outcome::changed;
      }
      // Adds up over retries, so the pass's byte total may exceed the sizes of its files.
      bytesRead += n;
    }
    // Read without any lock: an upload of the same item may have replaced the file meanwhile
    // (the entry says so once it is recorded). Whatever was read then says nothing: read again.
    const std::optional<Entry> now = manifest_.lookup(rel);
    if (!now) return o;  // dropped meanwhile (its file found gone by a check): told, not applied
    const platform::FileInfo after = platform::statPath(path);
    // Catches a file replaced while its entry is still the old one, such as one edited during the
    // read: the retry sees the new size or time and gives changed.
    const bool moved =
        after.exists != before.exists || after.size != before.size || after.mtimeMs != before.mtimeMs;
    if ((!sameEntry(*now, e) || moved) && attempt < kRereads) {
      e = *now;
      continue;
    }
    if (o == Outcome::ok) {
      if (!known(e.md5)) {
        (void)manifest_.recordLaterDigest(rel, e, got);
        return Outcome::recorded;
      }
      if (got != e.md5) o = Outcome::damaged;
    }
    // A false answer is taken to mean that the entry is no longer e, so the file is judged afresh
    // against the current one. An unreadable file leaves its entry untouched.
    bool applied = true;
    if (o == Outcome::missing) applied = manifest_.dropGone(rel, e);
    if (o == Outcome::changed) applied = manifest_.markSuspect(rel, e, Suspect::changed);
    if (o == Outcome::damaged) applied = manifest_.markSuspect(rel, e, Suspect::damaged);
    // Found good again (put back from elsewhere): it holds its item again.
    if (o == Outcome::ok && e.suspect != Suspect::none)
      applied = manifest_.markSuspect(rel, e, Suspect::none);
    if (!applied && attempt < kRereads) {
      if (const auto cur = manifest_.lookup(rel)) {
        e = *cur;
        continue;
      }
      return Outcome::ok;
    }
    return o;
  }
}

bool Verifier::readDigest(std::stop_token st, platform::File& f, int64_t size, Digest& out, int64_t& got,
                          std::error_code& ec) {
  if (buf_.empty()) buf_.resize(kBlock);
  Md5 md5;
  got = 0;
  for (;;) {
    // shouldEnd() is needed as well, because waitWhileBusy() looks at stopRequested_ only while
    // uploads hold it up.
    if (shouldEnd(st) || !waitWhileBusy(st)) return false;
    // One byte past the recorded size tells a file that grew.
    const size_t want = static_cast<size_t>(std::min<int64_t>(kBlock, size - got + 1));
    pace(st, static_cast<int64_t>(want));
    const int64_t n = f.pread(buf_.data(), want, got, ec);
    if (n < 0) return false;
    if (n == 0) break;
    md5.update(buf_.data(), static_cast<size_t>(n));
    // A pass over the whole store must not push what others use out of the cache.
    f.dropCached(got, n);
    got += n;
    if (got > size) break;
  }
  if (auto d = parseDigest(md5.hexDigest())) out = *d;
  return true;
}

void Verifier::pace(std::stop_token st, int64_t bytes) {
  int64_t rate = 0;
  {
    std::lock_guard lk(verMu);
    rate = settings_.rateBytesPerSec;
  }
  if (rate <= 0) return;
  // A token bucket kept as the time the next read may start: each read moves it on by its own
  // share of a second, and up to kBurst of unused time is credited.
  const auto now = std::chrono::steady_clock::now();
  // At 50 MiB/s a 1 MiB block moves allowAt_ by 20 ms. After an idle spell it starts from now -
  // 250 ms, so twelve immediate reads bring it to now - 10 ms unhindered and the thirteenth waits
  // 10 ms.
  allowAt_ = std::max(allowAt_, now - kBurst) +
             std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                 std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(rate)));
  if (allowAt_ <= now) return;
  std::unique_lock lk(verMu);
  // A stop cuts the wait short without being reported; readDigest() sees it at the top of its next
  // round.
  cv_.wait_until(lk, st, allowAt_, [&] { return stopRequested_; });
}

bool Verifier::waitWhileBusy(std::stop_token st) {
  while (busy_ && busy_()) {
    std::unique_lock lk(verMu);
    // wait_for() returns the predicate, which stays false when only the thread is told to stop, so
    // the token is tested separately.
    if (cv_.wait_for(lk, st, kBusyPoll, [&] { return stopRequested_; }) || st.stop_requested()) return false;
  }
  return !st.stop_requested();
}

std::string Verifier::lineLocked() const {
  if (state_.current)
    return fmt::format("正在校验：已查 {} 个文件，{} 个完好", grouped(state_.current->files),
                       grouped(state_.current->count(Outcome::ok)));
  if (!state_.last) return "尚未校验";
  const VerifyPass& p = *state_.last;
  std::string out =
      fmt::format("上次校验：{}，{} 个文件完好", monthDay(p.endMs), grouped(p.count(Outcome::ok)));
  for (Outcome o :
       {Outcome::damaged, Outcome::changed, Outcome::missing, Outcome::unreadable, Outcome::recorded})
    if (const int64_t n = p.count(o))
      out += fmt::format("，{} 个{}", grouped(n), kTexts[static_cast<size_t>(o)]);
  if (!p.complete) out += "（未查完）";
  return out;
}

std::string Verifier::line() {
  std::lock_guard lk(verMu);
  return lineLocked();
}

VerifyReport Verifier::report(size_t offset, size_t limit) {
  std::lock_guard lk(verMu);
  VerifyReport r;
  r.running = state_.current.has_value();
  r.line = lineLocked();
  // The running pass's findings, then the last pass's for the paths it has not reached yet.
  std::vector<const VerifyProblem*> all;
  if (state_.current)
    for (const auto& q : state_.current->problems) all.push_back(&q);
  // With position at "m", an old problem at "c" was judged anew and is left out, while one at "x"
  // still stands.
  if (state_.last)
    for (const auto& q : state_.last->problems)
      if (!state_.current || q.path > state_.current->position) all.push_back(&q);
  // Taken before paging, so an offset past the end gives an empty page with the full total. The
  // pointers lead into state_ and hold only while lk is held; the page gets copies.
  r.problemCount = all.size();
  for (size_t i = offset; i < all.size() && r.problems.size() < limit; ++i) r.problems.push_back(*all[i]);
  const auto bare = [](const VerifyPass& p) {
    VerifyPass b;
    b.startMs = p.startMs;
    b.endMs = p.endMs;
    b.complete = p.complete;
    b.files = p.files;
    b.bytes = p.bytes;
    b.counts = p.counts;
    return b;
  };
  if (state_.current) r.current = bare(*state_.current);
  if (state_.last) r.last = bare(*state_.last);
  return r;
}

}  // namespace backup
