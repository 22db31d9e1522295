#include "backup/manifest.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>
#include <unordered_map>

#include "platform/files.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;

namespace {

struct Fixture {
  qstest::TempDir dir;
  core::SaveLocation location;
  core::Log logFile;
  core::TimeSource time;
  std::unique_ptr<backup::Manifest> m;
  Fixture() {
    std::filesystem::create_directories(dir / "save");
    location.set(dir / "save");
    logFile.open(dir / "server.log");
    m = std::make_unique<backup::Manifest>(location, logFile, time);
  }
  std::string save(const std::string& rel) { return dir / ("save/" + rel); }
  std::string manifestText() { return qstest::readFile(save("manifest.json")); }
  std::string log() { return qstest::readFile(dir / "server.log"); }
  void putFile(const std::string& rel, const std::string& data, int64_t mtimeMs,
               std::optional<uint64_t> tag = std::nullopt) {
    qstest::writeFile(save(rel), data);
    std::error_code ec;
    auto f = platform::File::openReadWrite(save(rel), ec);
    ASSERT_FALSE(f.setMtimeMs(mtimeMs));
    if (tag) {
      ASSERT_FALSE(f.setTag(*tag));
    }
  }
};

const char* kThree =
    R"({"a/1.jpg":{"size":1,"mtimeMs":1000},"a/2.jpg":{"size":2,"mtimeMs":2000,"x":true},"b":{"size":3,"mtimeMs":3000}})";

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
  f.m->record("n.jpg", 4, 5, 0, {});
  f.m->flush();
  EXPECT_EQ(f.manifestText(), "{\n \"n.jpg\": {\n  \"size\": 4,\n  \"mtimeMs\": 5\n }\n}");
}

TEST(Manifest, ExactBytesOnDisk) {
  Fixture f;
  f.m->loadManifest();
  f.m->flush();  // nothing pending: no file
  EXPECT_FALSE(qstest::exists(f.save("manifest.json")));
  f.m->record("b/<x>.jpg", 20, -1, 0, {});
  f.m->record("B/y.jpg", 10, 1700000000123, 0, {});
  f.m->record("a.jpg", 5, 7, 0, {});
  f.m->record("a.jpg", 6, 8, 0, {});  // replaced, not added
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
      {},                                                  // the loaded table alone
      {{"0.jpg", 4, 1}, {"a/15.jpg", 5, 2}, {"c", 6, 3}},  // before, between, after
      {{"a/1.jpg", 7, 4}, {"bb", 8, 5}, {"a", 9, 6}},      // a change and two more
      {{"a/1.jpg", 10, 7}},                                // a change only
  };
  for (const auto& batch : batches) {
    for (const auto& [rel, size, mtime] : batch) {
      f.m->record(rel, size, mtime, 0, {});
      want[rel] = {size, mtime};
    }
    if (batch.empty()) f.m->record("b", 3, 3000, 0, {});  // same values: still a save to write
    f.m->flush();
    std::unordered_map<std::string, backup::Entry> table;
    for (const auto& [k, v] : want) table[k] = backup::Entry{v.first, v.second, 0};
    EXPECT_EQ(f.manifestText(), backup::Manifest::encode(table));
  }
}

