#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "backup/check_request.hpp"
#include "backup/receiver.hpp"
#include "platform/files.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;
using qstest::Client;
using qstest::TestService;
using qstest::uploadTarget;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kT = 1700000000000;  // a sender's mtime

core::json checkItems(Client& c, const std::string& dev,
                      const std::vector<std::tuple<std::string, int64_t, int64_t>>& items) {
  std::vector<backup::CheckItem> list;
  for (auto& [p, size, mtime] : items) list.push_back({p, size, mtime});
  auto r = c.post("/api/check", backup::encodeCheck(dev, list));
  EXPECT_EQ(r.status, 200) << r.body;
  return r.json()["need"];
}

// Sends a request head announcing len bytes, then only part of the body, over a raw socket.
struct RawUpload {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket sock{ioc};
  RawUpload(int port, const std::string& target, int64_t len, const std::string& partial) {
    sock.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)});
    std::string head = "POST " + target +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(len) + "\r\n\r\n";
    boost::asio::write(sock, boost::asio::buffer(head + partial));
  }
};

std::vector<std::string> filesBelow(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(core::fsPath(dir)))
    if (e.is_regular_file()) out.push_back(qstest::genericUtf8(fs::relative(e.path(), core::fsPath(dir))));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(Upload, TenMiBInThreeChunks) {
  TestService s;
  Client c(s.port());
  std::string data = qstest::randomBytes(10 * kMiB);
  ASSERT_EQ(checkItems(c, "Phone A", {{"DCIM/a.jpg", 10 * kMiB, kT}}).size(), 1u);
  int64_t offs[] = {0, 4 * kMiB, 8 * kMiB}, lens[] = {4 * kMiB, 4 * kMiB, 2 * kMiB};
  for (int i = 0; i < 3; ++i) {
    auto r = c.post(
        uploadTarget("DCIM/a.jpg", "Phone A", offs[i], 10 * kMiB, kT, i == 2 ? qstest::md5Hex(data) : ""),
        data.substr(offs[i], lens[i]));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["received"], offs[i] + lens[i]);
    if (i < 2) {
      EXPECT_TRUE(qstest::exists(s.saveDir() + "/Phone A/DCIM/a.jpg.part"));
      auto act = s.srv().stats().activeOf("Phone A/DCIM/a.jpg");
      ASSERT_TRUE(act);
      EXPECT_EQ(act->sent, offs[i] + lens[i]);
    }
  }
  EXPECT_EQ(qstest::readFile(s.saveDir() + "/Phone A/DCIM/a.jpg"), data);
  EXPECT_FALSE(qstest::exists(s.saveDir() + "/Phone A/DCIM/a.jpg.part"));
  // The stored file keeps the sender's time.
  EXPECT_EQ(platform::statPath(s.saveDir() + "/Phone A/DCIM/a.jpg").mtimeMs, kT);
  EXPECT_TRUE(checkItems(c, "Phone A", {{"DCIM/a.jpg", 10 * kMiB, kT}}).empty());
  auto ping = c.get("/api/ping").json();
  EXPECT_EQ(ping["fileCount"], 1);
  EXPECT_EQ(ping["totalSize"], 10 * kMiB);
  auto snap = s.srv().stats().snapshot();
  ASSERT_EQ(snap.recent.size(), 1u);
  EXPECT_EQ(snap.recent[0].path, "Phone A/DCIM/a.jpg");
  EXPECT_TRUE(snap.active.empty());
  EXPECT_EQ(s.srv().session().bytes.load(), 10 * kMiB);
  EXPECT_NE(s.logText().find("增量比对：1 个待传，0 个已存在"), std::string::npos);
  EXPECT_NE(s.logText().find("✓ [1] Phone A/DCIM/a.jpg (10.00 MB)"), std::string::npos) << s.logText();
}

// Two large files whose chunks come in turn over two connections: each connection's digest
// of one file is carried on by the other, and a file past one background flush step stays whole.
TEST(Upload, ChunksOverTwoConnectionsKeepTheirDigest) {
  TestService s;
  Client c1(s.port()), c2(s.port());
  const int64_t chunk = 2 * kMiB;
  const std::string a = qstest::randomBytes(34 * kMiB, 3), b = qstest::randomBytes(7 * kMiB, 4);
  Client* conns[] = {&c1, &c2};
  int turn = 0;
  for (int64_t off = 0; off < static_cast<int64_t>(a.size()); off += chunk) {
    for (auto [name, data, md5] : {std::tuple{"DCIM/a.mp4", &a, std::string(qstest::md5Hex(a))},
                                   std::tuple{"DCIM/b.mp4", &b, std::string(32, '0')}}) {
      const int64_t size = static_cast<int64_t>(data->size());
      if (off >= size) continue;
      const int64_t len = std::min(chunk, size - off);
      const bool last = off + len == size;
      auto r = conns[turn++ % 2]->post(uploadTarget(name, "P", off, size, kT, last ? md5 : ""),
                                       data->substr(off, len));
      // b's last chunk carries a wrong digest: the running digest must see it.
      ASSERT_EQ(r.status, last && data == &b ? 422 : 200) << name << " @" << off << ": " << r.body;
    }
  }
  EXPECT_EQ(qstest::readFile(s.saveDir() + "/P/DCIM/a.mp4"), a);
  EXPECT_FALSE(qstest::exists(s.saveDir() + "/P/DCIM/b.mp4"));
  EXPECT_FALSE(qstest::exists(s.saveDir() + "/P/DCIM/b.mp4.part"));
}

