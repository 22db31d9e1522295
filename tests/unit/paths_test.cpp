#include <gtest/gtest.h>

#include "core/paths.hpp"
#include "core/text.hpp"

TEST(Paths, ParentOf) {
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"},         {"/home", "/"},       {"/home/", "/home"},  {"/a/b/c", "/a/b"},
      {"a", "."},         {"a/b", "a"},         {"/a//b", "/a"},      {"/a/./b/../c/d", "/a/c"},
      {"", "."},          {"/a/b//", "/a/b"},   {"./a", "."},
  };
  for (auto [in, want] : cases) EXPECT_EQ(core::parentOf(in), want) << in;
}

TEST(Paths, BaseNameJoinAndTrim) {
  EXPECT_EQ(core::baseName("/a/b.txt"), "b.txt");
  EXPECT_EQ(core::baseName("b.txt"), "b.txt");
  EXPECT_EQ(core::baseName("/a/"), "");
  EXPECT_EQ(core::joinPath("/a/b/", "c"), "/a/b/c");
  EXPECT_EQ(core::joinPath("/a/b", "../c/"), "/a/c");
  EXPECT_EQ(core::joinPath("/", "tmp"), "/tmp");
  EXPECT_EQ(core::trimTrailingSeparators("/a/b///"), "/a/b");
  EXPECT_EQ(core::trimTrailingSeparators("///"), "/");
  EXPECT_EQ(core::normalPath("a/../.."), "..");
  EXPECT_EQ(core::normalPath("a/.."), ".");
  EXPECT_EQ(core::joinUnder("/save", "d/x.jpg"), "/save/d/x.jpg");
  EXPECT_EQ(core::joinUnder("/save/", "d/x.jpg"), "/save/d/x.jpg");
  EXPECT_EQ(core::joinUnder("/", "manifest.json"), "/manifest.json");
}

TEST(Text, CaseInsensitiveASCII) {
  EXPECT_TRUE(core::iequals("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(core::iequals("abc", "abd"));
  EXPECT_FALSE(core::iequals("abc", "ab"));
  EXPECT_FALSE(core::iequals("\xC3\x84", "\xC3\xA4"));  // only ASCII letters fold
  EXPECT_TRUE(core::iendsWith("V.MP4.PART", ".part"));
  EXPECT_FALSE(core::iendsWith("part", ".part"));
}
