/*
 * Sends HTTP requests under a deadline and returns the replies. One path keeps a plain http
 * connection between requests and collects the body in memory; the other makes a single GET over
 * http or https and hands the body to a sink in chunks. Both parse the address first, and both
 * dial through the same link type and wrap its socket in a stream that derives each wait from the
 * deadline. On Windows, https goes to the system's own stack instead.
 */
#include "http/client.hpp"

#ifndef _WIN32
#include <openssl/ssl.h>
#endif

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#ifndef _WIN32
#include <boost/asio/ssl.hpp>
#endif
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "http/socket_stream.hpp"
#include "platform/error_text.hpp"
#include "platform/https.hpp"
#include "platform/network.hpp"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using steady = std::chrono::steady_clock;

namespace {

// A network error as the user reads it: the system's errors in its own words (the user's
// language on Windows), the libraries' own errors as they word them.
std::string errorText(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category())
    return platform::errorText(std::error_code(ec.value(), std::system_category()));
  return ec.message();
}

// A blocking stream whose every wait ends at one deadline.
class DeadlineStream : public SocketStream {
 public:
  DeadlineStream(tcp::socket& s, steady::time_point deadline)
      : SocketStream(s, [deadline] {
          // The time left is computed anew for each wait, so many short waits cannot add up to
          // more than the limit. Zero means expired, and the cap of 1 << 30 keeps the value within
          // an int.
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
          return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
        }) {}
};

std::string timeoutText() { return "请求超时"; }

}  // namespace

std::optional<Url> parseUrl(std::string_view url) {
  Url u;
  if (url.substr(0, 7) == "http://") {
    url.remove_prefix(7);
  } else if (url.substr(0, 8) == "https://") {
    url.remove_prefix(8);
    u.tls = true;
    u.port = 443;
  } else {
    return std::nullopt;
  }
  auto slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  u.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  // Must come before front(), which is undefined on an empty view.
  if (authority.empty()) return std::nullopt;
  std::string_view host = authority;
  std::string_view port;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      // After the closing bracket only a colon and a port may follow, so "[::1]80" is refused.
      if (authority[close + 1] != ':') return std::nullopt;
      port = authority.substr(close + 2);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  u.host = std::string(host);
  if (!port.empty()) {
    int p = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      p = p * 10 + (c - '0');
      // Tested after each digit, so p stays far below the int limit however long the text is:
      // "99999" is refused at its fifth digit.
      if (p > 65535) return std::nullopt;
    }
    u.port = p;
  }
  return u;
}

namespace {

// One connection to a host: dialled within a deadline, reused while the host stays the same.
struct Link {
  // Declared before sock, so it is destroyed after it; the socket needs its I/O context until it
  // is closed.
  asio::io_context ioc;
  std::optional<tcp::socket> sock;
  beast::flat_buffer buf;
  std::string host;
  int port = 0;

  // Tries the resolved addresses in order and keeps the first that connects. The deadline is
  // shared by them all, so a timeout on one ends the whole attempt, while a refusal moves on to
  // the next. An address that failed before a successful one leaves its text in err; only the
  // return value tells success.
  bool connect(const Url& u, steady::time_point deadline, std::string& err) {
    sock.reset();
    // Bytes left over from the old connection would otherwise be parsed as the start of the new
    // one's reply.
    buf.clear();
    beast::error_code ec;
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(u.host, std::to_string(u.port), ec);
    if (ec) {
      err = "dial tcp " + u.host + ":" + std::to_string(u.port) + ": " + errorText(ec);
      return false;
    }
    for (const auto& r : results) {
      tcp::socket s(ioc);
      s.open(r.endpoint().protocol(), ec);
      if (ec) continue;
      // Set before connect() so that the call returns at once and the wait below, not the system,
      // decides how long dialling may take.
      s.non_blocking(true, ec);
      s.connect(r.endpoint(), ec);
      if (ec == asio::error::in_progress || ec == asio::error::would_block) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
        if (left <= 0 || !platform::waitWritable(s.native_handle(), static_cast<int>(left))) {
          err = "dial tcp " + u.host + ":" + std::to_string(u.port) + ": " + timeoutText();
          return false;
        }
        // Writable only means that the attempt has ended. The socket's pending error tells whether
        // it succeeded; zero means connected.
        ec = beast::error_code(platform::takeSocketError(s.native_handle()),
                               asio::error::get_system_category());
      }
      if (ec) {
        err = "dial tcp " + u.host + ":" + std::to_string(u.port) + ": " + errorText(ec);
        continue;
      }
      // Turns off Nagle's algorithm, so small writes are not held back to be merged.
      s.set_option(tcp::no_delay(true), ec);
      sock.emplace(std::move(s));
      host = u.host;
      port = u.port;
      return true;
    }
    // Reached with an empty err when no address got as far as a failed connect, for instance when
    // none of the sockets could be opened.
    if (err.empty()) err = "dial tcp " + u.host + ":" + std::to_string(u.port) + ": no address";
    return false;
  }
};

}  // namespace

