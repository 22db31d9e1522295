// A small HTTP/1.1 client for talking to peers: one keep-alive connection, every exchange bounded
// by a deadline that covers connecting, sending and reading the reply.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

struct ClientReply {
  int status = 0;
  std::string body;  // at most the requested number of bytes
};

struct Url {
  bool tls = false;  // https
  std::string host;
  int port = 80;     // the scheme's own when the address names none
  std::string path;  // with the query, "/" when empty
};
// Parses "http[s]://host[:port][/path]"; nullopt for anything else.
std::optional<Url> parseUrl(std::string_view url);

class ClientConnection {
 public:
  ClientConnection();
  ~ClientConnection();
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  // One exchange against url (connecting, or reconnecting when the host changed or the server
  // closed). Returns nullopt with err set on failure. maxBody bounds what is kept of the body.
  std::optional<ClientReply> request(const std::string& method, const std::string& url, std::string_view body,
                                     const std::string& contentType, std::chrono::milliseconds limit,
                                     std::string& err, size_t maxBody = 1 << 20);
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A one-shot exchange on a fresh connection.
std::optional<ClientReply> fetch(const std::string& method, const std::string& url, std::string_view body,
                                 const std::string& contentType, std::chrono::milliseconds limit, std::string& err,
                                 size_t maxBody = 1 << 20);

}  // namespace http

namespace http {

// Trust for HTTPS: the system's store, or one CA file (tests).
struct TlsOptions {
  std::string caFile;
};

// Where a streamed reply body goes; returning false stops the transfer as a failure.
using BodySink = std::function<bool(const char* data, size_t len)>;

struct StreamReply {
  int status = 0;
  std::string reason;     // the reason phrase of the status line
  int64_t bodyBytes = 0;  // bytes handed to the sink
  bool complete = false;  // the whole body arrived within the limits
};

// GET of an http:// or https:// address (certificate and host name verified, SNI set), the body
// streamed to sink, everything within one deadline. Returns nullopt with err when no answer head
// arrived. A body longer than maxBody ends the transfer (complete false).
std::optional<StreamReply> getStream(const std::string& url, std::chrono::milliseconds limit, const TlsOptions& tls,
                                     const BodySink& sink, std::string& err, int64_t maxBody);

}  // namespace http
