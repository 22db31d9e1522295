/*
 * Exercises the version check and self-upgrade end to end: a local TLS server plays the release
 * host, a running service is driven over HTTP, and the results are read from replies, log text and
 * files on disk. An upgrade needs a manifest accepted by an earlier check, so the tests set the
 * server's replies, run the check, then post the upgrade. Launching is replaced by a hook that
 * only records the script, which keeps the service under test alive. The swap script is run for
 * real in its own test, against small shell programs.
 */
#include "control/update.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <thread>

#include "platform/files.hpp"
#include "platform/programs.hpp"
#include "support/support.hpp"
#include "support/tls_server.hpp"

using namespace std::chrono_literals;
using qstest::Client;
using qstest::Publisher;
using qstest::TestService;
using qstest::TlsServer;
namespace fs = std::filesystem;

namespace {

// Version 10 gives the name "10.0". The size of 1 is not matched against the download: the
// successful upgrade below serves 1048593 bytes under this same manifest.
std::string manifest(int version, const std::string& url) {
  return core::json{{"version", version},
                    {"versionName", std::to_string(version) + ".0"},
                    {"url", url},
                    {"note", "修复若干问题"},
                    {"size", 1}}
      .dump();
}

struct Fixture {
  qstest::TempDir app;  // where the program to replace lives
  TlsServer tls;
  Publisher pub;
  std::unique_ptr<TestService> svc;
  std::string exe;
  std::atomic<int> launched{0};
  std::string launchedScript;
  Fixture() {
    TestService::Options o;
    o.update.host = "localhost:" + std::to_string(tls.port());
    o.update.caFile = tls.caFile();
    o.update.publicKey = pub.publicB64();
    exe = app / "bin/quillsafe-server";
    qstest::writeFile(exe, "old program");
    chmod(exe.c_str(), 0751);
    o.hooks.exePath = exe;
    o.hooks.launchUpgrade = [this](const std::string& script) {
      // The path is stored before the atomic counter goes up, so a test that has seen launched
      // become nonzero can read the plain string without a race.
      launchedScript = script;
      ++launched;
    };
    svc = std::make_unique<TestService>(o);
  }
  std::string url(const std::string& path) {
    return "https://localhost:" + std::to_string(tls.port()) + path;
  }
  // Runs the check on the calling thread and returns when it is finished, so tests can look at the
  // log and the stored manifest straight afterwards.
  void check() { svc->srv().updater().checkUpdateBackground(); }
  core::json update() { return Client(svc->port()).get("/api/update").json(); }
  qstest::Reply upgrade() { return Client(svc->port()).post("/api/upgrade"); }
};

}  // namespace

TEST(Update, NoHostMeansNoCheck) {
  TestService s;
  Client c(s.port());
  auto j = c.get("/api/update").json();
  // Comparing the whole dump also catches extra keys, and pins latest as null rather than absent.
  EXPECT_EQ(j.dump(), R"({"current":9,"currentName":"9","hasUpdate":false,"latest":null,"ok":true})");
  s.srv().updater().checkUpdateBackground();
  EXPECT_EQ(s.logText().find("版本检查失败"), std::string::npos);
  auto r = c.post("/api/upgrade");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["error"], "暂未获取到新版本信息");
  EXPECT_EQ(c.get("/api/upgrade").status, 405);
}

TEST(Update, ChecksByTheManifest) {
  Fixture f;
  const std::string path = "/apks/tidewharf-server.json";
  // The service reports itself as version 9, so an equal version is stored as latest but is no
  // update and is not announced in the log.
  f.tls.set(path, {200, manifest(9, "x")});
  f.check();
  auto j = f.update();
  EXPECT_EQ(j["latest"]["version"], 9);
  EXPECT_EQ(j["hasUpdate"], false);
  EXPECT_EQ(f.svc->logText().find("发现新版本"), std::string::npos);

  f.tls.set(path, {200, manifest(10, f.url("/new.bin")) + " trailing bytes are never read"});
  f.check();
  j = f.update();
  EXPECT_EQ(j["hasUpdate"], true);
  EXPECT_EQ(j["latest"]["versionName"], "10.0");
  EXPECT_NE(f.svc->logText().find("发现新版本 10.0：修复若干问题"), std::string::npos);

  // Each bad reply that carries a version uses one above 10, so wrongly accepting it would show in
  // latest. The 404 has a valid body, and the last one has its version as a string. Leading spaces
  // are legal JSON, so version 12 is turned down only because it starts 65536 bytes into the body.
  f.tls.set(path, {404, manifest(11, "y")});
  f.check();
  f.tls.set(path, {200, "not json"});
  f.check();
  f.tls.set(path, {200, std::string(65536, ' ') + manifest(12, "z")});
  f.check();
  f.tls.set(path, {200, R"({"version":"13"})"});
  f.check();
  EXPECT_EQ(f.update()["latest"]["version"], 10);  // none of those replaced it
  // An unusable answer is dropped quietly; the failure message is for hosts that cannot be reached
  // or never answer.
  EXPECT_EQ(f.svc->logText().find("版本检查失败"), std::string::npos);
}

