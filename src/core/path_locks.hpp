// One mutex per stored relative path, created on first use and kept for the run. A path's slot
// also carries state of the file's transfer, guarded by that same mutex.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace core {

// Per-path state a subsystem attaches to a slot (for example a running digest).
struct PathState {
  virtual ~PathState() = default;
};

class PathLocks {
 public:
  struct Slot {
    std::mutex mu;
    std::unique_ptr<PathState> state;  // guarded by mu
  };

  // Holds one path's mutex until destroyed.
  class Guard {
   public:
    explicit Guard(Slot& s) : slot_(&s), lock_(s.mu) {}
    std::unique_ptr<PathState>& state() { return slot_->state; }

   private:
    Slot* slot_;
    std::unique_lock<std::mutex> lock_;
  };

  // Waits for the path's mutex; fileMu is released before waiting.
  Guard lockFile(const std::string& rel);

 private:
  std::mutex fileMu;
  std::unordered_map<std::string, std::unique_ptr<Slot>> fileLocks;
};

}  // namespace core
