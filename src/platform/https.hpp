// HTTPS through the system's own stack and certificate store, where the system has one that
// programs are expected to use (Windows: WinHTTP). The Linux build reaches HTTPS through the
// HTTP client's own TLS layer, so this concern has only a Windows file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace platform {

struct HttpsReply {
  int status = 0;
  std::string reason;
  int64_t bodyBytes = 0;  // bytes handed to the sink
  bool complete = false;  // the whole body arrived within the limits
};

// GET of an https:// address with the certificate and host name checked by the system, the
// body (of a 200 answer) streamed to sink, all within limit. nullopt with err when no answer
// head arrived. A body longer than maxBody, or a sink that returns false, ends it incomplete.
std::optional<HttpsReply> httpsGet(const std::string& url, std::chrono::milliseconds limit,
                                   const std::function<bool(const char*, size_t)>& sink, std::string& err,
                                   int64_t maxBody);

}  // namespace platform
