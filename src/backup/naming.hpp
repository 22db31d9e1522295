// Storage naming: which sender paths are acceptable, how device names become folders, where a
// received file is stored below the save directory, and the one join of save directory and
// stored relative path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace backup {

// Longest name of one path component that file systems hold, in bytes.
inline constexpr size_t kMaxComponent = 255;
// Longest name the service stores a file under: room is left for the ".part" of its upload.
inline constexpr size_t kMaxStoredName = kMaxComponent - 5;

// Acceptable as a relative path: "/"-separated components, none empty, "." or "..", none over
// kMaxComponent bytes, no characters that Windows refuses, no control characters, well-formed
// UTF-8, at most 500 bytes in all.
bool safeRelPath(std::string_view p);
// Why a path is not acceptable, in the words a phone's user reads ("" when it is).
std::string pathRefusal(std::string_view p);
// Folder name for a device name: trimmed, with characters a path cannot hold (separators,
// the characters Windows refuses, control characters, bytes that are not UTF-8) as "_".
std::string sanitizeName(std::string_view s);
// Extension by the backwards-scan rule, lower-cased ("" when none).
std::string extOf(std::string_view path);
bool isImageExt(std::string_view ext);
bool isVideoExt(std::string_view ext);

// Stored relative path of a phone file under the naming mode.
std::string finalRel(const std::string& rel, const std::string& dev, int64_t mtimeMs,
                     const std::string& naming);
// Stored relative path of a file from a peer PC (always device folder / sender's path).
std::string finalRelPC(const std::string& rel, const std::string& dev);
// finalRel for the many items of one sender: the device folder is worked out once.
class NaturalNames {
 public:
  NaturalNames(const std::string& dev, const std::string& naming);
  // rel must have passed safeRelPath.
  std::string of(const std::string& rel, int64_t mtimeMs) const;

 private:
  std::string dev_, naming_, folder_;
  bool plainFolder_;  // folder_ + "/" + rel needs no cleaning
};
// The clash form of a stored path: a suffix derived from the item's identity before the extension
// (after the whole name when that ends in ".part"), the name shortened to kMaxStoredName bytes.
std::string clashRel(const std::string& stored, const std::string& identity);
// Where an item's file goes before any look at the disk: the natural path, unless its name is
// longer than kMaxStoredName (then its clash form) or its first folder has one of the service's
// own names (then that folder's clash form); on Windows also its windowsSafeRel form.
std::string storageRel(const std::string& natural, const std::string& identity);
// Whether Windows takes one path component as a file name: not a device name (CON, PRN, AUX,
// NUL, COM1-COM9, LPT1-LPT9 in any case, also with an extension), not ending in a dot or space.
bool windowsStorable(std::string_view name);
// rel with each component Windows cannot take in a safe form: trailing dots and spaces dropped,
// a suffix derived from the path up to that component after the name's stem ("CON" ->
// "CON~1a2b3c4d", "nul.tar.gz" -> "nul~1a2b3c4d.tar.gz"). The same path always gets the same form.
std::string windowsSafeRel(const std::string& rel);
// Whether a stored path would take a name the service uses for its own files: the ".part" of an
// upload, or the manifest and its temporary at the top of the save directory.
bool reservedRel(std::string_view rel);
// rel with its first n components' last one replaced by that folder's clash form (a suffix
// derived from the folder's own path, so every file below it goes to the same place).
std::string folderClashRel(const std::string& rel, size_t n);
// Identity of one sender item: device, sender's path, size and time.
std::string itemIdentity(const std::string& dev, const std::string& path, int64_t size, int64_t mtimeMs);
// The same as a 64-bit digest (never 0), for what the service remembers of an upload.
uint64_t identityKey(const std::string& identity);
// Which item a manifest entry holds: a digest of device, sender's path and size (not the time,
// which file systems round), never 0; written in entries as 16 hex digits.
uint64_t itemKey(const std::string& dev, const std::string& path, int64_t size);
std::string formatItemKey(uint64_t key);
uint64_t parseItemKey(std::string_view text);  // 0 when malformed

// Disk path of a stored relative path (which the caller has checked with safeRelPath).
std::string diskPath(const std::string& saveDir, const std::string& rel);

}  // namespace backup
