// The real program through restarts, kills and a deleted save directory: a file is held only
// when it is on the disk, each stored file keeps its own bytes, and an upload goes on only in
// its own ".part".
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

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
  explicit Program(const std::string& naming = "phone", std::map<std::string, std::string> env = {},
                   const std::function<void(const std::string& save)>& before = {})
      : env_(std::move(env)) {
    exe_ = qstest::copyBinary(prog_.path());
    save_ = work_ / "save";
    qstest::writeFile(work_ / "config.json", "{\"naming\": \"" + naming + "\"}");
    if (before) before(save_);
    start();
  }
  ~Program() { stop(SIGKILL); }

  void start() {
    port_ = qstest::freePort();
    auto env = env_;
    env["XDG_RUNTIME_DIR"] = runtime_.path();
    proc_ =
        std::make_unique<qstest::Proc>(std::vector<std::string>{exe_, "-port", std::to_string(port_), "-dir",
                                                                save_, "-cfg", work_ / "config.json"},
                                       work_.path(), env);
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
  const std::string& work() const { return work_.path(); }
  std::map<std::string, std::string> env_;  // for the next start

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
    if (e.is_regular_file() && !qstest::serviceFile(qstest::genericUtf8(e.path().filename())))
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

// A file that stands where an item would be stored, with its size and time (copied there with
// its time kept), is taken for it, and stays held in every later check and after a restart (it
// used to be asked for again at the second check and sent once more into a suffixed copy).
TEST(Survival, AdoptedFilesStayHeld) {
  Program p;
  qstest::writeFile(p.save() + "/P/DCIM/a.jpg", std::string(1234, 'a'));
  {
    std::error_code ec;
    auto f = platform::File::openReadWrite(p.save() + "/P/DCIM/a.jpg", ec);
    ASSERT_FALSE(f.setMtimeMs(kT + 1000));
  }
  Client c(p.port());
  const Items items{{"DCIM/a.jpg", 1234, kT}};
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(needed(c, "P", items).empty()) << "check " << i;
  p.restart(SIGTERM);
  Client c2(p.port());
  EXPECT_TRUE(needed(c2, "P", items).empty());
  EXPECT_EQ(storedFiles(p.save()), (std::vector<std::string>{"P/DCIM/a.jpg"}));
}

namespace {

std::set<std::string> storedContents(const std::string& dir) {
  std::set<std::string> out;
  for (auto& f : storedFiles(dir)) out.insert(qstest::readFile(dir + "/" + f));
  return out;
}

// The check with "resume": each needed path with the bytes of it the service holds.
std::map<std::string, int64_t> neededWithReceived(Client& c, const std::string& dev, const Items& items) {
  std::vector<backup::CheckItem> list;
  for (auto& [p, size, mtime] : items) list.push_back({p, size, mtime});
  auto r = c.post("/api/check", backup::encodeCheck(dev, list, {.resume = true}));
  EXPECT_EQ(r.status, 200) << r.body;
  std::map<std::string, int64_t> out;
  const core::json reply = r.json();
  for (auto& it : reply["need"]) out[it["path"]] = it["received"];
  return out;
}

}  // namespace

// An item answered 200 and killed before the manifest was saved: its file says whose it is, so
// another item of the same device, name and size (another time, other bytes) neither counts
// as held nor replaces it, whether it checks first or uploads at once.
TEST(Survival, AFileAnsweredJustBeforeACrashStaysItsItems) {
  Program p;
  const int64_t hour = 3600 * 1000;
  for (const bool checkFirst : {true, false}) {
    const std::string path = checkFirst ? "Docs/notes.dat" : "Docs/other.dat";
    SCOPED_TRACE(path);
    const std::string a = qstest::randomBytes(1000, 7), b = qstest::randomBytes(1000, 8);
    {
      Client c(p.port());
      ASSERT_EQ(upload(c, path, "Phone", 0, a, 1000, kT, true, a), 200);
    }
    p.restart(SIGKILL);  // at once: well inside the manifest's save delay
    Client c(p.port());
    if (checkFirst) {
      EXPECT_EQ(needed(c, "Phone", {{path, 1000, kT + hour}}).size(), 1u);
    }
    ASSERT_EQ(upload(c, path, "Phone", 0, b, 1000, kT + hour, true, b), 200);
    EXPECT_TRUE(qstest::readFile(p.save() + "/Phone/" + path) == a);
    EXPECT_TRUE(needed(c, "Phone", {{path, 1000, kT}, {path, 1000, kT + hour}}).empty());
  }
  EXPECT_EQ(storedFiles(p.save()).size(), 4u);
}

// A restart forgets every reservation; an unfinished upload's ".part" stays its own all the
// same: another item of the same name takes the clash form, and the first goes on from where
// it was.
TEST(Survival, AnotherItemNeverTakesAnUnfinishedUploadsPart) {
  Program p;
  const int64_t mib = 1 << 20, tb = kT + 60000;
  const std::string path = "DCIM/VID_1.mp4";
  const std::string a = qstest::randomBytes(3 * mib, 11), b = qstest::randomBytes(3 * mib + 1, 12);
  {
    Client c(p.port());
    ASSERT_EQ(upload(c, path, "Phone", 0, a.substr(0, mib), 3 * mib), 200);
    auto r = c.post(uploadTarget(path, "Phone", mib, 3 * mib, kT), a.substr(mib, mib));
    ASSERT_EQ(r.status, 200);
    ASSERT_EQ(r.json()["received"], 2 * mib);
  }
  p.restart(SIGTERM);
  Client c(p.port());
  EXPECT_EQ(neededWithReceived(c, "Phone", {{path, 3 * mib + 1, tb}})[path], 0);
  ASSERT_EQ(upload(c, path, "Phone", 0, b.substr(0, mib), 3 * mib + 1, tb), 200);
  EXPECT_EQ(neededWithReceived(c, "Phone", {{path, 3 * mib, kT}})[path], 2 * mib);
  ASSERT_EQ(upload(c, path, "Phone", 2 * mib, a.substr(2 * mib), 3 * mib, kT, true, a), 200);
  ASSERT_EQ(upload(c, path, "Phone", mib, b.substr(mib), 3 * mib + 1, tb, true, b), 200);
  EXPECT_TRUE(storedContents(p.save()) == (std::set<std::string>{a, b}));
  EXPECT_TRUE(needed(c, "Phone", {{path, 3 * mib, kT}, {path, 3 * mib + 1, tb}}).empty());
}

// A folder that carries a file's ".part" name does not keep that file out for ever.
TEST(Survival, AFolderNamedLikeAnUploadsPartMovesTheFileAside) {
  Program p;
  Client c(p.port());
  const std::string x = "xx", img = qstest::randomBytes(5000, 13);
  ASSERT_EQ(upload(c, "DCIM/IMG_1.JPG.part/x.jpg", "Phone", 0, x, 2, kT, true, x), 200);
  for (int round = 0; round < 2; ++round)
    ASSERT_EQ(upload(c, "DCIM/IMG_1.JPG", "Phone", 0, img, 5000, kT, true, img), 200) << round;
  EXPECT_TRUE(storedContents(p.save()) == (std::set<std::string>{x, img}));
  EXPECT_TRUE(
      needed(c, "Phone", {{"DCIM/IMG_1.JPG", 5000, kT}, {"DCIM/IMG_1.JPG.part/x.jpg", 2, kT}}).empty());
}

// What a check may count as held by content: only files that still hold what was recorded of
// them, and never an empty file for another (every empty file has the same digest).
TEST(Survival, ContentCountsOnlyWhatTheDiskStillHolds) {
  Program p;
  Client c(p.port());
  const std::string photo = qstest::randomBytes(3000, 14), other = qstest::randomBytes(3000, 15);
  ASSERT_EQ(upload(c, "DCIM/a.jpg", "Phone", 0, photo, 3000, kT, true, photo), 200);
  ASSERT_EQ(upload(c, "DCIM/b.jpg", "Phone", 0, photo, 3000, kT, true, photo), 200);
  ASSERT_EQ(upload(c, "a/.nomedia", "Phone", 0, "", 0, kT, true, ""), 200);
  const std::string old = qstest::randomBytes(3000, 16);
  ASSERT_EQ(upload(c, "DCIM/old.jpg", "Phone", 0, old, 3000, INT64_MIN, true, old), 200);
  // b.jpg is edited on the PC: the same size, other bytes, a new time.
  qstest::writeFile(p.save() + "/Phone/DCIM/b.jpg", other);
  auto check = [&](const std::string& path, int64_t size, int64_t mtime, const std::string& md5) {
    core::json body = {{"dev", "Phone"},
                       {"items", {{{"path", path}, {"size", size}, {"mtimeMs", mtime}, {"md5", md5}}}}};
    auto r = c.post("/api/check", body.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    const core::json reply = r.json();
    return reply["need"].size() == 0;
  };
  struct Case {
    std::string path;
    int64_t size, mtime;
    std::string md5;
    bool held;
  };
  const Case cases[] = {
      {"DCIM/copy.jpg", 3000, kT + 5000, qstest::md5Hex(photo), true},  // a.jpg holds it
      {"b/.nomedia", 0, kT, qstest::md5Hex(""), false},
      {"DCIM/c.jpg", 3000, kT + 5000, qstest::md5Hex(other), false},  // nothing recorded holds it
      {"DCIM/old.jpg", 3000, INT64_MAX, "", false},                   // the times are as far apart as can be
  };
  for (const Case& k : cases) EXPECT_EQ(check(k.path, k.size, k.mtime, k.md5), k.held) << k.path;
  // b.jpg's digest no longer says what it holds: with a.jpg gone, nothing holds the photo.
  fs::remove(core::fsPath(p.save() + "/Phone/DCIM/a.jpg"));
  EXPECT_FALSE(check("DCIM/copy.jpg", 3000, kT + 5000, qstest::md5Hex(photo)));
  ASSERT_EQ(upload(c, "b/.nomedia", "Phone", 0, "", 0, kT, true, ""), 200);
  EXPECT_TRUE(qstest::exists(p.save() + "/Phone/b/.nomedia"));
}

// A copy of a chunk that reaches the service late (its head held up on the way while the
// sender, having given up on it, sent the chunk again and the next one) never takes back what
// was answered since: whether it then arrives whole or is cut off halfway, the upload goes on
// from where the answers said.
TEST(Survival, ALateCopyOfAChunkTakesNothingBack) {
  namespace asio = boost::asio;
  Program p;
  const int64_t mib = 1 << 20;
  for (const bool cut : {false, true}) {
    const std::string path = cut ? "DCIM/cut.mp4" : "DCIM/whole.mp4";
    SCOPED_TRACE(path);
    const std::string a = qstest::randomBytes(3 * mib, cut ? 21 : 22);
    asio::io_context ioc;
    asio::ip::tcp::socket late(ioc);
    late.connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(p.port())});
    asio::write(late, asio::buffer("POST " + uploadTarget(path, "Phone", 0, 3 * mib, kT) +
                                   " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(mib) +
                                   "\r\n"));
    Client c(p.port());
    ASSERT_EQ(upload(c, path, "Phone", 0, a.substr(0, mib), 3 * mib), 200);
    ASSERT_EQ(upload(c, path, "Phone", mib, a.substr(mib, mib), 3 * mib), 200);
    // The late copy's head ends, and its body comes (or half of it, then nothing).
    asio::write(late, asio::buffer("\r\n" + a.substr(0, cut ? mib / 2 : mib)));
    if (cut) late.shutdown(asio::ip::tcp::socket::shutdown_send);
    boost::system::error_code ec;
    std::string answer;
    char buf[4096];
    while (answer.find("\r\n\r\n") == std::string::npos || answer.find('}') == std::string::npos) {
      const size_t n = late.read_some(asio::buffer(buf), ec);
      if (ec) break;
      answer.append(buf, n);
    }
    EXPECT_EQ(answer.substr(0, 12), cut ? "HTTP/1.1 400" : "HTTP/1.1 200") << answer;
    auto r = c.post(uploadTarget(path, "Phone", 2 * mib, 3 * mib, kT, qstest::md5Hex(a)), a.substr(2 * mib));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(qstest::readFile(p.save() + "/Phone/" + path) == a);
  }
}

