// A digest worker that runs beside a receiving thread: blocks are handed over in order and
// hashed on a thread of its own while the caller goes on with the next ones.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "backup/md5.hpp"
#include "core/idle.hpp"

namespace backup {

class HashPipe {
 public:
  static constexpr size_t kBlock = 1 << 20;

  // depth: how many blocks may wait to be hashed; the caller is held up beyond that. The thread
  // and the blocks are made by the first block(); after idle.after with nothing to hash and no
  // block handed out they are let go of (idle is told), and the next block() makes them again.
  explicit HashPipe(size_t depth = 4, core::IdleRelease idle = {});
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
  // The block from block(), if it was not submitted, is not used any more (the request that
  // took it has ended): it no longer keeps the pipe from letting go of its blocks.
  void letGo();
  // Whether the pipe holds its thread and blocks now.
  bool active();

 private:
  using Clock = std::chrono::steady_clock;
  struct Job {
    Md5* md5 = nullptr;
    size_t n = 0;
  };
  void start();  // with mu_ held
  void run(std::stop_token st);

  const core::IdleRelease idle_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::unique_ptr<char[]>> blocks_;  // empty pointers while the pipe is let go of
  std::vector<Job> jobs_;                        // jobs_[i] belongs to blocks_[i]
  size_t head_ = 0;                              // next block to hash
  size_t queued_ = 0;                            // blocks submitted and not hashed yet
  bool lent_ = false;                            // a block was handed out and not submitted
  bool running_ = false;                         // the thread runs and the blocks exist
  Clock::time_point lastUse_;
  std::jthread worker_;  // last: joined before the rest goes
};

// Hash pipes kept from one request to the next. A request takes one and has it alone until it
// gives it back; uploads whose blocks are still being hashed keep their pipe alive meanwhile.
// A pipe that sits unused lets go of its thread and blocks by itself, so the pool costs next to
// nothing once a burst of uploads is over.
class HashPipePool {
 public:
  // Before the first take(): how long pipes stay ready without work, and whom they tell.
  void setIdle(core::IdleRelease idle);
  // preferred (the upload's own pipe, whose queue keeps its blocks in order) when no other
  // request has it, else the idle pipe used last (the warmest), else a new one.
  std::shared_ptr<HashPipe> take(const std::shared_ptr<HashPipe>& preferred);
  void give(std::shared_ptr<HashPipe> pipe);

 private:
  static constexpr size_t kKeep = 64;
  std::mutex pipeMu;
  core::IdleRelease keep_;
  std::vector<std::shared_ptr<HashPipe>> idle_;  // the one given back last at the end
};

// One request's pipe from a pool, given back when the lease ends.
class HashPipeLease {
 public:
  HashPipeLease(HashPipePool& pool, const std::shared_ptr<HashPipe>& preferred)
      : pool_(pool), pipe_(pool.take(preferred)) {}
  ~HashPipeLease() { pool_.give(std::move(pipe_)); }
  HashPipeLease(const HashPipeLease&) = delete;
  HashPipeLease& operator=(const HashPipeLease&) = delete;
  const std::shared_ptr<HashPipe>& get() const { return pipe_; }
  HashPipe* operator->() const { return pipe_.get(); }

 private:
  HashPipePool& pool_;
  std::shared_ptr<HashPipe> pipe_;
};

}  // namespace backup