TEST(Update, UnreachableAndSilentHosts) {
  TestService::Options o;
  o.update.host = "127.0.0.1:" + std::to_string(qstest::freePort());
  TestService s(o);
  s.srv().updater().checkUpdateBackground();
  EXPECT_NE(s.logText().find("版本检查失败："), std::string::npos);

  Fixture f;
  f.tls.set("/apks/tidewharf-server.json", {200, "", true});
  auto t0 = std::chrono::steady_clock::now();
  // With check=1 the request must return at once although the host is silent, so the check cannot
  // run inside the request.
  auto r = Client(f.svc->port()).get("/api/update?check=1");
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  t0 = std::chrono::steady_clock::now();
  f.check();
  auto took = std::chrono::steady_clock::now() - t0;
  // The lower bound shows that the check really waits for a slow host, the upper one that it gives
  // up by itself.
  EXPECT_GE(took, 5500ms);
  EXPECT_LT(took, 8s);
  EXPECT_NE(f.svc->logText().find("版本检查失败："), std::string::npos);
}

TEST(Update, UpgradeRefusals) {
  Fixture f;
  f.tls.set("/apks/tidewharf-server.json", {200, manifest(10, f.url("/new.bin"))});
  f.check();
  // Exactly the smallest size that gets as far as the signature check: 1048576 bytes fail on the
  // signature, while 1048575 are already refused as incomplete.
  std::string big(1048576, 'n');
  struct Case {
    const char* name;
    TlsServer::Reply bin;
    std::optional<TlsServer::Reply> sig;
    int status;
    std::string error;
  } cases[] = {
      {"download 404", {404, "gone"}, std::nullopt, 502, "下载地址返回 404 Not Found"},
      {"one byte short", {200, std::string(1048575, 'n')}, std::nullopt, 502, "下载不完整，已放弃"},
      {"no signature", {200, big}, std::nullopt, 502, "新版本签名校验失败"},
      {"wrong signature",
       {200, big},
       TlsServer::Reply{200, f.pub.signRelease("other bytes")},
       502,
       "新版本签名校验失败"},
      {"malformed signature", {200, big}, TlsServer::Reply{200, "short"}, 502, "新版本签名校验失败"},
      {"signed over the file, not its digest",
       {200, big},
       TlsServer::Reply{200, f.pub.sign(big)},
       502,
       "新版本签名校验失败"},
  };
  // All cases share one service, so a refusal must also release the upgrade: if it stayed marked
  // as running, the next case would get 409 instead of 502.
  for (const auto& cs : cases) {
    f.tls.set("/new.bin", cs.bin);
    f.tls.set("/new.bin.sig", cs.sig.value_or(TlsServer::Reply{404, ""}));
    auto r = f.upgrade();
    EXPECT_EQ(r.status, cs.status) << cs.name;
    EXPECT_EQ(r.json()["error"], cs.error) << cs.name;
    EXPECT_FALSE(qstest::exists(f.exe + ".new")) << cs.name;
    EXPECT_FALSE(qstest::exists(f.app / "bin/upgrade.sh")) << cs.name;
  }
  EXPECT_EQ(qstest::readFile(f.exe), "old program");
  EXPECT_EQ(f.launched.load(), 0);
}

TEST(Update, GoodUpgradeStagesTheSignedFile) {
  Fixture f;
  // The 17 extra bytes make the length no whole number of MiB, so a lost tail would show; 1048593
  // / 1048576 still prints as 1.00 MB.
  std::string bin = qstest::randomBytes(1048576 + 17);
  f.tls.set("/apks/tidewharf-server.json", {200, manifest(10, f.url("/new.bin"))});
  f.tls.set("/new.bin", {200, bin});
  f.tls.set("/new.bin.sig", {200, f.pub.signRelease(bin)});
  f.check();
  auto r = f.upgrade();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["size"], 1048576 + 17);
  EXPECT_EQ(qstest::readFile(f.exe + ".new"), bin);
  std::string script = f.app / "bin/upgrade.sh";
  // The launch may come after the reply has been sent, so poll for up to 2 seconds.
  for (int i = 0; i < 100 && f.launched.load() == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(f.launched.load(), 1);
  EXPECT_EQ(f.launchedScript, script);
  EXPECT_EQ(fs::status(script).permissions() & fs::perms::all, fs::perms::owner_all);
  std::string text = qstest::readFile(script);
  EXPECT_NE(text.find("mv -f '" + f.exe + ".new' '" + f.exe + "'"), std::string::npos) << text;
  EXPECT_NE(f.svc->logText().find("已下载新版本（1.00 MB），正在重启升级…"), std::string::npos);
}

