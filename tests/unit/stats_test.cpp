/*
 * Drives backup::Stats with a clock moved by hand, so idle periods pass without waiting. A test
 * sets now, reports bytes or files, then reads the outcome from a snapshot, the last report, the
 * listener or the log. Moving now runs no code by itself, which is why the batch tests call
 * finalizeIdleBatch after each change of time that matters.
 */
#include "backup/stats.hpp"

#include <gtest/gtest.h>

#include "support/support.hpp"

using namespace std::chrono_literals;

namespace {

struct Fixture {
  qstest::TempDir dir;
  core::Log logFile;
  core::TimeSource time;
  core::SessionFigures session;
  core::TimePoint now;
  // Declared after the log, time source and session it is given, so they are built before it and
  // destroyed after it.
  backup::Stats stats{logFile, time, session};
  Fixture() {
    std::tm tm{};
    tm.tm_year = 124;
    tm.tm_mon = 4;
    tm.tm_mday = 12;
    tm.tm_hour = 10;
    // A negative value lets mktime decide on daylight saving. The fields are local time, so
    // reports read 10:00:00 in whatever zone the test runs.
    tm.tm_isdst = -1;
    now = core::Clock::from_time_t(std::mktime(&tm));
    // The lambda reads now through this, so assigning now moves the clock at once; a copied
    // Fixture would still read the original's time.
    time.clock = [this] { return now; };
    logFile.open(dir / "server.log");
  }
  std::string log() { return qstest::readFile(dir / "server.log"); }
};

}  // namespace

TEST(Stats, Speed) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::chrono::milliseconds, int64_t>> chunks;  // time since start, bytes
    // Speed needs two samples far enough apart, and the first one's bytes only mark the start:
    // 4194304 over 1 s, not 4194404. In the pause case the samples at 0 s and 1 s have aged out by
    // 8 s, so there is no span to divide by.
    int64_t want;
  } cases[] = {
      {"one sample", {{0ms, 100}}, 0},
      {"0.4 s apart", {{0ms, 100}, {400ms, 4194304}}, 0},
      {"1 s apart", {{0ms, 100}, {1000ms, 4194304}}, 4194304},
      {"pause over 6 s leaves one sample", {{0ms, 100}, {1000ms, 100}, {8000ms, 100}}, 0},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto start = f.now;
    for (auto [dt, n] : c.chunks) {
      f.now = start + dt;
      f.stats.noteBytes(n);
    }
    EXPECT_EQ(f.stats.currentSpeed(), c.want) << c.name;
  }
}

TEST(Stats, BatchReportAfterFifteenIdleSeconds) {
  Fixture f;
  auto t0 = f.now;
  f.stats.noteFileDone("P/a.JPG", 1000);
  f.now = t0 + 10s;
  f.stats.noteFileDone("P/b.mp4", 2000);
  f.now = t0 + 20s;
  f.stats.noteFileDone("P/c.txt", 3000);
  // The last file came at 20 s, so this is 14 idle seconds and the batch stays open; at 35 s it is
  // exactly 15 and closes.
  f.now = t0 + 34s;
  f.stats.finalizeIdleBatch();
  EXPECT_FALSE(f.stats.lastReport());
  f.now = t0 + 35s;
  f.stats.finalizeIdleBatch();
  auto r = f.stats.lastReport();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->files, 3);
  EXPECT_EQ(r->images, 1);
  EXPECT_EQ(r->videos, 1);
  // Time runs from the first file to the last, without the idle wait: 6000 bytes over 20 s give
  // 300 B/s. In the log that speed rounds to 0.0 MB/s, and 6000 / 1024 to 5.9 KB.
  EXPECT_EQ(r->seconds, 20);
  EXPECT_EQ(r->start, "10:00:00");
  EXPECT_EQ(r->end, "10:00:20");
  EXPECT_EQ(r->avgBps, 300);
  EXPECT_NE(f.log().find("本轮报告：3 个文件（图片 1 / 视频 1），5.9 KB，耗时 20 秒，均速 0.0 MB/s"),
            std::string::npos)
      << f.log();
}

