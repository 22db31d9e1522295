// The verify pass: reads every stored file back in the background, at a bounded rate and never
// while uploads run, compares it with what the manifest recorded, and keeps a report of what it
// found beside the manifest (.quillsafe-verify.json), so a pass goes on where it was after a
// restart.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backup/manifest.hpp"
#include "core/log.hpp"
#include "core/state.hpp"

namespace backup {

enum class Outcome : uint8_t {
  ok,
  missing,     // gone
  changed,     // another size or time than stored: edited or replaced on the PC
  damaged,     // same size and time, other content
  unreadable,  // the system refuses to read it
  recorded,    // stored without a digest: its digest was read from it now
};
inline constexpr size_t kOutcomes = 6;
const char* outcomeName(Outcome o);  // the wire name
bool isProblem(Outcome o);

struct VerifyProblem {
  std::string path;  // stored relative path
  Outcome outcome = Outcome::ok;
  int64_t foundMs = 0;
};

struct VerifyPass {
  int64_t startMs = 0;
  int64_t endMs = 0;      // 0 while it runs
  bool complete = false;  // every file was read (not stopped before the end)
  int64_t files = 0;
  int64_t bytes = 0;
  std::array<int64_t, kOutcomes> counts{};
  std::string position;                 // the last path done: a resumed pass goes on after it
  std::vector<VerifyProblem> problems;  // the first kMaxProblems of them
  int64_t count(Outcome o) const { return counts[static_cast<size_t>(o)]; }
};

struct VerifySettings {
  int64_t rateBytesPerSec = 50LL << 20;       // 0: unbounded
  int64_t everyMs = 30LL * 24 * 3600 * 1000;  // a new pass once the last full one is this old; 0: never
};

// What the report route shows.
struct VerifyReport {
  std::optional<VerifyPass> last, current;  // their problems left out
  bool running = false;
  std::string line;                     // one line for a person
  std::vector<VerifyProblem> problems;  // one page of them
  size_t problemCount = 0;              // all of them
};

class Verifier {
 public:
  // Problems a pass keeps listed; beyond, they are counted only.
  static constexpr size_t kMaxProblems = 10000;
  // Without any pass on record, the first starts this long after the service does.
  static constexpr std::chrono::minutes kFirstPassDelay{10};
  static constexpr const char* kStateName = ".quillsafe-verify.json";  // a name uploads never take

  // busy: whether uploads run (the pass waits while they do).
  Verifier(core::SaveLocation& save, Manifest& manifest, core::Log& log, const core::TimeSource& time,
           std::function<bool()> busy);
  ~Verifier();
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;

  void setSettings(const VerifySettings& s);
  void start();
  // Ends the thread; a running pass stays on record where it was and goes on at the next start.
  void stop();
  // Starts a pass now unless one runs ("立即校验").
  void requestPass();
  // Ends the running pass where it is (it becomes the last pass, not complete).
  void requestStop();
  VerifyReport report(size_t offset, size_t limit);
  // The line for a person: "上次校验：12月17日，12,345 个文件完好，2 个损坏".
  std::string line();

 private:
  struct State {
    std::optional<VerifyPass> last, current;
    int64_t lastFullEndMs = 0;
  };
  void loop(std::stop_token st);
  bool due(int64_t nowMs);
  void loadState(const std::string& saveDir);
  void saveState();
  void runPass(std::stop_token st, const std::string& saveDir, const std::string& manifestPath);
  // The outcome of one file; nullopt when the pass was asked to end meanwhile.
  std::optional<Outcome> verifyOne(std::stop_token st, const std::string& saveDir, const std::string& rel,
                                   Entry e, int64_t& bytesRead);
  // Reads the open file through the digest, paced. False with ec on a read error, or (ec clear)
  // when asked to end; short (true, got < size) when the file ended early.
  bool readDigest(std::stop_token st, platform::File& f, int64_t size, Digest& out, int64_t& got,
                  std::error_code& ec);
  void pace(std::stop_token st, int64_t bytes);
  bool waitWhileBusy(std::stop_token st);
  bool shouldEnd(std::stop_token st);
  void finishPass(bool complete);
  void note(const std::string& rel, Outcome o, int64_t bytes);
  std::string lineLocked() const;
  int64_t nowMs() const;

  core::SaveLocation& save_;
  Manifest& manifest_;
  core::Log& log_;
  const core::TimeSource& time_;
  std::function<bool()> busy_;

  std::mutex verMu;  // state_, settings_, the requests and the directory they belong to
  std::condition_variable_any cv_;
  State state_;
  VerifySettings settings_;
  std::string stateDir_;  // the save directory state_ belongs to
  int64_t loadedAtMs_ = 0;
  bool passRequested_ = false;
  bool stopRequested_ = false;
  int64_t lastSaveMs_ = 0;

  // The pacing of reads (the worker's own).
  std::chrono::steady_clock::time_point allowAt_{};
  std::vector<char> buf_;
  std::jthread worker_;
};

}  // namespace backup