TEST(Upload, WrongMd5DiscardsTheFile) {
  TestService s;
  Client c(s.port());
  std::string data = qstest::randomBytes(3 * kMiB);
  ASSERT_EQ(c.post(uploadTarget("x/b.mp4", "P", 0, 3 * kMiB, kT), data.substr(0, 2 * kMiB)).status, 200);
  auto r = c.post(uploadTarget("x/b.mp4", "P", 2 * kMiB, 3 * kMiB, kT, std::string(32, 'A')),
                  data.substr(2 * kMiB));
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.json()["error"], "MD5 校验失败，已丢弃");
  EXPECT_TRUE(filesBelow(s.saveDir()).empty());
  EXPECT_EQ(s.srv().manifest().totals().count, 0);
  auto snap = s.srv().stats().snapshot();
  EXPECT_TRUE(snap.active.empty());
  EXPECT_TRUE(snap.recent.empty());  // discarded, so never shown as received
  EXPECT_NE(s.logText().find("✗ MD5 不一致：x/b.mp4"), std::string::npos);
  // Upper-case digits of the right digest are fine.
  std::string up = qstest::md5Hex(data);
  for (auto& ch : up) ch = static_cast<char>(toupper(ch));
  EXPECT_EQ(c.post(uploadTarget("x/b.mp4", "P", 0, 3 * kMiB, kT, up), data).status, 200);
}

TEST(Upload, RefusalsChangeNothing) {
  TestService s;
  Client c(s.port());
  auto q = [](const std::string& rest) { return "/api/upload?" + rest; };
  struct Case {
    std::string target;
    std::string body;
    int status;
    const char* error;
  } cases[] = {
      {q("path=a.jpg&total=5&mtime=1"), "x", 400, "offset 参数错误"},
      {q("path=a.jpg&offset=x&total=5&mtime=1"), "x", 400, "offset 参数错误"},
      {q("path=a.jpg&offset=0&mtime=1"), "x", 400, "total 参数错误"},
      {q("path=a.jpg&offset=0&total=5"), "x", 400, "mtime 参数错误"},
      {q("path=a.jpg&offset=0&total=5&mtime=-"), "x", 400, "mtime 参数错误"},
      {q("offset=0&total=5&mtime=1"), "x", 400, "参数非法"},
      {q("path=../a.jpg&offset=0&total=5&mtime=1"), "x", 400, "参数非法"},
      {q("path=%2Fetc%2Fx&offset=0&total=5&mtime=1"), "x", 400, "参数非法"},
      {q("path=a%5Cb&offset=0&total=5&mtime=1"), "x", 400, "参数非法"},
      {q("path=a%3Ab&offset=0&total=5&mtime=1"), "x", 400, "参数非法"},
      {q("path=a.jpg&dev=..&offset=0&total=5&mtime=1"), "x", 400, "参数非法"},
      {q("path=a.jpg&offset=0&total=-1&mtime=1"), "", 400, "参数非法"},
      {q("path=a.jpg&offset=1&total=0&mtime=1"), "", 400, "参数非法"},
      {q("path=a.jpg&offset=5&total=5&mtime=1"), "x", 400, "参数非法"},
      {q("path=a.jpg&offset=-1&total=5&mtime=1"), "x", 400, "参数非法"},
      {q("path=a.jpg&offset=3&total=5&mtime=1"), "xyz", 400, "数据超出文件总长"},
      {q("path=a.jpg&offset=0&total=99999999999&mtime=1"), std::string((32 << 20) + 1, 'z'), 413,
       "数据块过大"},
  };
  for (const auto& cs : cases) {
    Client cl(s.port());
    auto r = cl.post(cs.target, cs.body);
    EXPECT_EQ(r.status, cs.status) << cs.target;
    EXPECT_EQ(r.json()["error"], cs.error) << cs.target;
    EXPECT_EQ(r.json()["ok"], false);
  }
  EXPECT_TRUE(filesBelow(s.saveDir()).empty());
  EXPECT_FALSE(qstest::exists(s.dir() / "a.jpg"));
  // A number followed by anything else still counts.
  auto r = c.post(q("path=a.jpg&dev=P&offset=0abc&total=3xyz&mtime=5ms"), "abc");
  EXPECT_EQ(r.status, 200) << r.body;
}