TEST(Stats, OneFileBatchAndFailures) {
  Fixture f;
  auto t0 = f.now;
  f.stats.noteFileFail();  // a failure first: a batch with no files is never reported
  f.now = t0 + 20s;
  // Twenty idle seconds yield no report here, yet the start time set by the failure survives, as
  // the 25 seconds below show.
  f.stats.finalizeIdleBatch();
  EXPECT_FALSE(f.stats.lastReport());
  f.now = t0 + 25s;
  f.stats.noteFileDone("x.bin", 5000);
  f.now = t0 + 41s;
  f.stats.finalizeIdleBatch();
  auto r = f.stats.lastReport();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->files, 1);
  EXPECT_EQ(r->seconds, 25);  // the batch began with the failure
}

TEST(Stats, SingleFileBatchHasOneSecond) {
  Fixture f;
  f.stats.noteFileDone("x.bin", 5000);
  f.now += 15s;
  f.stats.finalizeIdleBatch();
  ASSERT_TRUE(f.stats.lastReport());
  // The first and last file coincide, so the duration is raised to 1, which also keeps the average
  // from dividing by zero.
  EXPECT_EQ(f.stats.lastReport()->seconds, 1);
  EXPECT_EQ(f.stats.lastReport()->avgBps, 5000);
  EXPECT_NE(f.log().find("本轮报告：1 个文件"), std::string::npos);
}

TEST(Stats, RecentKeepsThirtyAndSnapshotShowsTwelve) {
  Fixture f;
  for (int i = 1; i <= 31; ++i) f.stats.noteActive("f" + std::to_string(i), 1, 1, true);
  f.stats.noteActive("gone", 1, 1, true, false);  // discarded files never show as received
  auto s = f.stats.snapshot();
  ASSERT_EQ(s.recent.size(), 12u);
  // Newest first: twelve entries run from f31 down to f20.
  EXPECT_EQ(s.recent.front().path, "f31");
  EXPECT_EQ(s.recent.back().path, "f20");
}

TEST(Stats, ActiveOrderAndExpiry) {
  Fixture f;
  auto t0 = f.now;
  f.now = t0 + 1s;
  f.stats.noteActive("a", 1, 10, false);
  f.now = t0 + 3s;
  f.stats.noteActive("c", 1, 10, false);
  // The clock steps back so that "b" is reported last but is older than "c"; the order must follow
  // the times, not the calls.
  f.now = t0 + 2s;
  f.stats.noteActive("b", 1, 10, false);
  f.now = t0 + 3s;
  auto s = f.stats.snapshot();
  ASSERT_EQ(s.active.size(), 3u);
  EXPECT_EQ(s.active[0].path, "c");
  EXPECT_EQ(s.active[1].path, "b");
  EXPECT_EQ(s.active[2].path, "a");
  f.now = t0 + 1s + 60s;  // exactly 60 s old stays
  EXPECT_EQ(f.stats.snapshot().active.size(), 3u);
  // Now "a" is 61 s old, "b" 60 s and "c" 59 s, so only "a" expires.
  f.now = t0 + 1s + 61s;
  EXPECT_EQ(f.stats.snapshot().active.size(), 2u);
  EXPECT_FALSE(f.stats.activeOf("a"));  // removed from the live table, not only the reply
}

// Each report goes to whoever listens, once, with how many of its files a phone backed up.
TEST(Stats, EachReportIsHandedOnOnceWithThePhonesShare) {
  Fixture f;
  std::vector<backup::Report> seen;
  f.stats.onReport([&](const backup::Report& r) { seen.push_back(r); });
  f.stats.noteFileDone("Pixel/a.jpg", 1000, true);
  f.stats.noteFileDone("PC-A/b.jpg", 2000);
  f.now += 15s;
  f.stats.finalizeIdleBatch();
  // The first call closed the batch, so this one has nothing to report and the listener is not
  // called again.
  f.stats.finalizeIdleBatch();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].files, 2);
  EXPECT_EQ(seen[0].fromPhones, 1);
  EXPECT_EQ(seen[0].bytesTxt, "2.9 KB");
}
