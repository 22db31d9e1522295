// A digest worker that runs beside a receiving thread: blocks are handed over in order and
// hashed on a thread of its own while the caller goes on with the next ones.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "backup/md5.hpp"

namespace backup {

class HashPipe {
 public:
  static constexpr size_t kBlock = 1 << 20;

  // depth: how many blocks may wait to be hashed; the caller is held up beyond that.
  explicit HashPipe(size_t depth = 4);
  ~HashPipe();  // hashes what was handed over first
  HashPipe(const HashPipe&) = delete;
  HashPipe& operator=(const HashPipe&) = delete;

  // A block of kBlock bytes to fill, waiting while every block is in use. The same block is
  // returned until it is submitted.
  char* block();
  // Hands the block from block() over: its first n bytes go into md5, after everything
  // submitted before. md5 must stay alive until drain() returns.
  void submit(Md5& md5, char* block, size_t n);
  // Waits until everything submitted so far is hashed.
  void drain();

 private:
  struct Job {
    Md5* md5 = nullptr;
    size_t n = 0;
  };
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::vector<Job> jobs_;  // jobs_[i] belongs to blocks_[i]
  size_t head_ = 0;        // next block to hash
  size_t queued_ = 0;      // blocks submitted and not hashed yet
  bool stop_ = false;
  std::thread worker_;
};

}  // namespace backup
