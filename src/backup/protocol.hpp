// The backup protocol's upload request on the wire: the query of /api/upload read into its
// arguments (with the refusal the first bad one gets), and written from them by senders.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "http/query.hpp"

namespace backup {

struct UploadArgs {
  std::string path;  // the sender's relative path
  std::string dev;   // device name, or the sending PC's name
  std::string md5;   // digest of the whole file, looked at with the last chunk; may be empty
  int64_t offset = 0;
  int64_t total = 0;
  int64_t mtime = 0;
  bool fromPC = false;  // src=pc: filed under the sending PC's name whatever the naming mode
  // writer: one sending page's token; another writer's chunks of the same item wait meanwhile
  std::string writer;
};

struct Refusal {
  int status = 400;
  std::string message;
};

// The longest writer token a sender may give.
inline constexpr size_t kMaxWriter = 64;

// The checks of an upload's arguments once read: the path must be acceptable, total at least 0
// (an empty file is one chunk of nothing at offset 0), offset inside the file. nullopt when the
// arguments may be used.
std::optional<Refusal> checkUpload(const UploadArgs& a);

// Reads the query in the order its checks are answered: offset, total and mtime must each
// begin with a decimal integer, the path must be acceptable, total at least 1, offset inside
// the file. nullopt when the arguments may be used.
std::optional<Refusal> parseUpload(const http::Query& q, UploadArgs& out);

// The query (without "?") of one chunk: path, offset, total, mtime, dev, then src=pc for a PC
// md5 when there is one, and writer when there is one. Names keep their "/" and write a space as %20.
std::string formatUpload(const UploadArgs& a);

// Parses a leading decimal integer (optional sign; the rest is ignored). False when none.
bool parseLeadingInt(const std::string& s, int64_t& out);

}  // namespace backup
