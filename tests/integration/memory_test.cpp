// The real program after a burst of parallel uploads: once its pools have been idle for their
// time, its resident memory and thread count are back near what they were just after start-up,
// and the next upload finds everything made again.
#include <gtest/gtest.h>
#include <signal.h>

#include <barrier>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/support.hpp"

using namespace std::chrono_literals;
using qstest::Client;
using qstest::uploadTarget;

namespace {

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kT = 1700000000000;

struct Figures {
  int64_t rssKiB = -1;
  int threads = -1;
  std::string text() const {
    return std::to_string(rssKiB / 1024) + " MiB resident, " + std::to_string(threads) + " threads";
  }
};

Figures figuresOf(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  Figures f;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    if (key == "VmRSS:") words >> f.rssKiB;
    if (key == "Threads:") words >> f.threads;
  }
  return f;
}

// One file of chunks * chunk.size() bytes (the same bytes in every chunk), md5 on the last.
int uploadFile(Client& c, const std::string& path, const std::string& chunk, int chunks) {
  const int64_t total = static_cast<int64_t>(chunk.size()) * chunks;
  std::string whole;
  for (int i = 0; i < chunks; ++i) whole += chunk;
  const std::string md5 = qstest::md5Hex(whole);
  for (int i = 0; i < chunks; ++i) {
    const int64_t off = static_cast<int64_t>(chunk.size()) * i;
    auto r = c.post(uploadTarget(path, "Phone", off, total, kT, i == chunks - 1 ? md5 : ""), chunk);
    if (r.status != 200) return r.status;
  }
  return 200;
}

}  // namespace

TEST(Memory, ABurstOfUploadsLeavesNothingBehind) {
  qstest::TempDir prog, work, runtime;
  const std::string exe = qstest::copyBinary(prog.path());
  const int port = qstest::freePort();
  // A second of idleness ends the pools' threads and buffers here (20 s in real use). A sanitized
  // build would keep what the program frees in AddressSanitizer's quarantine, out of its reach.
  const char* asan = std::getenv("ASAN_OPTIONS");
  qstest::Proc p({exe, "-port", std::to_string(port), "-dir", work / "save", "-cfg", work / "none.json"},
                 work.path(),
                 {{"XDG_RUNTIME_DIR", runtime.path()},
                  {"QS_POOL_IDLE_MS", "1000"},
                  {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=0"}});
  ASSERT_TRUE(qstest::waitForPort(port, 20s)) << p.stderrText();
  ASSERT_EQ(Client(port).get("/api/ping").status, 200);
  const Figures idle = figuresOf(p.pid());
  ASSERT_GT(idle.rssKiB, 0);

  // 32 phones on the LAN (this PC's own clients have fewer request threads), each sending its
  // own file in 16 MiB chunks, all at once.
  const std::string lan = qstest::haveLanAddress() ? qstest::kLanAddress : "";
  const std::string host = lan.empty() ? "127.0.0.1" : lan;
  const std::string chunk = qstest::randomBytes(16 * kMiB);
  constexpr int kPhones = 32, kChunks = 2;
  std::vector<int> status(kPhones, 0);
  {
    std::barrier go(kPhones);
    std::vector<std::jthread> phones;
    for (int i = 0; i < kPhones; ++i)
      phones.emplace_back([&, i] {
        Client c(port, host, lan);
        go.arrive_and_wait();
        status[i] = uploadFile(c, "DCIM/VID_" + std::to_string(i) + ".mp4", chunk, kChunks);
      });
  }
  for (int i = 0; i < kPhones; ++i) EXPECT_EQ(status[i], 200) << "phone " << i;
  const Figures burst = figuresOf(p.pid());

  // A bound, not a speed: the figures are read until they hold, for far longer than they need.
  Figures after;
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    after = figuresOf(p.pid());
    if (after.rssKiB <= idle.rssKiB + 32 * 1024 && after.threads <= idle.threads) break;
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_LE(after.rssKiB, idle.rssKiB + 32 * 1024)
      << "idle " << idle.text() << "; after the burst " << burst.text() << "; later " << after.text();
  EXPECT_LE(after.threads, idle.threads)
      << "idle " << idle.text() << "; after the burst " << burst.text() << "; later " << after.text();

  // What was let go of is made again for the next upload, which is stored whole.
  Client c(port, host, lan);
  const std::string other = qstest::randomBytes(16 * kMiB, 2);
  EXPECT_EQ(uploadFile(c, "DCIM/after.mp4", other, kChunks), 200);
  EXPECT_EQ(qstest::readFile(work / "save/Phone/DCIM/after.mp4"), other + other);

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(20s), 0) << p.stderrText();
}
