// The window's live figures: a background task polls the status, the incoming requests, the
// send job and the verify line once a second, turns the replies into views and hands them to the UI thread.
#pragma once

#include <functional>
#include <optional>
#include <thread>

#include "shell/model/api.hpp"
#include "shell/model/format.hpp"
#include "shell/model/views.hpp"

namespace shell {

// One cycle's three outcomes; a failed request is nullopt and leaves its controls alone.
struct RefreshResult {
  std::optional<StatsView> stats;
  std::optional<ReceiveView> incoming;
  std::optional<SendView> send;
  std::optional<VerifyView> verify;
};

// Runs a task on the UI thread later, without waiting for it (the view's own event queue).
using PostToUi = std::function<void(std::function<void()>)>;

// The polling thread. It never touches a control: each cycle's result goes through post and is
// handed to apply there. Stopping (or destroying) wakes it from its pause and waits for the
// request in flight, which the call's time limit bounds. A task already posted holds its own
// result and apply, so it may run after the refresher is gone.
class Refresher {
 public:
  Refresher(Api api, PostToUi post, std::function<void(RefreshResult&)> apply,
            const Marks& marks = kPictureMarks);
  ~Refresher();
  Refresher(const Refresher&) = delete;
  Refresher& operator=(const Refresher&) = delete;
  void stop();

 private:
  std::jthread thread_;
};

}  // namespace shell
