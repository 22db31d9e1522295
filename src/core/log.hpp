// The service log: one line per event, "[HH:MM:SS] message", appended to server.log.
#pragma once

#include <fmt/format.h>

#include <mutex>
#include <string>

#include "platform/files.hpp"

namespace core {

class Log {
 public:
  // Opens (appending, creating) the log file; on failure the log drops every line.
  bool open(const std::string& path);

  void line(const std::string& message);
  // Every line also goes to standard error (someone watches it: a terminal, the journal).
  void echoToErrors(bool on) {
    std::lock_guard lk(logMu);
    echo_ = on;
  }
  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) {
    line(fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  std::mutex logMu;
  platform::File file_;
  bool echo_ = false;
};

}  // namespace core
