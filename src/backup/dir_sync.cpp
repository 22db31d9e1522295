#include "backup/dir_sync.hpp"

#include "platform/files.hpp"

namespace backup {

DirSync::DirSync(SyncFn syncDir) : syncDir_(syncDir ? std::move(syncDir) : SyncFn(platform::syncDir)) {}

std::error_code DirSync::sync(const std::string& dir) {
  std::unique_lock lk(syncMu);
  Dir& d = dirs_[dir];
  d.waiters += 1;
  // A sync under way may have begun before the caller's rename: only the next one counts.
  const uint64_t need = d.begun + 1;
  while (d.done < need) {
    if (d.running) {
      cv_.wait(lk);
      continue;
    }
    d.running = true;
    const uint64_t gen = ++d.begun;
    lk.unlock();
    const std::error_code ec = syncDir_(dir);
    lk.lock();
    d.running = false;
    d.done = gen;
    d.result = ec;
    cv_.notify_all();
  }
  const std::error_code result = d.result;
  if (--d.waiters == 0 && !d.running) dirs_.erase(dir);
  return result;
}

}  // namespace backup