TEST(Upload, ThirtyTwoMiBChunkIsTheLimit) {
  TestService s;
  Client c(s.port());
  std::string data = qstest::randomBytes(32 * kMiB);
  auto r = c.post(uploadTarget("big.bin", "P", 0, 32 * kMiB, kT, qstest::md5Hex(data)), data);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(qstest::readFile(s.saveDir() + "/P/big.bin"), data);
}

// Starting over at offset 0 writes the item's ".part" again in place (it is never emptied: a late
// copy of the first chunk must not take back what was answered since); a chunk that breaks off
// leaves it as it was; the digest decides at the end.
TEST(Upload, RestartAtZeroRewritesInPlaceAndResumeAfterABrokenChunk) {
  TestService s;
  Client c(s.port());
  std::string first = qstest::randomBytes(6 * kMiB, 1), data = qstest::randomBytes(6 * kMiB, 2);
  // An earlier attempt left 4 MiB of other bytes.
  ASSERT_EQ(c.post(uploadTarget("v.mp4", "P", 0, 6 * kMiB, kT), first.substr(0, 4 * kMiB)).status, 200);
  auto again = c.post(uploadTarget("v.mp4", "P", 0, 6 * kMiB, kT), data.substr(0, 2 * kMiB));
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.json()["received"], 2 * kMiB);
  EXPECT_EQ(fs::file_size(s.saveDir() + "/P/v.mp4.part"), static_cast<uintmax_t>(4 * kMiB));
  {
    // The next chunk breaks off after 1 MiB.
    RawUpload raw(s.port(), uploadTarget("v.mp4", "P", 2 * kMiB, 6 * kMiB, kT), 2 * kMiB,
                  data.substr(2 * kMiB, kMiB));
  }
  std::this_thread::sleep_for(200ms);
  // The client resumes from the last answered offset; the digest still comes out right.
  auto r =
      c.post(uploadTarget("v.mp4", "P", 2 * kMiB, 6 * kMiB, kT, qstest::md5Hex(data)), data.substr(2 * kMiB));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(qstest::readFile(s.saveDir() + "/P/v.mp4") == data);
}

TEST(Upload, ConcurrentChunksOfOnePathAreSerialised) {
  TestService s;
  std::string a = qstest::randomBytes(16 * kMiB, 3), b = qstest::randomBytes(16 * kMiB, 4);
  auto send = [&](const std::string& data) {
    Client c(s.port());
    return c.post(uploadTarget("same.bin", "P", 0, 16 * kMiB, kT), data).status;
  };
  for (int round = 0; round < 3; ++round) {
    auto fa = std::async(std::launch::async, send, a);
    auto fb = std::async(std::launch::async, send, b);
    EXPECT_EQ(fa.get(), 200);
    EXPECT_EQ(fb.get(), 200);
    std::string got = qstest::readFile(s.saveDir() + "/P/same.bin");
    EXPECT_TRUE(got == a || got == b) << "interleaved writes";
  }
}

TEST(Upload, FromAPCIsFiledUnderItsNameInAnyMode) {
  TestService s(TestService::Options{.naming = "time"});
  Client c(s.port());
  auto r =
      c.post(uploadTarget("Docs/report.pdf", "OFFICE-PC", 0, 3, kT, qstest::md5Hex("abc"), "src=pc"), "abc");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(qstest::readFile(s.saveDir() + "/OFFICE-PC/Docs/report.pdf"), "abc");
  // Without the marker the mode applies.
  r = c.post(uploadTarget("Docs/report.pdf", "OFFICE-PC", 0, 3, kT, "", "src=PC"), "abc");
  ASSERT_EQ(r.status, 200);
  auto files = filesBelow(s.saveDir());
  std::erase_if(files, [](const std::string& f) { return qstest::serviceFile(f); });
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].rfind("2023-11/20231114_", 0), 0u) << files[0];
}

TEST(Upload, CheckLeavesOutBadItemsAndRefusesBadBodies) {
  TestService s;
  Client c(s.port());
  auto need = checkItems(c, "P", {{"/abs/x.jpg", 1, 1}, {"a/../b.jpg", 1, 1}, {"ok.jpg", 7, 9}, {"", 1, 1}});
  ASSERT_EQ(need.size(), 1u);
  // Items come back exactly as sent, members in their own order.
  auto raw = c.post("/api/check", R"({"dev":"P","items":[{"mtimeMs":9,"size":7,"path":"ok.jpg"}]})");
  EXPECT_EQ(raw.body, "{\"need\":[{\"path\":\"ok.jpg\",\"size\":7,\"mtimeMs\":9}]}\n");
  struct Case {
    const char* body;
    int status;
  } cases[] = {
      {"not json", 400},
      {R"({"dev":5})", 400},
      {R"({"items":[{"size":"7"}]})", 400},
      {R"({"items":{}})", 400},
      {R"([1])", 400},
      {"", 400},
      {R"({"dev":"p"} trailing)", 200},
      {R"({"DEV":"p","ITEMS":null})", 200},
  };
  for (const auto& cs : cases) {
    auto r = c.post("/api/check", cs.body);
    EXPECT_EQ(r.status, cs.status) << cs.body;
    if (cs.status == 400) {
      EXPECT_EQ(r.json()["error"].get<std::string>().rfind("请求解析失败: ", 0), 0u) << r.body;
    } else {
      EXPECT_EQ(r.body, "{\"need\":[]}\n");
    }
  }
}

