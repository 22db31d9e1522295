#include "core/path_locks.hpp"

#include <vector>

namespace core {

PathLocks::Guard::~Guard() {
  if (!owner_) return;
  lock_.unlock();
  owner_->release(rel_, slot_);
}

PathLocks::Guard PathLocks::lockFile(const std::string& rel) {
  Slot* slot;
  {
    std::lock_guard lk(fileMu);
    auto& p = fileLocks[rel];
    if (!p) p = std::make_unique<Slot>();
    p->users += 1;
    slot = p.get();
  }
  return Guard(*this, rel, *slot);
}

void PathLocks::release(const std::string& rel, Slot* slot) {
  std::unique_ptr<Slot> gone;
  std::lock_guard lk(fileMu);
  // The last user left: nobody can take the slot's mutex without fileMu now, so its state
  // can be read here.
  if (--slot->users > 0 || slot->state) return;
  auto it = fileLocks.find(rel);
  if (it != fileLocks.end() && it->second.get() == slot) {
    gone = std::move(it->second);
    fileLocks.erase(it);
  }
}

void PathLocks::sweep(const std::function<bool(PathState&)>& drop) {
  std::vector<std::unique_ptr<Slot>> gone;
  {
    std::lock_guard lk(fileMu);
    for (auto it = fileLocks.begin(); it != fileLocks.end();) {
      Slot& s = *it->second;
      if (s.users == 0 && s.state && drop(*s.state)) {
        gone.push_back(std::move(it->second));
        it = fileLocks.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The states go here, outside fileMu: freeing one may wait for its digest to catch up.
}

size_t PathLocks::size() {
  std::lock_guard lk(fileMu);
  return fileLocks.size();
}

}  // namespace core
