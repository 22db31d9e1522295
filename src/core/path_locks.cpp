#include "core/path_locks.hpp"

namespace core {

PathLocks::Guard PathLocks::lockFile(const std::string& rel) {
  Slot* slot;
  {
    std::lock_guard lk(fileMu);
    auto& p = fileLocks[rel];
    if (!p) p = std::make_unique<Slot>();
    slot = p.get();
  }
  return Guard(*slot);
}

}  // namespace core
