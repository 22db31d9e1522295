// The Windows program under wine, driven from here over real sockets: a phone backup end to end
// and PC-to-PC with a Linux copy in both directions. Built into the Linux tests when the test
// script made the Windows build (QS_WINDOWS_EXE); skipped otherwise.
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "backup/check_request.hpp"
#include "platform/network.hpp"
#include "support/support.hpp"
#include "support/tls_server.hpp"
#include "transfer/send.hpp"

using namespace std::chrono_literals;
using qstest::Client;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kT = 1700000000000;

// A path of this machine as the Windows program sees it (wine's Z: drive is the root).
std::string winPath(std::string p) {
  for (auto& c : p)
    if (c == '/') c = '\\';
  return "Z:" + p;
}

// What every Windows program of the tests runs with: the run's prefix, a UTF-8 locale.
std::map<std::string, std::string> wineEnvironment() {
  const char* prefix = std::getenv("QS_WINEPREFIX");
  return {{"WINEPREFIX", prefix ? prefix : fs::path(QS_WINDOWS_EXE).parent_path().string() + "/wineprefix"},
          {"LANG", "C.UTF-8"}};
}

// A copy of the Windows program in a folder of its own (a Chinese name with a space), started and
// stopped at will on one save directory.
class WindowsProgram {
 public:
  WindowsProgram() {
    const std::string dir = prog_ / "备份 程序";
    fs::create_directories(core::fsPath(dir));
    exe_ = dir + "/quillsafe-server.exe";
    fs::copy_file(QS_WINDOWS_EXE, core::fsPath(exe_));
    save_ = work_ / "保存 目录";
    port_ = qstest::freePort();
    udpPort_ = qstest::freePort();
    qstest::writeFile(work_ / "config.json", "{\"udpPort\": " + std::to_string(udpPort_) + "}");
  }
  ~WindowsProgram() { quit(); }

