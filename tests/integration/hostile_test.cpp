// Requests a hostile or unlucky client sends: each gets a clear answer, and no stored byte
// changes.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <map>

#include "backup/check_request.hpp"
#include "platform/error_text.hpp"
#include "support/support.hpp"

using qstest::Client;
using qstest::TestService;
using qstest::uploadTarget;
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr int64_t kT = 1700000000000;

// Every file below dir with its bytes.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(core::fsPath(dir)))
    if (e.is_regular_file())
      out[qstest::genericUtf8(fs::relative(e.path(), core::fsPath(dir)))] =
          qstest::readFile(core::utf8Of(e.path()));
  return out;
}

// Files that were there are still there with the same bytes (the manifest may gain entries).
void expectKept(const std::map<std::string, std::string>& before, const std::string& dir,
                const std::string& what) {
  auto now = snapshot(dir);
  for (const auto& [rel, bytes] : before) {
    if (qstest::serviceFile(rel)) continue;
    auto it = now.find(rel);
    ASSERT_NE(it, now.end()) << what << ": " << rel << " is gone";
    EXPECT_TRUE(it->second == bytes) << what << ": " << rel << " changed";
  }
}

void upload(Client& c, const std::string& path, const std::string& dev, const std::string& data,
            const std::string& extra = "") {
  auto r = c.post(
      uploadTarget(path, dev, 0, static_cast<int64_t>(data.size()), kT, qstest::md5Hex(data), extra), data);
  ASSERT_EQ(r.status, 200) << path << ": " << r.body;
}

core::json need(Client& c, const std::string& dev, const std::string& path, int64_t size,
                int64_t mtime = kT) {
  auto r = c.post("/api/check", backup::encodeCheck(dev, {{path, size, mtime}}));
  EXPECT_EQ(r.status, 200) << r.body;
  return r.json()["need"];
}

std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// One raw exchange: sends text, then reads until the server closes (or the limit passes).
std::string rawExchange(int port, const std::string& text, bool halfClose = false) {
  asio::io_context ioc;
  asio::ip::tcp::socket s(ioc);
  s.connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)});
  boost::system::error_code ec;
  asio::write(s, asio::buffer(text), ec);
  if (halfClose) s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  std::string got;
  char buf[4096];
  for (;;) {
    size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    got.append(buf, n);
  }
  return got;
}

}  // namespace

