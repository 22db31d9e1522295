/*
 * Formats sizes, durations and times as text, and compares, checks, cuts and decodes strings. The
 * functions share no mutable state. The case-blind suffix test goes through the equality test, and
 * whole-string UTF-8 validation repeats the single-sequence check until the view is used up, so
 * that one check decides what counts as well formed. Both local-time texts take their calendar
 * fields from the platform layer.
 */
#include "core/text.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cstdint>

#include "platform/process.hpp"

namespace core {

namespace {
char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  return true;
}

bool iendsWith(std::string_view s, std::string_view suffix) {
  // The size test comes first: with a longer suffix the unsigned subtraction would wrap and substr
  // would throw.
  return s.size() >= suffix.size() && iequals(s.substr(s.size() - suffix.size()), suffix);
}

std::string humanSize(int64_t n) {
  // Units are powers of 1024, tested from the largest down: 1536 gives "1.5 KB". Negative values
  // fail both upper tests and print as plain bytes.
  if (n >= 1073741824) return fmt::format("{:.2f} GB", static_cast<double>(n) / 1073741824.0);
  if (n >= 1048576) return fmt::format("{:.2f} MB", static_cast<double>(n) / 1048576.0);
  if (n < 1024) return fmt::format("{} B", n);
  return fmt::format("{:.1f} KB", static_cast<double>(n) / 1024.0);
}

std::string fmtDur(int64_t sec) {
  if (sec < 60) return fmt::format("{} 秒", sec);
  int64_t m = sec / 60;
  // From an hour up the seconds are dropped: 3725 s is m = 62, shown as 1 hour and 62 % 60 = 2
  // minutes.
  if (m >= 60) return fmt::format("{} 小时 {} 分", sec / 3600, m % 60);
  return fmt::format("{} 分 {:02} 秒", m, sec % 60);
}

std::string clockText(TimePoint t) {
  std::tm tm = platform::localTime(Clock::to_time_t(t));
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string rfc3339Local(TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Integer division truncates toward zero, so a time before 1970 leaves a negative remainder.
  // Borrowing one second turns -1 ns into second -1 plus 999999999 ns.
  if (frac < 0) {
    frac += 1000000000;
    sec -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(sec);
  std::tm tm = platform::localTime(tt);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac) {
    // Padding to nine digits keeps the place value: 5 ms becomes 005000000 and, without its
    // trailing zeros, prints as .005.
    std::string f = fmt::format("{:09}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  long off = platform::utcOffsetSeconds(tt);
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken before this, so the divisions below work on a positive number: -12600 gives
  // "-03:30".
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

size_t utf8SequenceLength(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    return 0;
  }
  // The size test runs first, so a sequence cut short is refused before b(1) reads past the end.
  if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 2; i < n; ++i)
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  return n;
}

bool validUTF8(std::string_view s) {
  while (!s.empty()) {
    size_t n = utf8SequenceLength(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

std::string_view utf8Prefix(std::string_view s, size_t n) {
  // Past this test s[n] exists. It is the first byte left out; while it is a continuation byte the
  // cut lies inside a character and moves back. For "é" (C3 A9) and n = 1, s[1] is A9, so the
  // result is empty.
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

int64_t unixMillis(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string decodeBase64(std::string_view in) {
  while (!in.empty() && std::isspace(static_cast<unsigned char>(in.front()))) in.remove_prefix(1);
  while (!in.empty() && std::isspace(static_cast<unsigned char>(in.back()))) in.remove_suffix(1);
  // Empty input passes this test and also yields an empty string, so the result alone does not
  // tell it from malformed input.
  if (in.size() % 4 != 0) return {};
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    // Padding counts only in the last group; elsewhere "=" has no value and fails the decode.
    // "TQ==" has pad 2: 19 and 16 with two zero digits make v = 0x4D0000, and only the top byte,
    // "M", is written.
    const int pad = last ? (in[i + 3] == '=') + (in[i + 2] == '=' && in[i + 3] == '=') : 0;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const int d = k >= 4 - pad ? 0 : value(in[i + k]);
      if (d < 0) return {};
      v = v << 6 | static_cast<uint32_t>(d);
    }
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

}  // namespace core
