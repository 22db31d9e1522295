#include "backup/hash_pipe.hpp"

#include <algorithm>

namespace backup {

HashPipe::HashPipe(size_t depth) : jobs_(depth) {
  blocks_.reserve(depth);
  for (size_t i = 0; i < depth; ++i) blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
  worker_ = std::thread([this] { run(); });
}

HashPipe::~HashPipe() {
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return queued_ == 0; });
    stop_ = true;
  }
  cv_.notify_all();
  worker_.join();
}

char* HashPipe::block() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return queued_ < blocks_.size(); });
  return blocks_[(head_ + queued_) % blocks_.size()].get();
}

void HashPipe::submit(Md5& md5, char* block, size_t n) {
  {
    std::lock_guard lk(mu_);
    const size_t slot = (head_ + queued_) % blocks_.size();
    // Only the block block() handed out may be submitted, and only once.
    if (queued_ >= blocks_.size() || blocks_[slot].get() != block) std::terminate();
    jobs_[slot] = Job{&md5, n};
    ++queued_;
  }
  cv_.notify_all();
}

void HashPipe::drain() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return queued_ == 0; });
}

void HashPipe::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return queued_ > 0 || stop_; });
    if (queued_ == 0) return;
    const Job job = jobs_[head_];
    const char* data = blocks_[head_].get();
    lk.unlock();
    job.md5->update(data, job.n);
    lk.lock();
    head_ = (head_ + 1) % blocks_.size();
    --queued_;
    cv_.notify_all();
  }
}

std::shared_ptr<HashPipe> HashPipePool::take(const std::shared_ptr<HashPipe>& preferred) {
  std::lock_guard lk(pipeMu);
  auto it = preferred ? std::find(idle_.begin(), idle_.end(), preferred) : idle_.end();
  if (it == idle_.end() && !idle_.empty()) it = idle_.end() - 1;
  if (it == idle_.end()) return std::make_shared<HashPipe>();
  std::shared_ptr<HashPipe> pipe = std::move(*it);
  idle_.erase(it);
  return pipe;
}

void HashPipePool::give(std::shared_ptr<HashPipe> pipe) {
  if (!pipe) return;
  std::lock_guard lk(pipeMu);
  if (idle_.size() < kKeep) idle_.push_back(std::move(pipe));
}

}  // namespace backup