TEST(Hostile, RequestsThatChangeNothingStored) {
  TestService s;
  Client c(s.port());
  const std::string photo = qstest::randomBytes(5000, 1);
  upload(c, "DCIM/IMG_1.jpg", "P", photo);
  const auto before = snapshot(s.saveDir());
  const std::string q = "/api/upload?";
  const std::string big = std::to_string(int64_t{1} << 62);
  struct Case {
    const char* what;
    std::string method, target, body;
    int status;
    std::string error;  // exact, or a prefix when it ends in ": "
  } cases[] = {
      {"deep JSON in a check", "POST", "/api/check",
       R"({"dev":"P","items":[{"path":"a.jpg","size":)" + nested(100000) + "}]}", 400, "请求解析失败: "},
      {"deep JSON in an announcement", "POST", "/api/pc/request",
       R"({"from":"x","files":)" + nested(100000) + "}", 400, "请求解析失败"},
      {"NUL in a path", "POST", q + "path=DCIM/IMG_1.jpg%00.x&dev=P&offset=0&total=5&mtime=1", "AAAAA", 400,
       "参数非法"},
      {"a control character", "POST", q + "path=DCIM/IMG_1.jpg%0A&dev=P&offset=0&total=5&mtime=1", "AAAAA",
       400, "参数非法"},
      {"DEL", "POST", q + "path=DCIM/IMG%7F.jpg&dev=P&offset=0&total=5&mtime=1", "AAAAA", 400, "参数非法"},
      {"bytes that are not UTF-8", "POST", q + "path=DCIM/IMG%FF.jpg&dev=P&offset=0&total=5&mtime=1", "AAAAA",
       400, "参数非法"},
      {"a folder name no disk holds", "POST",
       q + "path=" + std::string(300, 'd') + "/x.jpg&dev=P&offset=0&total=5&mtime=1", "AAAAA", 400,
       "参数非法"},
      {"a chunk past offset 0 with nothing before it", "POST",
       q + "path=DCIM/IMG_1.jpg&dev=P&offset=4294967295&total=4294967296&mtime=1", "A", 409, "续传位置不符"},
      {"a chunk into another item's file", "POST",
       q + "path=DCIM/IMG_1.jpg&dev=P&offset=100&total=5000&mtime=9", "A", 409, "续传位置不符"},
      {"a file larger than the disk", "POST", q + "path=huge.bin&dev=P&offset=0&total=" + big + "&mtime=1",
       "A", 507, "磁盘空间不足"},
      {"offset and length past 2^63", "POST",
       q + "path=x.bin&dev=P&offset=9223372036854775806&total=9223372036854775807&mtime=1", "AAAAA", 400,
       "数据超出文件总长"},
      {"a size past 2^63 in a check", "POST", "/api/check",
       R"({"dev":"P","items":[{"path":"a.jpg","size":18446744073709551616,"mtimeMs":1}]})", 400,
       "请求解析失败: "},
      {"a total past 2^63", "POST", q + "path=a.jpg&dev=P&offset=0&total=99999999999999999999&mtime=1", "A",
       400, "total 参数错误"},
      {"a check read with GET", "GET", "/api/check", "", 405, "仅支持 POST"},
      {"a foreign web page", "POST", "/api/check", R"({"dev":"P","items":[]})", 403,
       "拒绝来自其他网站或主机名的请求"},
  };
  for (const auto& cs : cases) {
    Client cl(s.port());
    std::vector<std::pair<std::string, std::string>> headers;
    if (std::string(cs.what) == "a foreign web page")
      headers = {{"Origin", "http://evil.example"}, {"Content-Type", "text/plain"}};
    auto r = cl.request(cs.method, cs.target, cs.body, headers);
    EXPECT_EQ(r.status, cs.status) << cs.what << ": " << r.body.substr(0, 300);
    EXPECT_LT(r.body.size(), 300u) << cs.what;  // never the input echoed back
    auto j = r.json();
    EXPECT_EQ(j["ok"], false) << cs.what;
    const std::string err = j["error"].is_string() ? j["error"].get<std::string>() : "";
    if (cs.error.size() >= 2 && cs.error.substr(cs.error.size() - 2) == ": ")
      EXPECT_EQ(err.rfind(cs.error, 0), 0u) << cs.what << ": " << err;
    else
      EXPECT_EQ(err, cs.error) << cs.what;
    if (cs.status == 409) {
      EXPECT_EQ(j["received"], 0) << cs.what;
    }
    expectKept(before, s.saveDir(), cs.what);
  }
  // Names that were refused are left out of a check, and the items after them still answered.
  auto r = c.post("/api/check", backup::encodeCheck("P", {{std::string("DCIM/IMG_1.jpg\0.x", 17), 5, kT},
                                                          {"DCIM/\x01.jpg", 5, kT},
                                                          {"DCIM/new.jpg", 5, kT}}));
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(r.json()["need"].size(), 1u);
  EXPECT_EQ(r.json()["need"][0]["path"], "DCIM/new.jpg");
  // The service still stands and holds what it held.
  EXPECT_TRUE(need(c, "P", "DCIM/IMG_1.jpg", 5000).empty());
  EXPECT_EQ(qstest::readFile(s.saveDir() + "/P/DCIM/IMG_1.jpg"), photo);
}

TEST(Hostile, DeviceNamesWithControlCharactersAreMadeSafe) {
  TestService s;
  Client c(s.port());
  upload(c, "a.jpg", std::string("Ph\0one\x01", 7), "abc");
  EXPECT_EQ(qstest::readFile(s.saveDir() + "/Ph_one_/a.jpg"), "abc");
}