  bool start(std::map<std::string, std::string> env = {}) {
    env.merge(wineEnvironment());
    proc_ = std::make_unique<qstest::Proc>(
        std::vector<std::string>{QS_WINE_RUN, exe_, "-port", std::to_string(port_), "-dir", winPath(save_),
                                 "-cfg", winPath(work_ / "config.json")},
        work_.path(), env);
    return qstest::waitForPort(port_, 60s);
  }
  // The orderly way out (the local quit request): the manifest is written on the way.
  std::optional<int> quit() {
    if (!proc_) return std::nullopt;
    try {
      Client(port_).post("/api/quit");
    } catch (const std::exception&) {
    }
    auto code = proc_->wait(20s);
    proc_.reset();
    return code;
  }
  // The exit status of the copy started here, once it has ended by itself.
  std::optional<int> waitExit(std::chrono::milliseconds limit) {
    auto code = proc_->wait(limit);
    if (code) proc_.reset();
    return code;
  }
  // Stops a copy that another one started (after an upgrade): the quit request, then the port
  // falls silent.
  bool quitStartedCopy() {
    try {
      Client(port_).post("/api/quit");
    } catch (const std::exception&) {
    }
    for (int i = 0; i < 200; ++i) {
      if (!qstest::waitForPort(port_, 50ms)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  int port() const { return port_; }
  int udpPort() const { return udpPort_; }
  const std::string& exe() const { return exe_; }
  const std::string& save() const { return save_; }
  std::string log() const { return qstest::readFile(prog_ / "备份 程序/server.log"); }
  qstest::TempDir& work() { return work_; }

 private:
  qstest::TempDir prog_, work_;
  std::string exe_, save_;
  int port_ = 0, udpPort_ = 0;
  std::unique_ptr<qstest::Proc> proc_;
};

bool haveWindowsProgram() { return std::string(QS_WINDOWS_EXE).size() > 0; }

// Installs a test CA into the prefix's root store with the Windows test tree's own tool.
bool trustInWine(const std::string& caFile) {
  const std::string tool = (fs::path(QS_WINDOWS_EXE).parent_path() / "tests/trust_test_ca.exe").string();
  qstest::TempDir cwd;
  qstest::Proc p({QS_WINE_RUN, tool, winPath(caFile)}, cwd.path(), wineEnvironment());
  return p.wait(60s) == 0;
}

// Polls until pred holds or the time is up.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(200ms))
    if (pred()) return true;
  return pred();
}

core::json needOf(Client& c, const std::string& dev, const std::vector<backup::CheckItem>& items) {
  auto r = c.post("/api/check", backup::encodeCheck(dev, items));
  EXPECT_EQ(r.status, 200) << r.body;
  return r.json()["need"];
}

// Uploads data in chunks of at most chunk bytes, the last one with the MD5 of the whole.
int uploadInChunks(Client& c, const std::string& path, const std::string& dev, const std::string& data,
                   size_t chunk) {
  size_t off = 0;
  do {
    const size_t n = std::min(chunk, data.size() - off);
    const bool last = off + n == data.size();
    auto r =
        c.post(qstest::uploadTarget(path, dev, static_cast<int64_t>(off), static_cast<int64_t>(data.size()),
                                    kT, last ? qstest::md5Hex(data) : ""),
               data.substr(off, n));
    if (r.status != 200) return r.status;
    off += n;
  } while (off < data.size());
  return 200;
}

core::json waitJob(Client& c, std::chrono::milliseconds limit = 60s) {
  auto until = std::chrono::steady_clock::now() + limit;
  core::json job;
  while (std::chrono::steady_clock::now() < until) {
    job = c.get("/api/send-status").json()["job"];
    if (job.is_object() &&
        (job["status"] == "done" || job["status"] == "failed" || job["status"] == "cancelled"))
      return job;
    std::this_thread::sleep_for(100ms);
  }
  return job;
}

}  // namespace

TEST(WindowsProgram, BacksAPhoneUpEndToEnd) {
  if (!haveWindowsProgram()) GTEST_SKIP() << "no Windows build in this run (the test script makes one)";
  WindowsProgram w;
  ASSERT_TRUE(w.start()) << w.log();

  // Discovery answers with the program's own port.
  {
    boost::asio::io_context ioc;
    boost::asio::ip::udp::socket sock(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    sock.send_to(boost::asio::buffer(std::string("QUILLSAFE_DISCOVER_V1")),
                 {boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(w.udpPort())});
    ASSERT_TRUE(platform::waitReadable(sock.native_handle(), 5000)) << "no discovery answer";
    char buf[1024];
    const size_t n = sock.receive(boost::asio::buffer(buf));
    auto j = core::json::parse(std::string(buf, n), nullptr, false);
    EXPECT_EQ(j["port"], w.port()) << std::string(buf, n);
    EXPECT_EQ(j["type"], "quillsafe-server");
  }

  // A phone's files: a large one in chunks, a Chinese folder, a path far past 260 characters,
  // names Windows cannot hold, and two names that differ only in case.
  std::string deep = "DCIM";
  for (int i = 0; i < 8; ++i) deep += "/" + std::string(40, static_cast<char>('a' + i));
  std::map<std::string, std::string> files{
      {"DCIM/Camera/VID_0001.mp4", qstest::randomBytes((5 << 20) + 123, 1)},
      {"DCIM/相册/照片 1.jpg", qstest::randomBytes(4000, 2)},
      {deep + "/IMG_DEEP.jpg", qstest::randomBytes(3000, 3)},
      {"CON.jpg", qstest::randomBytes(1000, 4)},
      {"Download/aux.txt.", qstest::randomBytes(1001, 5)},
      {"DCIM/IMG_1.JPG", qstest::randomBytes(1002, 6)},
      {"DCIM/img_1.jpg", qstest::randomBytes(1003, 7)},
  };
  std::vector<backup::CheckItem> items;
  for (const auto& [p, d] : files) items.push_back({p, static_cast<int64_t>(d.size()), kT});
  Client c(w.port());
  EXPECT_EQ(needOf(c, "Pixel", items).size(), files.size());
  for (const auto& [p, d] : files) ASSERT_EQ(uploadInChunks(c, p, "Pixel", d, 2 << 20), 200) << p << w.log();
  EXPECT_TRUE(needOf(c, "Pixel", items).empty());
  EXPECT_EQ(c.get("/api/ping").json()["fileCount"], static_cast<int64_t>(files.size()));

  // On the disk: every item's bytes in a file of its own, nothing under a name Windows refuses.
  std::map<std::string, std::string> stored;
  for (auto& e : fs::recursive_directory_iterator(core::fsPath(w.save())))
    if (e.is_regular_file() && !qstest::serviceFile(qstest::genericUtf8(e.path().filename())))
      stored[qstest::genericUtf8(fs::relative(e.path(), core::fsPath(w.save())))] =
          qstest::readFile(core::utf8Of(e.path()));
  EXPECT_EQ(stored.size(), files.size());
  for (const auto& [p, d] : files) {
    int copies = 0;
    for (const auto& [rel, bytes] : stored) copies += bytes == d;
    EXPECT_EQ(copies, 1) << p;
  }
  EXPECT_EQ(stored.count("Pixel/DCIM/相册/照片 1.jpg"), 1u);
  EXPECT_EQ(stored.count("Pixel/" + deep + "/IMG_DEEP.jpg"), 1u);
  EXPECT_EQ(stored.count("Pixel/CON.jpg"), 0u);

  // An orderly stop writes the manifest; after a restart everything is still held.
  EXPECT_EQ(w.quit(), 0) << w.log();
  EXPECT_NE(qstest::readFile(w.save() + "/manifest.json").find("VID_0001.mp4"), std::string::npos);
  ASSERT_TRUE(w.start()) << w.log();
  Client again(w.port());
  EXPECT_TRUE(needOf(again, "Pixel", items).empty()) << w.log();
  EXPECT_EQ(w.quit(), 0);
}

TEST(WindowsProgram, SendsToAndReceivesFromALinuxCopy) {
  if (!haveWindowsProgram()) GTEST_SKIP() << "no Windows build in this run (the test script makes one)";
  qstest::TestService linux;
  WindowsProgram w;
  ASSERT_TRUE(w.start()) << w.log();
  qstest::TempDir src;
  const std::string big = qstest::randomBytes((9 << 20) + 7, 11), small = qstest::randomBytes(500, 12);
  qstest::writeFile(src / "Trip/day 1/big.mov", big);
  qstest::writeFile(src / "Trip/说明.txt", small);

  // Linux to Windows.
  Client cl(linux.port()), cw(w.port());
  auto body =
      core::json{{"peer", "127.0.0.1:" + std::to_string(w.port())}, {"paths", {src / "Trip"}}, {"note", ""}};
  auto r = cl.post("/api/send", body.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  auto job = waitJob(cl);
  ASSERT_EQ(job["status"], "done") << job.dump() << w.log();
  const std::string atWindows = w.save() + "/" + transfer::selfName() + "/Trip";
  EXPECT_EQ(qstest::readFile(atWindows + "/day 1/big.mov"), big);
  EXPECT_EQ(qstest::readFile(atWindows + "/说明.txt"), small);

  // Windows to Linux: the folder named the Windows way.
  body = core::json{{"peer", "127.0.0.1:" + std::to_string(linux.port())},
                    {"paths", {winPath(src / "Trip")}},
                    {"note", ""}};
  r = cw.post("/api/send", body.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  job = waitJob(cw);
  ASSERT_EQ(job["status"], "done") << job.dump() << w.log();
  bool found = false;
  for (auto& e : fs::recursive_directory_iterator(core::fsPath(linux.saveDir())))
    if (e.is_regular_file() && e.path().filename() == "big.mov") {
      found = true;
      EXPECT_EQ(qstest::genericUtf8(fs::relative(e.path(), core::fsPath(linux.saveDir())))
                    .ends_with("/Trip/day 1/big.mov"),
                true);
      EXPECT_EQ(qstest::readFile(core::utf8Of(e.path())), big);
    }
  EXPECT_TRUE(found) << linux.logText();
  EXPECT_EQ(w.quit(), 0);
}

// Only the phone's routes answer a request from the LAN; the PC's own controls stay local.
TEST(WindowsProgram, LocalControlsStayLocal) {
  if (!haveWindowsProgram()) GTEST_SKIP() << "no Windows build in this run (the test script makes one)";
  if (!qstest::haveLanAddress()) GTEST_SKIP() << "needs the test script's namespace (its LAN address)";
  WindowsProgram w;
  ASSERT_TRUE(w.start()) << w.log();
  Client lan(w.port(), qstest::kLanAddress, qstest::kLanAddress);
  EXPECT_EQ(lan.get("/api/ping").status, 200);
  for (const char* local : {"/api/stats", "/api/config", "/api/browse", "/api/send-status"})
    EXPECT_EQ(lan.get(local).status, 403) << local;
  EXPECT_EQ(lan.post("/api/quit").status, 403);
  EXPECT_EQ(Client(w.port()).get("/api/stats").status, 200);
  EXPECT_EQ(w.quit(), 0);
}

// The update check and the upgrade through WinHTTP and the system's trust store: a server whose
// CA the system does not trust is refused; once the CA is installed the check finds the new
// version, a badly signed download is refused, and a well signed one replaces the program, which
// starts again on the same command line and removes the old copy.
TEST(WindowsProgram, UpdatesItselfFromATrustedServer) {
  if (!haveWindowsProgram()) GTEST_SKIP() << "no Windows build in this run (the test script makes one)";
  qstest::TlsServer tls;
  qstest::Publisher publisher;
  const std::string host = "localhost:" + std::to_string(tls.port());
  const std::string release = qstest::readFile(QS_WINDOWS_EXE) + std::string("\0the next version", 17);
  tls.set("/apks/tidewharf-server.json", {200, core::json{{"version", 99},
                                                          {"versionName", "99.0"},
                                                          {"url", "https://" + host + "/next.exe"},
                                                          {"note", "测试版本"},
                                                          {"size", release.size()}}
                                                   .dump()});
  tls.set("/next.exe", {200, release});
  tls.set("/next.exe.sig", {200, publisher.signRelease("other bytes")});

  WindowsProgram w;
  const std::map<std::string, std::string> env{{"QS_TEST_UPDATE_HOST", host},
                                               {"QS_TEST_UPDATE_PUBKEY", publisher.publicB64()}};
  ASSERT_TRUE(w.start(env)) << w.log();
  // The check 3 s after start meets a CA the system does not know.
  EXPECT_TRUE(eventually([&] { return w.log().find("版本检查失败") != std::string::npos; }, 30s)) << w.log();
  EXPECT_TRUE(Client(w.port()).get("/api/update").json()["latest"].is_null());
  EXPECT_EQ(w.quit(), 0);

  // Installed, the CA is trusted from the next start on (wine reads the root store once per
  // process; Windows would see it at once).
  ASSERT_TRUE(trustInWine(tls.caFile()));
  ASSERT_TRUE(w.start(env)) << w.log();
  Client c(w.port());
  EXPECT_EQ(c.get("/api/update?check=1").status, 200);
  ASSERT_TRUE(eventually([&] { return c.get("/api/update").json()["hasUpdate"] == true; }, 30s)) << w.log();
  EXPECT_EQ(c.get("/api/update").json()["latest"]["versionName"], "99.0");
  EXPECT_NE(w.log().find("发现新版本 99.0：测试版本"), std::string::npos);

  const std::string before = qstest::readFile(w.exe());
  auto r = c.post("/api/upgrade");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.json()["error"], "新版本签名校验失败");
  EXPECT_EQ(qstest::readFile(w.exe()), before);
  EXPECT_FALSE(qstest::exists(w.exe() + ".new"));

  tls.set("/next.exe.sig", {200, publisher.signRelease(release)});
  r = c.post("/api/upgrade");
  ASSERT_EQ(r.status, 200) << r.body << w.log();
  EXPECT_EQ(w.waitExit(30s), 0) << w.log();
  // The new copy, on the same port and save folder, from the same place.
  ASSERT_TRUE(qstest::waitForPort(w.port(), 60s)) << w.log();
  EXPECT_EQ(qstest::readFile(w.exe()) == release, true);
  EXPECT_TRUE(eventually([&] { return !qstest::exists(w.exe() + ".old"); }, 20s));
  EXPECT_EQ(Client(w.port()).get("/api/ping").status, 200);
  EXPECT_NE(w.log().find("已下载新版本"), std::string::npos);
  EXPECT_TRUE(w.quitStartedCopy());
}