TEST(Update, SecondUpgradeWhileDownloadingIsRefused) {
  Fixture f;
  f.tls.set("/apks/tidewharf-server.json", {200, manifest(10, f.url("/slow.bin"))});
  f.tls.set("/slow.bin", {200, "", true});  // a download that never comes
  f.check();
  // The request blocks for as long as its download does, so it needs a thread of its own.
  auto first = std::async(std::launch::async, [&] { return f.upgrade().status; });
  // Gives the first request time to take the upgrade; the second must arrive while it is held to
  // get 409.
  std::this_thread::sleep_for(500ms);
  auto r = f.upgrade();
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json()["error"], "升级已在进行中");
  f.tls.releaseSilent();  // the stuck download is cut off
  EXPECT_EQ(first.get(), 502);
  EXPECT_FALSE(qstest::exists(f.exe + ".new"));
}

TEST(Update, ScriptSwapsTheExecutableAfterTheOldProcessEnds) {
  qstest::TempDir d;
  // The spaces and the apostrophe break any path the script does not quote properly.
  std::string exe = d / "app dir/it's here", work = d / "work dir";
  fs::create_directories(work);
  qstest::writeFile(exe, "#!/bin/sh\necho old > \"$0.ran\"\n");
  chmod(exe.c_str(), 0750);
  // The new program records its working directory and then its arguments, each ended by "|", so "a
  // b" split in two would read "a|b|".
  qstest::writeFile(exe + ".new", "#!/bin/sh\npwd > '" + d / "ran-in" + "'\nprintf '%s|' \"$@\" > '" +
                                      d / "ran-args" + "'\n");
  // Not executable on purpose: the script has to carry over the old program's 0750, which is
  // checked at the end.
  chmod((exe + ".new").c_str(), 0600);
  // The "old process": one that lives a moment longer than the script's first look.
  qstest::Proc old({"/bin/sleep", "1"}, d.path());
  std::string script = d / "app dir/upgrade.sh";
  ASSERT_FALSE(platform::stageSelfReplacement(
      {old.pid(), exe, exe + ".new", {"-port", "8080", "-dir", "a b"}, work, script}));
  EXPECT_EQ(platform::selfReplacementHelperPath(exe), script);
  auto t0 = std::chrono::steady_clock::now();
  auto r = platform::runProgram({"/bin/sh", script});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  // The old process sleeps 1 second, part of which passes during staging, hence the lower bound of
  // only half that.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 500ms) << "waited for the old process";
  // The script can return before the new program has run. ran-args is written last, so once it
  // exists ran-in is there too.
  for (int i = 0; i < 100 && !qstest::exists(d / "ran-args"); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(qstest::readFile(d / "ran-args"), "-port|8080|-dir|a b|");
  EXPECT_EQ(qstest::readFile(d / "ran-in"), work + "\n");
  EXPECT_FALSE(qstest::exists(exe + ".new"));
  EXPECT_FALSE(qstest::exists(script));
  EXPECT_EQ(fs::status(exe).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec | fs::perms::group_read |
                fs::perms::group_exec);
  old.wait(5s);
}

// Each refused call differs from the accepted one in a single argument, so the result can be
// traced to that argument. Here sign covers the very bytes passed in, unlike a release, whose
// signature is made over the file's digest.
TEST(Update, SignatureCheck) {
  Publisher p, other;
  std::string data = "release bytes";
  EXPECT_TRUE(control::verifySignature(data, p.sign(data), p.publicB64()));
  EXPECT_FALSE(control::verifySignature(data + "!", p.sign(data), p.publicB64()));
  EXPECT_FALSE(control::verifySignature(data, other.sign(data), p.publicB64()));
  EXPECT_FALSE(control::verifySignature(data, p.sign(data), ""));
  EXPECT_FALSE(control::verifySignature(data, "", p.publicB64()));
}
