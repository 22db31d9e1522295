#include "core/tasks.hpp"

namespace core {

bool Tasks::start(std::function<void(std::stop_token)> job) {
  std::list<Task> finished;  // joined below, outside the lock
  std::lock_guard lk(tasksMu);
  if (stopped_) return false;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->done->load()) finished.splice(finished.end(), tasks_, it);
    it = next;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{done, std::jthread([job = std::move(job), done](std::stop_token st) {
                          job(st);
                          *done = true;
                        })});
  return true;
}

void Tasks::stop() {
  std::list<Task> tasks;
  {
    std::lock_guard lk(tasksMu);
    stopped_ = true;
    tasks.swap(tasks_);
  }
  tasks.clear();  // each jthread asks its job to stop, then joins it
}

}  // namespace core
