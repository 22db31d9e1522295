/*
 * Feeds literals to the path helpers and to the ASCII case-insensitive comparisons, and creates no
 * file. Expected paths are written with "/" and go through native() where a helper answers with
 * the system's separator, so one table serves both systems. The drive and share cases compile only
 * on Windows.
 */
#include "core/paths.hpp"

#include <gtest/gtest.h>

#include "core/text.hpp"

namespace {

// The same cases on both systems: Windows answers with its own separator.
std::string native(std::string p) {
#ifdef _WIN32
  for (auto& c : p)
    if (c == '/') c = '\\';
#endif
  return p;
}

}  // namespace

TEST(Paths, ParentOf) {
  // Dots and doubled separators are resolved before the last part is dropped: "/a/./b/../c/d"
  // becomes "/a/c/d", whose parent is "/a/c". The root is its own parent, and a bare name or empty
  // text gives ".".
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"}, {"/home", "/"},     {"/home/", "/home"}, {"/a/b/c", "/a/b"},
      {"a", "."}, {"a/b", "a"},       {"/a//b", "/a"},     {"/a/./b/../c/d", "/a/c"},
      {"", "."},  {"/a/b//", "/a/b"}, {"./a", "."},
  };
  for (auto [in, want] : cases) EXPECT_EQ(core::parentOf(in), native(want)) << in;
}

TEST(Paths, BaseNameJoinAndTrim) {
  EXPECT_EQ(core::baseName("/a/b.txt"), "b.txt");
  EXPECT_EQ(core::baseName("b.txt"), "b.txt");
  // A trailing separator leaves an empty name, whereas parentOf("/home/") still takes "home" as
  // the last part.
  EXPECT_EQ(core::baseName("/a/"), "");
  EXPECT_EQ(core::joinPath("/a/b/", "c"), native("/a/b/c"));
  EXPECT_EQ(core::joinPath("/a/b", "../c/"), native("/a/c"));
  EXPECT_EQ(core::joinPath("/", "tmp"), native("/tmp"));
  EXPECT_EQ(core::trimTrailingSeparators("/a/b///"), "/a/b");
  EXPECT_EQ(core::normalPath("a/../.."), "..");
  EXPECT_EQ(core::normalPath("a/.."), ".");
  // Joined as written: a phone's "/" stays, Windows takes either separator.
  EXPECT_EQ(core::joinUnder("/save", "d/x.jpg"), "/save/d/x.jpg");
  EXPECT_EQ(core::joinUnder("/save/", "d/x.jpg"), "/save/d/x.jpg");
  EXPECT_EQ(core::joinUnder("/", "manifest.json"), "/manifest.json");
#ifndef _WIN32
  EXPECT_EQ(core::trimTrailingSeparators("///"), "/");
#endif
}

#ifdef _WIN32
TEST(Paths, WindowsDrivesAndShares) {
  // ".." cannot climb above a drive or share root: in "C:/a/../../b/c" the second ".." has no
  // effect, leaving "C:\b\c" and the parent "C:\b".
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\", "C:\\"},
      {"C:/", "C:\\"},
      {"C:\\a", "C:\\"},
      {"D:/PhoneBackup/x", "D:\\PhoneBackup"},
      {"\\\\host\\share\\a", "\\\\host\\share\\"},
      {"\\\\host\\share\\a\\..\\..\\b", "\\\\host\\share\\"},
      {"C:/a/../../b/c", "C:\\b"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(core::parentOf(in), want) << in;
  EXPECT_EQ(core::joinUnder("D:\\", "manifest.json"), "D:\\manifest.json");
  EXPECT_EQ(core::trimTrailingSeparators("D:\\Backup\\\\"), "D:\\Backup");
}
#endif

TEST(Text, CaseInsensitiveASCII) {
  EXPECT_TRUE(core::iequals("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(core::iequals("abc", "abd"));
  EXPECT_FALSE(core::iequals("abc", "ab"));
  // The second bytes, 0x84 and 0xA4, differ by 0x20 just as ASCII cases do, so folding by that bit
  // alone would wrongly match them.
  EXPECT_FALSE(core::iequals("\xC3\x84", "\xC3\xA4"));  // only ASCII letters fold
  EXPECT_TRUE(core::iendsWith("V.MP4.PART", ".part"));
  EXPECT_FALSE(core::iendsWith("part", ".part"));
}
