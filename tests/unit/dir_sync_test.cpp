#include "backup/dir_sync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

// Uploads that finish together share a sync of their folder, yet each is answered only after a
// sync that began after its own rename; a failed sync is told to those who waited for it.
TEST(DirSync, FinishersTogetherShareOneSyncThatBeganAfterEach) {
  std::mutex mu;
  int syncs = 0;
  std::vector<std::chrono::steady_clock::time_point> begun;  // when each sync of "d" began
  std::atomic<bool> fail{false};
  backup::DirSync ds([&](const std::string& dir) -> std::error_code {
    {
      std::lock_guard lk(mu);
      if (dir == "d") {
        ++syncs;
        begun.push_back(std::chrono::steady_clock::now());
      }
    }
    std::this_thread::sleep_for(40ms);
    return fail ? std::make_error_code(std::errc::io_error) : std::error_code{};
  });
  constexpr int kCallers = 24;
  std::vector<std::thread> callers;
  std::vector<std::chrono::steady_clock::time_point> called(kCallers), answered(kCallers);
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&, i] {
      std::this_thread::sleep_for(std::chrono::milliseconds(i % 6 * 10));
      called[i] = std::chrono::steady_clock::now();
      EXPECT_FALSE(ds.sync("d"));
      answered[i] = std::chrono::steady_clock::now();
    });
  std::thread other([&] { EXPECT_FALSE(ds.sync("other")); });  // another folder goes its own way
  for (auto& t : callers) t.join();
  other.join();
  EXPECT_LE(syncs, 6) << "callers that come together share a sync";
  for (int i = 0; i < kCallers; ++i) {
    bool covered = false;
    for (auto b : begun) covered |= b >= called[i] && b + 40ms <= answered[i];
    EXPECT_TRUE(covered) << "caller " << i << " was answered without a sync begun after its call";
  }
  fail = true;
  EXPECT_EQ(ds.sync("d"), std::errc::io_error);
  fail = false;
  EXPECT_FALSE(ds.sync("d"));
}