// Names that differ only in letter case are different items, also where the file system takes
// them for one name (Windows): each is stored whole and held under its own spelling, whether it
// has the other's size and time or not, and whether it is checked first or uploaded at once.
TEST(Survival, NamesThatDifferOnlyInCaseAreKeptApart) {
  Program p;
  Client c(p.port());
  struct Case {
    std::string first, second;
    int64_t secondSize;
    bool checkFirst;
  } cases[] = {
      {"DCIM/IMG_1.JPG", "DCIM/img_1.jpg", 3000, true},
      {"DCIM/IMG_2.JPG", "DCIM/img_2.jpg", 3000, false},
      {"DCIM/IMG_3.JPG", "dcim/IMG_3.JPG", 3000, true},
      {"DCIM/IMG_4.JPG", "DCIM/Img_4.Jpg", 3500, true},
  };
  std::set<std::string> all;
  unsigned seed = 30;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.second);
    const std::string a = qstest::randomBytes(3000, ++seed), b = qstest::randomBytes(k.secondSize, ++seed);
    all.insert(a);
    all.insert(b);
    ASSERT_EQ(upload(c, k.first, "Phone", 0, a, 3000, kT, true, a), 200);
    if (k.checkFirst) {
      EXPECT_EQ(needed(c, "Phone", {{k.second, k.secondSize, kT}}).size(), 1u);
    }
    ASSERT_EQ(upload(c, k.second, "Phone", 0, b, k.secondSize, kT, true, b), 200);
    EXPECT_TRUE(qstest::readFile(p.save() + "/Phone/" + k.first) == a);
    EXPECT_TRUE(needed(c, "Phone", {{k.first, 3000, kT}, {k.second, k.secondSize, kT}}).empty());
  }
  EXPECT_TRUE(storedContents(p.save()) == all);
}

