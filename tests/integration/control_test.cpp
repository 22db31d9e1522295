#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "platform/process.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;
using qstest::Client;
using qstest::TestService;
namespace fs = std::filesystem;

namespace {

// Runs the test body with the working directory set to dir (config.json lands there).
struct Chdir {
  std::string old = fs::current_path().string();
  explicit Chdir(const std::string& dir) { fs::current_path(dir); }
  ~Chdir() { fs::current_path(old); }
};

[[maybe_unused]] void writeScript(const std::string& path, const std::string& body) {
  qstest::writeFile(path, "#!/bin/sh\n" + body);
  chmod(path.c_str(), 0755);
}

}  // namespace

TEST(Stats, EmptyServiceHasTheSixteenMembers) {
  TestService s;
  Client c(s.port());
  auto r = c.get("/api/stats?_=123");
  ASSERT_EQ(r.status, 200);
  auto j = r.json();
  EXPECT_EQ(j.size(), 16u);
  EXPECT_EQ(j["ok"], true);
  // Nothing has been read yet when the first status is written.
  EXPECT_EQ(j["firewall"], "unknown");
  EXPECT_EQ(j["logPath"], std::string(s.dir() / "server.log"));
  EXPECT_EQ(j["version"], "9.0.0");
  EXPECT_EQ(j["port"], s.port());
  EXPECT_EQ(j["saveRoot"], s.saveDir());
  EXPECT_EQ(j["fileCount"], 0);
  EXPECT_EQ(j["totalSize"], 0);
  EXPECT_EQ(j["totalSizeTxt"], "0 B");
  EXPECT_EQ(j["sessionBytes"], 0);
  EXPECT_EQ(j["speedBps"], 0);
  EXPECT_EQ(j["active"], core::json::array());
  EXPECT_TRUE(j["recent"].is_null());
  EXPECT_TRUE(j["uptimeSec"].is_number_integer());
  // The namespace's LAN address is listed, loopback never.
  if (qstest::haveLanAddress()) {
    EXPECT_EQ(j["ips"], core::json::array({qstest::kLanAddress}));
  }
  EXPECT_EQ(r.body.find("127.0.0.1"), std::string::npos);
}

