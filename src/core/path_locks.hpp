// One mutex per stored relative path while anyone uses it. A path's slot also carries state of
// the file's transfer, guarded by that same mutex; a slot with neither users nor state is freed.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace core {

// Per-path state a subsystem attaches to a slot (for example a running digest).
struct PathState {
  virtual ~PathState() = default;
};

class PathLocks {
  struct Slot {
    std::mutex mu;
    std::unique_ptr<PathState> state;  // guarded by mu
    int users = 0;                     // guarded by fileMu
  };

 public:
  // Holds one path's mutex until destroyed.
  class Guard {
   public:
    Guard(PathLocks& owner, const std::string& rel, Slot& s) : owner_(&owner), rel_(rel), slot_(&s), lock_(s.mu) {}
    ~Guard();
    Guard(Guard&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), rel_(std::move(o.rel_)), slot_(o.slot_), lock_(std::move(o.lock_)) {}
    Guard& operator=(Guard&&) = delete;
    std::unique_ptr<PathState>& state() { return slot_->state; }

   private:
    PathLocks* owner_;
    std::string rel_;
    Slot* slot_;
    std::unique_lock<std::mutex> lock_;
  };

  // Waits for the path's mutex; fileMu is released before waiting.
  Guard lockFile(const std::string& rel);
  // Frees the state of idle paths (nobody holds or waits for them) for which drop says so.
  void sweep(const std::function<bool(PathState&)>& drop);
  // Paths with a slot (tests).
  size_t size();

 private:
  void release(const std::string& rel, Slot* slot);

  std::mutex fileMu;
  std::unordered_map<std::string, std::unique_ptr<Slot>> fileLocks;
};

}  // namespace core
