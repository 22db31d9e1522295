// HTTPS on Windows: WinHTTP, with the system's certificate store and host-name check.
// clang-format off
#include <windows.h>
#include <winhttp.h>
// clang-format on

#include <vector>

#include "platform/https.hpp"
#include "platform/windows_text.hpp"

namespace platform {
namespace {

// Performs one blocking HTTPS GET through WinHTTP and hands a 200 body to the caller's sink in
// chunks. Session, connection and request are opened in that order, each built on the one before,
// and their wrappers close them on every return, newest first. Up to the answer head a failure
// becomes err text and nullopt; after it, the reply is returned and its complete flag tells how
// the body ended.
struct Handle {
  HINTERNET h = nullptr;
  ~Handle() {
    if (h) ::WinHttpCloseHandle(h);
  }
};

std::string failure(const char* step) {
  // Read before anything else, since a later system call on this thread may overwrite the code.
  const DWORD e = ::GetLastError();
  if (e == ERROR_WINHTTP_TIMEOUT) return "请求超时";
  return std::string(step) + " failed (" + std::to_string(e) + ")";
}

}  // namespace

std::optional<HttpsReply> httpsGet(const std::string& url, std::chrono::milliseconds limit,
                                   const std::function<bool(const char*, size_t)>& sink, std::string& err,
                                   int64_t maxBody) {
  const std::wstring wurl = win::widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // A length of -1 with a null pointer asks for a pointer into wurl instead of a copy. These parts
  // are not null-terminated, so they are copied out by length: "/a" and "?b=1" join to "/a?b=1".
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(wurl.c_str(), 0, 0, &parts) || parts.nScheme != INTERNET_SCHEME_HTTPS) {
    err = "invalid address: " + url;
    return std::nullopt;
  }
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";

  // At least 1, because WinHTTP takes a timeout of 0 as no limit.
  const int ms = static_cast<int>(std::max<int64_t>(1, limit.count()));
  Handle session{::WinHttpOpen(L"quillsafe-server", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                               WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)};
  if (!session.h) {
    // Older systems lack the automatic proxy mode.
    session.h = ::WinHttpOpen(L"quillsafe-server", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0);
  }
  if (!session.h) {
    err = failure("WinHttpOpen");
    return std::nullopt;
  }
  ::WinHttpSetTimeouts(session.h, ms, ms, ms, ms);
  Handle connection{::WinHttpConnect(session.h, host.c_str(), parts.nPort, 0)};
  if (!connection.h) {
    err = failure("WinHttpConnect");
    return std::nullopt;
  }
  Handle request{::WinHttpOpenRequest(connection.h, L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                      WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE)};
  if (!request.h) {
    err = failure("WinHttpOpenRequest");
    return std::nullopt;
  }
  if (!::WinHttpSendRequest(request.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
      !::WinHttpReceiveResponse(request.h, nullptr)) {
    err = failure("HTTPS request");
    return std::nullopt;
  }
  HttpsReply reply;
  DWORD status = 0, size = sizeof status;
  ::WinHttpQueryHeaders(request.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
  reply.status = static_cast<int>(status);
  wchar_t reason[256];
  DWORD reasonSize = sizeof reason;
  // Sizes are in bytes and exclude the terminator on success: "OK" gives 4, so 2 characters. If
  // the text does not fit, reason stays empty.
  if (::WinHttpQueryHeaders(request.h, WINHTTP_QUERY_STATUS_TEXT, WINHTTP_HEADER_NAME_BY_INDEX, reason,
                            &reasonSize, WINHTTP_NO_HEADER_INDEX))
    reply.reason = win::narrow(std::wstring_view(reason, reasonSize / sizeof(wchar_t)));
  if (reply.status != 200) return reply;
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    DWORD n = 0;
    if (!::WinHttpReadData(request.h, chunk.data(), static_cast<DWORD>(chunk.size()), &n)) return reply;
    if (n == 0) break;
    // Checked before the sink sees the chunk: with maxBody 100000, 65536 bytes pass, but a further
    // 40000 are refused whole and bodyBytes stays 65536.
    if (reply.bodyBytes + static_cast<int64_t>(n) > maxBody) return reply;
    if (!sink(chunk.data(), n)) return reply;
    reply.bodyBytes += n;
  }
  reply.complete = true;
  return reply;
}

}  // namespace platform