// A phone file named like the service's own files is stored beside them: an upload in progress
// never truncates it, and the manifest never collides with it.
TEST(Hostile, TheServicesOwnNamesAreNeverGivenToStoredFiles) {
  {
    TestService s;
    Client c(s.port());
    const std::string partNamed = qstest::randomBytes(3000, 2);
    upload(c, "Download/v.mp4.part", "P", partNamed);
    const auto before = snapshot(s.saveDir());
    EXPECT_FALSE(qstest::exists(s.saveDir() + "/P/Download/v.mp4.part"));
    // Now the real v.mp4 arrives in two chunks, with a pause between them.
    const std::string video = qstest::randomBytes(4000, 3);
    ASSERT_EQ(c.post(uploadTarget("Download/v.mp4", "P", 0, 4000, kT), video.substr(0, 2000)).status, 200);
    expectKept(before, s.saveDir(), "while v.mp4 arrives");
    ASSERT_EQ(
        c.post(uploadTarget("Download/v.mp4", "P", 2000, 4000, kT, qstest::md5Hex(video)), video.substr(2000))
            .status,
        200);
    expectKept(before, s.saveDir(), "after v.mp4 arrived");
    EXPECT_EQ(qstest::readFile(s.saveDir() + "/P/Download/v.mp4"), video);
    EXPECT_TRUE(need(c, "P", "Download/v.mp4.part", 3000).empty());
    EXPECT_TRUE(need(c, "P", "Download/v.mp4", 4000).empty());
  }
  for (const char* name : {"manifest.json", "manifest.json.tmp", "MANIFEST.JSON", ".quillsafe-verify.json",
                           ".quillsafe-verify.json.tmp", ".quillsafe-manifest.journal"}) {
    TestService s(TestService::Options{.naming = "original"});
    Client c(s.port());
    upload(c, "first.jpg", "P", "first");
    s.srv().manifest().flush();
    const std::string fake = "{\"not\": \"the manifest\"}";
    upload(c, name, "P", fake);
    upload(c, "manifest.json/inside.jpg", "P", "inside");
    s.srv().manifest().flush();
    auto m = core::json::parse(qstest::readFile(s.saveDir() + "/manifest.json"), nullptr, false);
    ASSERT_TRUE(m.is_object()) << name;
    EXPECT_EQ(m.size(), 3u) << name;
    EXPECT_TRUE(m.contains("first.jpg")) << name;
    EXPECT_TRUE(need(c, "P", name, static_cast<int64_t>(fake.size())).empty()) << name;
    EXPECT_TRUE(need(c, "P", "manifest.json/inside.jpg", 6).empty()) << name;
    EXPECT_TRUE(need(c, "P", "first.jpg", 5).empty()) << name;
  }
}

TEST(Hostile, ChunksOnlyContinueTheirOwnFile) {
  TestService s(TestService::Options{.naming = "original"});
  Client c(s.port());
  const std::string a = qstest::randomBytes(6000, 4), b = qstest::randomBytes(6000, 5);
  // Item a (phone A) starts; item b of the same name from phone B tries to write on at a's end.
  ASSERT_EQ(c.post(uploadTarget("x.jpg", "A", 0, 6000, kT), a.substr(0, 3000)).status, 200);
  auto r = c.post(uploadTarget("x.jpg", "B", 3000, 6000, kT), b.substr(3000));
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(r.json()["received"], 0);
  // a asks beyond what it sent: told where to go on from.
  r = c.post(uploadTarget("x.jpg", "A", 4000, 6000, kT), a.substr(4000));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json()["received"], 3000);
  // It goes on from there, and b starts over from 0 beside it.
  ASSERT_EQ(c.post(uploadTarget("x.jpg", "A", 3000, 6000, kT, qstest::md5Hex(a)), a.substr(3000)).status,
            200);
  ASSERT_EQ(c.post(uploadTarget("x.jpg", "B", 0, 6000, kT, qstest::md5Hex(b)), b).status, 200);
  std::vector<std::string> contents;
  for (auto& [rel, bytes] : snapshot(s.saveDir()))
    if (!qstest::serviceFile(rel)) contents.push_back(bytes);
  ASSERT_EQ(contents.size(), 2u);
  EXPECT_TRUE((contents[0] == a && contents[1] == b) || (contents[0] == b && contents[1] == a));
  // A last chunk sent again after its answer was lost: the file is whole already.
  r = c.post(uploadTarget("x.jpg", "A", 3000, 6000, kT, qstest::md5Hex(a)), a.substr(3000));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json()["received"], 6000);
}

TEST(Hostile, ReservationsExpireAfterAnHour) {
  TestService s;
  Client c(s.port());
  std::vector<backup::CheckItem> items;
  for (int i = 0; i < 1000; ++i) items.push_back({"n/" + std::to_string(i) + ".jpg", 9, kT});
  ASSERT_EQ(c.post("/api/check", backup::encodeCheck("P", items)).status, 200);
  EXPECT_EQ(s.srv().receiver().claimCount(), 1000u);
  // An hour later they are forgotten.
  auto later = core::Clock::now() + backup::Receiver::kIdle + std::chrono::minutes(1);
  s.srv().time().clock = [later] { return later; };
  s.srv().receiver().expireIdle();
  EXPECT_EQ(s.srv().receiver().claimCount(), 0u);
}

