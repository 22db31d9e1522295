// The batch upload on the wire: several small whole files in one request body, a header line
// of JSON naming them, then their bytes one after another in the header's order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/protocol.hpp"

namespace backup {

// A batch carries at most this many files and this many file bytes (the sizes added up); its
// header line is at most kManyMaxHeader bytes.
inline constexpr int64_t kManyMaxFiles = 64;
inline constexpr int64_t kManyMaxBytes = 4 << 20;
inline constexpr size_t kManyMaxHeader = 256 << 10;
// The longest body a batch within its caps can have: header, line feed, file bytes.
inline constexpr uint64_t kManyMaxBody = kManyMaxHeader + 1 + kManyMaxBytes;

struct ManyFile {
  std::string path;  // the sender's relative path
  int64_t size = 0;
  int64_t mtimeMs = 0;
  std::string md5;        // 32 hexadecimal digits
  std::string_view data;  // its bytes, within the body decoded
};

// Decodes a batch body: {"files":[{"path","size","mtimeMs","md5"}, ...]}, "\n", the files' bytes.
// Members are matched by name (exact first, then ignoring case); unknown ones are ignored. Every
// file's four members are required. nullopt when files holds the batch (its data pointing into
// body); else 413 "批量过大" over a cap, or 400 "请求解析失败: " and what is wrong.
std::optional<Refusal> decodeUploadMany(std::string_view body, std::vector<ManyFile>& files);

// The header line a sender writes for files (path, size, mtimeMs, md5, in that order), with its
// line feed; the files' bytes follow it.
std::string encodeUploadManyHeader(const std::vector<ManyFile>& files);

}  // namespace backup
