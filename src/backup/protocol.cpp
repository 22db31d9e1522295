/*
 * Translates the parameters of a chunk upload between a query string and UploadArgs. parseUpload
 * reads the numbers, then the texts, and hands the result to checkUpload, which holds the path and
 * range rules; the first failure is returned as a refusal. formatUpload writes the same parameter
 * names, so the two must change together.
 */
#include "backup/protocol.hpp"

#include <charconv>
#include <cstdint>

#include "backup/naming.hpp"

namespace backup {

// Text after the digits is ignored, so "12ab" gives 12; without a digit, or out of range, out
// keeps its old value.
bool parseLeadingInt(const std::string& s, int64_t& out) {
  const char* b = s.data();
  const char* e = s.data() + s.size();
  bool neg = false;
  if (b < e && (*b == '+' || *b == '-')) {
    neg = *b == '-';
    ++b;
  }
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(b, e, v);
  if (p == b || ec != std::errc()) return false;
  // The negative side reaches one further, to 2^63. Negating in unsigned arithmetic gives
  // INT64_MIN without signed overflow.
  if (neg ? v > static_cast<uint64_t>(INT64_MAX) + 1 : v > static_cast<uint64_t>(INT64_MAX)) return false;
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

std::optional<Refusal> parseUpload(const http::Query& q, UploadArgs& out) {
  if (!parseLeadingInt(q.get("offset"), out.offset)) return Refusal{400, "offset 参数错误"};
  if (!parseLeadingInt(q.get("total"), out.total)) return Refusal{400, "total 参数错误"};
  if (!parseLeadingInt(q.get("mtime"), out.mtime)) return Refusal{400, "mtime 参数错误"};
  out.path = q.get("path");
  out.dev = q.get("dev");
  out.md5 = q.get("md5");
  out.fromPC = q.get("src") == "pc";
  out.writer = q.get("writer");
  if (out.writer.size() > kMaxWriter) return Refusal{400, "writer 参数错误"};
  return checkUpload(out);
}

// With a total of 10, offsets 0 to 9 pass and 10 is refused.
std::optional<Refusal> checkUpload(const UploadArgs& a) {
  if (!safeRelPath(a.path)) return Refusal{400, "参数非法"};
  // An empty file is one chunk of nothing at offset 0.
  if (a.total < 0 || a.offset < 0 || (a.total > 0 ? a.offset >= a.total : a.offset != 0))
    return Refusal{400, "参数非法"};
  return std::nullopt;
}

std::string formatUpload(const UploadArgs& a) {
  const auto esc = [](const std::string& s) { return http::queryEscape(s, http::Escape::keepSlash); };
  std::string q = "path=" + esc(a.path) + "&offset=" + std::to_string(a.offset) +
                  "&total=" + std::to_string(a.total) + "&mtime=" + std::to_string(a.mtime) +
                  "&dev=" + esc(a.dev);
  if (a.fromPC) q += "&src=pc";
  if (!a.md5.empty()) q += "&md5=" + a.md5;
  if (!a.writer.empty()) q += "&writer=" + esc(a.writer);
  return q;
}

}  // namespace backup
