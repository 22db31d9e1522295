/*
 * The polling loop lives in a lambda that holds copies of its arguments and never refers to the
 * Refresher itself, so the stop token is all that links the two.
 */
#include "shell/model/refresher.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace shell {

Refresher::Refresher(Api api, PostToUi post, std::function<void(RefreshResult&)> apply, const Marks& marks) {
  thread_ =
      std::jthread([api, post = std::move(post), apply = std::move(apply), marks](std::stop_token stop) {
        std::mutex mu;
        std::condition_variable_any cv;
        while (!stop.stop_requested()) {
          // Shared because std::function copies its task, while apply needs one result it may
          // modify.
          auto result = std::make_shared<RefreshResult>();
          if (auto j = apiGet(api, "/api/stats")) result->stats = statsView(*j, marks);
          if (auto j = apiGet(api, "/api/pc/incoming")) result->incoming = receiveView(*j, marks);
          if (auto j = apiGet(api, "/api/send-status")) result->send = sendView(*j, marks);
          if (auto j = apiGet(api, "/api/verify?limit=0")) result->verify = verifyView(*j);
          if (stop.stop_requested()) break;
          // Never waited for: a busy UI thread delays the update, not the next cycle.
          post([apply, result] { apply(*result); });
          std::unique_lock lk(mu);
          // The predicate is constantly false, so only a stop request or the full second ends the
          // pause. The mutex guards no data; the wait just requires a lock.
          cv.wait_for(lk, stop, std::chrono::seconds(1), [] { return false; });
        }
      });
}

Refresher::~Refresher() { stop(); }

void Refresher::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

}  // namespace shell
