// Makes a large upload's data durable in steps while the rest still arrives, on a thread of its
// own: the disk's cache is then emptied along the way, and the fsync before the file's last
// answer finds little left to do. At most one step per file is under way at a time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/files.hpp"

namespace backup {

class Flusher {
 public:
  Flusher() = default;
  // Finishes the steps already posted, then ends its thread.
  ~Flusher();
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;

  // f: a handle of its own on the file; upTo: the end of what was written before the step was
  // posted; busy is cleared when the step is done.
  void post(platform::File f, int64_t upTo, std::shared_ptr<std::atomic<bool>> busy);

 private:
  struct Job {
    platform::File f;
    int64_t upTo = 0;
    std::shared_ptr<std::atomic<bool>> busy;
  };
  void run(std::stop_token st);

  std::mutex flushMu;
  std::condition_variable_any cv_;
  std::deque<Job> queue_;
  std::jthread thread_;  // started with the first step
};

}  // namespace backup
