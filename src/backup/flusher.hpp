// Makes a large upload's data durable in steps while the rest still arrives, on a thread of its
// own: the disk's cache is then emptied along the way, and the fsync before the file's last
// answer finds little left to do. At most one step per file is under way at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "core/idle.hpp"
#include "platform/files.hpp"

namespace backup {

class Flusher {
 public:
  Flusher() = default;
  // Finishes the steps already posted, then ends its thread.
  ~Flusher();
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;

  // Before the first post(): how long the thread waits for another step before it ends (the
  // next post starts it again), and whom it tells.
  void setIdle(core::IdleRelease idle);
  // f: a handle of its own on the file; upTo: the end of what was written before the step was
  // posted; busy is cleared when the step is done.
  void post(platform::File f, int64_t upTo, std::shared_ptr<std::atomic<bool>> busy);
  // Whether its thread runs now.
  bool active();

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
  core::IdleRelease idle_;
  bool running_ = false;  // the thread has not decided to end
  std::jthread thread_;   // started by a step; last, so that it is joined before the rest goes
};

}  // namespace backup
