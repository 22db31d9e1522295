// The verify pass against the real program: each kind of harm done to stored files is found and
// named, the harmed files are asked for again by the phone's next check, and a pass killed
// half-way goes on where it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#ifdef _WIN32
#include <windows.h>

#include "platform/windows_text.hpp"
#endif

#include "backup/check_request.hpp"
#include "platform/files.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;
using qstest::Client;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kT = 1700000000000;
constexpr const char* kDev = "Pixel";

// The program on a save directory of its own, started and killed at will. Run as root, it runs
// as an unprivileged user instead (root reads every file, whatever its mode), owning its folders.
class Program {
 public:
  explicit Program(const std::string& config) {
    exe_ = qstest::copyBinary(prog_.path());
    save_ = work_ / "save";
    qstest::writeFile(work_ / "config.json", config);
#ifndef _WIN32
    if (::geteuid() == 0) {
      for (const auto* d : {&prog_, &work_, &runtime_}) {
        fs::permissions(d->path(), fs::perms::all);
        EXPECT_EQ(::chown(d->path().c_str(), kNobody, kNobody), 0);
      }
      for (const auto& f : {work_ / "config.json", exe_}) EXPECT_EQ(::chown(f.c_str(), kNobody, kNobody), 0);
      asUser_ = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
#endif
    start();
  }
  ~Program() { stop(SIGKILL); }

  void start() {
    port_ = qstest::freePort();
    std::vector<std::string> args = asUser_;
    for (const auto& a : {exe_, std::string("-port"), std::to_string(port_), std::string("-dir"), save_,
                          std::string("-cfg"), work_ / "config.json", std::string("-nogui")})
      args.push_back(a);
    proc_ = std::make_unique<qstest::Proc>(
        args, work_.path(), std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", runtime_.path()}});
    ASSERT_TRUE(qstest::waitForPort(port_, 20s)) << proc_->stderrText();
  }
  void stop(int sig) {
    if (!proc_) return;
    proc_->signal(sig);
    proc_->wait(20s);
    proc_.reset();
  }
  int port() const { return port_; }
  const std::string& save() const { return save_; }
  std::string log() const { return qstest::readFile(prog_ / "server.log"); }
  static constexpr unsigned kNobody = 65534;

 private:
  qstest::TempDir prog_, work_, runtime_;
  std::string exe_, save_;
  std::vector<std::string> asUser_;
  int port_ = 0;
  std::unique_ptr<qstest::Proc> proc_;
};

void uploadWhole(Client& c, const std::string& path, const std::string& data) {
  auto r = c.post(
      qstest::uploadTarget(path, kDev, 0, static_cast<int64_t>(data.size()), kT, qstest::md5Hex(data)), data);
  ASSERT_EQ(r.status, 200) << r.body;
}

// The stored relative path of the file the phone sent as name (its base name ends the path).
std::string storedRel(const core::json& manifest, const std::string& name) {
  for (auto it = manifest.begin(); it != manifest.end(); ++it)
    if (it.key().size() > name.size() &&
        it.key().compare(it.key().size() - name.size(), name.size(), name) == 0)
      return it.key();
  return {};
}

core::json waitForPassEnd(Client& c, int64_t lastStartAfter, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  core::json j;
  while (std::chrono::steady_clock::now() < until) {
    j = c.get("/api/verify").json();
    if (!j["running"].get<bool>() && j["last"].is_object() &&
        j["last"]["start"].get<int64_t>() >= lastStartAfter)
      return j;
    std::this_thread::sleep_for(200ms);
  }
  ADD_FAILURE() << "no pass ended: " << j.dump();
  return j;
}

void keepTime(const std::string& path, const std::function<void()>& change) {
  const auto t = fs::last_write_time(core::fsPath(path));
  change();
  fs::last_write_time(core::fsPath(path), t);
}

}  // namespace

// One table: what was done to each stored file, and what the pass says of it.
TEST(Verify, NamesEachHarmAndThePhoneAsksForTheHarmedFilesAgain) {
  Program p("{\"verifyEveryDays\": 0, \"verifyRateMiB\": 0}");
  struct Row {
    std::string name;
    std::string outcome;  // what the pass finds
    bool askedAgain;      // the phone's next check asks for it
    std::function<void(const std::string& path)> harm;
    std::string data;
    std::string rel;
  };
  std::vector<Row> rows{
      {"ok.jpg", "ok", false, [](const std::string&) {}},
      {"flipped.jpg", "damaged", true,
       [](const std::string& path) {
         keepTime(path, [&] {
           std::error_code ec;
           auto f = platform::File::openExisting(path, ec);
           char b = 0;
           ASSERT_EQ(f.pread(&b, 1, 5000, ec), 1);
           b = static_cast<char>(b ^ 0x40);
           ASSERT_FALSE(f.pwriteAll(&b, 1, 5000));
         });
       }},
      {"truncated.jpg", "changed", true,
       [](const std::string& path) { fs::resize_file(core::fsPath(path), 4000); }},
      {"deleted.jpg", "missing", true, [](const std::string& path) { fs::remove(core::fsPath(path)); }},
      // Its manifest entry loses its digest below, as a file stored by an older copy has none.
      {"nodigest.jpg", "recorded", false, [](const std::string&) {}},
      // Linux: the service runs as a user the file's mode shuts out. Windows: another program
      // holds the file open for itself alone while the pass runs (below).
      {"locked.jpg", "unreadable", false,
       [](const std::string& path) {
#ifndef _WIN32
         fs::permissions(core::fsPath(path), fs::perms::none);
#else
         (void)path;
#endif
       }},
  };
  {
    Client c(p.port());
    for (size_t i = 0; i < rows.size(); ++i) {
      rows[i].data = qstest::randomBytes(20000 + i * 1000, static_cast<unsigned>(i + 1));
      uploadWhole(c, "DCIM/" + rows[i].name, rows[i].data);
    }
  }
  p.stop(SIGTERM);
  core::json manifest = core::json::parse(qstest::readFile(p.save() + "/manifest.json"));
  for (auto& r : rows) {
    r.rel = storedRel(manifest, r.name);
    ASSERT_FALSE(r.rel.empty()) << r.name;
    ASSERT_TRUE(manifest[r.rel].contains("md5")) << r.name;
  }
  manifest[rows[4].rel].erase("md5");
  qstest::writeFile(p.save() + "/manifest.json", manifest.dump(1));
  for (auto& r : rows) r.harm(p.save() + "/" + r.rel);

  p.start();
#ifdef _WIN32
  const HANDLE held = ::CreateFileW(platform::win::widen(p.save() + "/" + rows[5].rel).c_str(), GENERIC_READ,
                                    0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
#endif
  Client c(p.port());
  ASSERT_EQ(c.post("/api/verify", "{\"action\":\"start\"}").status, 200);
  const core::json rep = waitForPassEnd(c, 0, 60s);
#ifdef _WIN32
  ::CloseHandle(held);
#endif
  const core::json& last = rep["last"];
  std::map<std::string, int64_t> want{{"ok", 0},      {"damaged", 0},    {"changed", 0},
                                      {"missing", 0}, {"unreadable", 0}, {"recorded", 0}};
  for (auto& r : rows) ++want[r.outcome];
  for (auto& [outcome, n] : want) EXPECT_EQ(last[outcome].get<int64_t>(), n) << outcome << " " << rep.dump();
  EXPECT_EQ(last["files"].get<int64_t>(), static_cast<int64_t>(rows.size()));
  EXPECT_TRUE(last["complete"].get<bool>());

  // The report names each problem file once, with its device.
  std::map<std::string, std::string> listed;
  for (const auto& q : rep["problems"]) {
    listed[q["path"].get<std::string>()] = q["outcome"].get<std::string>();
    EXPECT_EQ(q["device"], kDev);
    EXPECT_GT(q["found"].get<int64_t>(), 0);
  }
  std::vector<std::string> askedAgain;
  for (auto& r : rows) {
    const bool problem = r.outcome != "ok" && r.outcome != "recorded";
    EXPECT_EQ(listed.count(r.rel), problem ? 1u : 0u) << r.rel;
    if (problem) {
      EXPECT_EQ(listed[r.rel], r.outcome);
      EXPECT_NE(p.log().find(r.rel), std::string::npos) << r.rel;
    }
    if (r.askedAgain) askedAgain.push_back("DCIM/" + r.name);
  }
  EXPECT_EQ(rep["problemCount"].get<int64_t>(), static_cast<int64_t>(listed.size()));
  EXPECT_NE(p.log().find("校验完成"), std::string::npos);
  EXPECT_NE(rep["line"].get<std::string>().find("个文件完好"), std::string::npos) << rep["line"];
  // A page of one.
  const core::json page = c.get("/api/verify?offset=1&limit=1").json();
  ASSERT_EQ(page["problems"].size(), 1u);
  EXPECT_EQ(page["problems"][0], rep["problems"][1]);

  // The file stored without a digest has it now, marked as read later; the pass wrote no file.
  std::string text;
  for (int i = 0; i < 50 && text.find("md5Later") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
    text = qstest::readFile(p.save() + "/manifest.json");
  }
  manifest = core::json::parse(text);
  EXPECT_EQ(manifest[rows[4].rel]["md5"], qstest::md5Hex(rows[4].data));
  EXPECT_EQ(manifest[rows[4].rel]["md5Later"], true);
  EXPECT_EQ(qstest::readFile(p.save() + "/" + rows[0].rel), rows[0].data);

  // The phone's next check asks for exactly the damaged, changed and missing files.
  std::vector<backup::CheckItem> items;
  for (auto& r : rows) items.push_back({"DCIM/" + r.name, static_cast<int64_t>(r.data.size()), kT});
  auto check = c.post("/api/check", backup::encodeCheck(kDev, items));
  ASSERT_EQ(check.status, 200) << check.body;
  std::vector<std::string> asked;
  const core::json need = check.json()["need"];
  for (const auto& it : need) asked.push_back(it["path"]);
  std::sort(asked.begin(), asked.end());
  std::sort(askedAgain.begin(), askedAgain.end());
  EXPECT_EQ(asked, askedAgain);
  // What the pass found outlives a restart.
  p.stop(SIGTERM);
  p.start();
  Client again(p.port());
  check = again.post("/api/check", backup::encodeCheck(kDev, items));
  ASSERT_EQ(check.status, 200) << check.body;
  asked.clear();
  const core::json needAgain = check.json()["need"];
  for (const auto& it : needAgain) asked.push_back(it["path"]);
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, askedAgain);
  // The damaged file is the item's own: its upload takes its place again.
  uploadWhole(again, "DCIM/" + rows[1].name, rows[1].data);
  EXPECT_EQ(qstest::readFile(p.save() + "/" + rows[1].rel), rows[1].data);
}

// A pass killed half-way goes on after the restart from the file it had reached, counting each
// file once.
TEST(Verify, AKilledPassGoesOnWhereItWas) {
  Program p("{\"verifyEveryDays\": 0, \"verifyRateMiB\": 1}");
  constexpr int kFiles = 8;
  {
    Client c(p.port());
    for (int i = 0; i < kFiles; ++i)
      uploadWhole(c, "DCIM/f" + std::to_string(i) + ".jpg", qstest::randomBytes(1 << 20, 100 + i));
  }
  // Uploads hold the pass back for a moment after the last one.
  Client c(p.port());
  ASSERT_EQ(c.post("/api/verify", "{\"action\":\"start\"}").status, 200);
  int64_t done = 0;
  for (int i = 0; i < 200 && done < 2; ++i) {
    std::this_thread::sleep_for(100ms);
    const auto state =
        core::json::parse(qstest::readFile(p.save() + "/.quillsafe-verify.json"), nullptr, false);
    if (state.is_object() && state["current"].is_object()) done = state["current"]["files"].get<int64_t>();
  }
  ASSERT_GE(done, 2);
  ASSERT_LT(done, kFiles);
  p.stop(SIGKILL);
  p.start();
  Client c2(p.port());
  const core::json now = c2.get("/api/verify").json();
  ASSERT_TRUE(now["running"].get<bool>()) << now.dump();
  EXPECT_GE(now["current"]["files"].get<int64_t>(), done);
  const core::json rep = waitForPassEnd(c2, 0, 60s);
  EXPECT_EQ(rep["last"]["files"].get<int64_t>(), kFiles) << rep.dump();
  EXPECT_EQ(rep["last"]["ok"].get<int64_t>(), kFiles);
  EXPECT_EQ(rep["last"]["bytes"].get<int64_t>(), int64_t{kFiles} << 20);
  EXPECT_TRUE(rep["last"]["complete"].get<bool>());
}