// Uploads answered around a kill -9 at each step of the manifest's saves, and around a torn or a
// newer version's journal, are all in the table the restarted program loads (before any check
// could find the files by their tags), held in the check, and in manifest.json after a clean stop.
TEST(Survival, EveryAnsweredUploadOutlivesAKillAtAnyStepOfTheManifestsSaves) {
  const std::string journal = ".quillsafe-manifest.journal";
  std::string newer =
      std::string("QSMJRNL\n") + std::string("\x63\0\0\0\0\0\0\0", 8) + "records of a later layout";
  struct Row {
    const char* name;
    const char* stall;   // where the first run stops for good, if anywhere
    bool tearAfterKill;  // a torn record is left at the journal's end after the kill
    bool newerJournal;   // a newer version's journal stands there from the start
  } rows[] = {
      {"after a journal record", "journal:4", false, false},
      {"mid-fold", "fold:1", false, false},
      {"after the fold's rename", "rename:1", false, false},
      {"torn last record", nullptr, true, false},
      {"newer journal", nullptr, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const bool holdsUploads = row.stall && std::string_view(row.stall).starts_with("journal");
#ifdef _WIN32
    // Under wine a client whose request is in flight when the program is killed now and then
    // never hears of it (see Crash.AnsweredFilesSurviveKillNine); the Linux run covers this row.
    if (holdsUploads) continue;
#endif
    std::map<std::string, std::string> env;
    qstest::TempDir markerDir;
    const std::string marker = markerDir / "stalled";
    if (row.stall) env["QS_MANIFEST_STALL"] = std::string(row.stall) + ":" + marker;
    Program p("phone", env, [&](const std::string& save) {
      if (row.newerJournal) qstest::writeFile(save + "/" + journal, newer);
    });
    std::vector<std::string> answered;
    std::mutex mu;
    std::atomic<bool> stop{false};
    auto uploadAll = [&](int from, int count) {
      try {
        Client c(p.port());
        for (int i = from; i < from + count && !stop; ++i) {
          const std::string path = "DCIM/" + std::to_string(i) + ".jpg";
          const std::string data = qstest::randomBytes(3000, static_cast<unsigned>(i));
          if (upload(c, path, "P", 0, data, 3000, kT + i, true, data) != 200) return;
          std::lock_guard lk(mu);
          answered.push_back(path);
        }
      } catch (const std::exception&) {
        // the program was killed under it
      }
    };
    auto count = [&] {
      std::lock_guard lk(mu);
      return answered.size();
    };
    std::thread sender([&] { uploadAll(0, 1000); });
    if (row.stall) {
      for (int i = 0; i < 400 && !qstest::exists(marker); ++i) std::this_thread::sleep_for(50ms);
      EXPECT_TRUE(qstest::exists(marker));
    }
    // Uploads go on while a fold is stopped; a stopped journal write holds them.
    const size_t at = count();
    for (int i = 0; i < 60 && count() < at + 5; ++i) std::this_thread::sleep_for(50ms);
    if (!holdsUploads) {
      // Nothing in flight at the kill (the uploads were not held up, so they can be let finish).
      stop = true;
      sender.join();
    }
    p.stop(SIGKILL);
    stop = true;
    if (sender.joinable()) sender.join();
    ASSERT_GE(answered.size(), 3u);
    if (row.tearAfterKill) {
      // A record whose length says more than was written.
      std::ofstream(p.save() + "/" + journal, std::ios::app | std::ios::binary)
          << std::string("\x40\0\0\0\x12\x34", 6);
    }
    p.env_.clear();
    p.start();
    auto table = [&] {
      Client c(p.port());
      return c.get("/api/ping").json()["fileCount"].get<size_t>();
    };
    EXPECT_GE(table(), answered.size());
    if (row.tearAfterKill) {
      // Records written after the torn one are read too.
      const size_t before = answered.size();
      stop = false;
      uploadAll(5000, 3);
      ASSERT_EQ(answered.size(), before + 3);
      p.restart(SIGKILL);
      EXPECT_GE(table(), answered.size());
    }
    Client c(p.port());
    Items items;
    for (const auto& path : answered) items.emplace_back(path, 3000, kT + std::stoll(path.substr(5)));
    EXPECT_TRUE(needed(c, "P", items).empty());
    p.stop(SIGTERM);
    auto m = core::json::parse(qstest::readFile(p.save() + "/manifest.json"), nullptr, false);
    ASSERT_TRUE(m.is_object());
    for (const auto& path : answered) EXPECT_TRUE(m.contains("P/" + path)) << path;
    if (row.newerJournal) {
      EXPECT_EQ(qstest::readFile(p.save() + "/" + journal), newer);
    }
  }
}
