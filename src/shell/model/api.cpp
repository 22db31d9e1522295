/*
 * Every request passes through one helper that does a blocking fetch and yields the reply's body
 * or nothing; decoding is a separate step after it. That split lets a GET treat an undecodable
 * body as a failure while a POST still counts as delivered. The value readers accept a null
 * pointer, so the result of a member lookup can go straight in without a check.
 */
#include "shell/model/api.hpp"

#include <charconv>
#include <limits>

#include "core/json.hpp"
#include "http/client.hpp"

namespace shell {
namespace {

// A folder listing can be large; anything cut short would no longer decode.
constexpr size_t kMaxReply = 64u << 20;

std::optional<std::string> call(const Api& api, const std::string& method, const std::string& path,
                                std::string_view body) {
  std::string url = "http://127.0.0.1:" + std::to_string(api.port) + path;
  std::string err;
  auto reply =
      http::fetch(method, url, body, method == "POST" ? "application/json" : "", api.limit, err, kMaxReply);
  if (!reply) return std::nullopt;
  return std::move(reply->body);
}

// Arrays, bare numbers and discarded values are all refused, so callers can look up members at
// once.
std::optional<json> decodeObject(const std::string& body) {
  json j = core::parseWhole(body);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

}  // namespace

std::optional<json> apiGet(const Api& api, const std::string& path) {
  auto body = call(api, "GET", path, {});
  if (!body) return std::nullopt;
  return decodeObject(*body);
}

std::optional<json> apiPost(const Api& api, const std::string& path, const std::optional<json>& body) {
  std::string text = body ? body->dump() : std::string();
  auto reply = call(api, "POST", path, text);
  if (!reply) return std::nullopt;
  return decodeObject(*reply).value_or(json::object());
}

std::string toStr(const json* v) {
  if (!v || v->is_null()) return "";
  if (v->is_string()) return v->get_ref<const std::string&>();
  if (v->is_number_float()) {
    char buf[64];
    // The shortest form of a double takes at most 24 characters, so the buffer always suffices and
    // res.ec needs no check.
    auto res = std::to_chars(buf, buf + sizeof buf, v->get<double>());
    return std::string(buf, res.ptr);
  }
  return v->dump();
}

int64_t toInt64(const json* v) {
  if (!v) return 0;
  // is_number_integer also holds for unsigned values, so these are kept out here and clamped
  // below: 2^64 - 1 becomes the int64 maximum, not -1.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(u);
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    // Converting a double beyond the range is undefined; the edges stand in for it.
    if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return 0;
}

bool isTrue(const json* v) { return v && v->is_boolean() && v->get<bool>(); }

}  // namespace shell
