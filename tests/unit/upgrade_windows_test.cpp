// Staging an upgrade on Windows: the running program renamed aside, the new one moved into its
// place, and every step undone when one fails.
#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "support/support.hpp"

namespace {

platform::SelfReplacement swapOf(const std::string& exe) {
  return {0, exe, exe + ".new", {}, "", platform::selfReplacementHelperPath(exe)};
}

}  // namespace

TEST(Upgrade, TheNewProgramTakesTheNameAndTheOldOneGoesAtTheNextStart) {
  qstest::TempDir d;
  const std::string exe = d / "备份 程序/quillsafe-server.exe";
  qstest::writeFile(exe, "old");
  qstest::writeFile(exe + ".new", "new");
  EXPECT_FALSE(platform::replacementPending(exe));
  ASSERT_FALSE(platform::stageSelfReplacement(swapOf(exe)));
  EXPECT_EQ(qstest::readFile(exe), "new");
  EXPECT_EQ(qstest::readFile(exe + ".old"), "old");
  EXPECT_FALSE(qstest::exists(exe + ".new"));
  EXPECT_TRUE(platform::replacementPending(exe));
  platform::removeReplacedProgram(exe);
  EXPECT_FALSE(qstest::exists(exe + ".old"));
  EXPECT_FALSE(platform::replacementPending(exe));
}

TEST(Upgrade, AFailedStepPutsTheOldProgramBack) {
  qstest::TempDir d;
  const std::string exe = d / "app/quillsafe-server.exe";
  qstest::writeFile(exe, "old");
  // The download is gone: the second step fails after the first one moved the program aside.
  EXPECT_TRUE(platform::stageSelfReplacement(swapOf(exe)));
  EXPECT_EQ(qstest::readFile(exe), "old");
  EXPECT_FALSE(qstest::exists(exe + ".old"));
  // The program itself is gone: nothing moves.
  const std::string missing = d / "app/missing.exe";
  qstest::writeFile(missing + ".new", "new");
  EXPECT_TRUE(platform::stageSelfReplacement(swapOf(missing)));
  EXPECT_EQ(qstest::readFile(missing + ".new"), "new");
  EXPECT_FALSE(qstest::exists(missing));
}
