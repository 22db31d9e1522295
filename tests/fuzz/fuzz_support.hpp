// What every fuzz target shares: a check that stops the run with a message, and the rules a
// stored path has to keep whichever way its natural path was made.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "backup/naming.hpp"
#include "core/text.hpp"

namespace fuzz {

// libFuzzer saves the input of any run that aborts; the message says which rule broke.
#define FUZZ_REQUIRE(cond, what)                                                          \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      std::fprintf(stderr, "fuzz: broken rule at %s:%d: %s\n", __FILE__, __LINE__, what); \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)

inline bool hasControl(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

inline std::string_view lastComponent(std::string_view rel) {
  auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

inline std::string_view folderPart(std::string_view rel) {
  auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : rel.substr(0, slash + 1);
}

inline bool iequalsAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

inline bool iendsWithAscii(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && iequalsAscii(s.substr(s.size() - suffix.size()), suffix);
}

// One component the service may create on disk: what safeRelPath asks of each component, with
// room for the ".part" of an upload. The whole-path limit of 500 bytes is a rule for what
// senders send, so a clash form may go past it.
inline bool storableName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= backup::kMaxStoredName &&
         name.find_first_of("/\\:*?\"<>|") == std::string_view::npos && !hasControl(name) &&
         core::validUTF8(name);
}

inline void checkSafePath(std::string_view p) {
  if (!backup::safeRelPath(p)) return;
  FUZZ_REQUIRE(!hasControl(p), "safeRelPath took a control character");
  FUZZ_REQUIRE(core::validUTF8(p), "safeRelPath took malformed UTF-8");
}

inline void checkDeviceName(std::string_view dev) {
  const std::string s = backup::sanitizeName(dev);
  FUZZ_REQUIRE(!s.empty(), "sanitizeName gave an empty name");
  FUZZ_REQUIRE(s.find_first_of("/\\:*?\"<>|") == std::string::npos,
               "sanitizeName kept a character paths refuse");
  FUZZ_REQUIRE(!hasControl(s), "sanitizeName kept a control character");
  FUZZ_REQUIRE(core::validUTF8(s), "sanitizeName gave malformed UTF-8");
}

// Where the receiver would put an item whose natural path is natural: the path before any look
// at the disk, and the clash form it falls back to when that one is taken or is one of the
// service's own names.
inline void checkStoredNaming(const std::string& natural, const std::string& identity) {
  if (!backup::safeRelPath(natural)) return;
  const std::string s = backup::storageRel(natural, identity);
  FUZZ_REQUIRE(s == backup::storageRel(natural, identity), "storageRel is not deterministic");
  const std::string c = backup::clashRel(s, identity);
  FUZZ_REQUIRE(c == backup::clashRel(s, identity), "clashRel is not deterministic");

  const std::string_view name = lastComponent(s);
  if (name.size() <= backup::kMaxStoredName) FUZZ_REQUIRE(c != s, "clashRel gave the stored path back");
  FUZZ_REQUIRE(folderPart(c) == folderPart(s), "clashRel moved the file to another folder");
  FUZZ_REQUIRE(storableName(lastComponent(c)), "clashRel made a name that cannot be stored");
  if (!backup::safeRelPath(s)) return;

  FUZZ_REQUIRE(name.size() <= backup::kMaxStoredName, "storageRel left a name with no room for .part");
  const bool ownName =
      iendsWithAscii(name, ".part") ||
      (s.find('/') == std::string::npos &&
       (iequalsAscii(s, "manifest.json") || iequalsAscii(s, "manifest.json.tmp") ||
        iequalsAscii(s, ".quillsafe-verify.json") || iequalsAscii(s, ".quillsafe-verify.json.tmp") ||
        iequalsAscii(s, ".quillsafe-manifest.journal") ||
        iequalsAscii(s, ".quillsafe-manifest.journal.old") ||
        iequalsAscii(s, ".quillsafe-manifest.journal.tmp")));
  if (ownName) {
    // The receiver takes the clash form for these.
    FUZZ_REQUIRE(!backup::reservedRel(c), "the clash form of a reserved name is reserved too");
  } else {
    FUZZ_REQUIRE(!backup::reservedRel(s), "storageRel gave one of the service's own names");
  }
  FUZZ_REQUIRE(lastComponent(c).size() <= backup::kMaxStoredName,
               "clashRel left a name with no room for .part");
}

}  // namespace fuzz
