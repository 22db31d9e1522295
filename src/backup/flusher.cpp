#include "backup/flusher.hpp"

namespace backup {

Flusher::~Flusher() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void Flusher::post(platform::File f, int64_t upTo, std::shared_ptr<std::atomic<bool>> busy) {
  {
    std::lock_guard lk(flushMu);
    queue_.push_back(Job{std::move(f), upTo, std::move(busy)});
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { run(st); });
  }
  cv_.notify_one();
}

void Flusher::run(std::stop_token st) {
  std::unique_lock lk(flushMu);
  for (;;) {
    cv_.wait(lk, st, [&] { return !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and nothing is left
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