TEST(Stats, ShowsUploadsInFlightAndFinished) {
  TestService s;
  Client c(s.port());
  ASSERT_EQ(c.post(qstest::uploadTarget("a.jpg", "P", 0, 10, 1), "12345").status, 200);
  ASSERT_EQ(c.post(qstest::uploadTarget("b.jpg", "P", 0, 3, 1), "abc").status, 200);
  auto j = c.get("/api/stats").json();
  ASSERT_EQ(j["active"].size(), 1u);
  auto a = j["active"][0];
  EXPECT_EQ(a["path"], "P/a.jpg");
  EXPECT_EQ(a["sent"], 5);
  EXPECT_EQ(a["total"], 10);
  EXPECT_TRUE(std::regex_match(a["Updated"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d))")))
      << a["Updated"];
  ASSERT_EQ(j["recent"].size(), 1u);
  EXPECT_EQ(j["recent"][0]["path"], "P/b.jpg");
  EXPECT_EQ(j["recent"][0]["size"], 3);
  EXPECT_EQ(j["fileCount"], 1);
  EXPECT_EQ(j["sessionBytes"], 8);
}

TEST(Settings, SwitchSaveDirectory) {
  TestService s;
  Chdir cd(s.dir().path());
  Client c(s.port());
  ASSERT_EQ(c.post(qstest::uploadTarget("old.jpg", "P", 0, 3, 1), "abc").status, 200);
  auto r = c.post("/api/config", R"({"saveDir":"new/deep"})");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string abs = s.dir() / "new/deep";
  EXPECT_EQ(r.json()["saveRoot"], abs);
  EXPECT_TRUE(fs::is_directory(abs));
  EXPECT_EQ(c.get("/api/config").json()["saveRoot"], abs);
  EXPECT_EQ(c.get("/api/ping").json()["fileCount"], 0);
  // The old directory's pending entry reached its own manifest before the switch.
  EXPECT_NE(qstest::readFile(s.saveDir() + "/manifest.json").find("P/old.jpg"), std::string::npos);
  EXPECT_EQ(qstest::readFile(s.dir() / "config.json"),
            "{\n \"httpPort\": 0,\n \"udpPort\": 0,\n \"saveDir\": " + core::json(abs).dump() +
                ",\n \"naming\": \"phone\"\n}");
  EXPECT_NE(s.logText().find("保存目录已切换为：" + abs), std::string::npos);
  // Uploads now land in the new directory.
  ASSERT_EQ(c.post(qstest::uploadTarget("new.jpg", "P", 0, 3, 1), "xyz").status, 200);
  EXPECT_EQ(qstest::readFile(abs + "/P/new.jpg"), "xyz");
  // And back: the old manifest is loaded again.
  ASSERT_EQ(c.post("/api/config", R"({"SAVEDIR":)" + core::json(s.saveDir()).dump() + "}").status, 200);
  EXPECT_EQ(c.get("/api/ping").json()["fileCount"], 1);
}

TEST(Settings, RefusedSwitchesChangeNothing) {
  TestService s;
  Chdir cd(s.dir().path());
  qstest::writeFile(s.dir() / "plain", "x");
  Client c(s.port());
  struct Case {
    std::string method, body;
    int status;
    std::string error;
  } cases[] = {
      {"POST", "", 400, "参数错误"},
      {"POST", "garbage", 400, "参数错误"},
      {"POST", R"({"saveDir":""})", 400, "参数错误"},
      {"PUT", R"({"saveDir":5})", 400, "参数错误"},
      {"POST", R"({"other":"x"})", 400, "参数错误"},
      {"POST", R"({"autostart":"yes"})", 400, "参数错误"},
      {"POST", R"({"verifyRateMiB":-1})", 400, "参数错误"},
      {"POST", R"({"verifyEveryDays":99999999999999999999})", 400, "参数错误"},
      {"POST", R"({"verifyEveryDays":36501,"verifyRateMiB":10})", 400, "参数错误"},
      {"POST", R"({"saveDir":)" + core::json(s.dir() / "plain/sub").dump() + "}", 400, "目录无法创建: "},
  };
  for (const auto& cs : cases) {
    auto r = c.request(cs.method, "/api/config", cs.body);
    EXPECT_EQ(r.status, cs.status) << cs.body;
    EXPECT_EQ(r.json()["error"].get<std::string>().rfind(cs.error, 0), 0u) << r.body;
  }
  EXPECT_EQ(c.get("/api/config").json()["saveRoot"], s.saveDir());
  EXPECT_FALSE(qstest::exists(s.dir() / "config.json"));
}

// The verify pass's rate and interval: taken by the settings route, kept in the settings file
// (which names them only while they differ from the defaults).
TEST(Settings, VerifyRateAndIntervalAreKept) {
  TestService s;
  Chdir cd(s.dir().path());
  Client c(s.port());
  auto r = c.post("/api/config", R"({"verifyRateMiB":0,"VERIFYEVERYDAYS":7})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["verifyRateMiB"], 0);
  EXPECT_EQ(r.json()["verifyEveryDays"], 7);
  const std::string head =
      "{\n \"httpPort\": 0,\n \"udpPort\": 0,\n \"saveDir\": " + core::json(s.saveDir()).dump() +
      ",\n \"naming\": \"phone\"";
  EXPECT_EQ(qstest::readFile(s.dir() / "config.json"),
            head + ",\n \"verifyRateMiB\": 0,\n \"verifyEveryDays\": 7\n}");
  ASSERT_EQ(c.post("/api/config", R"({"verifyRateMiB":50,"verifyEveryDays":30})").status, 200);
  EXPECT_EQ(qstest::readFile(s.dir() / "config.json"), head + "\n}");
  core::Config back;
  core::decodeConfig(head + ",\n \"verifyRateMiB\": 3}", back);
  EXPECT_EQ(back.verifyRateMiB, 3);
  EXPECT_EQ(back.verifyEveryDays, 30);
}

// Starting with the session is off until the page turns it on, and off again when it says so
// (Linux: an entry in the settings folder's autostart folder; Windows: the user's Run key).
TEST(Settings, AutostartFollowsThePage) {
  qstest::TempDir config;
#ifndef _WIN32
  ASSERT_EQ(setenv("XDG_CONFIG_HOME", config.path().c_str(), 1), 0);
  const std::string entry = config / "autostart/quillsafe.desktop";
#endif
  TestService s;
  Client c(s.port());
  ASSERT_EQ(c.post("/api/config", R"({"autostart":false})").status, 200);
  EXPECT_EQ(c.get("/api/config").json()["autostart"], false);
  auto r = c.post("/api/config", R"({"autostart":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["autostart"], true);
  EXPECT_FALSE(r.json().contains("saveRoot"));  // the save directory stays as it is
  EXPECT_EQ(c.get("/api/config").json()["autostart"], true);
#ifndef _WIN32
  // The settings are read from the working directory here, as a portable copy's on Linux: the
  // entry names them, since the session starts it elsewhere.
  EXPECT_NE(qstest::readFile(entry).find("\nExec=\"" + platform::executablePath() + "\" \"-cfg\" \"" +
                                         (fs::current_path() / "config.json").string() + "\"\n"),
            std::string::npos)
      << qstest::readFile(entry);
#endif
  EXPECT_NE(s.logText().find("已开启开机启动"), std::string::npos);
  ASSERT_EQ(c.post("/api/config", R"({"autostart":false})").status, 200);
  EXPECT_EQ(c.get("/api/config").json()["autostart"], false);
#ifndef _WIN32
  EXPECT_FALSE(qstest::exists(entry));
  unsetenv("XDG_CONFIG_HOME");
#endif
}

TEST(Settings, Browse) {
  TestService s;
  qstest::TempDir d;
  fs::create_directories(d / "zeta");
  fs::create_directories(d / "Alpha");
  qstest::writeFile(d / "b.txt", "bb");
  qstest::writeFile(d / "A.txt", "a");
  Client c(s.port());
  auto j = c.get("/api/browse?path=" + http::queryEscape(d.path())).json();
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["path"], d.path());
  EXPECT_EQ(j["parent"], fs::path(d.path()).parent_path().string());
  std::vector<std::string> names;
  for (auto& it : j["items"]) names.push_back(it["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "zeta", "A.txt", "b.txt"}));
  auto b = j["items"][3];
  EXPECT_EQ(b["path"], d / "b.txt");
  EXPECT_EQ(b["isDir"], false);
  EXPECT_EQ(b["size"], 2);
  EXPECT_GT(b["mtime"].get<int64_t>(), 0);
  EXPECT_EQ(b["parent"], "");
  EXPECT_EQ(j["items"][0]["size"], 0);

  auto roots = c.get("/api/browse").json();
  EXPECT_EQ(roots["path"], "");
  EXPECT_FALSE(roots.contains("parent"));
#ifdef _WIN32
  // The drives, each its own root.
  ASSERT_FALSE(roots["items"].empty());
  EXPECT_EQ(roots["items"][0].dump(),
            R"({"isDir":true,"mtime":0,"name":"C:\\","parent":"","path":"C:\\","size":0})");
  EXPECT_EQ(c.get("/api/browse?path=C:%5C").json()["parent"], "C:\\");
  EXPECT_EQ(c.get("/api/browse?path=C:%5Cwindows").json()["parent"], "C:\\");
#else
  EXPECT_EQ(roots["items"].dump(),
            R"([{"isDir":true,"mtime":0,"name":"/","parent":"","path":"/","size":0}])");
  EXPECT_EQ(c.get("/api/browse?path=/").json()["parent"], "/");
  EXPECT_EQ(c.get("/api/browse?path=/tmp").json()["parent"], "/");
#endif

  auto r = c.get("/api/browse?path=" + http::queryEscape(d / "missing"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["error"].get<std::string>().rfind("无法打开目录: ", 0), 0u);
}

TEST(Settings, PostOnlyRoutesRefuseOtherMethods) {
  TestService s;
  Client c(s.port());
  for (const char* path : {"/api/quit", "/api/open-folder", "/api/pick-folder", "/api/firewall"}) {
    auto r = c.get(path);
    EXPECT_EQ(r.status, 405) << path;
    EXPECT_EQ(r.json()["error"], "仅支持 POST") << path;
  }
}

TEST(Settings, PickFolderAndFirewallThroughTheDesktopsTools) {
#ifdef _WIN32
  GTEST_SKIP()
      << "the Linux desktop's tools; on Windows the picker is a dialog and the firewall asks for elevation";
#else
  TestService s;
  qstest::TempDir bin;
  std::string args = bin / "args";
  Client c(s.port());
  setenv("PATH", bin.path().c_str(), 1);
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  auto r = c.post("/api/pick-folder");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["error"], "未选择目录: 未选择目录");
  r = c.post("/api/firewall");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.json()["error"].get<std::string>().find("防火墙工具"), std::string::npos);
  EXPECT_NE(s.logText().find("防火墙放行失败："), std::string::npos);

  // A chooser that answers a folder; a firewall tool that takes the two rules.
  writeScript(bin / "zenity", "echo \"$@\" > " + args + "\necho /home/picked\n");
  writeScript(bin / "ufw", "echo \"$@\" >> " + args + ".fw\n");
  setenv("DISPLAY", ":99", 1);
  r = c.post("/api/pick-folder");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["path"], "/home/picked");
  EXPECT_NE(qstest::readFile(args).find("--title=选择备份保存文件夹"), std::string::npos);
  r = c.post("/api/firewall");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["msg"], "已放行 HTTP 与 UDP 入站端口（防火墙规则已添加）");
  EXPECT_EQ(qstest::readFile(args + ".fw"),
            "allow 0/tcp comment 手机备份HTTP\nallow 0/udp comment 手机备份UDP\n");
  // A cancelled chooser.
  writeScript(bin / "zenity", "exit 1\n");
  EXPECT_EQ(c.post("/api/pick-folder").status, 400);
#endif
}

// The status tells whether the firewall lets phones and PCs in, read the way any user may read
// it (firewalld answers anyone; ufw only root): read in the background, so the first status says
// unknown and a later one what was read; letting the ports through reads it again at once.
TEST(Settings, TheStatusTellsWhetherTheFirewallRulesAreThere) {
#ifdef _WIN32
  GTEST_SKIP() << "netsh under wine is a stand-in that tells nothing (unknown; see the unit test)";
#else
  qstest::TempDir bin;
  const std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", bin.path().c_str(), 1);
  // A firewalld whose open ports are files in bin; "down" stops it.
  writeScript(bin / "firewall-cmd",
              "d=" + bin.path() +
                  "\n"
                  "echo \"$1\" >> \"$d/calls\"\n"
                  "case \"$1\" in\n"
                  "  --state) [ -e \"$d/down\" ] && { echo not running; exit 252; }; echo running ;;\n"
                  "  --query-port=*) p=${1#--query-port=}; p=${p%/*}_${p#*/}\n"
                  "    [ -e \"$d/$p\" ] && { echo yes; exit 0; }; echo no; exit 1 ;;\n"
                  "  --add-port=*) p=${1#--add-port=}; : > \"$d/${p%/*}_${p#*/}\"; echo success ;;\n"
                  "esac\n");
  auto firewall = [](Client& c) { return c.get("/api/stats").json()["firewall"].get<std::string>(); };
  struct Case {
    const char* name;
    std::vector<std::string> files;  // in bin
    const char* want;
  } cases[] = {
      {"both ports open", {"0_tcp", "0_udp"}, "present"},
      {"the UDP port closed", {"0_tcp"}, "missing"},
      {"none open", {}, "missing"},
      {"firewalld not running", {"down"}, "unknown"},
  };
  auto reset = [&] {
    for (const char* f : {"0_tcp", "0_udp", "down", "calls"}) fs::remove(bin / f);
  };
  for (const auto& c : cases) {
    reset();
    for (const auto& f : c.files) qstest::writeFile(bin / f, "");
    TestService s;
    Client client(s.port());
    EXPECT_EQ(firewall(client), "unknown") << c.name;
    // Read once: firewalld asked whether it runs, and about the ports where it does.
    for (int i = 0; i < 250 && !fs::exists(bin / "calls"); ++i) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(200ms);
    std::string seen;
    for (int i = 0; i < 250 && (seen = firewall(client)) != c.want; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(seen, c.want) << c.name;
    // Five minutes old at the least before it is read again.
    EXPECT_EQ(qstest::readFile(bin / "calls"), std::string(c.want) == "unknown"
                                                   ? "--state\n"
                                                   : "--state\n--query-port=0/tcp\n--query-port=0/udp\n")
        << c.name;
  }
  // Missing, then let through: the answer to the request is read again before it is given.
  reset();
  TestService s;
  Client client(s.port());
  std::string seen;
  for (int i = 0; i < 250 && (seen = firewall(client)) != "missing"; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(seen, "missing");
  ASSERT_EQ(client.post("/api/firewall").status, 200);
  EXPECT_EQ(firewall(client), "present");
  // Without any firewall tool nothing tells.
  fs::remove(bin / "firewall-cmd");
  TestService bare;
  Client b(bare.port());
  firewall(b);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(firewall(b), "unknown");
  setenv("PATH", oldPath.c_str(), 1);
#endif
}

TEST(Settings, QuitAnswersThenLeaves) {
  std::atomic<int> code{-1};
  TestService::Options o;
  o.hooks.exit = [&](int c) { code = c; };
  TestService s(o);
  Client c(s.port());
  auto r = c.post("/api/quit");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["ok"], true);
  EXPECT_EQ(code.load(), -1);  // not before the answer's 300 ms
  for (int i = 0; i < 100 && code.load() < 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(code.load(), 0);
  EXPECT_NE(s.logText().find("通过网页退出"), std::string::npos);
}

TEST(Settings, QuitEndsTheProcessWithTheManifestOnDisk) {
  qstest::TempDir prog, work, runtime;
  std::string exe = qstest::copyBinary(prog.path());
  int port = qstest::freePort();
  qstest::Proc p({exe, "-port", std::to_string(port), "-dir", work / "save"}, work.path(),
                 {{"XDG_RUNTIME_DIR", runtime.path()}});
  ASSERT_TRUE(qstest::waitForPort(port, 10s));
  Client c(port);
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(c.post(qstest::uploadTarget("f" + std::to_string(i), "P", 0, 1, 1), "x").status, 200);
  EXPECT_EQ(c.post("/api/quit").status, 200);
  EXPECT_EQ(p.wait(10s), 0);
  auto j = core::json::parse(qstest::readFile(work / "save/manifest.json"));
  EXPECT_EQ(j.size(), 5u);
  EXPECT_NE(qstest::readFile(prog / "server.log").find("通过网页退出"), std::string::npos);
}
