#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <unordered_map>
#include <thread>

#include "backup/manifest.hpp"
#include "platform/platform.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;

namespace {

struct Fixture {
  qstest::TempDir dir;
  core::Shared sh;
  std::unique_ptr<backup::Manifest> m;
  Fixture() {
    std::filesystem::create_directories(dir / "save");
    sh.setSaveDir(dir / "save");
    sh.log.open(dir / "server.log");
    m = std::make_unique<backup::Manifest>(sh);
  }
  std::string save(const std::string& rel) { return dir / ("save/" + rel); }
  std::string manifestText() { return qstest::readFile(save("manifest.json")); }
  std::string log() { return qstest::readFile(dir / "server.log"); }
  void putFile(const std::string& rel, const std::string& data, int64_t mtimeMs) {
    qstest::writeFile(save(rel), data);
    std::error_code ec;
    auto f = platform::File::openReadWrite(save(rel), ec);
    ASSERT_FALSE(f.setMtimeMs(mtimeMs));
  }
};

const char* kThree = R"({"a/1.jpg":{"size":1,"mtimeMs":1000},"a/2.jpg":{"size":2,"mtimeMs":2000,"x":true},"b":{"size":3,"mtimeMs":3000}})";

}  // namespace

TEST(Manifest, LoadLogsCountOnlyWhenAFileExists) {
  Fixture f;
  f.m->loadManifest();
  EXPECT_EQ(f.m->totals().count, 0);
  EXPECT_EQ(f.log().find("已加载备份清单"), std::string::npos);

  qstest::writeFile(f.save("manifest.json"), kThree);
  f.m->loadManifest();
  EXPECT_EQ(f.m->totals().count, 3);
  EXPECT_EQ(f.m->totals().bytes, 6);
  EXPECT_NE(f.log().find("已加载备份清单：3 个文件"), std::string::npos);
}

TEST(Manifest, DamagedFileNeverStopsTheService) {
  Fixture f;
  qstest::writeFile(f.save("manifest.json"), R"({"a":{"size":1,"mtimeMs":)");
  f.m->loadManifest();
  EXPECT_EQ(f.m->totals().count, 0);
  f.m->record("n.jpg", 4, 5, {f.dir / "save"});
  f.m->flush();
  EXPECT_EQ(f.manifestText(), "{\n \"n.jpg\": {\n  \"size\": 4,\n  \"mtimeMs\": 5\n }\n}");
}

TEST(Manifest, ExactBytesOnDisk) {
  Fixture f;
  f.m->loadManifest();
  f.m->flush();  // nothing pending: no file
  EXPECT_FALSE(qstest::exists(f.save("manifest.json")));
  f.m->record("b/<x>.jpg", 20, -1, {});
  f.m->record("B/y.jpg", 10, 1700000000123, {});
  f.m->record("a.jpg", 5, 7, {});
  f.m->record("a.jpg", 6, 8, {});  // replaced, not added
  f.m->flush();
  EXPECT_EQ(f.manifestText(),
            "{\n \"B/y.jpg\": {\n  \"size\": 10,\n  \"mtimeMs\": 1700000000123\n },\n"
            " \"a.jpg\": {\n  \"size\": 6,\n  \"mtimeMs\": 8\n },\n"
            " \"b/\\u003cx\\u003e.jpg\": {\n  \"size\": 20,\n  \"mtimeMs\": -1\n }\n}");
  EXPECT_EQ(f.m->totals().count, 3);
  EXPECT_EQ(f.m->totals().bytes, 36);
  EXPECT_FALSE(qstest::exists(f.save("manifest.json.tmp")));
  EXPECT_EQ(backup::Manifest::encode({}), "{}");
}

// Saves after a load and after each batch of changes keep the whole file in key order with the
// latest values, whichever way the new keys fall among the saved ones.
TEST(Manifest, LaterSavesMergeNewKeysInOrder) {
  Fixture f;
  qstest::writeFile(f.save("manifest.json"), kThree);
  f.m->loadManifest();
  std::map<std::string, std::pair<int64_t, int64_t>> want{
      {"a/1.jpg", {1, 1000}}, {"a/2.jpg", {2, 2000}}, {"b", {3, 3000}}};
  const std::vector<std::vector<std::tuple<std::string, int64_t, int64_t>>> batches = {
      {},                                                         // the loaded table alone
      {{"0.jpg", 4, 1}, {"a/15.jpg", 5, 2}, {"c", 6, 3}},         // before, between, after
      {{"a/1.jpg", 7, 4}, {"bb", 8, 5}, {"a", 9, 6}},             // a change and two more
      {{"a/1.jpg", 10, 7}},                                       // a change only
  };
  for (const auto& batch : batches) {
    for (const auto& [rel, size, mtime] : batch) {
      f.m->record(rel, size, mtime, {});
      want[rel] = {size, mtime};
    }
    if (batch.empty()) f.m->record("b", 3, 3000, {});  // same values: still a save to write
    f.m->flush();
    std::unordered_map<std::string, backup::entry> table;
    for (const auto& [k, v] : want) table[k] = backup::entry{v.first, v.second};
    EXPECT_EQ(f.manifestText(), backup::Manifest::encode(table));
  }
}