TEST(Hostile, NamesThatDoNotFitAreStoredSomewhereThatDoes) {
  TestService s;
  Client c(s.port());
  for (size_t len : {250u, 251u, 255u}) {
    std::string name = "DCIM/" + std::string(len - 4, 'n') + ".jpg";
    std::string data = qstest::randomBytes(2000 + len, static_cast<unsigned>(len));
    ASSERT_EQ(need(c, "P", name, static_cast<int64_t>(data.size())).size(), 1u) << len;
    // In two chunks, so the ".part" has to exist between them.
    ASSERT_EQ(c.post(uploadTarget(name, "P", 0, static_cast<int64_t>(data.size()), kT), data.substr(0, 1000))
                  .status,
              200)
        << len;
    auto r =
        c.post(uploadTarget(name, "P", 1000, static_cast<int64_t>(data.size()), kT, qstest::md5Hex(data)),
               data.substr(1000));
    ASSERT_EQ(r.status, 200) << len << ": " << r.body;
    EXPECT_TRUE(need(c, "P", name, static_cast<int64_t>(data.size())).empty()) << len;
  }
  // A stored file where a folder would go: the files below go to that folder's clash form.
  upload(c, "Notes", "P", "a note, stored first");
  upload(c, "Notes/x.jpg", "P", "x");
  upload(c, "Notes/y.jpg", "P", "y");
  EXPECT_EQ(qstest::readFile(s.saveDir() + "/P/Notes"), "a note, stored first");
  EXPECT_TRUE(need(c, "P", "Notes/x.jpg", 1).empty());
  EXPECT_TRUE(need(c, "P", "Notes/y.jpg", 1).empty());
  int notesFolders = 0;
  for (auto& e : fs::directory_iterator(s.saveDir() + "/P"))
    if (e.is_directory() && e.path().filename().string().rfind("Notes~", 0) == 0) ++notesFolders;
  EXPECT_EQ(notesFolders, 1);
}

// A save directory that cannot take the file: the system's own reason, not a made-up one.
TEST(Hostile, AnUnwritableSaveDirectoryGivesTheRealReason) {
  TestService s;
  fs::remove_all(s.saveDir());
  qstest::writeFile(s.saveDir(), "a file where the save directory was");
  Client c(s.port());
  auto r = c.post(uploadTarget("DCIM/a.jpg", "P", 0, 3, kT), "abc");
  EXPECT_EQ(r.status, 500);
  // (Linux: "Not a directory"; Windows: its own text for the error, in the user's language.)
  EXPECT_EQ(r.json()["error"],
            "无法创建文件: " + platform::errorText(std::make_error_code(std::errc::not_a_directory)))
      << r.body;
  EXPECT_EQ(qstest::readFile(s.saveDir()), "a file where the save directory was");
}

TEST(Hostile, OversizedHeadsAndBodiesAreAnsweredBeforeClosing) {
  TestService s;
  // A head over 64 KiB: 431, not a silent drop.
  std::string head =
      "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(70000, 'h') + "\r\n\r\n";
  std::string got = rawExchange(s.port(), head);
  EXPECT_EQ(got.rfind("HTTP/1.1 431", 0), 0u) << got.substr(0, 80);
  // A chunk over 32 MiB with "Connection: close": the client still reads the 413.
  std::string req = "POST " + uploadTarget("big.bin", "P", 0, int64_t{1} << 30, kT) +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                    std::to_string((32 << 20) + 1) + "\r\n\r\n" + std::string((32 << 20) + 1, 'z');
  got = rawExchange(s.port(), req);
  EXPECT_EQ(got.rfind("HTTP/1.1 413", 0), 0u) << got.substr(0, 80);
  EXPECT_NE(got.find("数据块过大"), std::string::npos);
  EXPECT_FALSE(qstest::exists(s.saveDir() + "/P/big.bin.part"));
}

// An announcement longer than any a sender can write is refused for good, before a byte of it is
// read; one that would fit, but not while others fill the room, is asked to come back later.
TEST(Hostile, AnAnnouncementTooLargeForAnyRequestIsRefusedAsSuch) {
  TestService s;
  const auto declared = [&](int64_t length) {
    return rawExchange(
        s.port(),
        "POST /api/pc/request HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
            std::to_string(length) + "\r\n\r\n{\"from\":\"A\",",
        true);
  };
  for (int64_t length : {int64_t{1} << 30, (int64_t{32} << 20) + 1}) {
    const std::string got = declared(length);
    EXPECT_EQ(got.rfind("HTTP/1.1 413", 0), 0u) << length << ": " << got.substr(0, 80);
    EXPECT_NE(got.find("\"error\":\"请求过大\""), std::string::npos) << length << ": " << got;
  }
  Client c(s.port());
  for (int i = 0; i < 64; ++i)
    ASSERT_EQ(c.post("/api/pc/request", R"({"from":"A","files":[{"path":"a","size":1}]})").status, 200) << i;
  auto r = c.post("/api/pc/request", R"({"from":"A","files":[{"path":"a","size":1}]})");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.json()["error"], "传输请求过多，请稍后再试");
  EXPECT_EQ(declared(int64_t{1} << 30).rfind("HTTP/1.1 413", 0), 0u);
}

