// The window's live figures: a background task polls the status, the incoming requests and the
// send job once a second and hands the replies to the UI thread, where the apply functions
// write them into the controls.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "desktop/api.hpp"

class QLabel;
class QListView;
class QObject;
class QProgressBar;

namespace desktop {

// Byte counts and durations as the window shows them.
std::string fmtSize(int64_t n);
std::string fmtDuration(int64_t sec);
// A request or job status word in the user's words; unknown words pass through.
std::string statusCN(const std::string& status);

// The /api/stats object into the seven value labels and the transfers list.
void applyStats(const json& stats, QLabel* lblIP, QLabel* lblDir, QLabel* lblUptime, QLabel* lblSpeed,
                QLabel* lblFiles, QLabel* lblTotal, QLabel* lblSession, QListView* lbTrans);
// The /api/pc/incoming object into the receive tab's list.
void applyRecv(const json& incoming, QListView* lbRecv);
// The /api/send-status object into the progress bar and its line.
void applySend(const json& sendStatus, QProgressBar* pbSend, QLabel* lblSendStatus);

// One cycle's three outcomes; a failed request is nullopt and leaves its controls alone.
struct RefreshResult {
  std::optional<json> stats, incoming, send;
};

// The polling thread. It never touches a control: each cycle's result is queued to context's
// thread and handed to apply there. Stopping (or destroying) wakes it from its pause and waits
// for the request in flight, which the call's time limit bounds.
class Refresher {
 public:
  Refresher(Api api, QObject* context, std::function<void(RefreshResult&)> apply);
  ~Refresher();
  Refresher(const Refresher&) = delete;
  Refresher& operator=(const Refresher&) = delete;
  void stop();

 private:
  std::jthread thread_;
};

}  // namespace desktop
