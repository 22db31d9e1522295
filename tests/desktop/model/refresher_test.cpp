// The refresher away from any toolkit: each cycle asks the four endpoints, turns the replies
// into views and hands them over only through the post callback; a posted task outlives it.
#include "shell/model/refresher.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/fake_service.hpp"

using namespace std::chrono_literals;

TEST(Refresher, PostsEachCyclesViewsAndLeavesApplyingToTheUiThread) {
  dtest::FakeService svc;
  svc.reply("/api/stats", R"({"fileCount":7,"ips":["10.1.1.1"],"port":1})");
  svc.reply("/api/pc/incoming",
            R"({"requests":[{"from":"PC-A","fileCount":2,"totalBytes":5,"status":"pending"}]})");
  svc.reply("/api/send-status", "nope");
  svc.reply("/api/verify", R"({"ok":true,"running":true,"line":"正在校验：已查 3 个文件，3 个完好"})");

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::function<void()>> posted;
  std::vector<shell::RefreshResult> applied;
  auto post = [&](std::function<void()> task) {
    std::lock_guard lk(mu);
    posted.push_back(std::move(task));
    cv.notify_all();
  };
  auto refresher = std::make_unique<shell::Refresher>(shell::Api{svc.port()}, post,
                                                      [&](shell::RefreshResult& r) { applied.push_back(r); });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return posted.size() >= 2; }));
  }
  refresher.reset();
  EXPECT_TRUE(applied.empty());  // the polling thread applies nothing itself

  // The tasks run after the refresher is gone, as a UI thread's queue may run them.
  for (const auto& task : posted) task();
  ASSERT_EQ(applied.size(), posted.size());
  for (const auto& r : applied) {
    ASSERT_TRUE(r.stats);
    EXPECT_EQ(r.stats->files, "7");
    EXPECT_EQ(r.stats->ip, "10.1.1.1:1");
    ASSERT_TRUE(r.incoming);
    EXPECT_EQ(r.incoming->rows, std::vector<std::string>{"来自 PC-A · 2 个文件 · 5 B · 等待确认"});
    EXPECT_FALSE(r.send);  // a reply that is not an object leaves the send controls alone
    ASSERT_TRUE(r.verify);
    EXPECT_EQ(r.verify->line, "正在校验：已查 3 个文件，3 个完好");
    EXPECT_EQ(r.verify->button, "停止校验");
  }
  auto seen = svc.seen();
  ASSERT_GE(seen.size(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    static const char* const kCycle[] = {"/api/stats", "/api/pc/incoming", "/api/send-status",
                                         "/api/verify?limit=0"};
    EXPECT_EQ(seen[i].method, "GET");
    EXPECT_EQ(seen[i].target, kCycle[i % 4]) << i;
  }
}