struct ClientConnection::Impl : Link {};

ClientConnection::ClientConnection() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
ClientConnection::~ClientConnection() = default;

// Dropping the socket closes it; the next request finds none and dials again.
void ClientConnection::close() { impl_->sock.reset(); }

std::optional<ClientReply> ClientConnection::request(const std::string& method, const std::string& url,
                                                     std::string_view body, const std::string& contentType,
                                                     std::chrono::milliseconds limit, std::string& err,
                                                     size_t maxBody) {
  auto u = parseUrl(url);
  // This connection speaks plain http only; https addresses are refused with the same message as
  // malformed ones.
  if (!u || u->tls) {
    err = "invalid address: " + url;
    return std::nullopt;
  }
  auto deadline = steady::now() + limit;
  // Host text and port must both match; another spelling of the same machine opens a new
  // connection.
  bool reused = impl_->sock && impl_->host == u->host && impl_->port == u->port;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!reused && !impl_->connect(*u, deadline, err)) return std::nullopt;
    DeadlineStream stream(*impl_->sock, deadline);
    bhttp::request<bhttp::span_body<const char>> req;
    req.method_string(method);
    req.target(u->path);
    req.version(11);
    req.set(bhttp::field::host, u->host + ":" + std::to_string(u->port));
    if (!contentType.empty()) req.set(bhttp::field::content_type, contentType);
    req.body() = beast::span<const char>(body.data(), body.size());
    req.prepare_payload();
    beast::error_code ec;
    bhttp::write(stream, req, ec);
    bhttp::response_parser<bhttp::dynamic_body> parser;
    // The parser's own limit is lifted so that a long body is cut at maxBody below instead of
    // failing the request.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    if (!ec) bhttp::read_header(stream, impl_->buf, parser, ec);
    // A timeout is not retried, since the second attempt would share the same spent deadline. An
    // error on a fresh connection is final too, because reused is false by then.
    if (ec && reused && ec != beast::error::timeout) {
      // The kept connection had been closed by the server: try once on a fresh one.
      reused = false;
      impl_->sock.reset();
      continue;
    }
    if (ec) {
      impl_->sock.reset();
      err = ec == beast::error::timeout ? timeoutText() : errorText(ec);
      return std::nullopt;
    }
    ClientReply reply;
    reply.status = static_cast<int>(parser.get().result_int());
    // Read the body, keeping at most maxBody bytes of it.
    std::string kept;
    bool whole = true;
    while (!parser.is_done()) {
      bhttp::read_some(stream, impl_->buf, parser, ec);
      if (ec) break;
      auto& data = parser.get().body();
      for (auto b : data.data()) {
        // Room left under the cap: with maxBody 10 and 8 bytes kept, a 5-byte piece adds only 2.
        size_t room = maxBody - std::min(maxBody, kept.size());
        kept.append(static_cast<const char*>(b.data()), std::min(room, b.size()));
      }
      data.consume(data.size());
      // Once the cap is reached the rest stays unread. The request still succeeds, with the body
      // cut to maxBody bytes.
      if (kept.size() >= maxBody && !parser.is_done()) {
        whole = false;
        break;
      }
    }
    if (ec && ec != bhttp::error::end_of_stream) {
      impl_->sock.reset();
      err = ec == beast::error::timeout ? timeoutText() : errorText(ec);
      return std::nullopt;
    }
    reply.body = std::move(kept);
    // The socket is kept only when the reply was read to its end and the server allows reuse;
    // unread body bytes would be taken for the start of the next reply.
    if (!whole || !parser.get().keep_alive()) impl_->sock.reset();
    return reply;
  }
  // Not reached in practice: the first pass returns or clears reused, and with reused false the
  // second pass has no way to continue.
  return std::nullopt;
}

std::optional<ClientReply> fetch(const std::string& method, const std::string& url, std::string_view body,
                                 const std::string& contentType, std::chrono::milliseconds limit,
                                 std::string& err, size_t maxBody) {
  // The connection lives for this call alone and closes on return, whatever the server allows.
  ClientConnection c;
  return c.request(method, url, body, contentType, limit, err, maxBody);
}

}  // namespace http

// ---- GET over http or https with a streamed body ---------------------------------------------

