/*
 * Keeps callbacks in a map under rising handles and, on exit, runs them in ascending handle order
 * before ending the process through the platform layer.
 */
#include "core/exit.hpp"

#include <map>
#include <mutex>

#include "platform/process.hpp"

namespace core {
namespace {
std::mutex exitMu;
std::map<int, std::function<void()>> flushes;
int nextHandle = 1;

void runExitFlushes() {
  std::map<int, std::function<void()>> copy;
  {
    std::lock_guard lk(exitMu);
    // Running a copy outside exitMu lets a callback add or remove flushes without deadlocking.
    copy = flushes;
  }
  for (auto& [h, fn] : copy) fn();
}

}  // namespace

int addExitFlush(std::function<void()> fn) {
  std::lock_guard lk(exitMu);
  flushes[nextHandle] = std::move(fn);
  return nextHandle++;
}

void removeExitFlush(int handle) {
  std::lock_guard lk(exitMu);
  flushes.erase(handle);
}

void exitProcess(int status) {
  runExitFlushes();
  platform::exitNow(status);
}

}  // namespace core
