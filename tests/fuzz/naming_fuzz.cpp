// The naming functions on any path, device name, time and naming mode.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "backup/naming.hpp"
#include "fuzz_support.hpp"

namespace {

size_t componentCount(const std::string& rel) {
  size_t n = 1;
  for (char c : rel) n += c == '/';
  return n;
}

// The folder clash of a path with a regular file where its n-th folder should be: only that
// folder changes, into a name that can be stored.
void checkFolderClash(const std::string& rel, size_t n) {
  const std::string out = backup::folderClashRel(rel, n);
  FUZZ_REQUIRE(out == backup::folderClashRel(rel, n), "folderClashRel is not deterministic");
  size_t start = 0;
  for (size_t k = 1; k < n; ++k) start = rel.find('/', start) + 1;
  const size_t end = rel.find('/', start);  // a folder is never the last component
  const std::string_view before = std::string_view(rel).substr(0, start);
  const std::string_view after = std::string_view(rel).substr(end);
  FUZZ_REQUIRE(out.size() >= before.size() + after.size() && out.compare(0, before.size(), before) == 0 &&
                   out.compare(out.size() - after.size(), after.size(), after) == 0,
               "folderClashRel changed more than the one folder");
  const std::string_view folder = std::string_view(out).substr(start, out.size() - before.size() - after.size());
  FUZZ_REQUIRE(fuzz::storableName(folder), "folderClashRel made a folder name that cannot be stored");
  FUZZ_REQUIRE(folder != std::string_view(rel).substr(start, end - start), "folderClashRel kept the folder's name");
}

void checkExt(const std::string& path) {
  const std::string ext = backup::extOf(path);
  if (ext.empty()) return;
  FUZZ_REQUIRE(ext.front() == '.', "extOf gave an extension without its dot");
  FUZZ_REQUIRE(ext.find_first_of("/\\") == std::string::npos, "extOf reached into a folder");
  FUZZ_REQUIRE(fuzz::iendsWithAscii(path, ext), "extOf gave what the path does not end with");
  for (char c : ext) FUZZ_REQUIRE(!(c >= 'A' && c <= 'Z'), "extOf kept an upper-case letter");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const uint8_t mode = in.ConsumeIntegral<uint8_t>();
  const int64_t mtime = in.ConsumeIntegral<int64_t>();
  const int64_t total = in.ConsumeIntegral<int64_t>();
  const size_t folder = in.ConsumeIntegral<uint8_t>();
  const std::string dev = in.ConsumeRandomLengthString(300);
  const std::string other = mode >= 3 ? in.ConsumeRandomLengthString(16) : std::string();
  const std::string path = in.ConsumeRemainingBytesAsString();

  fuzz::checkSafePath(path);
  fuzz::checkSafePath(dev);
  fuzz::checkDeviceName(dev);
  fuzz::checkDeviceName(path);
  checkExt(path);
  (void)backup::reservedRel(path);

  const std::string identity = backup::itemIdentity(dev, path, total, mtime);
  // The path as a natural path of its own, so that every shape of one is tried, then as a
  // sender's path under the naming modes.
  fuzz::checkStoredNaming(path, identity);
  static const std::string modes[] = {"phone", "time", "original"};
  const std::string& naming = mode < 3 ? modes[mode] : other;
  fuzz::checkStoredNaming(backup::finalRel(path, dev, mtime, naming), identity);
  fuzz::checkStoredNaming(backup::finalRelPC(path, dev), identity);
  // The check's shortcut for many items names each exactly as finalRel does.
  if (backup::safeRelPath(path))
    FUZZ_REQUIRE(backup::NaturalNames(dev, naming).of(path, mtime) == backup::finalRel(path, dev, mtime, naming),
                 "NaturalNames differs from finalRel");

  if (backup::safeRelPath(path) && componentCount(path) > 1)
    checkFolderClash(path, 1 + folder % (componentCount(path) - 1));
  return 0;
}
