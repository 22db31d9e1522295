// Texts for sizes, durations and clock times as the service writes them in logs and replies.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace core {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

std::string humanSize(int64_t n);
std::string fmtDur(int64_t sec);
// Local wall-clock time as HH:MM:SS.
std::string clockText(TimePoint t);
// RFC 3339 local time with zone offset and up to nine fraction digits, trailing zeros dropped.
std::string rfc3339Local(TimePoint t);
int64_t unixMillis(TimePoint t);

}  // namespace core
