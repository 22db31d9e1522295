/*
 * Checks how a stored path is made from a phone's path, step by step. finalRel and NaturalNames
 * build the natural path from device name, time and mode, and safeRelPath judges whether a path
 * may be used at all. storageRel, clashRel and windowsSafeRel then change only what a file system
 * or the service cannot take, marking each change with a "~" suffix. The cases demand that these
 * forms are repeatable, stay distinct for different items and still pass safeRelPath.
 */
#include "backup/naming.hpp"

#include <gtest/gtest.h>

#include <ctime>

using backup::finalRel;
using backup::finalRelPC;

namespace {
// Gives the milliseconds of a local wall-clock time, so the dates expected in "time" mode hold in
// whatever zone the test runs. tm counts years from 1900 and months from 0, so May 2024 becomes
// 124 and 4; tm_isdst of -1 lets mktime work out daylight saving itself.
int64_t localMs(int y, int mo, int d, int h, int mi, int s, int ms) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm)) * 1000 + ms;
}
const std::string kRel = "DCIM/Camera/IMG_1.JPG";
}  // namespace

// Modes match by exact case: "Time" and an empty mode fall back to the phone layout. The device
// name is trimmed before bad characters become "_", so " A/B:C* " gives "A_B_C_", and a blank one
// gets the placeholder folder. In "time" mode the 250 ms are dropped and the extension is
// lowercased, while a time of zero or below keeps the file's own name under the unknown-date
// folder.
TEST(Naming, Modes) {
  const int64_t t = localMs(2024, 5, 12, 10, 15, 30, 250);
  struct Case {
    std::string rel, dev;
    int64_t mtime;
    std::string mode, want;
  } cases[] = {
      {kRel, "Phone A", t, "phone", "Phone A/DCIM/Camera/IMG_1.JPG"},
      {kRel, "   ", t, "phone", "未命名设备/DCIM/Camera/IMG_1.JPG"},
      {kRel, "", t, "phone", "未命名设备/DCIM/Camera/IMG_1.JPG"},
      {kRel, " A/B:C* ", t, "phone", "A_B_C_/DCIM/Camera/IMG_1.JPG"},
      {kRel, ".", t, "phone", "DCIM/Camera/IMG_1.JPG"},
      {kRel, "..", t, "phone", "../DCIM/Camera/IMG_1.JPG"},
      {kRel, "Phone A", t, "time", "2024-05/20240512_101530.jpg"},
      {"DCIM/noext", "Phone A", t, "time", "2024-05/20240512_101530"},
      {kRel, "Phone A", 0, "time", "未知日期/IMG_1.JPG"},
      {kRel, "Phone A", -5, "time", "未知日期/IMG_1.JPG"},
      {kRel, "Phone A", t, "original", kRel},
      {kRel, "Phone A", t, "Time", "Phone A/DCIM/Camera/IMG_1.JPG"},
      {kRel, "Phone A", t, "", "Phone A/DCIM/Camera/IMG_1.JPG"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(finalRel(c.rel, c.dev, c.mtime, c.mode), c.want) << c.mode << " " << c.dev;
    // NaturalNames takes device and mode once and then names many files; it must agree with
    // finalRel on every case.
    EXPECT_EQ(backup::NaturalNames(c.dev, c.mode).of(c.rel, c.mtime), c.want) << c.mode << " " << c.dev;
  }
  EXPECT_EQ(finalRelPC(kRel, "Phone A"), "Phone A/DCIM/Camera/IMG_1.JPG");
  // finalRel does not promise a safe path: a device called ".." comes through as a parent folder,
  // so the result has to pass safeRelPath before it is used.
  EXPECT_FALSE(backup::safeRelPath(finalRel(kRel, "..", t, "phone")));
}

// The limits count bytes: 250 + 1 + 249 = 500 passes and 501 does not, and a single name may have
// 255. Only the exact parts "." and ".." are refused, so ".../x" is fine. The NUL case needs its
// explicit length, or the string would end at "a" and be accepted.
TEST(Naming, SafeRelPath) {
  const std::pair<std::string, bool> cases[] = {
      {"a/b.jpg", true},
      {"", false},
      {"/a", false},
      {"a\\b", false},
      {"a//b", false},
      {"a/", false},
      {"a/./b", false},
      {"a/../b", false},
      {"..", false},
      {"a/b:c", false},
      {"a*", false},
      {"a?", false},
      {"a\"b", false},
      {"a<b", false},
      {"a>b", false},
      {"a|b", false},
      {".../x", true},
      {" a /.b. /照片.jpg", true},
      {std::string(250, 'x') + "/" + std::string(249, 'x'), true},
      {std::string(250, 'x') + "/" + std::string(250, 'x'), false},  // 501 bytes
      {std::string(255, 'x'), true},
      {std::string(256, 'x') + "/a", false},  // one name
      {std::string("a\0b", 3), false},
      {"a\x01b", false},
      {"a\x1f", false},
      {"a\x7f", false},
      {"a\tb", false},
      {"a\nb", false},
      {"caf\xC3\xA9.jpg", true},       // é
      {"\xF0\x9F\x98\x80.jpg", true},  // an emoji
      {"a\xff.jpg", false},
      {"a\xC3.jpg", false},
      {"\xC0\xAF", false},          // cut, overlong
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
  };
  for (const auto& [p, want] : cases) EXPECT_EQ(backup::safeRelPath(p), want) << p;
}

// Only the last dot of the last name counts, so "a.b/c" has no extension, while ".profile" is all
// extension.
TEST(Naming, Extensions) {
  const std::pair<const char*, const char*> cases[] = {
      {"a/b.tar.GZ", ".gz"},    {"a.b/c", ""},     {".hidden/x", ""},
      {".profile", ".profile"}, {"x.JPG", ".jpg"}, {"noext", ""},
  };
  for (auto [p, want] : cases) EXPECT_EQ(backup::extOf(p), want) << p;
  EXPECT_TRUE(backup::isImageExt(".heic"));
  EXPECT_TRUE(backup::isVideoExt(".ts"));
  EXPECT_FALSE(backup::isImageExt(".txt"));
}

TEST(Naming, ClashFormIsStableAndKeepsExtension) {
  // The two identities differ only in size, 10 against 11 bytes, which must be enough to give
  // another clash form.
  std::string id1 = backup::itemIdentity("Phone A", kRel, 10, 1000);
  std::string id2 = backup::itemIdentity("Phone A", kRel, 11, 1000);
  std::string a = backup::clashRel("Phone A/DCIM/IMG_1.JPG", id1);
  EXPECT_EQ(a, backup::clashRel("Phone A/DCIM/IMG_1.JPG", id1));
  EXPECT_NE(a, backup::clashRel("Phone A/DCIM/IMG_1.JPG", id2));
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
  EXPECT_EQ(a.rfind("Phone A/DCIM/IMG_1~", 0), 0u);
  EXPECT_EQ(a.substr(a.size() - 4), ".JPG");
  EXPECT_TRUE(backup::safeRelPath(a));
  std::string b = backup::clashRel("x.y/noext", id1);
  EXPECT_EQ(b.rfind("x.y/noext~", 0), 0u);
}

// Each bad byte becomes its own "_", so "\xff\xfe" gives two, while valid multi-byte characters
// stay whole.
TEST(Naming, DeviceNamesNeverCarryWhatAPathCannotHold) {
  const std::pair<std::string, std::string> cases[] = {
      {"Phone\tA", "Phone_A"},          {std::string("a\0b", 3), "a_b"}, {"x\x7fy", "x_y"},
      {"bad\xff\xfe utf", "bad__ utf"}, {"ok 照片", "ok 照片"},          {"\xC3", "_"},
  };
  for (const auto& [dev, want] : cases) {
    EXPECT_EQ(backup::sanitizeName(dev), want);
    EXPECT_TRUE(backup::safeRelPath(finalRelPC("x.jpg", dev))) << want;
  }
}

// Every name a phone can hold gets a stored form a file system takes, ".part" included, and
// the service's own names are never given to a stored file.
TEST(Naming, StorageFormsFitAndAvoidTheServicesOwnNames) {
  const std::string id = backup::itemIdentity("P", "x", 1, 1);
  auto nameOf = [](const std::string& rel) { return rel.substr(rel.rfind('/') + 1); };
  // Long names: shortened at a character boundary, the identity suffix and extension kept.
  for (size_t len : {200u, 246u, 247u, 250u, 251u, 255u}) {
    // The four bytes of ".jpg" are taken off first, so the name is exactly len bytes long.
    std::string name = std::string(len - 4, 'a') + ".jpg";
    std::string rel = "P/DCIM/" + name;
    std::string stored = backup::storageRel(rel, id);
    EXPECT_LE(nameOf(stored).size(), backup::kMaxStoredName) << len;
    EXPECT_EQ(stored.substr(stored.size() - 4), ".jpg");
    EXPECT_EQ(stored == rel, len <= backup::kMaxStoredName) << len;
    // The input may already be at the limit, so the clash form has to make room for its suffix
    // rather than just append it.
    std::string clash = backup::clashRel(stored, id);
    EXPECT_LE(nameOf(clash).size(), backup::kMaxStoredName) << len;
    EXPECT_NE(clash, stored);
    EXPECT_TRUE(backup::safeRelPath(clash));
  }
  std::string cjk;
  while (cjk.size() < 252) cjk += "照";
  // 84 characters of three bytes make 252 bytes. A cut within one would leave broken UTF-8, which
  // safeRelPath refuses.
  std::string shortCjk = nameOf(backup::storageRel("P/" + cjk, id));
  EXPECT_TRUE(backup::safeRelPath(shortCjk)) << "cut inside a character";
  // The service's own names.
  const std::pair<const char*, bool> reserved[] = {
      {"manifest.json", true},
      {"MANIFEST.JSON", true},
      {"manifest.json.tmp", true},
      {"manifest.json/a.jpg", true},
      {"a/manifest.json", false},
      {"v.mp4.part", true},
      {"d/v.mp4.PART", true},
      {"d/v.part.mp4", false},
      {"d.part/v.mp4", false},
      {".quillsafe-verify.json", true},
      {".QUILLSAFE-VERIFY.JSON.tmp", true},
      {"a/.quillsafe-verify.json", false},
      {".quillsafe-manifest.journal", true},
      {".Quillsafe-Manifest.Journal.old", true},
      {".quillsafe-manifest.journal.tmp/x.jpg", true},
  };
  // The service's own names are reserved only as the first part of a path, in any case, even when
  // used as a folder. A ".part" ending is reserved at any depth, but only on the last name.
  for (auto [rel, want] : reserved) EXPECT_EQ(backup::reservedRel(rel), want) << rel;
  // Keeping the extension as usual would end the clash form in ".part" again and leave it
  // reserved.
  EXPECT_FALSE(backup::reservedRel(backup::clashRel("Download/v.mp4.part", id)));
  EXPECT_FALSE(backup::reservedRel(backup::clashRel("manifest.json", id)));
  // A first folder with the manifest's name goes to that folder's clash form, the same for
  // every file below it.
  std::string a = backup::storageRel("manifest.json/a.jpg", id);
  // Another item's identity on purpose: the folder's suffix must not depend on it, or files of one
  // folder would be scattered.
  std::string b = backup::storageRel("manifest.json/b.jpg", backup::itemIdentity("Q", "y", 2, 2));
  EXPECT_FALSE(backup::reservedRel(a));
  EXPECT_EQ(a.substr(0, a.find('/')), b.substr(0, b.find('/')));
  EXPECT_EQ(a.substr(a.find('/')), "/a.jpg");
  EXPECT_EQ(backup::folderClashRel("x/Notes/y.jpg", 2).rfind("x/Notes~", 0), 0u);
  EXPECT_EQ(backup::storageRel("P/DCIM/IMG_1.JPG", id), "P/DCIM/IMG_1.JPG");
}

// What Windows cannot hold gets a form it can, the same every time, and different paths keep
// different forms.
TEST(Naming, WindowsSafeForms) {
  const std::pair<const char*, bool> storable[] = {
      {"CON", false},    {"con.jpg", false},  {"Nul.tar.gz", false}, {"AUX ", false},    {"prn .txt", false},
      {"COM1", false},   {"lpt9.JPG", false}, {"a.", false},         {"b ", false},      {"...", false},
      {"COM0", true},    {"COM10", true},     {"CONSOLE", true},     {"icon.jpg", true}, {"LPT", true},
      {".hidden", true}, {"a.b", true},       {"照片.jpg", true},
  };
  // The device name is compared up to the first dot, ignoring case and trailing spaces, so
  // "Nul.tar.gz" and "prn .txt" are refused. COM0 and COM10 are ordinary names.
  for (auto [name, want] : storable) EXPECT_EQ(backup::windowsStorable(name), want) << name;

  const std::string con = backup::windowsSafeRel("P/CON.jpg");
  EXPECT_EQ(con.rfind("P/CON~", 0), 0u) << con;
  EXPECT_EQ(con.substr(con.size() - 4), ".jpg");
  EXPECT_EQ(con, backup::windowsSafeRel("P/CON.jpg"));
  // The suffix depends on the folders above too, not on the name alone.
  EXPECT_NE(con, backup::windowsSafeRel("Q/CON.jpg"));
  const std::string gz = backup::windowsSafeRel("nul.tar.gz");
  EXPECT_EQ(gz.rfind("nul~", 0), 0u) << gz;
  // The suffix goes before the first dot; "nul.tar~.gz" would still be read as the device NUL.
  EXPECT_EQ(gz.substr(gz.size() - 7), ".tar.gz");
  // Trailing dots go: "a." and "a.." differ from each other and from a plain "a".
  const std::string a1 = backup::windowsSafeRel("d/a."), a2 = backup::windowsSafeRel("d/a..");
  EXPECT_NE(a1, a2);
  EXPECT_NE(a1, "d/a");
  EXPECT_EQ(a1.rfind("d/a~", 0), 0u) << a1;
  // A folder's form is the same for every file below it.
  const std::string x = backup::windowsSafeRel("P/COM1/x.jpg"), y = backup::windowsSafeRel("P/COM1/y.jpg");
  EXPECT_EQ(x.substr(0, x.rfind('/')), y.substr(0, y.rfind('/')));
  EXPECT_EQ(x.substr(x.rfind('/')), "/x.jpg");
  // Every part of each path is checked, folders included. On the last part find returns npos,
  // which min turns into the path's length, and the next i then ends the loop.
  for (const auto& rel : {con, gz, a1, a2, x, backup::windowsSafeRel("...")}) {
    EXPECT_TRUE(backup::safeRelPath(rel)) << rel;
    size_t i = 0;
    while (i <= rel.size()) {
      size_t j = std::min(rel.find('/', i), rel.size());
      EXPECT_TRUE(backup::windowsStorable(rel.substr(i, j - i))) << rel;
      i = j + 1;
    }
  }
  EXPECT_EQ(backup::windowsSafeRel("P/DCIM/IMG_1.JPG"), "P/DCIM/IMG_1.JPG");
}
