// Makes a folder's new entries (the final names of finished uploads) durable before their
// uploads are answered. Uploads that finish at the same moment share one sync of their folder.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>

namespace backup {

class DirSync {
 public:
  using SyncFn = std::function<std::error_code(const std::string&)>;
  // syncDir: how one folder is synced (tests count and slow it).
  explicit DirSync(SyncFn syncDir = {});
  // Returns once a sync of dir that began after this call has ended, with its result.
  std::error_code sync(const std::string& dir);

 private:
  struct Dir {
    uint64_t begun = 0;  // syncs started
    uint64_t done = 0;   // the last sync ended
    bool running = false;
    int waiters = 0;
    std::error_code result;  // of the last sync that ended
  };
  SyncFn syncDir_;
  std::mutex syncMu;
  std::condition_variable cv_;
  std::unordered_map<std::string, Dir> dirs_;  // nodes stay put: a waiter keeps its reference
};

}  // namespace backup
