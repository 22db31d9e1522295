// Outgoing PC transfers: the one current send job, its creation from chosen paths, its status and
// cancellation, and the task that sends its files to the peer.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backup/stats.hpp"
#include "core/log.hpp"
#include "core/speed_window.hpp"
#include "core/state.hpp"
#include "core/tasks.hpp"
#include "http/client.hpp"
#include "transfer/check_reply.hpp"
#include "transfer/states.hpp"

namespace transfer {

struct SendFileStat {
  std::string path, rel;
  int64_t size = 0, mtimeMs = 0, sent = 0;
  bool done = false;
  std::string err;
  int64_t from = 0;      // where sending starts: the bytes the peer already holds of it
  bool skipped = false;  // the peer holds the whole file: nothing is sent
};

struct SendJob {
  std::string id, peer, peerName, note;
  std::vector<SendFileStat> files;
  int64_t fileCount = 0, totalBytes = 0, sentBytes = 0;
  int64_t skippedFiles = 0, skippedBytes = 0;  // files the peer held already (in sentBytes too)
  int64_t carried = 0;                         // bytes the peer held before sending began
  std::string cur;
  int64_t progress = 0, speedBps = 0, etaSec = 0;
  SendState status = SendState::waiting;
  std::string err;
  core::TimePoint start;
  std::optional<core::TimePoint> end;
  int64_t seconds = 0;
  std::mutex mu;  // guards every field above
  std::atomic<bool> cancelCh{false};
  core::SpeedWindow speed;
};

// Expands chosen paths into the files of a job; error text on a missing path.
std::vector<SendFileStat> expandPaths(const std::vector<std::string>& paths, std::string& err);
bool isTempFile(const std::string& path);
std::string serverURL(const std::string& peer);
std::string selfName();
std::string urlEncode(std::string_view text);

// What the page asks to send: {"peer": address, "note": text, "paths": [files or folders]}.
struct SendRequest {
  std::string peer, note;
  std::vector<std::string> paths;
};
// false when the body is not such an object (members of the wrong type included).
bool decodeSendRequest(std::string_view body, SendRequest& out);

struct SendTimeouts {
  std::chrono::milliseconds exchange{10000};  // ping, transfer request, each status poll
  std::chrono::milliseconds chunk{300000};
  std::chrono::milliseconds approval{600000};
  std::chrono::milliseconds pollPause{1500};
  std::chrono::milliseconds retryPause{1000};  // the first pause before a failed chunk goes again
};

class Sender {
 public:
  Sender(core::Log& log, const core::TimeSource& time, backup::Stats& stats, SendTimeouts timeouts = {})
      : timeouts(timeouts), log_(log), time_(time), stats_(stats) {}
  ~Sender() { stop(); }

  // Starts a job for what the page asked to send, unless one is running (409). status 200 with
  // the job's id and size, or the refusal.
  struct Started {
    int status = 200;
    std::string error;
    std::string id;
    int64_t fileCount = 0, totalBytes = 0;
  };
  Started start(const SendRequest& req);
  // Shows the current job (nullptr when there is none) to view, under the job's lock, with its
  // running time in seconds.
  void viewJob(const std::function<void(const SendJob*, int64_t seconds)>& view);
  // Cancels the running job: it shows as cancelled at once and its task stops within a pause.
  void cancel();
  // Drops a job that ended more than ten minutes ago.
  void cleanup();
  // Cancels what runs and waits for the sending tasks (in-process shutdown).
  void stop();

 private:
  const SendTimeouts timeouts;

  // A job's task, in steps: announce the files, wait for the peer's approval, send them, finish.
  void runSend(std::shared_ptr<SendJob> job);
  std::optional<std::string> announce(const std::string& base, SendJob& job);
  bool awaitApproval(const std::string& base, const std::string& id, SendJob& job);
  std::optional<int64_t> sendFiles(const std::string& base, SendJob& job);
  // What the peer holds of the given files (all of the job when none are named), asked with one
  // check per batch: files it holds whole are marked skipped, the others get from. false when
  // the peer did not answer in the form that tells (an older copy): nothing is marked then.
  // With batch, the peer's batch caps when it offers the batch route (asked on the first check).
  bool askPeer(const std::string& base, SendJob& job, const std::vector<size_t>& which,
               std::optional<BatchCaps>* batch = nullptr);
  // Sends the files of group (small, whole, in the job's order) in one batch request. Each one
  // the peer stored is done, each it refused for good failed (noteFailed); the others (the
  // exchange failed, or the peer's answer calls for another try) are left for the single path.
  void sendBatch(const std::string& base, SendJob& job, const std::vector<size_t>& group,
                 http::ClientConnection& conn, int64_t& failed);
  void noteDone(SendJob& job, SendFileStat& file);
  void noteFailed(SendJob& job, SendFileStat& file, const std::string& err, int64_t& failed);
  // The peer now holds at bytes of file (what counts as sent follows).
  void noteHeld(SendJob& job, SendFileStat& file, int64_t at);
  void finishSent(SendJob& job, int64_t failed);
  struct FirstChunk;
  static std::unique_ptr<FirstChunk> readFirst(const SendFileStat& file, std::vector<char> (&bufs)[2],
                                               int buf);
  struct Failure;
  // uploadToPeer until the file is sent, going again (on a new connection, from what the peer
  // holds) after a failed exchange or a peer's fault, until the chunk time limit has passed
  // without progress; "" or why the file failed. peerGone: no answer at all within that time.
  std::string sendOneFile(const std::string& base, SendFileStat& file, SendJob& job, bool peerTells,
                          http::ClientConnection& conn, std::vector<char> (&bufs)[2],
                          std::unique_ptr<FirstChunk> first, const SendFileStat* next,
                          std::future<std::unique_ptr<FirstChunk>>& ahead, bool& peerGone);
  // A chunk of file reached the peer (its end in the file, its length): progress and speed.
  void noteSent(SendJob& job, SendFileStat& file, int64_t end, int64_t len);
  // Sends one file from its from whose first chunk is already read; while its last chunk is on
  // its way, the first chunk of next (if any) is read into the other buffer and handed out
  // through ahead.
  Failure uploadToPeer(const std::string& base, SendFileStat& file, SendJob& job,
                       http::ClientConnection& conn, std::vector<char> (&bufs)[2],
                       std::unique_ptr<FirstChunk> first, const SendFileStat* next,
                       std::future<std::unique_ptr<FirstChunk>>& ahead);
  // Every end of a job goes through finish: its state, its error text when there is one, its end.
  void finish(SendJob& job, SendState state, const std::string& err = {});
  void failSend(SendJob& job, const std::string& message);
  // Ends the job as cancelled when the user asked for it; true when it did.
  bool endIfCancelled(SendJob& job);
  std::optional<std::string> pingPeer(const std::string& base);

  core::Log& log_;
  const core::TimeSource& time_;
  backup::Stats& stats_;
  std::mutex sendMu;
  std::shared_ptr<SendJob> curSend_;
  bool starting_ = false;  // a job between the running-job test and its installation
  core::Tasks tasks_;
};

}  // namespace transfer