TEST(Hostile, ForeignPagesAndRebindingNamesAreTurnedAway) {
  TestService s;
  const std::string p = std::to_string(s.port());
  s.srv().router().setHostName("MyPC");
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    int want;
  } cases[] = {
      {"a phone: an address, no Origin", {{"Host", "192.168.1.10:" + p}}, 200},
      {"localhost", {{"Host", "localhost:" + p}}, 200},
      {"an IPv6 address", {{"Host", "[fe80::1]:" + p}}, 200},
      {"this machine's name", {{"Host", "mypc:" + p}}, 200},
      {"its .local name", {{"Host", "MyPC.local"}}, 200},
      {"its own page", {{"Host", "127.0.0.1:" + p}, {"Origin", "http://127.0.0.1:" + p}}, 200},
      {"another web site", {{"Host", "127.0.0.1:" + p}, {"Origin", "http://evil.example"}}, 403},
      {"another port", {{"Host", "127.0.0.1:" + p}, {"Origin", "http://127.0.0.1:1"}}, 403},
      {"a sandboxed page", {{"Host", "127.0.0.1:" + p}, {"Origin", "null"}}, 403},
      {"a rebound name", {{"Host", "evil.example:" + p}}, 403},
      {"a name ending like an address", {{"Host", "1.2.3.4.evil.example"}}, 403},
      {"a port that is not one", {{"Host", "127.0.0.1:80x"}}, 403},
  };
  for (const auto& cs : cases) {
    for (const char* route : {"/api/ping", "/api/check"}) {
      Client cl(s.port());
      auto r = cl.request("POST", route, R"({"dev":"P","items":[]})", cs.headers);
      EXPECT_EQ(r.status, cs.want) << cs.what << " " << route;
    }
  }
}

TEST(Hostile, UnknownPathsFromTheLanAreNotFound) {
  if (!qstest::haveLanAddress()) GTEST_SKIP() << "needs the test namespace's LAN address";
  TestService s;
  Client lan(s.port(), "127.0.0.1", qstest::kLanAddress);
  for (const char* path : {"/robots.txt", "/api/nothing", "/index.html"}) {
    auto r = lan.get(path);
    EXPECT_EQ(r.status, 404) << path;
  }
  EXPECT_EQ(lan.get("/").status, 403);  // the page is this PC's
}

// With more LAN connections open than the service takes, this PC's own page still gets in at
// once, and so does a phone: the longest-idle connection makes room.
TEST(Hostile, LoopbackAndPhonesGetInWhileTheLanFloods) {
  if (!qstest::haveLanAddress()) GTEST_SKIP() << "needs the test namespace's LAN address";
  TestService s(TestService::Options{.limits = {.maxConnections = 24, .localReserve = 4}});
  asio::io_context ioc;
  std::vector<asio::ip::tcp::socket> flood;
  for (int i = 0; i < 60; ++i) {
    flood.emplace_back(ioc);
    auto& sock = flood.back();
    sock.open(asio::ip::tcp::v4());
    sock.bind({asio::ip::make_address(qstest::kLanAddress), 0});
    sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(s.port())});
  }
  auto start = std::chrono::steady_clock::now();
  Client local(s.port());
  EXPECT_EQ(local.get("/api/ping").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  Client phone(s.port(), "127.0.0.1", qstest::kLanAddress);
  EXPECT_EQ(need(phone, "P", "a.jpg", 3).size(), 1u);
  auto r = phone.post(uploadTarget("a.jpg", "P", 0, 3, kT, qstest::md5Hex("abc")), "abc");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_NE(s.logText().find("HTTP 连接数已达上限"), std::string::npos);
  size_t logged = 0;
  for (size_t at = s.logText().find("HTTP 连接数已达上限"); at != std::string::npos;
       at = s.logText().find("HTTP 连接数已达上限", at + 1))
    ++logged;
  EXPECT_EQ(logged, 1u);  // once, not once per connection
}
