#include "backup/hash_pipe.hpp"

#include <algorithm>

namespace backup {

HashPipe::HashPipe(size_t depth, core::IdleRelease idle)
    : idle_(std::move(idle)), blocks_(depth), jobs_(depth) {}

HashPipe::~HashPipe() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return queued_ == 0; });
  // worker_ goes first of the members: asked to stop, then joined.
}

void HashPipe::start() {
  // A thread that let go has returned, or is returning without the lock: joined at once.
  if (worker_.joinable()) worker_.join();
  for (auto& b : blocks_)
    if (!b) b = std::make_unique_for_overwrite<char[]>(kBlock);
  running_ = true;
  lastUse_ = Clock::now();
  worker_ = std::jthread([this](std::stop_token st) { run(st); });
}

char* HashPipe::block() {
  std::unique_lock lk(mu_);
  if (!running_) start();
  cv_.wait(lk, [&] { return queued_ < blocks_.size(); });
  lent_ = true;
  return blocks_[(head_ + queued_) % blocks_.size()].get();
}

void HashPipe::submit(Md5& md5, char* block, size_t n) {
  {
    std::lock_guard lk(mu_);
    const size_t slot = (head_ + queued_) % blocks_.size();
    // Only the block block() handed out may be submitted, and only once.
    if (!running_ || queued_ >= blocks_.size() || blocks_[slot].get() != block) std::terminate();
    jobs_[slot] = Job{&md5, n};
    ++queued_;
    lent_ = false;
  }
  cv_.notify_all();
}

void HashPipe::drain() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return queued_ == 0; });
}

void HashPipe::letGo() {
  {
    std::lock_guard lk(mu_);
    if (!lent_) return;
    lent_ = false;
    lastUse_ = Clock::now();
  }
  cv_.notify_all();
}

bool HashPipe::active() {
  std::lock_guard lk(mu_);
  return running_;
}

void HashPipe::run(std::stop_token st) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (lent_) {
      // Its holder may write into the block any time: the blocks stay however long that takes.
      cv_.wait(lk, st, [&] { return queued_ > 0 || !lent_; });
    } else {
      cv_.wait_until(lk, st, lastUse_ + idle_.after, [&] { return queued_ > 0 || lent_; });
    }
    if (queued_ == 0) {
      if (st.stop_requested()) return;
      if (lent_ || Clock::now() < lastUse_ + idle_.after) continue;
      // Unused for the idle time: the blocks go back to the system, the thread ends, and the
      // next block() makes both again.
      std::vector<std::unique_ptr<char[]>> freed(blocks_.size());
      freed.swap(blocks_);
      running_ = false;
      lk.unlock();
      freed.clear();
      idle_.note();
      return;
    }
    const Job job = jobs_[head_];
    const char* data = blocks_[head_].get();
    lk.unlock();
    job.md5->update(data, job.n);
    lk.lock();
    head_ = (head_ + 1) % blocks_.size();
    --queued_;
    lastUse_ = Clock::now();
    cv_.notify_all();
  }
}

void HashPipePool::setIdle(core::IdleRelease idle) {
  std::lock_guard lk(pipeMu);
  keep_ = std::move(idle);
}

std::shared_ptr<HashPipe> HashPipePool::take(const std::shared_ptr<HashPipe>& preferred) {
  std::lock_guard lk(pipeMu);
  auto it = preferred ? std::find(idle_.begin(), idle_.end(), preferred) : idle_.end();
  if (it == idle_.end() && !idle_.empty()) it = idle_.end() - 1;
  if (it == idle_.end()) return std::make_shared<HashPipe>(4, keep_);
  std::shared_ptr<HashPipe> pipe = std::move(*it);
  idle_.erase(it);
  return pipe;
}

void HashPipePool::give(std::shared_ptr<HashPipe> pipe) {
  if (!pipe) return;
  // The request is over: a block it took and did not submit is nobody's now.
  pipe->letGo();
  std::lock_guard lk(pipeMu);
  if (idle_.size() < kKeep) idle_.push_back(std::move(pipe));
}

}  // namespace backup
