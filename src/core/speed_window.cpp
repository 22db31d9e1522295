/*
 * Keeps recent samples of a running total and divides the growth from oldest to newest by the time
 * between them.
 */
#include "core/speed_window.hpp"

namespace core {

using namespace std::chrono_literals;

void SpeedWindow::add(TimePoint t, int64_t total) {
  samples_.push_back({t, total});
  while (!samples_.empty() && samples_.front().t < t - 6s) samples_.pop_front();
}

std::optional<int64_t> SpeedWindow::rate() const {
  if (samples_.size() < 2) return std::nullopt;
  double span = std::chrono::duration<double>(samples_.back().t - samples_.front().t).count();
  if (span < 0.5) return std::nullopt;
  // Totals of 1000 and 4000 two seconds apart give 1500.
  return static_cast<int64_t>(static_cast<double>(samples_.back().total - samples_.front().total) / span);
}

}  // namespace core
