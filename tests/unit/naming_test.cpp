#include <gtest/gtest.h>

#include <ctime>

#include "backup/naming.hpp"

using backup::finalRel;
using backup::finalRelPC;

namespace {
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
  for (const auto& c : cases) EXPECT_EQ(finalRel(c.rel, c.dev, c.mtime, c.mode), c.want) << c.mode << " " << c.dev;
  EXPECT_EQ(finalRelPC(kRel, "Phone A"), "Phone A/DCIM/Camera/IMG_1.JPG");
  EXPECT_FALSE(backup::safeRelPath(finalRel(kRel, "..", t, "phone")));
}

TEST(Naming, SafeRelPath) {
  const std::pair<std::string, bool> cases[] = {
      {"a/b.jpg", true},      {"", false},         {"/a", false},          {"a\\b", false},
      {"a//b", false},        {"a/", false},       {"a/./b", false},       {"a/../b", false},
      {"..", false},          {"a/b:c", false},    {"a*", false},          {"a?", false},
      {"a\"b", false},        {"a<b", false},      {"a>b", false},         {"a|b", false},
      {".../x", true},        {" a /.b. /照片.jpg", true},
      {std::string(500, 'x'), true},             {std::string(501, 'x'), false},
  };
  for (const auto& [p, want] : cases) EXPECT_EQ(backup::safeRelPath(p), want) << p;
}

TEST(Naming, Extensions) {
  const std::pair<const char*, const char*> cases[] = {
      {"a/b.tar.GZ", ".gz"}, {"a.b/c", ""}, {".hidden/x", ""}, {".profile", ".profile"}, {"x.JPG", ".jpg"}, {"noext", ""},
  };
  for (auto [p, want] : cases) EXPECT_EQ(backup::extOf(p), want) << p;
  EXPECT_TRUE(backup::isImageExt(".heic"));
  EXPECT_TRUE(backup::isVideoExt(".ts"));
  EXPECT_FALSE(backup::isImageExt(".txt"));
}

TEST(Naming, ClashFormIsStableAndKeepsExtension) {
  std::string id1 = backup::itemIdentity("Phone A", kRel, 10, 1000);
  std::string id2 = backup::itemIdentity("Phone A", kRel, 11, 1000);
  std::string a = backup::clashRel("Phone A/DCIM/IMG_1.JPG", id1);
  EXPECT_EQ(a, backup::clashRel("Phone A/DCIM/IMG_1.JPG", id1));
  EXPECT_NE(a, backup::clashRel("Phone A/DCIM/IMG_1.JPG", id2));
  EXPECT_EQ(a.rfind("Phone A/DCIM/IMG_1~", 0), 0u);
  EXPECT_EQ(a.substr(a.size() - 4), ".JPG");
  EXPECT_TRUE(backup::safeRelPath(a));
  std::string b = backup::clashRel("x.y/noext", id1);
  EXPECT_EQ(b.rfind("x.y/noext~", 0), 0u);
}