TEST(Upload, NameClashesKeepBothFiles) {
  struct Case {
    const char* name;
    std::string naming;
    std::string pathA, pathB;
    int64_t sizeA, sizeB, timeA, timeB;
  } cases[] = {
      {"two devices of one name, other size", "phone", "DCIM/1.jpg", "DCIM/1.jpg", 3000, 5000, kT,
       kT + 60000},
      {"two devices of one name, same size", "phone", "DCIM/1.jpg", "DCIM/1.jpg", 4000, 4000, kT, kT + 60000},
      {"same second in time mode", "time", "DCIM/a.jpg", "DCIM/b.JPG", 3000, 3001, kT + 100, kT + 900},
      {"same path in original mode", "original", "DCIM/1.jpg", "DCIM/1.jpg", 3000, 3000, kT, kT - 5000},
  };
  for (const auto& cs : cases) {
    TestService s(TestService::Options{.naming = cs.naming});
    Client c(s.port());
    std::string a = qstest::randomBytes(static_cast<size_t>(cs.sizeA), 10);
    std::string b = qstest::randomBytes(static_cast<size_t>(cs.sizeB), 11);
    // Both check before either uploads, then they upload interleaved chunk by chunk.
    EXPECT_EQ(checkItems(c, "Phone", {{cs.pathA, cs.sizeA, cs.timeA}}).size(), 1u) << cs.name;
    EXPECT_EQ(checkItems(c, "Phone", {{cs.pathB, cs.sizeB, cs.timeB}}).size(), 1u) << cs.name;
    int64_t half = 1000;
    ASSERT_EQ(c.post(uploadTarget(cs.pathA, "Phone", 0, cs.sizeA, cs.timeA), a.substr(0, half)).status, 200);
    ASSERT_EQ(c.post(uploadTarget(cs.pathB, "Phone", 0, cs.sizeB, cs.timeB), b.substr(0, half)).status, 200);
    ASSERT_EQ(
        c.post(uploadTarget(cs.pathA, "Phone", half, cs.sizeA, cs.timeA, qstest::md5Hex(a)), a.substr(half))
            .status,
        200)
        << cs.name;
    ASSERT_EQ(
        c.post(uploadTarget(cs.pathB, "Phone", half, cs.sizeB, cs.timeB, qstest::md5Hex(b)), b.substr(half))
            .status,
        200)
        << cs.name;
    auto files = filesBelow(s.saveDir());
    std::vector<std::string> contents;
    for (auto& f : files)
      if (!qstest::serviceFile(f)) contents.push_back(qstest::readFile(s.saveDir() + "/" + f));
    ASSERT_EQ(contents.size(), 2u) << cs.name;
    EXPECT_TRUE((contents[0] == a && contents[1] == b) || (contents[0] == b && contents[1] == a)) << cs.name;
    // Each is held on every later check, in either order.
    EXPECT_TRUE(checkItems(c, "Phone", {{cs.pathB, cs.sizeB, cs.timeB}}).empty()) << cs.name;
    EXPECT_TRUE(checkItems(c, "Phone", {{cs.pathA, cs.sizeA, cs.timeA}}).empty()) << cs.name;
    EXPECT_EQ(s.srv().manifest().totals().count, 2) << cs.name;
  }
}

TEST(Upload, AForeignFileAtTheNameIsNeverOverwritten) {
  TestService s;
  Client c(s.port());
  // A file the manifest does not know stands where the item would go, with other bytes.
  const std::string foreign = "not this photo";
  qstest::writeFile(s.saveDir() + "/Phone/DCIM/1.jpg", foreign);
  std::string data = qstest::randomBytes(3000, 12);
  ASSERT_EQ(checkItems(c, "Phone", {{"DCIM/1.jpg", 3000, kT}}).size(), 1u);
  auto r = c.post(uploadTarget("DCIM/1.jpg", "Phone", 0, 3000, kT, qstest::md5Hex(data)), data);
  ASSERT_EQ(r.status, 200) << r.body;
  auto files = filesBelow(s.saveDir());
  std::erase_if(files, [](const std::string& f) { return qstest::serviceFile(f); });
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(qstest::readFile(s.saveDir() + "/Phone/DCIM/1.jpg"), foreign);
  const std::string stored = files[0] == "Phone/DCIM/1.jpg" ? files[1] : files[0];
  EXPECT_EQ(stored.rfind("Phone/DCIM/1~", 0), 0u) << stored;
  EXPECT_EQ(qstest::readFile(s.saveDir() + "/" + stored), data);
  EXPECT_TRUE(checkItems(c, "Phone", {{"DCIM/1.jpg", 3000, kT}}).empty());
}

