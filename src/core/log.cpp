/*
 * Builds each line before taking logMu, so the lock covers only the output and concurrent lines do
 * not mix.
 */
#include "core/log.hpp"

#include <cstdio>

#include "core/text.hpp"

namespace core {

bool Log::open(const std::string& path) {
  std::error_code ec;
  platform::File f = platform::File::openAppend(path, ec);
  if (ec) return false;
  std::lock_guard lk(logMu);
  file_ = std::move(f);
  return true;
}

void Log::line(const std::string& message) {
  std::string text;
  // Twelve is the eleven characters of "[HH:MM:SS] " plus the line feed.
  text.reserve(message.size() + 12);
  text.append("[").append(clockText(Clock::now())).append("] ").append(message).append("\n");
  std::lock_guard lk(logMu);
  if (file_.isOpen()) (void)file_.appendAll(text);
  if (echo_) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }
}

}  // namespace core
