// The real program through restarts, kills and a deleted save directory: a file is held only
// when it is on the disk, each stored file keeps its own bytes, and an upload goes on only in
// its own ".part".
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "backup/check_request.hpp"
#include "platform/files.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;
using qstest::Client;
using qstest::uploadTarget;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kT = 1700000000000;

// The program in a folder of its own, started and stopped at will on one save directory.
class Program {
 public:
  explicit Program(const std::string& naming = "phone") {
    exe_ = qstest::copyBinary(prog_.path());
    save_ = work_ / "save";
    qstest::writeFile(work_ / "config.json", "{\"naming\": \"" + naming + "\"}");
    start();
  }
  ~Program() { stop(SIGKILL); }

  void start() {
    port_ = qstest::freePort();
    proc_ = std::make_unique<qstest::Proc>(
        std::vector<std::string>{exe_, "-port", std::to_string(port_), "-dir", save_, "-cfg",
                                 work_ / "config.json"},
        work_.path(), std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", runtime_.path()}});
    ASSERT_TRUE(qstest::waitForPort(port_, 10s));
  }
  void stop(int sig) {
    if (!proc_) return;
    proc_->signal(sig);
    proc_->wait(10s);
    proc_.reset();
  }
  void restart(int sig) {
    stop(sig);
    start();
  }
  int port() const { return port_; }
  const std::string& save() const { return save_; }

 private:
  qstest::TempDir prog_, work_, runtime_;
  std::string exe_, save_;
  int port_ = 0;
  std::unique_ptr<qstest::Proc> proc_;
};

using Items = std::vector<std::tuple<std::string, int64_t, int64_t>>;

std::vector<std::string> needed(Client& c, const std::string& dev, const Items& items) {
  std::vector<backup::CheckItem> list;
  for (auto& [p, size, mtime] : items) list.push_back({p, size, mtime});
  auto r = c.post("/api/check", backup::encodeCheck(dev, list));
  EXPECT_EQ(r.status, 200) << r.body;
  std::vector<std::string> out;
  const core::json reply = r.json();
  for (auto& it : reply["need"]) out.push_back(it["path"]);
  return out;
}

int upload(Client& c, const std::string& path, const std::string& dev, int64_t off, const std::string& data,
           int64_t total, int64_t mtime = kT, bool last = false, const std::string& whole = "") {
  auto r = c.post(uploadTarget(path, dev, off, total, mtime, last ? qstest::md5Hex(whole) : ""), data);
  return r.status;
}

std::vector<std::string> storedFiles(const std::string& dir) {
  std::vector<std::string> out;
  if (!fs::exists(core::fsPath(dir))) return out;
  for (auto& e : fs::recursive_directory_iterator(core::fsPath(dir)))
    if (e.is_regular_file() && e.path().filename() != "manifest.json")
      out.push_back(qstest::genericUtf8(fs::relative(e.path(), core::fsPath(dir))));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Two photos of the same size taken in the same second get the same name by time: both are
// kept, and both are held afterwards (the second used to count as held and was lost).
TEST(Survival, BurstPhotosAreBothKept) {
  Program p("time");
  Client c(p.port());
  const std::string a = qstest::randomBytes(4000, 1), b = qstest::randomBytes(4000, 2);
  const Items items{{"DCIM/IMG_1.jpg", 4000, kT + 100}, {"DCIM/IMG_2.jpg", 4000, kT + 700}};
  ASSERT_EQ(needed(c, "P", items).size(), 2u);
  ASSERT_EQ(upload(c, "DCIM/IMG_1.jpg", "P", 0, a, 4000, kT + 100, true, a), 200);
  // The second arrives after the first is stored, and is still asked for.
  ASSERT_EQ(needed(c, "P", {items[1]}).size(), 1u);
  ASSERT_EQ(upload(c, "DCIM/IMG_2.jpg", "P", 0, b, 4000, kT + 700, true, b), 200);
  auto files = storedFiles(p.save());
  ASSERT_EQ(files.size(), 2u);
  std::set<std::string> contents;
  for (auto& f : files) contents.insert(qstest::readFile(p.save() + "/" + f));
  EXPECT_EQ(contents, (std::set<std::string>{a, b}));
  EXPECT_TRUE(needed(c, "P", items).empty());
  p.restart(SIGTERM);
  Client c2(p.port());
  EXPECT_TRUE(needed(c2, "P", items).empty());
}

// A large file broken off by a crash goes on from its ".part" after the restart; a different
// file of the same name neither writes into it nor takes it over.
TEST(Survival, AnUploadGoesOnOnlyInItsOwnPartAfterACrash) {
  Program p;
  if (!qstest::keepsTags(p.save()))
    GTEST_SKIP() << "this file system keeps no tags on files (wine has no named streams), so a .part "
                    "cannot be continued after a restart";
  const std::string a = qstest::randomBytes(6000, 3), newer = qstest::randomBytes(7000, 4);
  {
    Client c(p.port());
    ASSERT_EQ(upload(c, "v.mp4", "P", 0, a.substr(0, 3000), 6000), 200);
  }
  p.restart(SIGKILL);
  Client c(p.port());
  // A newer version of the file (another size) starts while the old upload waits.
  ASSERT_EQ(upload(c, "v.mp4", "P", 0, newer.substr(0, 3500), 7000), 200);
  // Another item tries to go on at the old one's end: it holds nothing there.
  auto r = c.post(uploadTarget("v.mp4", "P", 3000, 6000, kT + 60000), a.substr(3000));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json()["received"], 0);
  // Both finish, each in its own file.
  ASSERT_EQ(upload(c, "v.mp4", "P", 3000, a.substr(3000), 6000, kT, true, a), 200);
  ASSERT_EQ(upload(c, "v.mp4", "P", 3500, newer.substr(3500), 7000, kT, true, newer), 200);
  auto files = storedFiles(p.save());
  ASSERT_EQ(files.size(), 2u) << files[0];
  std::set<std::string> contents;
  for (auto& f : files) contents.insert(qstest::readFile(p.save() + "/" + f));
  EXPECT_EQ(contents, (std::set<std::string>{a, newer}));
  EXPECT_TRUE(needed(c, "P", {{"v.mp4", 6000, kT}, {"v.mp4", 7000, kT}}).empty());
}

// Files deleted with their save directory are not held any more, before and after a restart,
// and the next upload does not bring the old manifest back.
TEST(Survival, ADeletedSaveDirectoryForgetsItsFiles) {
  Program p;
  Client c(p.port());
  const Items items{{"a.jpg", 3, kT}, {"b.jpg", 4, kT}, {"c.jpg", 5, kT}};
  for (auto& [path, size, mtime] : items) {
    std::string data(static_cast<size_t>(size), 'x');
    ASSERT_EQ(upload(c, path, "P", 0, data, size, mtime, true, data), 200);
  }
  EXPECT_TRUE(needed(c, "P", items).empty());
  std::this_thread::sleep_for(1500ms);  // the manifest is on the disk
  fs::remove_all(p.save());
  EXPECT_EQ(needed(c, "P", items).size(), 3u);
  ASSERT_EQ(upload(c, "a.jpg", "P", 0, "xxx", 3, kT, true, "xxx"), 200);
  p.restart(SIGTERM);
  Client c2(p.port());
  EXPECT_EQ(needed(c2, "P", items), (std::vector<std::string>{"b.jpg", "c.jpg"}));
  auto m = core::json::parse(qstest::readFile(p.save() + "/manifest.json"), nullptr, false);
  ASSERT_TRUE(m.is_object());
  EXPECT_EQ(m.size(), 1u) << m.dump();
}

// A file that stands where an item would be stored is taken for it, and stays held in every
// later check and after a restart (it used to be asked for again at the second check and sent
// once more into a suffixed copy).
TEST(Survival, AdoptedFilesStayHeld) {
  Program p;
  qstest::writeFile(p.save() + "/P/DCIM/a.jpg", std::string(1234, 'a'));
  Client c(p.port());
  const Items items{{"DCIM/a.jpg", 1234, kT}};
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(needed(c, "P", items).empty()) << "check " << i;
  p.restart(SIGTERM);
  Client c2(p.port());
  EXPECT_TRUE(needed(c2, "P", items).empty());
  EXPECT_EQ(storedFiles(p.save()), (std::vector<std::string>{"P/DCIM/a.jpg"}));
}