TEST(Manifest, HeldOnlyWithTheFileOnDisk) {
  Fixture f;
  f.m->loadManifest();
  const uint64_t k = 0x1111, other = 0x2222;
  f.m->record("p/a.jpg", 100, 10000, k, {});
  f.putFile("p/a.jpg", std::string(100, 'x'), 10000);
  f.m->record("p/old.jpg", 100, 50000, 0, {});  // written by an older copy: no item in it
  f.putFile("p/old.jpg", std::string(100, 'y'), 90000);
  struct Case {
    const char* rel;
    backup::ItemRef item;
    bool held, occupied;
  } cases[] = {
      {"p/a.jpg", {100, 11999, k}, true, true},  // 1999 ms away matches
      {"p/a.jpg", {100, 8001, k}, true, true},
      {"p/a.jpg", {100, 12000, k}, false, true},  // 2000 ms: another version of it
      {"p/a.jpg", {101, 10000, k}, false, true},
      {"p/a.jpg", {100, 10000, other}, false, true},  // same size and second, another photo
      {"p/old.jpg", {100, 50500, 77}, true, true},    // older entries match on size and time
      {"p/old.jpg", {100, 90000, 77}, true, true},    // ... or on the file's own time
      {"p/old.jpg", {100, 70000, 77}, false, true},
  };
  for (const auto& c : cases) {
    auto l = f.m->look(c.rel, c.item, true);
    EXPECT_EQ(l.held, c.held) << c.rel << " " << c.item.mtimeMs;
    EXPECT_EQ(l.occupied, c.occupied) << c.rel << " " << c.item.mtimeMs;
  }
  EXPECT_EQ(f.m->totals().count, 2);

  // The file goes: the entry holds nothing any more and is dropped, from memory and the file.
  std::filesystem::remove(f.save("p/a.jpg"));
  auto l = f.m->look("p/a.jpg", {100, 10000, k}, true);
  EXPECT_FALSE(l.held);
  EXPECT_FALSE(l.occupied);
  EXPECT_FALSE(f.m->lookup("p/a.jpg"));
  EXPECT_EQ(f.m->totals().count, 1);
  // A file of another size in its place: no longer the entry's file either.
  qstest::writeFile(f.save("p/old.jpg"), "short");
  EXPECT_FALSE(f.m->look("p/old.jpg", {100, 50000, 77}, true).held);
  EXPECT_EQ(f.m->totals().count, 0);
  f.m->flush();
  EXPECT_EQ(f.manifestText(), "{}");
}

TEST(Manifest, LookTellsWhatStandsThere) {
  Fixture f;
  f.m->loadManifest();
  const uint64_t owner = 0x5151, other = 0x6161;
  const bool tags = qstest::keepsTags(f.save(""));
  f.putFile("d/file.jpg", std::string(100, 'x'), 10000);
  f.putFile("d/later.jpg", std::string(100, 'x'), 70000);
  if (tags) {
    f.putFile("d/tagged.jpg", std::string(100, 'x'), 70000, owner);
    f.putFile("d/others.jpg", std::string(100, 'x'), 10000, other);
  }
  f.putFile("d/small.jpg", std::string(50, 'x'), 10000);
  f.putFile("d/notes", "a file where a folder would be", 10000);
  std::filesystem::create_directories(f.save("d/folder.jpg"));
  struct Case {
    const char* rel;
    int64_t size;
    bool held, occupied, blocked;
    bool needsTags = false;
  } cases[] = {
      // With no entry, a file is the item's when it says so: its tag, else its size and time.
      {"d/none.jpg", 100, false, false, false},        {"d/file.jpg", 100, true, true, false},
      {"d/later.jpg", 100, false, true, false},        {"d/tagged.jpg", 100, true, true, false, true},
      {"d/others.jpg", 100, false, true, false, true}, {"d/small.jpg", 100, false, true, false},
      {"d/folder.jpg", 100, false, true, false},       {"d/notes/x.jpg", 100, false, false, true},
      {"../outside.jpg", 3, false, true, false},
  };
  for (const auto& c : cases) {
    if (c.needsTags && !tags) continue;
    auto l = f.m->look(c.rel, {c.size, 10000, 5, owner}, false);
    EXPECT_EQ(l.held, c.held) << c.rel;
    EXPECT_EQ(l.occupied, c.occupied) << c.rel;
    EXPECT_EQ(l.blocked, c.blocked) << c.rel;
  }
  EXPECT_EQ(f.m->totals().count, 0);  // looking without adopt takes nothing in
}

// A file found on the disk is taken in with the item's own time and key, so the same check
// finds it held again the same way (it used to take the disk's time and then flip).
TEST(Manifest, AdoptedFilesStayHeldInOneSave) {
  Fixture f;
  f.m->loadManifest();
  f.m->setSaveDelayMs(1000);  // the 40 looks below fit in one delay also on a loaded machine
  f.m->startWriter();
  for (int i = 0; i < 40; ++i) f.putFile("d/" + std::to_string(i) + ".jpg", "abc", 1600000000000 + i);
  f.putFile("d/other.jpg", "abcd", 5);
  auto saves = f.m->saveCount();
  // Items a little off the files' own times (file systems round them).
  auto item = [](int i, uint64_t key) { return backup::ItemRef{3, 1600000000000 + i + 1500, key}; };
  for (int i = 0; i < 40; ++i)
    EXPECT_TRUE(f.m->look("d/" + std::to_string(i) + ".jpg", item(i, 9), true).held);
  EXPECT_FALSE(f.m->look("d/other.jpg", {3, 5, 9}, true).held);  // another size on disk: not held
  EXPECT_FALSE(f.m->lookup("d/other.jpg"));
  auto e = f.m->lookup("d/7.jpg");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->mtimeMs, item(7, 9).mtimeMs);
  EXPECT_EQ(e->item, 9u);
  EXPECT_TRUE(f.m->look("d/7.jpg", item(7, 9), true).held);
  EXPECT_FALSE(f.m->look("d/7.jpg", item(7, 10), true).held);  // another item of that size
  for (int i = 0; i < 200 && f.m->saveCount() == saves; ++i) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(f.m->saveCount(), saves + 1);
  EXPECT_NE(f.manifestText().find("\"d/39.jpg\""), std::string::npos);
  f.m->stopWriter();
}