// Names a phone may hold and Windows cannot: device names, trailing dots and spaces, and two
// names that differ only in letter case. Every item is stored whole, beside the others, under the
// same path on every upload; Linux keeps the names as they are.
TEST(Upload, NamesWindowsCannotHoldAreStoredSafely) {
  TestService s;
  Client c(s.port());
  const std::vector<std::string> paths = {"CON.jpg", "aux",         "nul.tar.gz", "COM1/x.jpg", "lpt9.JPG",
                                          "a.",      "trail .mp4 ", "IMG_1.JPG",  "img_1.jpg",  "Con"};
  std::vector<std::tuple<std::string, int64_t, int64_t>> items;
  std::map<std::string, std::string> data;
  unsigned seed = 40;
  for (const auto& p : paths) {
    data[p] = qstest::randomBytes(1000 + seed, seed);
    items.emplace_back(p, static_cast<int64_t>(data[p].size()), kT);
    ++seed;
  }
  EXPECT_EQ(checkItems(c, "Phone", items).size(), paths.size());
  for (const auto& p : paths) {
    const std::string& d = data[p];
    auto r = c.post(uploadTarget(p, "Phone", 0, static_cast<int64_t>(d.size()), kT, qstest::md5Hex(d)), d);
    ASSERT_EQ(r.status, 200) << p << " " << r.body << s.logText();
  }
  EXPECT_TRUE(checkItems(c, "Phone", items).empty());
  // Each item's bytes are in a file of their own.
  std::set<std::string> stored;
  for (const auto& f : filesBelow(s.saveDir()))
    if (!qstest::serviceFile(f)) stored.insert(qstest::readFile(s.saveDir() + "/" + f));
  EXPECT_EQ(stored.size(), paths.size());
  for (const auto& p : paths) EXPECT_EQ(stored.count(data[p]), 1u) << p;
  const auto files = filesBelow(s.saveDir());
#ifdef _WIN32
  for (const char* unsafe : {"Phone/CON.jpg", "Phone/aux", "Phone/a.", "Phone/COM1/x.jpg"})
    EXPECT_EQ(std::count(files.begin(), files.end(), unsafe), 0) << unsafe;
#else
  for (const auto& p : paths) EXPECT_EQ(std::count(files.begin(), files.end(), "Phone/" + p), 1) << p;
#endif
}

TEST(Upload, StalledConnectionLetsARetryThroughInAboutThirtySeconds) {
  TestService s;
  std::string data = qstest::randomBytes(2 * kMiB);
  // A client sends half a chunk and then goes silent without closing.
  RawUpload stalled(s.port(), uploadTarget("s.bin", "P", 0, 2 * kMiB, kT), 2 * kMiB, data.substr(0, kMiB));
  std::this_thread::sleep_for(300ms);
  auto start = std::chrono::steady_clock::now();
  Client c(s.port());
  auto r = c.post(uploadTarget("s.bin", "P", 0, 2 * kMiB, kT, qstest::md5Hex(data)), data);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_LT(waited, 40s);
  EXPECT_EQ(qstest::readFile(s.saveDir() + "/P/s.bin"), data);
}

