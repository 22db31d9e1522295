// A hard kill while uploads run: every file whose last chunk was answered is stored whole and
// held after a restart.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "backup/check_request.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;

// Four client threads upload random 512 KiB files to a copy of the service, which is killed with
// SIGKILL in the middle of the load and started again on the same save directory. A path enters
// the answered list only after its last chunk got a 200, so the list is a lower bound on what the
// second process must hold. That process has to need none of those files, show them byte for byte
// on disk, count them, and write them to the manifest on SIGTERM.
TEST(Crash, AnsweredFilesSurviveKillNine) {
#ifdef _WIN32
  GTEST_SKIP() << "under wine this run now and then never ends (a client stays blocked on a connection "
                  "of the killed program); the kill-and-restart tests of tests/integration/survival_test.cpp "
                  "cover the Windows program";
#endif
  qstest::TempDir prog, work, runtime;
  std::string exe = qstest::copyBinary(prog.path());
  std::string save = work / "save";
  std::map<std::string, std::string> env{{"XDG_RUNTIME_DIR", runtime.path()}};
  int port = qstest::freePort();
  auto p = std::make_unique<qstest::Proc>(
      std::vector<std::string>{exe, "-port", std::to_string(port), "-dir", save}, work.path(), env);
  ASSERT_TRUE(qstest::waitForPort(port, 10s)) << p->stderrText() << qstest::readFile(prog / "server.log");

  struct Done {
    std::string path, data;
  };
  std::mutex mu;
  std::vector<Done> answered;
  std::atomic<bool> stop{false};
  const int64_t size = 512 * 1024, chunk = 128 * 1024, mtime = 1700000000000;
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      try {
        qstest::Client c(port);
        for (int i = 0; !stop.load(); ++i) {
          std::string path = "DCIM/t" + std::to_string(t) + "/" + std::to_string(i) + ".jpg";
          std::string data = qstest::randomBytes(size, static_cast<unsigned>(t * 100000 + i));
          for (int64_t off = 0; off < size; off += chunk) {
            // True only because size is a multiple of chunk: the offsets are 0, 131072, 262144 and
            // 393216, and 393216 + 131072 == 524288. With an uneven size no chunk would be the
            // last and no checksum would be sent.
            bool last = off + chunk == size;
            auto r = c.post(
                qstest::uploadTarget(path, "Crash", off, size, mtime, last ? qstest::md5Hex(data) : ""),
                data.substr(off, chunk));
            if (r.status != 200) return;
          }
          std::lock_guard lk(mu);
          answered.push_back({path, data});
        }
      } catch (const std::exception&) {
        // the service died under us: expected
      }
    });
  }
  std::this_thread::sleep_for(1500ms);
  p->signal(SIGKILL);
  stop = true;
  // The join comes before the first read of answered, so the code below needs no lock.
  for (auto& t : clients) t.join();
  p->wait(5s);
  // Keeps the checks below from passing on an empty or nearly empty list.
  ASSERT_GT(answered.size(), 4u);

  // The kill may come before a manifest was written, so a missing one is accepted. A torn one
  // parses to a discarded value, which is not an object.
  if (qstest::exists(save + "/manifest.json")) {
    auto j = core::json::parse(qstest::readFile(save + "/manifest.json"), nullptr, false);
    EXPECT_TRUE(j.is_object()) << "manifest.json is always a whole file";
  }

  port = qstest::freePort();
  p = std::make_unique<qstest::Proc>(
      std::vector<std::string>{exe, "-port", std::to_string(port), "-dir", save}, work.path(), env);
  ASSERT_TRUE(qstest::waitForPort(port, 10s));
  qstest::Client c(port);
  std::vector<backup::CheckItem> items;
  for (const auto& d : answered) items.push_back({d.path, size, mtime});
  auto r = c.post("/api/check", backup::encodeCheck("Crash", items));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["need"].size(), 0u) << r.body;
  for (const auto& d : answered) EXPECT_EQ(qstest::readFile(save + "/Crash/" + d.path), d.data) << d.path;
  // A file completed but not yet answered when the process died may be held too.
  EXPECT_GE(c.get("/api/ping").json()["fileCount"].get<int64_t>(), static_cast<int64_t>(answered.size()));
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(10s), 0);
  // The orderly exit left the adopted entries on disk.
  auto j = core::json::parse(qstest::readFile(save + "/manifest.json"), nullptr, false);
  EXPECT_GE(j.size(), answered.size());
}