TEST(Manifest, TimesMatchWithoutOverflow) {
  struct Case {
    int64_t a, b;
    bool match;
  } cases[] = {
      {0, 1999, true},
      {0, 2000, false},
      {-1000, 999, true},
      {INT64_MIN, INT64_MAX, false},  // a difference past any 64-bit number
      {INT64_MAX, INT64_MIN, false},
      {INT64_MAX, INT64_MAX - 1999, true},
      {INT64_MIN, INT64_MIN + 2000, false},
      {INT64_MIN + 5, INT64_MIN, true},
  };
  for (const auto& c : cases) EXPECT_EQ(backup::timesMatch(c.a, c.b), c.match) << c.a << " " << c.b;
}

TEST(Manifest, ItemKeysAreKeptAndOlderFilesStillRead) {
  Fixture f;
  f.m->loadManifest();
  f.m->record("a.jpg", 3, 7, 0xabcdef0123456789ull, {});
  f.m->record("b.jpg", 4, 8, 0, {});
  f.m->flush();
  EXPECT_EQ(f.manifestText(),
            "{\n \"a.jpg\": {\n  \"size\": 3,\n  \"mtimeMs\": 7,\n  \"item\": \"abcdef0123456789\"\n },\n"
            " \"b.jpg\": {\n  \"size\": 4,\n  \"mtimeMs\": 8\n }\n}");
  qstest::writeFile(
      f.save("manifest.json"),
      R"({"a.jpg":{"size":3,"mtimeMs":7,"item":"abcdef0123456789"},"b.jpg":{"size":4,"mtimeMs":8,"item":"xyz"}})");
  f.m->loadManifest();
  EXPECT_EQ(f.m->lookup("a.jpg")->item, 0xabcdef0123456789ull);
  EXPECT_EQ(f.m->lookup("b.jpg")->item, 0u);  // unreadable: an entry of the older kind
}

TEST(Manifest, AVanishedSaveDirectoryTakesItsEntriesAlong) {
  Fixture f;
  f.m->loadManifest();
  f.putFile("a/1.jpg", "abc", 1000);
  f.putFile("a/2.jpg", "defg", 1000);
  f.m->record("a/1.jpg", 3, 1000, 1, {});
  f.m->record("a/2.jpg", 4, 1000, 2, {});
  f.m->flush();
  f.m->checkStillThere();  // the file is there: nothing happens
  EXPECT_EQ(f.m->totals().count, 2);
  std::filesystem::remove_all(f.save(""));
  f.m->checkStillThere();
  EXPECT_EQ(f.m->totals().count, 0);
  EXPECT_EQ(f.m->totals().bytes, 0);
  // The next upload recreates the folder: the manifest holds that file only.
  f.putFile("b/3.jpg", "hi", 1000);
  f.m->record("b/3.jpg", 2, 1000, 3, {});
  f.m->flush();
  EXPECT_EQ(
      f.manifestText(),
      "{\n \"b/3.jpg\": {\n  \"size\": 2,\n  \"mtimeMs\": 1000,\n  \"item\": \"0000000000000003\"\n }\n}");
  // The same without the check of the housekeeping: the save itself notices.
  std::filesystem::remove_all(f.save(""));
  f.putFile("c/4.jpg", "x", 1000);
  f.m->record("c/4.jpg", 1, 1000, 4, {});
  f.m->flush();
  EXPECT_EQ(
      f.manifestText(),
      "{\n \"c/4.jpg\": {\n  \"size\": 1,\n  \"mtimeMs\": 1000,\n  \"item\": \"0000000000000004\"\n }\n}");
}