// A sender that continues files asks with "resume": each needed item then says how much of it
// its ".part" holds, also after a restart of the service, and the file goes on from there.
TEST(Upload, ResumingCheckTellsWhatEachPartHolds) {
  qstest::TempDir keep;
  const std::string saveDir = keep / "save";
  const std::string data = qstest::randomBytes(10 * kMiB, 7);
  const std::string body = R"({"dev":"P","items":[{"path":"v.mp4","size":10485760,"mtimeMs":1700000000000},)"
                           R"({"path":"w.mp4","size":5,"mtimeMs":1700000000000}],"resume":true})";
  {
    TestService::Options o;
    o.saveDir = saveDir;
    TestService s(o);
    Client c(s.port());
    ASSERT_EQ(c.post(uploadTarget("v.mp4", "P", 0, 10 * kMiB, kT), data.substr(0, 4 * kMiB)).status, 200);
    auto r = c.post("/api/check", body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body,
              R"({"need":[{"path":"v.mp4","size":10485760,"mtimeMs":1700000000000,"received":4194304},)"
              R"({"path":"w.mp4","size":5,"mtimeMs":1700000000000,"received":0}],"resume":true})"
              "\n");
    // Without the option the reply is what it always was.
    std::string plain = body;
    plain.erase(plain.find(R"(,"resume":true)"), 14);
    EXPECT_EQ(c.post("/api/check", plain).body,
              R"({"need":[{"path":"v.mp4","size":10485760,"mtimeMs":1700000000000},)"
              R"({"path":"w.mp4","size":5,"mtimeMs":1700000000000}]})"
              "\n");
  }
  TestService::Options o;
  o.saveDir = saveDir;
  TestService s(o);
  Client c(s.port());
  auto need = c.post("/api/check", body).json()["need"];
  ASSERT_EQ(need.size(), 2u);
  EXPECT_EQ(need[0]["received"], 4 * kMiB);
  // Another item of the same name and size owns nothing of that ".part".
  auto other = c.post("/api/check",
                      R"({"dev":"P","resume":true,"items":[{"path":"v.mp4","size":10485760,"mtimeMs":1}]})");
  EXPECT_EQ(other.json()["need"][0]["received"], 0) << other.body;
  auto r = c.post(uploadTarget("v.mp4", "P", 4 * kMiB, 10 * kMiB, kT, qstest::md5Hex(data)),
                  data.substr(4 * kMiB));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(qstest::readFile(saveDir + "/P/v.mp4") == data);
}

// Some browsers rename a picked photo or give it the time of picking: with its digest the
// item is held by a file of the same device with that content; never by another device's, and
// never by a file that is gone from the disk.
TEST(Upload, ContentHeldUnderAnotherNameOfTheSameDevice) {
  TestService s;
  Client c(s.port());
  const std::string data = qstest::randomBytes(300000, 9), md5 = qstest::md5Hex(data);
  ASSERT_EQ(c.post(uploadTarget("DCIM/IMG_1.jpg", "P", 0, 300000, kT, md5), data).status, 200);
  s.srv().manifest().flush();
  const std::string text = qstest::readFile(s.saveDir() + "/manifest.json");
  EXPECT_NE(text.find("\"md5\": \"" + md5 + "\""), std::string::npos) << text;
  auto ask = [&](const std::string& dev, const std::string& digest) {
    std::vector<backup::CheckItem> items{{"image (3).jpg", 300000, 1765900000000, digest}};
    std::string body = backup::encodeCheck(dev, items);
    // (the sender's own encoder knows no digests: put it in by hand)
    if (!digest.empty()) body.insert(body.rfind('}', body.size() - 3), R"(,"md5":")" + digest + "\"");
    auto r = c.post("/api/check", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["need"].size();
  };
  EXPECT_EQ(ask("P", md5), 0u);
  std::string upper = md5;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char ch) { return std::toupper(ch); });
  EXPECT_EQ(ask("P", upper), 0u);
  EXPECT_EQ(ask("P", ""), 1u);
  EXPECT_EQ(ask("P", std::string(32, '0')), 1u);
  EXPECT_EQ(ask("P", "not a digest"), 1u);
  EXPECT_EQ(ask("Q", md5), 1u);
  // Files uploaded without a digest but in order are known by content too.
  const std::string more = qstest::randomBytes(1000, 10);
  ASSERT_EQ(c.post(uploadTarget("b.png", "P", 0, 1000, kT), more).status, 200);
  s.srv().manifest().flush();
  EXPECT_NE(qstest::readFile(s.saveDir() + "/manifest.json").find(qstest::md5Hex(more)), std::string::npos);
  fs::remove(core::fsPath(s.saveDir() + "/P/DCIM/IMG_1.jpg"));
  EXPECT_EQ(ask("P", md5), 1u);
}

