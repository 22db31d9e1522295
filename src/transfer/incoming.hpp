// Incoming PC transfers: a peer announces its files, every request is approved at once, and the
// listing shows how much of each has arrived (from the in-flight table and the disk).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backup/manifest.hpp"
#include "backup/receiver.hpp"
#include "backup/stats.hpp"
#include "core/shared.hpp"
#include "http/request.hpp"

namespace transfer {

struct pcFile {
  std::string Path;
  int64_t Size = 0;
  int64_t MtimeMs = 0;
};

struct pcRequest {
  std::string ID, From, FromIP;
  std::shared_ptr<const std::vector<pcFile>> Files;
  int64_t FileCount = 0, TotalBytes = 0;
  std::string TotalTxt, Status, Note;
  int64_t CreatedAt = 0, SentBytes = 0, Progress = 0;
};

core::ordered_json requestJSON(const pcRequest& r);
// The client's address without its port.
std::string clientIP(const http::Request& r);

class Incoming {
 public:
  Incoming(core::Shared& sh, backup::Manifest& manifest, backup::Stats& stats, backup::Receiver& receiver)
      : sh_(sh), manifest_(manifest), stats_(stats), receiver_(receiver) {}

  void handlePCRequest(http::Request& r, http::Response& w);
  void handlePCStatus(http::Request& r, http::Response& w);
  void handlePCRespond(http::Request& r, http::Response& w);
  void handlePCIncoming(http::Request& r, http::Response& w);
  // Drops requests older than 30 minutes.
  void expireRequests();

  // Tells the user a request came in (a beep); the desktop shell may replace it.
  std::function<void()> notifyIncoming;

 private:
  core::Shared& sh_;
  backup::Manifest& manifest_;
  backup::Stats& stats_;
  backup::Receiver& receiver_;
  std::mutex reqMu;
  std::map<std::string, pcRequest> pending_;
};

// Decimal text of the current time in nanoseconds since the epoch, never the same twice.
std::string newID(core::TimePoint now);

}  // namespace transfer
