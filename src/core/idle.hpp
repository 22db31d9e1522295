// How long the service's pools (request threads, digest pipes, the background flush) keep a
// thread or buffer that no work needs, and whom they tell when they let one go: a burst of
// uploads then leaves nothing behind once it is over, while a steady stream of chunks keeps its
// threads and buffers warm.
#pragma once

#include <chrono>
#include <functional>

namespace core {

// Long enough that a phone sending chunk after chunk, or pausing between files, finds its
// threads and buffers ready; short enough that a burst is forgotten well within a minute.
inline constexpr std::chrono::milliseconds kPoolIdle = std::chrono::seconds(20);

struct IdleRelease {
  std::chrono::milliseconds after = kPoolIdle;
  // Told on the thread that let something go (keep it cheap: a flag to act on later); may be empty.
  std::function<void()> released;

  void note() const {
    if (released) released();
  }
};

}  // namespace core
