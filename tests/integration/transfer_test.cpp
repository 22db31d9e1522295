/*
 * Exercises file transfer between PCs over real HTTP on the loopback address. The Incoming tests
 * post announcements and chunks straight to a service, as a sender would, and read back the
 * listing. The Send tests post to /api/send and then poll /api/send-status through waitJob, since
 * the job runs in the background after the reply. The far end is a second TestService, a FakePeer
 * with scripted answers, a CountingProxy in front of a real service, a mute socket or a separate
 * process. Servers answer on their own threads, so a peer's settings must be in place before the
 * post that starts the job.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "platform/process.hpp"
#include "support/support.hpp"
#include "transfer/send.hpp"

using namespace std::chrono_literals;
using qstest::Client;
using qstest::TestService;
namespace fs = std::filesystem;

namespace {

// Polls the job every 50 ms until pred accepts it. Running out of time is not reported: the last
// job seen is returned, so the caller must check the result itself. The job is null while none
// exists, and pred has to cope with that.
core::json waitJob(Client& c, const std::function<bool(const core::json&)>& pred,
                   std::chrono::milliseconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  core::json job;
  while (std::chrono::steady_clock::now() < until) {
    job = c.get("/api/send-status").json()["job"];
    if (pred(job)) return job;
    std::this_thread::sleep_for(50ms);
  }
  return job;
}

// Treats every status other than the two running ones as an end, so "done", "failed" and
// "cancelled" all stop the wait. A null job counts as unfinished, and it has to be ruled out
// before its status is read as a string.
bool finished(const core::json& j) {
  if (!j.is_object()) return false;
  auto s = j["status"].get<std::string>();
  return s != "waiting" && s != "uploading";
}

// A stand-in peer built from the service's own router and listener.
struct FakePeer {
  core::Log log;
  http::Router router;
  // Declared after log and router because its initializer uses both, and members are built in the
  // order they are declared.
  http::Server server{router, log};
  std::atomic<int> polls{0};
  // A plain string read by the server's threads, so a test changes it before posting the job that
  // polls it. Left at "pending", it keeps a job waiting for approval.
  std::string status = "pending";
  // Counts accepted uploads alone: the 503 and 400 answers return before it is raised.
  std::atomic<int> uploads{0};
  std::atomic<int64_t> uploadedBytes{0};  // the bodies of the uploads answered ok
  std::chrono::milliseconds uploadDelay{0};
  std::atomic<int> failUploads{0};  // the next uploads answered 503
  bool refuseEmpty = false;         // answer an empty file as an older copy does
  std::string checkReply;           // what /api/check answers; no such route when empty
  // When set, makes the answer to /api/check from the request's body instead.
  std::function<std::string(const std::string&)> checkAnswer;
  // The check route is added only for a non-empty reply, so the default peer has none. checkAnswer
  // is looked up at each request and can be set after construction, but it needs a non-empty check
  // here for the route to exist at all.
  FakePeer(std::string check = "") : checkReply(std::move(check)) {
    if (!checkReply.empty())
      router.add("/api/check", http::Exposure::lan, [this](http::Request& r, http::Response& w) {
        std::string body, err;
        r.readBody(body, 64 << 20, err);
        http::writeJSONText(w, checkAnswer ? checkAnswer(body) : checkReply);
      });
    router.add("/api/ping", http::Exposure::lan, [](auto&, auto& w) {
      http::writeJSON(w, core::json{{"name", "fake-peer"}});
    });
    router.add("/api/pc/request", http::Exposure::lan, [](auto&, auto& w) {
      http::writeJSON(w, core::json{{"ok", true}, {"id", "42"}});
    });
    router.add("/api/pc/status", http::Exposure::lan, [this](auto&, auto& w) {
      ++polls;
      http::writeJSON(w, core::json{{"ok", true}, {"status", status}});
    });
    router.add("/api/upload", http::Exposure::lan, [this](http::Request& r, http::Response& w) {
      std::string body, err;
      r.readBody(body, 64 << 20, err);
      // The body has been read and the delay has passed before any refusal, so a refused upload
      // takes as long as an accepted one.
      std::this_thread::sleep_for(uploadDelay);
      if (failUploads > 0) {
        --failUploads;
        return http::writeJSONErr(w, 503, "busy");
      }
      // An upload with total=0 is an empty file. Returning here keeps it out of uploads and
      // uploadedBytes.
      if (refuseEmpty && r.query.get("total") == "0") return http::writeJSONErr(w, 400, "参数非法");
      ++uploads;
      uploadedBytes += static_cast<int64_t>(body.size());
      http::writeJSON(w, core::json{{"ok", true}});
    });
    std::string err;
    // Port 0 lets the system pick a free port, which url() reads back, so several peers can run
    // side by side.
    server.listen("127.0.0.1", 0, err);
    server.start();
  }
  std::string url() { return "http://127.0.0.1:" + std::to_string(server.port()); }
};

// A real service behind a proxy that counts the requests of each route it passes on.
struct CountingProxy {
  core::Log log;
  http::Router router;
  http::Server server{router, log};
  std::mutex mu;
  // Guarded by mu, since handlers write it on the server's threads while the test reads it from
  // its own.
  std::map<std::string, int> counts;
  // Passes requests on to the service at the given port on this machine. A request is counted
  // before it is forwarded, whatever the service answers, so a count of 0 proves that the sender
  // never tried the route.
  explicit CountingProxy(int port) {
    for (const char* route :
         {"/api/ping", "/api/check", "/api/pc/request", "/api/pc/status", "/api/upload", "/api/upload-many"})
      router.add(route, http::Exposure::lan, [this, port](http::Request& r, http::Response& w) {
        {
          // The lock ends with this block, so it is not held during the fetch below and a slow
          // upload does not hold up other requests.
          std::lock_guard lk(mu);
          ++counts[r.path];
        }
        std::string body, err;
        r.readBody(body, 64 << 20, err);
        // Forwards target, which still has the query with the upload's parameters, whereas
        // counting goes by path so that uploads of different files share one entry.
        auto reply = http::fetch(r.method, "http://127.0.0.1:" + std::to_string(port) + r.target, body,
                                 "application/octet-stream", 60s, err, 64 << 20);
        // A service that cannot be reached becomes a 502 carrying the fetch error, and the sender
        // sees an ordinary failed answer.
        if (!reply) return http::writeJSONErr(w, 502, err);
        http::writeJSONText(w, reply->body);
        // Set after the body has been written, so that the service's own status is the last one
        // assigned and its errors reach the sender as errors.
        w.status = reply->status;
      });
    std::string err;
    server.listen("127.0.0.1", 0, err);
    server.start();
  }
  // Indexing the map adds a zero entry for a route not seen yet, so asking about an unused route
  // gives 0.
  int count(const std::string& route) {
    std::lock_guard lk(mu);
    return counts[route];
  }
  std::string peer() { return "127.0.0.1:" + std::to_string(server.port()); }
};

// Building the body through the JSON library escapes paths and notes, which matters for
// backslashes and non-ASCII names.
std::string sendBody(const std::string& peer, const std::vector<std::string>& paths,
                     const std::string& note = "") {
  return core::json{{"peer", peer}, {"paths", paths}, {"note", note}}.dump();
}

}  // namespace

// Bad announcements must be told apart: valid JSON without files is one error, while broken JSON
// and a member of the wrong type, such as a number for "from", share the other.
TEST(Incoming, RefusalsAndUnknownIds) {
  TestService s;
  Client c(s.port());
  EXPECT_EQ(c.get("/api/pc/request").status, 405);
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {{R"({"from":"A","files":[]})", "没有文件"},
               {R"({"from":"A"})", "没有文件"},
               {"nope", "请求解析失败"},
               {R"({"from":1,"files":[{"path":"a","size":1}]})", "请求解析失败"}};
  for (const auto& cs : cases) {
    auto r = c.post("/api/pc/request", cs.body);
    EXPECT_EQ(r.status, 400) << cs.body;
    EXPECT_EQ(r.json()["error"], cs.error) << cs.body;
  }
  auto r = c.get("/api/pc/status?id=123");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json()["error"], "请求不存在或已过期");
  EXPECT_EQ(c.post("/api/pc/respond", "{").status, 400);
  // Answering an unknown id is acknowledged like any other, but it must neither create a request
  // nor leave a line in the log, as the next checks show.
  r = c.post("/api/pc/respond", R"({"id":"nope","ok":true})");
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_EQ(c.get("/api/pc/incoming").json()["requests"], core::json::array());
  EXPECT_EQ(s.logText().find("请求 nope"), std::string::npos);
}

// Follows one announcement through partial and complete uploads, then a second one for files
// already stored. Progress is worked out from the bytes in flight and on disk, not from what the
// sender claims.
TEST(Incoming, ProgressFromInFlightAndDiskThenDone) {
  // What the desktop is told of each request (its tray's notification).
  std::mutex mu;
  // Filled by the hook on a thread of the service, hence the lock. It is declared before the
  // service so that it outlives it.
  std::vector<std::string> told;
  TestService::Options o;
  o.hooks.notify = [&](const std::string& title, const std::string& text) {
    std::lock_guard lk(mu);
    told.push_back(title + "|" + text);
  };
  TestService s(o);
  Client c(s.port());
  // The text after the closing brace is deliberate: the service reads the first JSON value and
  // ignores what follows. The sizes add up to 10 + 4 + 1 = 15 bytes, and the "../x" entry is part
  // of that total.
  auto r = c.post(
      "/api/pc/request",
      R"({"from":"PC-A","note":"hi","files":[{"path":"F/a.bin","size":10,"mtimeMs":5},{"path":"F/b.bin","size":4,"mtimeMs":5},{"path":"../x","size":1,"mtimeMs":5}]} trailing)");
  ASSERT_EQ(r.status, 200) << r.body;
  auto id = r.json()["id"].get<std::string>();
  EXPECT_EQ(r.json()["status"], "approved");
  auto st = c.get("/api/pc/status?id=" + id).json();
  EXPECT_EQ(st["status"], "approved");
  EXPECT_EQ(st["note"], "hi");
  EXPECT_NE(s.logText().find("收到来自 PC-A（127.0.0.1）的传输请求：3 个文件，15 B"), std::string::npos);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(told, std::vector<std::string>{"电脑传来文件|来自 PC-A：3 个文件，15 B，正在接收"});
  }

  // Sends the first 5 of 10 bytes at offset 0, which leaves a.bin unfinished; b.bin below arrives
  // whole in one request.
  ASSERT_EQ(c.post(qstest::uploadTarget("F/a.bin", "PC-A", 0, 10, 5, "", "src=pc"), "12345").status, 200);
  ASSERT_EQ(c.post(qstest::uploadTarget("F/b.bin", "PC-A", 0, 4, 5, "", "src=pc"), "abcd").status, 200);
  auto list = c.get("/api/pc/incoming").json();
  ASSERT_EQ(list["requests"].size(), 1u);
  auto q = list["requests"][0];
  EXPECT_EQ(q["sentBytes"], 9);  // 5 in flight + 4 on disk; the "../x" file never counts
  // 9 of 15 bytes is exactly 60 percent.
  EXPECT_EQ(q["progress"], 60);
  EXPECT_EQ(q["status"], "approved");
  EXPECT_EQ(q["files"].size(), 3u);
  EXPECT_EQ(q["totalTxt"], "15 B");
  EXPECT_TRUE(list.contains("speedBps"));

  // The second half starts at offset 5 and completes a.bin. That makes 14 of 15 bytes, 93.3
  // percent, which is reported rounded down as 93.
  ASSERT_EQ(c.post(qstest::uploadTarget("F/a.bin", "PC-A", 5, 10, 5, "", "src=pc"), "67890").status, 200);
  // The "../x" file can never arrive, so this request stays short of its total.
  EXPECT_EQ(c.get("/api/pc/incoming").json()["requests"][0]["progress"], 93);

  // A request whose files are all on disk is done at the first listing and stays done.
  r = c.post("/api/pc/request",
             R"({"from":"PC-A","files":[{"path":"F/a.bin","size":10},{"path":"F/b.bin","size":4}]})");
  // This request gave no mtimeMs, and its files are still matched with the stored ones.
  std::string id2 = r.json()["id"];
  auto l2 = c.get("/api/pc/incoming").json()["requests"];
  ASSERT_EQ(l2.size(), 2u);
  EXPECT_EQ(l2[0]["id"], id2);  // newest first
  EXPECT_EQ(l2[0]["status"], "done");
  EXPECT_EQ(l2[0]["progress"], 100);
  auto l3 = c.get("/api/pc/incoming").json()["requests"];
  EXPECT_EQ(l3[0]["status"], "done");
  // The 100 appears only in the listing that finds the request complete. Later listings say 0 next
  // to "done", so a reader must go by the status and not by the progress.
  EXPECT_EQ(l3[0]["progress"], 0);
  EXPECT_EQ(c.get("/api/pc/status?id=" + id2).json()["status"], "done");
  // respond leaves a decided request alone but logs.
  c.post("/api/pc/respond", core::json{{"id", id}, {"ok", false}}.dump());
  EXPECT_EQ(c.get("/api/pc/status?id=" + id).json()["status"], "approved");
  EXPECT_NE(s.logText().find("请求 " + id + " 已拒绝（来自 PC-A）"), std::string::npos);
}

// With a total of 0 bytes there is no share to work out: progress stays 0 and the request stays
// "approved" until it expires.
TEST(Incoming, ZeroSizesNeverDoneAndExpiryAfterThirtyMinutes) {
  TestService s;
  Client c(s.port());
  auto id = c.post("/api/pc/request", R"({"from":"A","files":[{"path":"z","size":0}]})")
                .json()["id"]
                .get<std::string>();
  auto q = c.get("/api/pc/incoming").json()["requests"][0];
  EXPECT_EQ(q["status"], "approved");
  EXPECT_EQ(q["progress"], 0);
  // Takes the start from the service's own createdAt, so the ages tested below are exact and do
  // not depend on how long the requests took.
  core::TimePoint base{std::chrono::milliseconds(q["createdAt"].get<int64_t>())};
  s.srv().time().clock = [&] { return base + 30min; };
  s.srv().housekeeping();
  EXPECT_EQ(c.get("/api/pc/status?id=" + id).status, 200);  // exactly 30 minutes old stays
  // One minute past the limit is enough to drop the request, both from the status route and from
  // the listing.
  s.srv().time().clock = [&] { return base + 31min; };
  s.srv().housekeeping();
  EXPECT_EQ(c.get("/api/pc/status?id=" + id).status, 404);
  EXPECT_TRUE(c.get("/api/pc/incoming").json()["requests"].empty());
}

// Two large announcements from one client: the list the page and the windows poll names only the
// first few files of each, whatever the count, and a request's files are read a page at a time.
TEST(Incoming, TheListNamesAFewFilesAndTheRestArePaged) {
  TestService s;
  Client c(s.port());
  // Large enough that naming every file would far exceed the 4096 bytes allowed for the listing
  // below. At 10 bytes a file, each request totals 200000 bytes.
  constexpr int kFiles = 20000;
  std::vector<std::string> ids;
  for (int r = 0; r < 2; ++r) {
    // The file numbers are padded to six digits, so a file's name gives its index in the request,
    // and a page can be checked by name.
    std::string body = R"({"from":"PC-A","note":"","files":[)";
    for (int i = 0; i < kFiles; ++i)
      body += (i ? "," : "") + fmt::format(R"({{"path":"F{}/{:06}.jpg","size":10,"mtimeMs":1}})", r, i);
    auto reply = c.post("/api/pc/request", body + "]}");
    ASSERT_EQ(reply.status, 200) << reply.body;
    ids.push_back(reply.json()["id"]);
  }
  // One file of the first request arrives whole, so that both the byte count and the "arrived"
  // flags have something to show.
  ASSERT_EQ(
      c.post(qstest::uploadTarget("F0/000001.jpg", "PC-A", 0, 10, 1, "", "src=pc"), "0123456789").status,
      200);
  auto list = c.get("/api/pc/incoming");
  EXPECT_LT(list.body.size(), 4096u);
  auto reqs = list.json()["requests"];
  ASSERT_EQ(reqs.size(), 2u);
  for (int r = 0; r < 2; ++r) {
    const auto& q = reqs[1 - r];  // newest first
    EXPECT_EQ(q["id"], ids[r]);
    EXPECT_EQ(q["fileCount"], kFiles);
    EXPECT_EQ(q["totalBytes"], kFiles * 10);
    ASSERT_EQ(q["files"].size(), 5u);
    EXPECT_EQ(q["files"][4],
              (core::json{{"path", fmt::format("F{}/000004.jpg", r)}, {"size", 10}, {"mtimeMs", 1}}));
  }
  EXPECT_EQ(reqs[1]["sentBytes"], 10);

  // Asks for 10 files from 19998 on, though only two are left, so the page is cut short at the end
  // of the list.
  auto page = c.get("/api/pc/incoming-files?id=" + ids[0] + "&offset=19998&limit=10");
  ASSERT_EQ(page.status, 200) << page.body;
  // Compared as text and not as parsed JSON, which also fixes the order of the members: path,
  // size, mtimeMs, arrived within a file.
  EXPECT_EQ(page.body,
            "{\"fileCount\":20000,\"files\":[{\"path\":\"F0/019998.jpg\",\"size\":10,\"mtimeMs\":1,"
            "\"arrived\":false},{\"path\":\"F0/019999.jpg\",\"size\":10,\"mtimeMs\":1,\"arrived\":"
            "false}],\"id\":\"" +
                ids[0] + "\",\"offset\":19998,\"ok\":true}\n");
  // Without an offset the page starts at 0. The flag is kept for each file: index 1 was uploaded
  // above, index 0 was not.
  auto first = c.get("/api/pc/incoming-files?id=" + ids[0] + "&limit=2").json();
  EXPECT_EQ(first["offset"], 0);
  EXPECT_EQ(first["files"][1]["path"], "F0/000001.jpg");
  EXPECT_EQ(first["files"][1]["arrived"], true);
  EXPECT_EQ(first["files"][0]["arrived"], false);
  // A page has a default size and a largest one, whatever is asked.
  EXPECT_EQ(c.get("/api/pc/incoming-files?id=" + ids[1]).json()["files"].size(), 200u);
  // Too large a limit is cut to 1000 and not refused. An offset equal to the number of files is
  // valid too and gives an empty page.
  EXPECT_EQ(c.get("/api/pc/incoming-files?id=" + ids[1] + "&limit=100000").json()["files"].size(), 1000u);
  EXPECT_EQ(
      c.get("/api/pc/incoming-files?id=" + ids[1] + "&offset=" + std::to_string(kFiles)).json()["files"],
      core::json::array());
  // A missing id is treated like an unknown one and gives 404, while a negative or non-numeric
  // parameter of a known request gives 400.
  struct Case {
    std::string query;
    int status;
    const char* error;
  } cases[] = {
      {"id=nope", 404, "请求不存在或已过期"},
      {"", 404, "请求不存在或已过期"},
      {"id=" + ids[0] + "&offset=-1", 400, "参数错误"},
      {"id=" + ids[0] + "&limit=x", 400, "参数错误"},
  };
  for (const auto& cs : cases) {
    auto r = c.get("/api/pc/incoming-files?" + cs.query);
    EXPECT_EQ(r.status, cs.status) << cs.query;
    EXPECT_EQ(r.json()["error"], cs.error) << cs.query;
  }
  // The id is valid here, so the 403 comes from where the client calls from. A machine without a
  // LAN address leaves this check out.
  if (qstest::haveLanAddress()) {  // the names of a PC's files are for its own user
    Client lan(s.port(), "127.0.0.1", qstest::kLanAddress);
    EXPECT_EQ(lan.get("/api/pc/incoming-files?id=" + ids[0]).status, 403);
  }
}

// Covers how chosen paths become the list of files to send. Inside a folder, Thumbs.DB,
// DESKTOP.INI, "~$" names and ".part" files are left out. The system names match in any case, but
// ".part" does not, so keep.PART is sent.
TEST(Send, ExpandPathsAndHelpers) {
  qstest::TempDir d;
  for (const char* f :
       {"Photos/b.jpg", "Photos/A.jpg", "Photos/2024/x.mp4", "Photos/Thumbs.DB", "Photos/DESKTOP.INI",
        "Photos/~$doc.docx", "Photos/v.mp4.part", "Photos/keep.PART", "Only/~$single.txt"})
    qstest::writeFile(d / f, "data");
  std::string err;
  // The "~$" file is chosen by itself, not found in a folder, so it is kept. b.jpg is reached
  // twice, through its folder and directly, and stays twice because the two relative names differ.
  auto files = transfer::expandPaths({d / "Photos/", d / "Only/~$single.txt", d / "Photos/./b.jpg"}, err);
  ASSERT_TRUE(err.empty()) << err;
  std::vector<std::string> rels;
  for (auto& f : files) rels.push_back(f.rel);
  // Sorted by bytes over all the chosen paths together: capitals come before small letters, so
  // "Photos/b.jpg" precedes "b.jpg", and "~" comes last.
  EXPECT_EQ(rels, (std::vector<std::string>{"Photos/2024/x.mp4", "Photos/A.jpg", "Photos/b.jpg",
                                            "Photos/keep.PART", "b.jpg", "~$single.txt"}));
  EXPECT_EQ(files[1].path, d / "Photos/A.jpg");
  EXPECT_EQ(files[1].size, 4);

  qstest::TempDir only;
  for (const char* f : {"thumbs.db", "a.part", "~$x"}) qstest::writeFile(only / f, "t");
  // A folder holding nothing but skipped files gives an empty list, which the caller has to handle
  // apart from a path that does not exist.
  EXPECT_TRUE(transfer::expandPaths({only.path()}, err).empty());
  // The error names the tidied path. The ".." is resolved as text, since the folder "missing" does
  // not exist either.
  transfer::expandPaths({d / "missing/../nope"}, err);
  EXPECT_EQ(err, "路径不存在：" + d / "nope");

  EXPECT_EQ(transfer::serverURL("192.168.1.5:9420/"), "http://192.168.1.5:9420");
  EXPECT_EQ(transfer::serverURL("http://h:1"), "http://h:1");
  // Slashes survive so that a relative path keeps its folders, a space becomes %20 and not "+",
  // and the Chinese character is encoded as its three UTF-8 bytes.
  EXPECT_EQ(transfer::urlEncode("a b/照.jpg~&"), "a%20b/%E7%85%A7.jpg~%26");
}

// Covers requests that must not start a job. Asking for the status or cancelling with no job is
// not an error: the first gives a null job, the second a plain ok.
TEST(Send, RefusalsAndStatusWithoutAJob) {
  TestService s;
  Client c(s.port());
  EXPECT_EQ(c.get("/api/send").status, 405);
  EXPECT_EQ(c.get("/api/send-cancel").status, 405);
  EXPECT_EQ(c.get("/api/send-status").body, "{\"job\":null,\"ok\":true}\n");
  EXPECT_EQ(c.post("/api/send-cancel").body, "{\"ok\":true}\n");
  qstest::TempDir empty;
  // The peer "h" is never needed: the paths are checked before the reply, so a missing path or an
  // empty folder is refused at once instead of failing a job later.
  struct Case {
    std::string body, error;
  } cases[] = {
      {"x", "参数错误：需要 peer 和 paths"},
      {sendBody("", {"/tmp"}), "参数错误：需要 peer 和 paths"},
      {R"({"peer":"h","paths":[]})", "参数错误：需要 peer 和 paths"},
      {sendBody("h", {empty / "nope"}), "路径不存在：" + empty / "nope"},
      {sendBody("h", {empty.path()}), "选中的目录里没有文件"},
  };
  for (const auto& cs : cases) {
    auto r = c.post("/api/send", cs.body);
    EXPECT_EQ(r.status, 400) << cs.body;
    EXPECT_EQ(r.json()["error"], cs.error);
  }
  // None of the refusals above may leave a job behind, as it would show up here.
  EXPECT_TRUE(c.get("/api/send-status").json()["job"].is_null());
}

// Sends a mixed folder between two real services and checks the job, the stored files, the
// receiver's listing and the sender's log.
TEST(Send, AFolderFromOneServiceToAnother) {
  TestService a, b;
  qstest::TempDir src;
  // 9 MiB is more than two chunks of 4 MiB, so big.mov has to be put together from several
  // uploads, while the small file fits in one.
  std::string big = qstest::randomBytes(9 << 20, 7), small = qstest::randomBytes(1000, 8);
  qstest::writeFile(src / "Trip/day1/big.mov", big);
  qstest::writeFile(src / "Trip/Notes.txt", small);
  qstest::writeFile(src / "Trip/desktop.ini", "x");
  qstest::writeFile(src / "Trip/empty.txt", "");
  Client ca(a.port()), cb(b.port());
  auto r = ca.post("/api/send",
                   sendBody("127.0.0.1:" + std::to_string(b.port()) + "/", {src / "Trip"}, "for you"));
  ASSERT_EQ(r.status, 200) << r.body;
  // Three of the four files: desktop.ini is skipped, but the empty file counts. The total is
  // 9437184 + 1000 = 9438184 bytes.
  EXPECT_EQ(r.json()["fileCount"], 3);
  EXPECT_EQ(r.json()["totalBytes"], static_cast<int64_t>(big.size() + small.size()));
  auto job = waitJob(ca, finished);
  ASSERT_EQ(job["status"], "done") << job.dump();
  EXPECT_EQ(job["progress"], 100);
  EXPECT_EQ(job["sentBytes"], job["totalBytes"]);
  EXPECT_EQ(job["peerName"], platform::hostName());
  EXPECT_TRUE(job["files"].is_null());
  EXPECT_EQ(job["cur"], "Trip/empty.txt");  // the last in byte order
  // A loopback transfer can take well under a second, yet an ended job reports at least 1.
  EXPECT_GE(job["seconds"].get<int64_t>(), 1);
  // The receiver stores files in a folder named after the sender, and the sent folder keeps its
  // own name inside it.
  std::string folder = b.saveDir() + "/" + transfer::selfName() + "/Trip";
  EXPECT_EQ(qstest::readFile(folder + "/day1/big.mov"), big);
  EXPECT_EQ(qstest::readFile(folder + "/Notes.txt"), small);
  EXPECT_FALSE(qstest::exists(folder + "/desktop.ini"));
  auto reqs = cb.get("/api/pc/incoming").json()["requests"];
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["note"], "for you");
  EXPECT_EQ(reqs[0]["from"], transfer::selfName());
  EXPECT_EQ(reqs[0]["status"], "done");
  EXPECT_NE(a.logText().find("发送完成：3 个文件"), std::string::npos);
  EXPECT_NE(a.logText().find("对方已同意，开始发送 3 个文件"), std::string::npos);
}

// Small files go to a peer that offers the batch route in batches within its caps, and land
// whole; an older peer (the same service without the route) gets them one file per request.
TEST(Send, SmallFilesGoInBatchesAndAnOlderPeerGetsOneFilePerRequest) {
  qstest::TempDir src;
  std::map<std::string, std::string> files;
  // Sizes grow by 397 bytes a file, from an empty file at i = 0 to 149 * 397 = 59153 bytes, so an
  // empty file travels in a batch too. The seed i makes the contents repeatable.
  for (int i = 0; i < 150; ++i)
    files["F/" + std::to_string(i / 50) + "/" + std::to_string(i) + ".jpg"] =
        qstest::randomBytes(static_cast<size_t>(i * 397 % 60000), static_cast<unsigned>(i));
  // These two lie on either side of the limit for batching: 2 MiB goes alone, one byte under 1 MiB
  // still goes in a batch.
  files["F/big.mov"] = qstest::randomBytes(2 << 20, 999);
  files["F/near.bin"] = qstest::randomBytes((1 << 20) - 1, 998);
  for (const auto& [rel, data] : files) qstest::writeFile(src / rel, data);
  // Without the route, the 150 small files and the two larger ones take one request each, 152 in
  // all, as even 2 MiB fits in a single chunk. With it, the batched files hold 5485050 bytes, so
  // at least two batches of 4 MiB are needed; the exact 4 depends on the sizes and caps, and
  // changing either may change it.
  struct Peer {
    bool batchRoute;
    int batches, uploads;  // requests of each route
  };
  for (const Peer& p : {Peer{true, 4, 1}, Peer{false, 0, 152}}) {
    SCOPED_TRACE(p.batchRoute ? "a peer with the batch route" : "an older peer");
    TestService a;
    TestService::Options older;
    older.batchRoute = p.batchRoute;
    TestService b(older);
    // The sender is given the proxy's address and not the service's, otherwise nothing would be
    // counted.
    CountingProxy proxy(b.port());
    Client ca(a.port());
    ASSERT_EQ(ca.post("/api/send", sendBody(proxy.peer(), {src / "F"})).status, 200);
    const auto job = waitJob(ca, finished, 60s);
    ASSERT_EQ(job["status"], "done") << job.dump();
    EXPECT_EQ(job["sentBytes"], job["totalBytes"]);
    EXPECT_EQ(job["progress"], 100);
    for (const auto& [rel, data] : files)
      EXPECT_EQ(qstest::readFile(b.saveDir() + "/" + transfer::selfName() + "/" + rel), data) << rel;
    // 150 small files and one just under 1 MiB in batches of at most 4 MiB, the large file alone.
    EXPECT_EQ(proxy.count("/api/upload-many"), p.batches);
    EXPECT_EQ(proxy.count("/api/upload"), p.uploads);
    // The log counts files and not requests, so both kinds of peer give the same line.
    EXPECT_NE(a.logText().find("发送完成：152 个文件"), std::string::npos);
    // The receiving side counts each file as it arrives, either way.
    const auto reqs = Client(b.port()).get("/api/pc/incoming").json()["requests"];
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["status"], "done") << reqs[0].dump();
  }
}

// The peer stays at "pending", so the job cannot leave "waiting" by itself and the test decides
// when it ends.
TEST(Send, OneJobAtATimeAndCancelWhileWaiting) {
  TestService s;
  FakePeer peer;
  qstest::TempDir src;
  qstest::writeFile(src / "a.txt", "abc");
  // Two requests together: exactly one job starts.
  auto post = [&] {
    // Each thread makes its own client, so the two posts really run side by side and do not share
    // a connection.
    Client c(s.port());
    return c.post("/api/send", sendBody(peer.url(), {src / "a.txt"})).status;
  };
  auto f1 = std::async(std::launch::async, post), f2 = std::async(std::launch::async, post);
  std::multiset<int> codes{f1.get(), f2.get()};
  // Compared as a set because either thread may win; what matters is one 200 and one 409.
  EXPECT_EQ(codes, (std::multiset<int>{200, 409}));
  Client c(s.port());
  // The peer's name comes with its answer to the request, a moment after its first poll.
  auto job = waitJob(c, [&](const core::json& j) {
    // Both conditions are needed, since the poll count and the name become visible at different
    // moments. The object test comes first because value() needs an object.
    return peer.polls.load() >= 1 && j.is_object() && j.value("peerName", "") == "fake-peer";
  });
  EXPECT_EQ(job["status"], "waiting");
  EXPECT_EQ(job["peerName"], "fake-peer");
  auto r = c.post("/api/send", sendBody(peer.url(), {src / "a.txt"}));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json()["error"], "已有发送任务在进行中");
  auto t0 = std::chrono::steady_clock::now();
  c.post("/api/send-cancel");
  // The status changes before the cancel request returns, while the sending task may still be in
  // its pause between polls.
  EXPECT_EQ(c.get("/api/send-status").json()["job"]["status"], "cancelled");
  // Read after the cancel so that earlier polls are not held against it. One more is allowed for a
  // poll already on its way.
  int pollsAtCancel = peer.polls.load();
  std::this_thread::sleep_for(2s);
  EXPECT_LE(peer.polls.load(), pollsAtCancel + 1);  // the task noticed within one pause
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // A finished job is replaced at once.
  EXPECT_EQ(c.post("/api/send", sendBody(peer.url(), {src / "a.txt"})).status, 200);
  // And an ended job disappears ten minutes after its end.
  c.post("/api/send-cancel");
  // The returned job is ignored: this only gives the second task up to 3 seconds to come to its
  // end.
  waitJob(
      c, [&](const core::json&) { return peer.polls.load() > pollsAtCancel + 2; }, 3s);
  std::this_thread::sleep_for(1600ms);
  // Taken a few seconds after the job ended. Base plus 9 minutes is therefore still inside the ten
  // minutes, and base plus 10 minutes 5 seconds is surely past them.
  auto base = core::Clock::now();
  s.srv().time().clock = [&] { return base + 9min; };
  s.srv().housekeeping();
  EXPECT_FALSE(c.get("/api/send-status").json()["job"].is_null());
  s.srv().time().clock = [&] { return base + 10min + 5s; };
  s.srv().housekeeping();
  EXPECT_TRUE(c.get("/api/send-status").json()["job"].is_null());
}

// A cancel must also stop a file that is partly sent, and the job must keep its true byte count
// and not be shown as complete.
TEST(Send, CancelWhileUploading) {
  TestService s;
  FakePeer peer;
  peer.status = "approved";
  peer.uploadDelay = 300ms;
  qstest::TempDir src;
  // 40 MiB makes ten chunks of 4 MiB, so fewer than 10 accepted uploads proves that the file was
  // cut short. The 300 ms delay leaves time to cancel in between.
  qstest::writeFile(src / "big.bin", qstest::randomBytes(40 << 20));
  Client c(s.port());
  ASSERT_EQ(c.post("/api/send", sendBody(peer.url(), {src / "big.bin"})).status, 200);
  waitJob(c, [&](const core::json&) { return peer.uploads.load() >= 1; });
  c.post("/api/send-cancel");
  // An upload on its way during the cancel may still be accepted, so a second one is waited for.
  // If none comes, the wait just ends after 3 seconds.
  auto job = waitJob(
      c, [&](const core::json& j) { return j["seconds"].get<int64_t>() >= 0 && peer.uploads.load() >= 2; },
      3s);
  // Room for about three more uploads at 300 ms each, had the task carried on.
  std::this_thread::sleep_for(1s);
  job = c.get("/api/send-status").json()["job"];
  EXPECT_EQ(job["status"], "cancelled");
  EXPECT_LT(peer.uploads.load(), 10);
  EXPECT_LT(job["sentBytes"].get<int64_t>(), job["totalBytes"].get<int64_t>());
}

TEST(Send, SilentPeerFailsWithinTheTimeLimits) {
  TestService::Options o;
  // Shortens the wait for an answer to 1 second. It belongs to the options and must be set before
  // the service is built from them.
  o.hooks.sendTimeouts.exchange = 1s;
  TestService s(o);
  // A socket that accepts and never says anything.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor silent(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  // Keeps the accepted sockets open. If they were dropped, the sender would see a closed
  // connection and not a silent peer.
  std::vector<boost::asio::ip::tcp::socket> held;
  // Takes exactly two connections, and the join below returns only after both. The sender must
  // therefore connect at least twice before it gives up.
  std::thread acceptor([&] {
    for (int i = 0; i < 2; ++i) held.push_back(silent.accept());
  });
  qstest::TempDir src;
  qstest::writeFile(src / "a.txt", "abc");
  Client c(s.port());
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(c.post("/api/send",
                   sendBody("127.0.0.1:" + std::to_string(silent.local_endpoint().port()), {src / "a.txt"}))
                .status,
            200);
  auto job = waitJob(c, finished, 15s);
  EXPECT_EQ(job["status"], "failed");
  // rfind with position 0 can match only at the start, so this tests the prefix; the cause after
  // it differs between systems.
  EXPECT_EQ(job["err"].get<std::string>().rfind("无法连接对方电脑： ", 0), 0u) << job["err"];
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
  acceptor.join();
  // A peer that refuses outright.
  auto r = c.post("/api/send", sendBody("127.0.0.1:1", {src / "a.txt"}));
  ASSERT_EQ(r.status, 200);
  job = waitJob(c, finished, 15s);
  EXPECT_EQ(job["status"], "failed");
  EXPECT_NE(s.logText().find("发送失败：无法连接对方电脑： "), std::string::npos);
}

// One unreadable file must not stop the files after it: the job goes on to the end and then
// reports failure. There are two ways to cause it, because taking away the read permission has no
// effect on root.
TEST(Send, AFailingFileFailsTheJobWhileTheOthersArrive) {
  TestService a, b;
  qstest::TempDir src;
  qstest::writeFile(src / "F/1.txt", "one");
  qstest::writeFile(src / "F/2.txt", "two");
  qstest::writeFile(src / "F/3.txt", "three");
#ifdef _WIN32
  const bool root = true;  // no read permission to take away: make it vanish instead
#else
  // The file can still be listed and its size read, so it becomes part of the job and fails only
  // when it is opened.
  chmod((src / "F/2.txt").c_str(), 0);
  const bool root = geteuid() == 0;
#endif
  if (root) fs::remove(src / "F/2.txt");  // root reads anything: make it vanish instead
  Client ca(a.port());
  auto r = ca.post("/api/send", sendBody("127.0.0.1:" + std::to_string(b.port()), {src / "F"}));
  if (root) {
    // Removed before the job was made: it is simply not part of it. Remove one after.
    ASSERT_EQ(r.status, 200);
    waitJob(ca, finished);
    qstest::writeFile(src / "G/1.txt", "one");
    // The reply comes after the list of files is made, so removing this file after the post leaves
    // a listed file that is gone. At 5 MiB it is too large for a batch and is sent by itself.
    qstest::writeFile(src / "G/2.txt", std::string(5 << 20, 'x'));
    qstest::writeFile(src / "G/3.txt", "three");
    r = ca.post("/api/send", sendBody("127.0.0.1:" + std::to_string(b.port()), {src / "G"}));
    fs::remove(src / "G/2.txt");
  }
  ASSERT_EQ(r.status, 200) << r.body;
  auto job = waitJob(ca, finished);
  EXPECT_EQ(job["status"], "failed") << job.dump();
  EXPECT_EQ(job["err"], "1 个文件发送失败");
  // The failed file counts as dealt with, so progress reaches 100 even though the job failed.
  // Success has to be read from the status.
  EXPECT_EQ(job["progress"], 100);
  std::string dir = root ? "G" : "F";
  std::string folder = b.saveDir() + "/" + transfer::selfName() + "/" + dir;
  EXPECT_EQ(qstest::readFile(folder + "/1.txt"), "one");
  EXPECT_EQ(qstest::readFile(folder + "/3.txt"), "three");
  EXPECT_NE(a.logText().find("✗ 发送失败 " + dir + "/2.txt："), std::string::npos);
  // The closing line counts the files of the job and includes the one that failed.
  EXPECT_NE(a.logText().find("发送完成：3 个文件"), std::string::npos);
}

// A folder sent again after two files were added: only those two go over the network, the job
// tells what it skipped, and both sides end done.
TEST(Send, SendingAgainSkipsWhatThePeerHolds) {
  TestService a, b;
  qstest::TempDir src;
  const std::string big = qstest::randomBytes(9 << 20, 3);
  qstest::writeFile(src / "F/big.mov", big);
  qstest::writeFile(src / "F/a/1.txt", "one");
  qstest::writeFile(src / "F/a/2.txt", "two");
  Client ca(a.port()), cb(b.port());
  const std::string peer = "127.0.0.1:" + std::to_string(b.port());
  ASSERT_EQ(ca.post("/api/send", sendBody(peer, {src / "F"})).status, 200);
  auto job = waitJob(ca, finished);
  ASSERT_EQ(job["status"], "done") << job.dump();
  EXPECT_EQ(job["skippedFiles"], 0);
  // The receiver's running count of bytes. Taking it now makes the difference below cover the
  // second send alone.
  const int64_t before = cb.get("/api/stats").json()["sessionBytes"].get<int64_t>();

  qstest::writeFile(src / "F/a/3.txt", "three");
  // A non-ASCII name checks that the two sides still agree on which file is meant once the name
  // has gone through JSON and a URL.
  qstest::writeFile(src / "F/新的.jpg", std::string(5000, 'j'));
  ASSERT_EQ(ca.post("/api/send", sendBody(peer, {src / "F"})).status, 200);
  job = waitJob(ca, finished);
  ASSERT_EQ(job["status"], "done") << job.dump();
  EXPECT_EQ(job["fileCount"], 5);
  EXPECT_EQ(job["skippedFiles"], 3);
  // The three files held are big.mov and the two texts of 3 bytes each, hence the 6. Skipped bytes
  // count as sent, which is how sentBytes still reaches the total.
  EXPECT_EQ(job["skippedBytes"], static_cast<int64_t>(big.size() + 6));
  EXPECT_EQ(job["sentBytes"], job["totalBytes"]);
  EXPECT_EQ(job["progress"], 100);
  // Only the two new files reached the peer.
  EXPECT_EQ(cb.get("/api/stats").json()["sessionBytes"].get<int64_t>() - before, 5005);
  const std::string folder = b.saveDir() + "/" + transfer::selfName() + "/F";
  EXPECT_EQ(qstest::readFile(folder + "/a/3.txt"), "three");
  EXPECT_EQ(qstest::readFile(folder + "/big.mov"), big);
  EXPECT_NE(a.logText().find("对方已有 3 个文件"), std::string::npos);
  auto reqs = cb.get("/api/pc/incoming").json()["requests"];
  ASSERT_EQ(reqs.size(), 2u);
  // The announcement names the whole folder and not just the new files, so the receiver can mark
  // the request done from what it already had.
  EXPECT_EQ(reqs[0]["fileCount"], 5);
  EXPECT_EQ(reqs[0]["status"], "done") << reqs[0].dump();
}

// An empty file goes to the peer as one chunk of nothing (total 0, the digest of nothing), and
// the peer then holds it; a peer that refuses such a chunk (an older copy) fails it, and says why.
TEST(Send, AnEmptyFileArrivesOrFailsWithThePeersReason) {
  qstest::TempDir src;
  qstest::writeFile(src / "F/empty.txt", "");
  qstest::writeFile(src / "F/full.txt", "full");
  {
    TestService a, b;
    Client ca(a.port());
    const std::string peer = "127.0.0.1:" + std::to_string(b.port());
    ASSERT_EQ(ca.post("/api/send", sendBody(peer, {src / "F"})).status, 200);
    auto job = waitJob(ca, finished);
    EXPECT_EQ(job["status"], "done") << job.dump();
    const std::string folder = b.saveDir() + "/" + transfer::selfName() + "/F";
    ASSERT_TRUE(qstest::exists(folder + "/empty.txt"));
    EXPECT_EQ(qstest::readFile(folder + "/empty.txt"), "");
    EXPECT_EQ(qstest::readFile(folder + "/full.txt"), "full");
    // Sent again, the peer holds both.
    ASSERT_EQ(ca.post("/api/send", sendBody(peer, {src / "F"})).status, 200);
    job = waitJob(ca, finished);
    EXPECT_EQ(job["status"], "done") << job.dump();
    EXPECT_EQ(job["skippedFiles"], 2);
  }
  // Built without a check reply, so it has no /api/check route and every file is sent to it.
  FakePeer older;
  older.status = "approved";
  older.refuseEmpty = true;
  TestService a;
  Client ca(a.port());
  ASSERT_EQ(ca.post("/api/send", sendBody(older.url(), {src / "F"})).status, 200);
  auto job = waitJob(ca, finished);
  EXPECT_EQ(job["status"], "failed") << job.dump();
  EXPECT_EQ(job["err"], "1 个文件发送失败");
  // Only full.txt was accepted. The refusal of the empty file did not keep it from being sent.
  EXPECT_EQ(older.uploads, 1);
  const std::string log = a.logText();
  EXPECT_NE(log.find("✗ 发送失败 F/empty.txt：HTTP 400 "), std::string::npos) << log;
  EXPECT_NE(log.find("参数非法"), std::string::npos) << log;
}

// A peer that does not tell what it holds (an older copy: "need" alone, taken for a phone's
// items) gets every file from the start, as before; a peer's passing fault is sent again.
TEST(Send, APeerThatDoesNotTellGetsEverythingAndFaultsAreRetried) {
  // The two kinds of peer that do not tell: one answers the check without "resume", the other has
  // no check route at all.
  for (const std::string& check : {std::string(R"({"need":[]})"), std::string()}) {
    FakePeer peer(check);
    // The first two uploads get a 503 and are sent again, so the peer sees four requests and
    // accepts two.
    peer.failUploads = 2;
    TestService a;
    qstest::TempDir src;
    qstest::writeFile(src / "F/1.txt", "one");
    qstest::writeFile(src / "F/2.txt", "two");
    Client ca(a.port());
    peer.status = "approved";
    ASSERT_EQ(ca.post("/api/send", sendBody(peer.url(), {src / "F"})).status, 200);
    auto job = waitJob(ca, finished);
    EXPECT_EQ(job["status"], "done") << check << job.dump();
    EXPECT_EQ(job["skippedFiles"], 0);
    EXPECT_EQ(peer.uploads, 2) << check;
    EXPECT_NE(a.logText().find("发送 F/1.txt 中断（HTTP 503"), std::string::npos) << a.logText();
  }
}

// What a hostile or broken peer answers to the check: the sender trusts nothing it cannot read,
// never starts a file past its end, and the job ends with every file sent or, where the peer
// said so, taken as held.
TEST(Send, HostileCheckRepliesNeverMisleadTheSender) {
  // The items asked about, each answered with what make(item) gives.
  auto echo = [](std::function<void(core::json&)> make) {
    // Captures make by value because the returned function is called long after echo has ended.
    return [make](const std::string& body) {
      core::json need = core::json::array();
      const core::json asked = core::json::parse(body);
      // Each item is copied, so make can change or add members while path, size and mtimeMs
      // otherwise go back as they were asked.
      for (auto item : asked["items"]) {
        make(item);
        need.push_back(item);
      }
      return core::json{{"resume", true}, {"src", "pc"}, {"need", need}}.dump();
    };
  };
  // Writes the reply by hand as text, so that a number beyond 64 bits reaches the sender digit by
  // digit. A JSON value built in memory could not hold it as an integer.
  auto with = [&](const std::string& member) {
    return [member](const std::string& body) {
      std::string out = R"({"resume":true,"src":"pc","need":[)";
      const core::json asked = core::json::parse(body);
      for (const auto& item : asked["items"])
        out += R"({"path":)" + item["path"].dump() + R"(,"size":)" + item["size"].dump() + R"(,"mtimeMs":)" +
               item["mtimeMs"].dump() + "," + member + "},";
      // Turns the comma after the last item into the closing bracket. This relies on at least one
      // item having been asked about.
      out.back() = ']';
      return out + "}";
    };
  };
  // A reply that cannot be used, or an impossible "received", means both files are sent from the
  // start, so 2 uploads. A readable list that leaves a file out means the peer holds it: the path
  // with an added NUL matches neither file, so both are skipped and uploads is 0.
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> answer;
    int uploads;  // of the two files
  } cases[] = {
      {"garbage with NUL bytes", [](auto&) { return std::string("\0{\"need\xff", 8); }, 2},
      {"nested too deep", [](auto&) { return std::string(100000, '[') + std::string(100000, ']'); }, 2},
      {"need not a list", [](auto&) { return std::string(R"({"resume":true,"src":"pc","need":{}})"); }, 2},
      {"received past int64", with(R"("received":99999999999999999999999)"), 2},
      {"received a string", with(R"("received":"3")"), 2},
      {"received negative", echo([](core::json& i) { i["received"] = -5; }), 2},
      {"received past the end", echo([](core::json& i) { i["received"] = int64_t{1} << 62; }), 2},
      {"all of it received", echo([](core::json& i) { i["received"] = i["size"]; }), 2},
      {"a path with a NUL byte: the peer holds what it was asked",
       echo([](core::json& i) { i["path"] = i["path"].get<std::string>() + std::string(1, '\0'); }), 0},
      // Well-formed, and saying the peer holds both, but longer than any answer to two files:
      // it is not read to its end, and tells nothing.
      {"63 MiB where an answer to two files takes a few hundred bytes",
       [](auto&) { return R"({"need":[])" + std::string(63 << 20, ' ') + R"(,"resume":true,"src":"pc"})"; },
       2},
  };
  for (const auto& c : cases) {
    // The "{}" is there only to have the check route added; checkAnswer, set next, replaces it as
    // the answer.
    FakePeer peer("{}");
    peer.checkAnswer = c.answer;
    peer.status = "approved";
    TestService a;
    qstest::TempDir src;
    qstest::writeFile(src / "F/1.txt", "one");
    qstest::writeFile(src / "F/2.txt", std::string(100000, 'x'));
    Client ca(a.port());
    ASSERT_EQ(ca.post("/api/send", sendBody(peer.url(), {src / "F"})).status, 200);
    auto job = waitJob(ca, finished);
    EXPECT_EQ(job["status"], "done") << c.name << job.dump();
    EXPECT_EQ(peer.uploads, c.uploads) << c.name;
    // 3 + 100000 bytes. A file begun at a false offset would give less, and one sent twice would
    // give more.
    EXPECT_EQ(peer.uploadedBytes, c.uploads ? 100003 : 0) << c.name;  // each file from its start
    EXPECT_EQ(job["sentBytes"], job["totalBytes"]) << c.name;
    EXPECT_EQ(job["skippedFiles"], 2 - c.uploads) << c.name;
  }
}

// The receiving program is killed in the middle of a large file and started again on its port:
// the job goes on from what its ".part" holds, and the stored file is exact.
TEST(Send, AReceiverKilledMidFileIsContinued) {
  qstest::TempDir prog, work, runtime, src;
  // A separate process is needed here, since a service running inside the test could not be killed
  // without ending the test as well.
  const std::string exe = qstest::copyBinary(prog.path());
  const std::string save = work / "save";
  const std::map<std::string, std::string> env{{"XDG_RUNTIME_DIR", runtime.path()}};
  // Chosen once and used for both runs, because the job keeps the address it was given and must
  // find the restarted receiver there.
  const int port = qstest::freePort();
  // Both runs get the same arguments, above all the same save folder, where the second finds the
  // first one's ".part". The port check is an EXPECT because ASSERT macros return without a value,
  // which a function returning a pointer does not allow.
  auto start = [&] {
    auto p =
        std::make_unique<qstest::Proc>(std::vector<std::string>{exe, "-port", std::to_string(port), "-dir",
                                                                save, "-cfg", work / "none.json"},
                                       work.path(), env);
    EXPECT_TRUE(qstest::waitForPort(port, 10s));
    return p;
  };
  auto b = start();
  if (!qstest::keepsTags(work.path()))
    GTEST_SKIP()
        << "this file system keeps no tags on files (wine has no named streams): a .part then names "
           "its item by its time, which a kill in the middle of a chunk leaves at the time of the kill";
  // 256 MiB takes long enough for the kill to land in the middle of the file. A sixth of it is
  // about 43 MiB.
  const int64_t size = int64_t{256} << 20;
  const std::string data = qstest::randomBytes(static_cast<size_t>(size), 11);
  qstest::writeFile(src / "big.mkv", data);
  TestService a;
  Client ca(a.port());
  ASSERT_EQ(ca.post("/api/send", sendBody("127.0.0.1:" + std::to_string(port), {src / "big.mkv"})).status,
            200);
  const std::string part = save + "/" + transfer::selfName() + "/big.mkv.part";
  // Killed once a sixth of it is on the disk.
  auto until = std::chrono::steady_clock::now() + 60s;
  // The existence test comes first because file_size throws for a missing file. The short pause
  // keeps the kill close to the chosen point.
  while (std::chrono::steady_clock::now() < until &&
         !(qstest::exists(part) && fs::file_size(part) >= static_cast<uintmax_t>(size / 6)))
    std::this_thread::sleep_for(2ms);
  b->signal(SIGKILL);
  // Waits for the process to be gone, so that the port is free again and the ".part" no longer
  // grows when it is measured.
  b->wait(10s);
  ASSERT_TRUE(qstest::exists(part));
  const int64_t held = static_cast<int64_t>(fs::file_size(part));
  // If the whole file had already arrived, the kill came too late and the rest would prove
  // nothing.
  ASSERT_LT(held, size);
  b = start();
  auto job = waitJob(ca, finished, 120s);
  ASSERT_EQ(job["status"], "done") << job.dump() << a.logText();
  EXPECT_EQ(job["sentBytes"], size);
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both 256 MiB strings if they
  // differed.
  EXPECT_TRUE(qstest::readFile(save + "/" + transfer::selfName() + "/big.mkv") == data)
      << "the stored file differs";
  // What the second run received: the rest of the file, and at most one chunk again.
  Client cb(port);
  const int64_t again = cb.get("/api/stats").json()["sessionBytes"].get<int64_t>();
  // With 45 MiB held, for example, the second run must receive between 211 and 215 MiB. Less would
  // mean that bytes are missing, more that the sender went back further than one 4 MiB chunk.
  EXPECT_GE(again, size - held);
  EXPECT_LE(again, size - held + (int64_t{4} << 20));
  EXPECT_NE(a.logText().find("发送 big.mkv 中断"), std::string::npos);
}