// An empty file is stored like any other: one chunk of nothing at offset 0.
TEST(Upload, EmptyFileIsStored) {
  TestService s;
  Client c(s.port());
  ASSERT_EQ(checkItems(c, "P", {{"empty.txt", 0, kT}}).size(), 1u);
  auto r = c.post(uploadTarget("empty.txt", "P", 0, 0, kT, "D41D8CD98F00B204E9800998ECF8427E"), "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["received"], 0);
  EXPECT_TRUE(qstest::exists(s.saveDir() + "/P/empty.txt"));
  EXPECT_EQ(fs::file_size(core::fsPath(s.saveDir() + "/P/empty.txt")), 0u);
  EXPECT_TRUE(checkItems(c, "P", {{"empty.txt", 0, kT}}).empty());
  EXPECT_EQ(c.post(uploadTarget("e2.txt", "P", 0, 0, kT), "x").status, 400);
  EXPECT_EQ(c.post(uploadTarget("e3.txt", "P", 0, 0, kT, std::string(32, 'a')), "").status, 422);
  EXPECT_FALSE(qstest::exists(s.saveDir() + "/P/e2.txt"));
  EXPECT_FALSE(qstest::exists(s.saveDir() + "/P/e3.txt"));
}

// A sender that asks with "refused" learns which items the service will not take and why
// (they are missing from "need" but not held); without it the reply is what it always was.
TEST(Upload, CheckListsRefusedItemsWhenAsked) {
  TestService s;
  Client c(s.port());
  const std::string longName = std::string(300, 'x') + ".jpg";
  struct Case {
    std::string path, reason;
  };
  const std::vector<Case> cases = {
      {"DCIM/a:b.jpg", "文件名含有电脑不支持的字符"},
      {"DCIM/a*b?.jpg", "文件名含有电脑不支持的字符"},
      {"DCIM/tab\t.jpg", "文件名含有电脑不支持的字符"},
      {"DCIM/" + longName, "文件名过长"},
      {"DCIM/../x.jpg", "文件路径不合规"},
      {"", "文件名为空"},
  };
  std::vector<backup::CheckItem> items{{"ok.jpg", 7, kT}};
  for (const auto& cs : cases) items.push_back({cs.path, 1, kT});
  const std::string plain = backup::encodeCheck("P", items);
  std::string asking = plain;
  asking.insert(asking.size() - 1, R"(,"refused":true)");
  auto r = c.post("/api/check", asking);
  ASSERT_EQ(r.status, 200) << r.body;
  const core::json j = r.json();
  ASSERT_EQ(j["need"].size(), 1u) << r.body;
  ASSERT_EQ(j["refused"].size(), cases.size()) << r.body;
  for (size_t k = 0; k < cases.size(); ++k) {
    EXPECT_EQ(j["refused"][k]["path"], cases[k].path);
    EXPECT_EQ(j["refused"][k]["size"], 1);
    EXPECT_EQ(j["refused"][k]["mtimeMs"], kT);
    EXPECT_EQ(j["refused"][k]["reason"], cases[k].reason) << cases[k].path;
  }
  // Nothing refused: an empty list, said so.
  auto none =
      c.post("/api/check", R"({"dev":"P","items":[{"path":"n.jpg","size":1,"mtimeMs":1}],"refused":true})");
  EXPECT_EQ(none.body, R"({"need":[{"path":"n.jpg","size":1,"mtimeMs":1}],"refused":[]})"
                       "\n");
  // Without asking: byte for byte the old reply, refused items simply missing from "need".
  EXPECT_EQ(c.post("/api/check", plain).body,
            R"({"need":[{"path":"ok.jpg","size":7,"mtimeMs":1700000000000}]})"
            "\n");
  // With "resume" too, both parts come.
  std::string both = asking;
  both.insert(both.size() - 1, R"(,"resume":true)");
  const core::json jb = c.post("/api/check", both).json();
  EXPECT_EQ(jb["need"][0]["received"], 0);
  EXPECT_EQ(jb["refused"].size(), cases.size());
}

// Two pages of one phone (two tabs) never write one item at once: while one writer's chunks come,
// another writer's chunk is answered 409 "busy" with what is held, and it goes on once the first
// is done or has gone quiet. Senders without a writer token are not held up.
TEST(Upload, SecondWriterOfAnItemWaits) {
  TestService s;
  Client c(s.port());
  const std::string data = qstest::randomBytes(3 * kMiB, 21), md5 = qstest::md5Hex(data);
  auto chunk = [&](const std::string& path, int k, const std::string& writer, bool last = false) {
    return c.post(uploadTarget(path, "P", k * kMiB, 3 * kMiB, kT, last ? md5 : "",
                               writer.empty() ? "" : "writer=" + writer),
                  data.substr(k * kMiB, kMiB));
  };
  ASSERT_EQ(chunk("a.mp4", 0, "tabA").status, 200);
  auto busy = chunk("a.mp4", 1, "tabB");
  EXPECT_EQ(busy.status, 409) << busy.body;
  EXPECT_EQ(busy.json()["busy"], true);
  EXPECT_EQ(busy.json()["received"], kMiB);
  // The same writer goes on; so does a sender that gives no token (as it always could).
  ASSERT_EQ(chunk("a.mp4", 1, "tabA").status, 200);
  auto again = chunk("a.mp4", 2, "tabB", true);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.json()["received"], 2 * kMiB);
  ASSERT_EQ(chunk("a.mp4", 2, "", true).status, 200);
  // Stored: the waiting writer hears so, with no "busy".
  auto after = chunk("a.mp4", 1, "tabB");
  EXPECT_EQ(after.status, 409);
  EXPECT_EQ(after.json()["received"], 3 * kMiB);
  EXPECT_FALSE(after.json().contains("busy"));
  // Also from the start: a writer that names itself is not made to send a stored file again.
  auto fromStart = chunk("a.mp4", 0, "tabC");
  EXPECT_EQ(fromStart.status, 409);
  EXPECT_EQ(fromStart.json()["received"], 3 * kMiB);
  EXPECT_EQ(qstest::readFile(s.saveDir() + "/P/a.mp4"), data);

  // A writer that goes quiet (its tab closed) holds the item only for a while.
  ASSERT_EQ(chunk("b.mp4", 0, "tabA").status, 200);
  EXPECT_EQ(chunk("b.mp4", 1, "tabB").status, 409);
  std::this_thread::sleep_for(backup::Receiver::kWriterHold + 300ms);
  ASSERT_EQ(chunk("b.mp4", 1, "tabB").status, 200);
  ASSERT_EQ(chunk("b.mp4", 2, "tabB", true).status, 200);
  EXPECT_EQ(qstest::readFile(s.saveDir() + "/P/b.mp4"), data);
}

