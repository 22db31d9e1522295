// How the desktop shell writes figures and status words, the same in every view.
#pragma once

#include <cstdint>
#include <string>

namespace shell {

// Byte counts and durations as the window shows them.
// The window's own size form, not core::humanSize: MB with one decimal, KB whole (rounded down).
std::string fmtSize(int64_t n);
std::string fmtDuration(int64_t sec);
// Bytes per second as "x.y MB/s".
std::string fmtSpeed(int64_t bytesPerSecond);
// A request or job status word in the user's words; unknown words pass through.
std::string statusCN(const std::string& status);

}  // namespace shell
