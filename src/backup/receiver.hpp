// The backup protocol: /api/check answers which files are missing, /api/upload stores chunks
// into a ".part" file and completes it (MD5 check, fsync, rename, manifest, statistics).
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

#include "backup/manifest.hpp"
#include "backup/stats.hpp"
#include "core/shared.hpp"
#include "http/request.hpp"

namespace backup {

class Receiver {
 public:
  Receiver(core::Shared& sh, Manifest& manifest, Stats& stats) : sh_(sh), manifest_(manifest), stats_(stats) {}

  void handleCheck(http::Request& r, http::Response& w);
  void handleUpload(http::Request& r, http::Response& w);

  // Stored relative path of one item: its natural path, or the clash form when the natural path
  // is taken by a different file. claim: reserve the result for this item while it uploads.
  // absent, when given, is set when the answer itself showed that neither the manifest nor the
  // disk holds the item at the returned path (so a caller need not look again).
  std::string storedPath(const std::string& natural, const std::string& identity, int64_t size,
                         int64_t mtimeMs, bool claim, bool* absent = nullptr);

 private:
  void releaseClaim(const std::string& stored, const std::string& identity);

  core::Shared& sh_;
  Manifest& manifest_;
  Stats& stats_;
  std::mutex claimMu;  // stored path -> identity of the item uploading into it
  std::unordered_map<std::string, std::string> claims_;
};

// Parses a leading decimal integer (optional sign; the rest is ignored). False when none.
bool parseLeadingInt(const std::string& s, int64_t& out);

}  // namespace backup