TEST(Manifest, FailedSavesAreLoggedOncePerStreak) {
  Fixture f;
  f.m->loadManifest();
  // A folder where the temporary file goes makes every save fail.
  std::filesystem::create_directories(f.save("manifest.json.tmp"));
  for (int i = 0; i < 3; ++i) {
    f.m->record("x" + std::to_string(i), 1, 1, 0, {});
    f.m->flush();
  }
  auto count = [&](const std::string& what) {
    std::string log = f.log();
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("备份清单保存失败："), 1u) << f.log();
  std::filesystem::remove(f.save("manifest.json.tmp"));
  f.m->flush();
  EXPECT_EQ(count("备份清单已重新保存"), 1u);
  EXPECT_NE(f.manifestText().find("\"x2\""), std::string::npos);
}

TEST(Manifest, UnsafePathsNeverTouchTheDisk) {
  Fixture f;
  f.m->loadManifest();
  // A file outside the save directory that a ".." path would reach.
  qstest::writeFile(f.dir / "outside.jpg", "abc");
  EXPECT_FALSE(f.m->look("../outside.jpg", {3, 0, 1}, true).held);
  EXPECT_EQ(f.m->totals().count, 0);
  f.putFile("in.jpg", "abc", 1000);
  EXPECT_TRUE(f.m->look("in.jpg", {3, 0, 1}, false).held);
  EXPECT_FALSE(f.m->look("in.jpg", {4, 0, 1}, false).held);
}

// manifest.json is read a piece at a time: what the layout holds is taken, anything else passed
// over (however deep), and a damaged file still gives the entries before the damage.
TEST(Manifest, TheReaderTakesTheEntriesAndPassesOverTheRest) {
  using Want = std::map<std::string, std::pair<int64_t, int64_t>>;
  std::string deep = R"({"a":{"x":)";
  for (int i = 0; i < 100000; ++i) deep += "[{\"k\":";
  deep += "1";
  for (int i = 0; i < 100000; ++i) deep += "}]";
  deep += R"(,"size":1,"mtimeMs":2},"b":{"size":3,"mtimeMs":4}})";
  const struct Case {
    std::string text;
    Want want;
  } cases[] = {
      {deep, {{"a", {1, 2}}, {"b", {3, 4}}}},
      {R"( { "x" : {"size":1,"mtimeMs":2,"more":{"y":[1,"}",true,null,-2.5e3,{}],"z":[]}} , "n":5 ,"s":"t"})",
       {{"x", {1, 2}}}},
      {R"({"\u7167\ud83d\ude00\"\\\/":{"size":7,"mtimeMs":-8}})", {{"照😀\"\\/", {7, -8}}}},
      {R"({"d":{"size":1,"mtimeMs":1},"d":{"size":2,"mtimeMs":2}})", {{"d", {2, 2}}}},  // the last one stands
      {R"({"big":{"size":99999999999999999999,"mtimeMs":1.5,"item":7}})", {{"big", {0, 0}}}},
      {R"({"ok":{"size":1,"mtimeMs":1},"cut":{"size":2,"mtim)", {{"ok", {1, 1}}}},
      {R"({"ok":{"size":1,"mtimeMs":1},"bad":{"size":2,"mtimeMs":3}x)", {{"ok", {1, 1}}, {"bad", {2, 3}}}},
      {R"({"lone":{"size":1,"mtimeMs":1},"\ud800":{"size":2,"mtimeMs":2}})", {{"lone", {1, 1}}}},
      {std::string("{\"nul\":{\"size\":1,\"mtimeMs\":1},\"a\0b\":{\"size\":2}}", 47), {{"nul", {1, 1}}}},
      {"[1,2]", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    Fixture f;
    qstest::writeFile(f.save("manifest.json"), c.text);
    f.m->loadManifest();
    Want got;
    for (const auto& [rel, e] : f.m->entriesAfter("", 100)) got[rel] = {e.size, e.mtimeMs};
    EXPECT_EQ(got, c.want) << c.text.substr(0, 80);
  }
  // The file is read in pieces of 1 MiB: an entry read whole wherever a piece ends inside it.
  const std::string tail = R"(,"ab\u00e9\"cd":{"size":12345,"mtimeMs":-678,"md5Later":true}})";
  for (size_t shift = 1; shift <= tail.size(); ++shift) {
    const std::string head = R"({"pad":{"x":")";
    std::string text = head + std::string((1 << 20) - shift - head.size() - 2, 'p') + "\"}" + tail;
    Fixture f;
    qstest::writeFile(f.save("manifest.json"), text);
    f.m->loadManifest();
    auto e = f.m->lookup("ab\u00e9\"cd");
    ASSERT_TRUE(e) << shift;
    EXPECT_EQ(e->size, 12345) << shift;
    EXPECT_EQ(e->mtimeMs, -678) << shift;
    EXPECT_TRUE(e->md5Later) << shift;
  }
}

