// Texts for sizes, durations and clock times as the service writes them in logs and replies.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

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

// ASCII letters compared without regard to case (header names, hex digits, host names, the
// service's own file names); other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b);
// Standard base64 (with "=" padding; white space around it ignored); empty when malformed.
std::string decodeBase64(std::string_view in);
bool iendsWith(std::string_view s, std::string_view suffix);

// Whether s is well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool validUTF8(std::string_view s);
// Length in bytes of the well-formed UTF-8 sequence at the start of s; 0 when there is none.
size_t utf8SequenceLength(std::string_view s);
// The longest prefix of s of at most n bytes that does not cut a character in two.
std::string_view utf8Prefix(std::string_view s, size_t n);

}  // namespace core
