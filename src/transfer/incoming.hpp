// Incoming PC transfers: a peer announces its files, every request is approved at once, and the
// listing shows how much of each has arrived. What has arrived is counted as it happens (files
// found on the disk when the request comes, files completed since, files still arriving), so a
// listing never looks at every announced file again.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backup/manifest.hpp"
#include "backup/receiver.hpp"
#include "backup/stats.hpp"
#include "core/log.hpp"
#include "core/state.hpp"
#include "transfer/pc_request.hpp"
#include "transfer/states.hpp"

namespace transfer {

struct PCRequest {
  std::string id, from, fromIP;
  std::shared_ptr<const std::vector<PCFile>> files;
  int64_t fileCount = 0, totalBytes = 0;
  std::string totalTxt, note;
  RequestState status = RequestState::pending;
  int64_t createdAt = 0, sentBytes = 0, progress = 0;
};

class Incoming {
 public:
  // Requests kept at once, and what all their announcements may hold in memory together
  // (the announced paths plus a little per file).
  static constexpr size_t kMaxRequests = 64;
  static constexpr size_t kMaxAnnouncedBytes = 64u << 20;

  // notify: tells the user a request came in, with a title and a line (default: the bell).
  Incoming(core::Log& log, const core::TimeSource& time, backup::Manifest& manifest, backup::Stats& stats,
           backup::Receiver& receiver,
           std::function<void(const std::string&, const std::string&)> notify = {})
      : log_(log),
        time_(time),
        manifest_(manifest),
        stats_(stats),
        receiver_(receiver),
        notify_(std::move(notify)) {}

  // Whether an announcement of this many bytes could be kept now.
  bool hasRoom(uint64_t declared);
  // Keeps an announcement from fromIP and tells the user; nullopt when there is no room for it.
  std::optional<PCRequest> add(PCRequestBody body, const std::string& fromIP);
  // What the sender's poll sees of its request; nullopt when it is unknown or expired.
  struct Answer {
    RequestState status;
    std::string note;
  };
  std::optional<Answer> status(const std::string& id);
  // The user's answer to a pending request (other requests are left as they are).
  void respond(const std::string& id, bool approve);
  // Every request with its progress, newest first.
  std::vector<PCRequest> list();
  // Up to limit of one request's files from offset on, each with whether it has arrived whole;
  // nullopt when the request is unknown or expired.
  struct ListedFile {
    PCFile file;
    bool arrived = false;
  };
  struct FilesPage {
    int64_t fileCount = 0;
    std::vector<ListedFile> files;
  };
  std::optional<FilesPage> files(const std::string& id, size_t offset, size_t limit);
  int64_t speedBps() { return stats_.currentSpeed(); }
  // Drops requests older than 30 minutes.
  void expireRequests();
  // A file from a peer PC was stored whole: it counts for the requests that announced it.
  void noteArrived(const std::string& from, const std::string& path, int64_t size);

 private:
  // A request with what has arrived of it, guarded by reqMu.
  struct Tracked {
    PCRequest req;
    std::vector<uint32_t> byPath;  // file indexes in the order of their paths
    std::vector<bool> arrived;     // files stored whole
    int64_t arrivedBytes = 0;
    size_t weight = 0;  // its share of kMaxAnnouncedBytes
  };
  // Marks files already on the disk (done before the request is stored, without a lock).
  void countStored(Tracked& t);
  // Indexes of files of t announced with this path.
  template <class F>
  static void forPath(const Tracked& t, const std::string& path, F&& f);

  core::Log& log_;
  const core::TimeSource& time_;
  backup::Manifest& manifest_;
  backup::Stats& stats_;
  backup::Receiver& receiver_;
  std::function<void(const std::string&, const std::string&)> notify_;
  std::mutex reqMu;
  std::map<std::string, Tracked> pending_;
  size_t weight_ = 0;  // sum of the requests' weights
};

// Decimal text of the current time in nanoseconds since the epoch, never the same twice.
std::string newID(core::TimePoint now);

}  // namespace transfer