// What was recorded is found by a fresh start from the journal alone (no fold between), with
// every kind of change; the content and size indexes and the path order follow every change.
TEST(Manifest, TheJournalCarriesEveryChangeToTheNextStart) {
  Fixture f;
  // Enough entries already that these few changes stay in the journal.
  std::unordered_map<std::string, backup::Entry> filler;
  for (int i = 0; i < 2000; ++i) filler["z/" + std::to_string(i)] = backup::Entry{1, 1};
  qstest::writeFile(f.save("manifest.json"), backup::Manifest::encode(filler));
  f.m->loadManifest();
  backup::Digest d1{}, d2{};
  d1[0] = 1;
  d2[0] = 2;
  f.m->record("m/a.jpg", 10, 1, 0xa, d1);
  f.m->recordAll({{"m/b.jpg", 10, 2, 0xb, d1}, {"m/c.jpg", 20, 3, 0xc, d2}, {"m/0.jpg", 5, 4, 0xd, {}}});
  f.m->flush();  // manifest.json holds these four; what follows is in the journal only
  const std::string folded = f.manifestText();
  f.m->recordAll({{"m/b.jpg", 30, 5, 0xb, d2}, {"m/e.jpg", 10, 6, 0xe, d1}});
  f.m->startWriter();
  f.m->setSaveDelayMs(50);
  ASSERT_TRUE(f.m->markSuspect("m/a.jpg", *f.m->lookup("m/a.jpg"), backup::Suspect::damaged));
  ASSERT_TRUE(f.m->recordLaterDigest("m/0.jpg", *f.m->lookup("m/0.jpg"), d2));
  ASSERT_TRUE(f.m->dropGone("m/c.jpg", *f.m->lookup("m/c.jpg")));
  for (int i = 0; i < 200 && qstest::readFile(f.save(".quillsafe-manifest.journal")).find("m/c.jpg") ==
                                 std::string::npos;
       ++i)
    std::this_thread::sleep_for(10ms);
  f.m->stopWriter();
  ASSERT_EQ(f.manifestText(), folded) << "not folded meanwhile";
  f.m.reset();  // gone without a clean stop (and its journal closed, as a process's would be)

  for (int start = 0; start < 2; ++start) {
    backup::Manifest m(f.location, f.logFile, f.time);
    m.loadManifest();
    auto paths = [&](const std::vector<std::pair<std::string, backup::Entry>>& v) {
      std::vector<std::string> out;
      for (const auto& kv : v) out.push_back(kv.first);
      return out;
    };
    EXPECT_EQ(paths(m.entriesAfter("", 4)),
              (std::vector<std::string>{"m/0.jpg", "m/a.jpg", "m/b.jpg", "m/e.jpg"}));
    EXPECT_EQ(paths(m.entriesAfter("m/a.jpg", 1)), (std::vector<std::string>{"m/b.jpg"}));
    EXPECT_EQ(m.lookup("m/a.jpg")->suspect, backup::Suspect::damaged);
    EXPECT_TRUE(m.lookup("m/0.jpg")->md5Later);
    EXPECT_FALSE(m.lookup("m/c.jpg"));
    EXPECT_EQ(m.lookup("m/b.jpg")->size, 30);
    // a is suspect, b moved to another content and size, c is dropped.
    EXPECT_EQ(paths(m.holdersOf(10, d1)), (std::vector<std::string>{"m/e.jpg"}));
    EXPECT_EQ(paths(m.holdersOfSize(10)), (std::vector<std::string>{"m/e.jpg"}));
    EXPECT_EQ(paths(m.holdersOf(30, d2)), (std::vector<std::string>{"m/b.jpg"}));
    EXPECT_EQ(paths(m.holdersOf(5, d2)), (std::vector<std::string>{"m/0.jpg"}));
    EXPECT_TRUE(m.holdersOfSize(20).empty());
    EXPECT_EQ(m.totals().count, 2004);
    EXPECT_EQ(m.totals().bytes, 2000 + 10 + 30 + 10 + 5);
    m.flush();  // the second start reads the fold alone
    EXPECT_FALSE(qstest::exists(f.save(".quillsafe-manifest.journal.old")));
  }
}
