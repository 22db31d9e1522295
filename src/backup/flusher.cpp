#include "backup/flusher.hpp"

namespace backup {

Flusher::~Flusher() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void Flusher::setIdle(core::IdleRelease idle) {
  std::lock_guard lk(flushMu);
  idle_ = std::move(idle);
}

void Flusher::post(platform::File f, int64_t upTo, std::shared_ptr<std::atomic<bool>> busy) {
  {
    std::lock_guard lk(flushMu);
    queue_.push_back(Job{std::move(f), upTo, std::move(busy)});
    if (!running_) {
      // One that ended for want of work has let go of the lock for good: joined at once.
      if (thread_.joinable()) thread_.join();
      running_ = true;
      thread_ = std::jthread([this](std::stop_token st) { run(st); });
    }
  }
  cv_.notify_one();
}

bool Flusher::active() {
  std::lock_guard lk(flushMu);
  return running_;
}

void Flusher::run(std::stop_token st) {
  std::unique_lock lk(flushMu);
  for (;;) {
    if (!cv_.wait_for(lk, st, idle_.after, [&] { return !queue_.empty(); })) {
      if (!st.stop_requested()) {
        running_ = false;  // idle: the next step starts a thread again
        lk.unlock();
        idle_.note();
      }
      return;
    }
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    // Only a head start: the final fsync still decides. What it wrote is let go of, so the
    // pages go straight back to the next blocks of the upload.
    if (!job.f.syncData()) job.f.dropCached(0, job.upTo);
    job.f.close();
    *job.busy = false;
    lk.lock();
  }
}

}  // namespace backup