// A file larger than the disk: a page that names itself learns the room left on the PC; other
// senders get the refusal as it always was.
TEST(Upload, FullDiskTellsAWriterTheRoomLeft) {
  TestService s;
  Client c(s.port());
  const auto free = platform::freeBytes(s.saveDir());
  ASSERT_TRUE(free.has_value());
  const std::string total = std::to_string(*free + (int64_t{1} << 40));
  const std::string q = "/api/upload?path=huge.bin&dev=P&offset=0&total=" + total + "&mtime=1";
  auto plain = c.post(q, "A");
  EXPECT_EQ(plain.status, 507);
  EXPECT_EQ(plain.body, R"({"error":"磁盘空间不足","ok":false})"
                        "\n");
  auto named = c.post(q + "&writer=tab1", "A");
  EXPECT_EQ(named.status, 507);
  EXPECT_EQ(named.json()["error"], "磁盘空间不足");
  EXPECT_EQ(named.json()["ok"], false);
  ASSERT_TRUE(named.json()["free"].is_number_integer()) << named.body;
  EXPECT_GT(named.json()["free"].get<int64_t>(), 0);
}

// A sender that asks with "sameSize" learns which needed items a stored file of the same device
// has the size of (only those can be held by content, so only those are worth hashing); one
// that asks with "uploadMany" learns the batch route's caps. Without asking, the reply is byte
// for byte what it always was.
TEST(Upload, CheckTellsSameSizeAndTheBatchRouteWhenAsked) {
  TestService s;
  Client c(s.port());
  const std::string a = qstest::randomBytes(300000, 3), b = qstest::randomBytes(5000, 4);
  ASSERT_EQ(c.post(uploadTarget("DCIM/a.jpg", "P", 0, 300000, kT, qstest::md5Hex(a)), a).status, 200);
  ASSERT_EQ(c.post(uploadTarget("b.jpg", "Q", 0, 5000, kT, qstest::md5Hex(b)), b).status, 200);
  ASSERT_EQ(c.post(uploadTarget("empty.txt", "P", 0, 0, kT, qstest::md5Hex("")), "").status, 200);
  struct Case {
    std::string dev, path;
    int64_t size, mtime;
    bool sameSize;
  };
  const std::vector<Case> cases = {
      {"P", "DCIM/a.jpg", 300000, kT + 86400000, true},  // re-picked with a new time
      {"P", "IMG_0001 (2).jpg", 300000, kT, true},       // renamed copy
      {"P", "c.jpg", 300001, kT, false},
      {"P", "d.jpg", 5000, kT, false},  // only another device has that size
      {"Q", "e.jpg", 5000, kT, true},
      {"Q", "f.jpg", 300000, kT, false},
      {"P", "g.txt", 0, kT, false},  // every empty file is its own
  };
  for (const auto& cs : cases) {
    const std::string item = R"({"path":")" + cs.path + R"(","size":)" + std::to_string(cs.size) +
                             R"(,"mtimeMs":)" + std::to_string(cs.mtime);
    const std::string body = R"({"dev":")" + cs.dev + R"(","items":[)" + item + "}]";
    EXPECT_EQ(c.post("/api/check", body + "}").body, R"({"need":[)" + item + "}]}\n") << cs.path;
    EXPECT_EQ(c.post("/api/check", body + R"(,"sameSize":true})").body,
              R"({"need":[)" + item + R"(,"sameSize":)" + (cs.sameSize ? "true" : "false") +
                  R"(}],"sameSize":true})"
                  "\n")
        << cs.path;
  }
  // Held items are not listed; the batch route is told with its caps, beside the other members.
  const std::string held =
      R"({"dev":"P","items":[{"path":"DCIM/a.jpg","size":300000,"mtimeMs":1700000000000}])";
  EXPECT_EQ(c.post("/api/check", held + R"(,"sameSize":true,"uploadMany":true,"resume":true})").body,
            R"({"need":[],"resume":true,"sameSize":true,"uploadMany":{"maxBytes":4194304,"maxFiles":64}})"
            "\n");
  EXPECT_EQ(c.post("/api/check", held + R"(,"sameSize":false,"uploadMany":false})").body, "{\"need\":[]}\n");
}
