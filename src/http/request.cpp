/*
 * Looks up request headers, gathers a request body under a size limit and fills in responses.
 * Handlers pull the body through BodySource, and the write functions set status, content type and
 * body together, leaving the response's other headers and close flag alone.
 */
#include "http/request.hpp"

#include "core/text.hpp"

namespace http {

std::string Request::header(std::string_view name) const {
  for (const auto& h : headers)
    if (core::iequals(h.name, name)) return h.value;
  return {};
}

bool Request::hasHeader(std::string_view name) const {
  for (const auto& h : headers)
    if (core::iequals(h.name, name)) return true;
  return false;
}

// A request without a body source counts as an empty body.
Request::BodyStatus Request::readBody(std::string& out, size_t limit, std::string& err) {
  out.clear();
  if (!body) return BodyStatus::ok;
  // Reserves only when the declared length is within the limit, so a huge Content-Length cannot
  // force a huge allocation.
  if (auto len = body->contentLength(); len && *len <= limit) out.reserve(static_cast<size_t>(*len));
  char buf[65536];
  for (;;) {
    size_t want = sizeof buf;
    if (out.size() >= limit) want = 1;  // one byte more tells whether the body goes on
    int64_t n = body->read(buf, want, err);
    if (n < 0) return BodyStatus::error;
    if (n == 0) return BodyStatus::ok;
    if (out.size() >= limit) return BodyStatus::tooLarge;
    // With a limit of 100000 and 65536 bytes held, at most 34464 more are kept; a longer read
    // means tooLarge.
    size_t take = std::min(static_cast<size_t>(n), limit - out.size());
    out.append(buf, take);
    if (take < static_cast<size_t>(n)) return BodyStatus::tooLarge;
  }
}

void writeJSON(Response& w, const core::json& v) {
  w.status = 200;
  w.contentType = "application/json; charset=utf-8";
  w.body = core::encodeReply(v);
}

void writeJSON(Response& w, const core::ordered_json& v) {
  w.status = 200;
  w.contentType = "application/json; charset=utf-8";
  w.body = core::encodeReply(v);
}

void writeJSONText(Response& w, std::string text) {
  w.status = 200;
  w.contentType = "application/json; charset=utf-8";
  w.body = std::move(text);
}

void writeJSONErr(Response& w, int code, std::string_view msg) {
  core::json j;
  j["ok"] = false;
  j["error"] = std::string(msg);
  writeJSON(w, j);
  // Set last, because writeJSON puts 200 in status.
  w.status = code;
}

void writeText(Response& w, int code, std::string_view text) {
  w.status = code;
  w.contentType = "text/plain; charset=utf-8";
  w.body = std::string(text);
}

}  // namespace http