namespace http {
namespace {

// The deadline stream as the next layer of a TLS stream.
class TlsLayer : public DeadlineStream {
 public:
  using lowest_layer_type = tcp::socket;
  using executor_type = tcp::socket::executor_type;
  // asio::ssl::stream asks its next layer for the lowest layer and the executor; both are answered
  // from the wrapped socket, while reads and writes keep the deadline.
  TlsLayer(tcp::socket& s, steady::time_point d) : DeadlineStream(s, d) {}
  lowest_layer_type& lowest_layer() { return sock_; }
  const lowest_layer_type& lowest_layer() const { return sock_; }
  executor_type get_executor() { return sock_.get_executor(); }
};

// Sends the GET and feeds the body to sink, for a plain or a TLS stream alike. It gives nullopt
// only when no header arrives; later trouble returns the reply without complete set, so callers
// must check that flag before using the data.
template <class Stream>
std::optional<StreamReply> readReply(Stream& stream, const Url& t, const BodySink& sink, std::string& err,
                                     int64_t maxBody) {
  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, t.path, 11};
  // The port is named in the Host header only when it differs from the scheme's default: https on
  // 443 sends the bare host, http on 8080 sends host:8080.
  bool defaultPort = t.port == (t.tls ? 443 : 80);
  req.set(bhttp::field::host, defaultPort ? t.host : t.host + ":" + std::to_string(t.port));
  req.set(bhttp::field::connection, "close");
  beast::error_code ec;
  bhttp::write(stream, req, ec);
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::buffer_body> p;
  p.body_limit(std::numeric_limits<std::uint64_t>::max());
  if (!ec) bhttp::read_header(stream, buf, p, ec);
  if (ec) {
    err = ec == beast::error::timeout ? timeoutText() : errorText(ec);
    return std::nullopt;
  }
  StreamReply reply;
  reply.status = static_cast<int>(p.get().result_int());
  reply.reason = std::string(p.get().reason());
  // The body of any other status is neither read nor passed to sink.
  if (reply.status != 200) return reply;
  std::vector<char> chunk(64 * 1024);
  while (!p.is_done()) {
    p.get().body().data = chunk.data();
    p.get().body().size = chunk.size();
    bhttp::read(stream, buf, p, ec);
    // need_buffer only reports that the chunk is full while more body follows, so it is not an
    // error.
    if (ec == bhttp::error::need_buffer) ec = {};
    // After the read, size holds the unused space: with 1536 of 65536 bytes left, n is 64000.
    size_t n = chunk.size() - p.get().body().size;
    if (n > 0) {
      // Checked before the sink sees the data, so a chunk that would cross maxBody is dropped
      // whole and bodyBytes counts just what the sink accepted.
      if (reply.bodyBytes + static_cast<int64_t>(n) > maxBody) return reply;
      if (!sink(chunk.data(), n)) return reply;
      reply.bodyBytes += static_cast<int64_t>(n);
    }
    if (ec) return reply;  // cut off: not complete
  }
  reply.complete = true;
  return reply;
}

}  // namespace

std::optional<StreamReply> getStream(const std::string& url, std::chrono::milliseconds limit,
                                     const TlsOptions& tls, const BodySink& sink, std::string& err,
                                     int64_t maxBody) {
  auto t = parseUrl(url);
  if (!t) {
    err = "invalid address: " + url;
    return std::nullopt;
  }
#ifdef _WIN32
  if (t->tls) {
    // The system's own HTTPS stack and trust store (a CA file serves the Linux build's tests).
    (void)tls;
    auto r = platform::httpsGet(url, limit, sink, err, maxBody);
    if (!r) return std::nullopt;
    return StreamReply{r->status, r->reason, r->bodyBytes, r->complete};
  }
#endif
  // One deadline serves the connection wait, the TLS handshake and the transfer; no stage starts a
  // new limit.
  auto deadline = steady::now() + limit;
  // Must outlive the streams below, which hold a reference to its socket.
  Link conn;
  if (!conn.connect(*t, deadline, err)) return std::nullopt;
  if (!t->tls) {
    DeadlineStream stream(*conn.sock, deadline);
    return readReply(stream, *t, sink, err, maxBody);
  }
#ifndef _WIN32
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  beast::error_code ec;
  // A given CA file is loaded in place of the system's default trust paths, not in addition to
  // them.
  if (tls.caFile.empty())
    ctx.set_default_verify_paths(ec);
  else
    ctx.load_verify_file(tls.caFile, ec);
  if (ec) {
    err = errorText(ec);
    return std::nullopt;
  }
  ctx.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<TlsLayer> stream(TlsLayer(*conn.sock, deadline), ctx);
  // Checking the chain alone would accept a valid certificate issued for another host; this
  // callback also requires it to match the requested name.
  stream.set_verify_callback(asio::ssl::host_name_verification(t->host));
  // Sends the host name in the handshake (SNI), so a server with several sites can pick the right
  // certificate. It has to be set before the handshake starts.
  SSL_set_tlsext_host_name(stream.native_handle(), t->host.c_str());
  stream.handshake(asio::ssl::stream_base::client, ec);
  if (ec) {
    err = ec == beast::error::timeout ? timeoutText() : errorText(ec);
    return std::nullopt;
  }
  return readReply(stream, *t, sink, err, maxBody);
#else
  return std::nullopt;  // https is answered above
#endif
}

}  // namespace http
