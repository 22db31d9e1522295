// A transfer rate: bytes per second over the last six seconds of a running total's samples.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "core/text.hpp"

namespace core {

class SpeedWindow {
 public:
  // Records the running total at t and forgets samples older than the window.
  void add(TimePoint t, int64_t total);
  // The rate across the samples kept; nullopt while they span less than half a second.
  std::optional<int64_t> rate() const;

 private:
  struct Sample {
    TimePoint t;
    int64_t total = 0;
  };
  std::deque<Sample> samples_;
};

}  // namespace core