TEST(Manifest, HasBoundariesAndDisk) {
  Fixture f;
  f.m->loadManifest();
  f.m->record("p/a.jpg", 100, 10000, {});
  EXPECT_TRUE(f.m->has("p/a.jpg", 100, 11999));   // 1999 ms away matches
  EXPECT_FALSE(f.m->has("p/a.jpg", 100, 12000));  // 2000 ms: only the disk could say, and it has nothing
  EXPECT_TRUE(f.m->has("p/a.jpg", 100, 8001));
  EXPECT_FALSE(f.m->has("p/a.jpg", 101, 10000));
  // Deleted from the disk and still held.
  EXPECT_TRUE(f.m->has("p/a.jpg", 100, 10000));

  // 2000 ms away, and the disk holds a file of that size with this item's time: held.
  f.putFile("p/a.jpg", std::string(100, 'x'), 12000);
  EXPECT_TRUE(f.m->has("p/a.jpg", 100, 12000));
  // The entry's own file of the same size does not stand in for a different item's time.
  f.m->record("p/b.jpg", 100, 50000, {});
  f.putFile("p/b.jpg", std::string(100, 'y'), 50000);
  EXPECT_FALSE(f.m->has("p/b.jpg", 100, 90000));
}

TEST(Manifest, HoldsAlsoTellsWhetherAnythingStandsThere) {
  Fixture f;
  f.m->loadManifest();
  f.m->record("e/match.jpg", 100, 10000, {});
  f.m->record("e/other.jpg", 100, 10000, {});
  f.putFile("d/file.jpg", std::string(100, 'x'), 70000);
  f.putFile("d/small.jpg", std::string(50, 'x'), 10000);
  std::filesystem::create_directories(f.save("d/folder.jpg"));
  struct Case {
    const char* rel;
    int64_t size, mtimeMs;
    bool held, occupied;
  } cases[] = {
      {"d/none.jpg", 100, 10000, false, false},
      {"e/match.jpg", 100, 10500, true, true},
      {"e/other.jpg", 200, 10000, false, true},  // an entry of another item, no file
      {"d/file.jpg", 100, 10000, true, true},    // a file of that size and no entry: this item
      {"d/small.jpg", 100, 10000, false, true},
      {"d/folder.jpg", 100, 10000, false, true},
      {"../outside.jpg", 3, 0, false, true},
  };
  for (const auto& c : cases) {
    bool occupied = !c.occupied;
    EXPECT_EQ(f.m->holds(c.rel, c.size, c.mtimeMs, &occupied), c.held) << c.rel;
    EXPECT_EQ(occupied, c.occupied) << c.rel;
    EXPECT_EQ(f.m->holds(c.rel, c.size, c.mtimeMs), c.held) << c.rel;
  }
  EXPECT_EQ(f.m->totals().count, 2);  // looking adopts nothing
}

TEST(Manifest, AdoptsFilesFromDiskInOneSave) {
  Fixture f;
  f.m->loadManifest();
  f.m->setSaveDelayMs(300);
  f.m->startWriter();
  for (int i = 0; i < 40; ++i) f.putFile("d/" + std::to_string(i) + ".jpg", "abc", 1600000000000 + i);
  f.putFile("d/other.jpg", "abcd", 5);
  auto saves = f.m->saveCount();
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(f.m->has("d/" + std::to_string(i) + ".jpg", 3, 42));
  EXPECT_FALSE(f.m->has("d/other.jpg", 3, 42));  // another size on disk: not held
  EXPECT_FALSE(f.m->lookup("d/other.jpg"));
  auto e = f.m->lookup("d/7.jpg");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->MtimeMs, 1600000000007);  // the disk's time, not the sender's
  for (int i = 0; i < 100 && f.m->saveCount() == saves; ++i) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(f.m->saveCount(), saves + 1);
  EXPECT_NE(f.manifestText().find("\"d/39.jpg\""), std::string::npos);
  f.m->stopWriter();
}

TEST(Manifest, UnsafePathsNeverTouchTheDisk) {
  Fixture f;
  f.m->loadManifest();
  // A file outside the save directory that a ".." path would reach.
  qstest::writeFile(f.dir / "outside.jpg", "abc");
  EXPECT_FALSE(f.m->has("../outside.jpg", 3, 0));
  EXPECT_FALSE(f.m->hasFile("../outside.jpg", 3));
  EXPECT_EQ(f.m->totals().count, 0);
  f.putFile("in.jpg", "abc", 1000);
  EXPECT_TRUE(f.m->hasFile("in.jpg", 3));
  EXPECT_FALSE(f.m->hasFile("in.jpg", 4));
}
