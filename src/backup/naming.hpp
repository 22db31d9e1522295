// Storage naming: which sender paths are acceptable, how device names become folders, where a
// received file is stored below the save directory, and the one join of save directory and
// stored relative path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace backup {

bool safeRelPath(std::string_view p);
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
// The clash form of a stored path: a suffix derived from the item's identity before the extension.
std::string clashRel(const std::string& stored, const std::string& identity);
// Identity of one sender item: device, sender's path, size and time.
std::string itemIdentity(const std::string& dev, const std::string& path, int64_t size, int64_t mtimeMs);

// Disk path of a stored relative path (which the caller has checked with safeRelPath).
std::string diskPath(const std::string& saveDir, const std::string& rel);

}  // namespace backup
