// Background jobs a subsystem starts on request (a send, an update check, opening a folder,
// quitting): each on a thread the owner joins at stop, the finished ones joined as new ones start.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace core {

class Tasks {
 public:
  Tasks() = default;
  ~Tasks() { stop(); }
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  // Starts job on a thread of its own; false (and nothing started) once stop() has run.
  bool start(std::function<void(std::stop_token)> job);
  // Asks every job to stop (its stop token) and waits for them all.
  void stop();

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex tasksMu;
  std::list<Task> tasks_;
  bool stopped_ = false;
};

}  // namespace core
