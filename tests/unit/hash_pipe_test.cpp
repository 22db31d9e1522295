#include "backup/hash_pipe.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "backup/md5.hpp"
#include "support/support.hpp"

using backup::HashPipe;
using backup::Md5;

// Two digests fed through one shallow pipe in interleaved, uneven blocks come out as the
// one-shot digests of their data: order kept, no block lost or reused too early.
TEST(HashPipe, InterleavedDigestsMatchOneShot) {
  const std::string a = qstest::randomBytes(5 * HashPipe::kBlock + 12345);
  const std::string b = qstest::randomBytes(3 * HashPipe::kBlock + 1, 2);
  HashPipe pipe(2);
  Md5 ma, mb;
  size_t offA = 0, offB = 0;
  const size_t sizes[] = {HashPipe::kBlock, 1, 4096, HashPipe::kBlock - 7, 70000};
  for (int i = 0; offA < a.size() || offB < b.size(); ++i) {
    for (auto [src, off, md5] : {std::tuple{&a, &offA, &ma}, std::tuple{&b, &offB, &mb}}) {
      if (*off >= src->size()) continue;
      const size_t n = std::min(sizes[i % 5], src->size() - *off);
      char* blk = pipe.block();
      std::memcpy(blk, src->data() + *off, n);
      pipe.submit(*md5, blk, n);
      *off += n;
    }
  }
  pipe.drain();
  EXPECT_EQ(ma.hexDigest(), backup::md5Hex(a));
  EXPECT_EQ(mb.hexDigest(), backup::md5Hex(b));
}

// A pipe dropped by its thread finishes what it was handed before it goes.
TEST(HashPipe, DestroyingFinishesTheQueue) {
  const std::string data = qstest::randomBytes(4 * HashPipe::kBlock);
  Md5 m;
  {
    auto pipe = std::make_shared<HashPipe>(4);
    std::thread([&] {
      for (size_t off = 0; off < data.size(); off += HashPipe::kBlock) {
        char* blk = pipe->block();
        std::memcpy(blk, data.data() + off, HashPipe::kBlock);
        pipe->submit(m, blk, HashPipe::kBlock);
      }
    }).join();
  }
  EXPECT_EQ(m.hexDigest(), backup::md5Hex(data));
}

// An idle pipe lets go of its thread and blocks, but never while someone holds a block it was
// handed (until the holder lets go of it); used again, it carries on with the same digest.
TEST(HashPipe, LetsGoWhenIdleAndComesBack) {
  using namespace std::chrono_literals;
  const std::string data = qstest::randomBytes(3 * HashPipe::kBlock + 5);
  std::atomic<int> released{0};
  HashPipe pipe(2, {20ms, [&] { ++released; }});
  EXPECT_FALSE(pipe.active());  // nothing is made before the first block
  auto letGoWithin = [&](std::chrono::seconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (!pipe.active()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  };
  Md5 m;
  size_t off = 0;
  auto feed = [&](size_t n) {
    char* blk = pipe.block();
    std::memcpy(blk, data.data() + off, n);
    pipe.submit(m, blk, n);
    off += n;
  };

  feed(HashPipe::kBlock);
  EXPECT_TRUE(letGoWithin(10s));
  EXPECT_EQ(released, 1);

  char* held = pipe.block();
  std::this_thread::sleep_for(200ms);  // ten idle times
  EXPECT_TRUE(pipe.active());
  std::memcpy(held, data.data() + off, HashPipe::kBlock);
  pipe.submit(m, held, HashPipe::kBlock);
  off += HashPipe::kBlock;
  feed(HashPipe::kBlock);
  feed(data.size() - off);
  pipe.drain();
  EXPECT_EQ(m.hexDigest(), backup::md5Hex(data));

  (void)pipe.block();  // taken by a request that ended without submitting it
  const int before = released;
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(pipe.active());
  pipe.letGo();
  EXPECT_TRUE(letGoWithin(10s));
  EXPECT_EQ(released, before + 1);
}
