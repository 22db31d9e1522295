/*
 * Picks the handler for a request path and applies the route's exposure and method rules before
 * calling it. Local routes go through isLocalRequest and LAN routes through isFairLanRequest, both
 * splitting the Host header with the same helpers. Routes sit in unlocked maps, so they must be
 * registered before server threads call handle; the port is atomic.
 */
#include "http/router.hpp"

#include <boost/asio/ip/address.hpp>

#include "core/text.hpp"
#include "platform/process.hpp"

namespace http {
namespace {

using core::iequals;

// Host header without its port: "127.0.0.1:9420" -> "127.0.0.1", "[::1]:9420" -> "[::1]".
std::string_view hostPart(std::string_view host) {
  // An IPv6 literal has colons of its own, so its end is the bracket. The result is a view into
  // the argument, which must outlive it.
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return host;
    return host.substr(0, close + 1);
  }
  auto colon = host.find(':');
  return colon == std::string_view::npos ? host : host.substr(0, colon);
}

// Checks what follows the name that hostPart cut off, hostLen being its length. "[::1]x" has
// hostLen 5 and "x" where ":" must stand, so it is refused.
bool portSuffixOK(std::string_view host, size_t hostLen) {
  if (host.size() == hostLen) return true;
  if (host[hostLen] != ':') return false;
  for (size_t i = hostLen + 1; i < host.size(); ++i)
    if (host[i] < '0' || host[i] > '9') return false;
  return true;
}

}  // namespace

Router::Router() : hostName_(platform::hostName()) {}

bool Router::isFairLanRequest(const Request& r) const {
  const std::string host = r.header("Host");
  if (!host.empty()) {
    std::string_view name = hostPart(host);
    if (!portSuffixOK(host, name.size())) return false;
    boost::system::error_code ec;
    bool fair = iequals(name, "localhost");
    // Brackets are stripped before parsing, and the size test rules out "[]".
    if (!fair && name.size() > 2 && name.front() == '[' && name.back() == ']') {
      (void)boost::asio::ip::make_address_v6(name.substr(1, name.size() - 2), ec);
      fair = !ec;
    } else if (!fair) {
      (void)boost::asio::ip::make_address_v4(name, ec);
      fair = !ec;
    }
    if (!fair && !hostName_.empty()) {
      std::string_view bare = name;
      // With hostName_ "desk", "desk.local" is cut to "desk" and matches. The size test keeps a
      // lone ".local" from shrinking to nothing.
      if (bare.size() > 6 && iequals(bare.substr(bare.size() - 6), ".local")) bare.remove_suffix(6);
      fair = iequals(bare, hostName_);
    }
    if (!fair) return false;
  }
  if (r.hasHeader("Origin")) {
    // The page this request came from must be this service as the request addressed it.
    const std::string origin = r.header("Origin");
    // The whole Host value is compared, port included, so a page served from another port of the
    // same machine is refused. An Origin without a Host has nothing to match and is refused too.
    if (host.empty() || !iequals(origin, "http://" + host)) return false;
  }
  return true;
}

void Router::add(const std::string& path, Exposure exposure, Handler h, RouteOptions opts) {
  // Registering a path again replaces its earlier route.
  routes_[path] = Route{std::move(h), exposure, opts};
}

bool Router::isLocalRequest(const Request& r, int port) {
  if (!r.remoteLoopback) return false;
  if (!r.hasHeader("Host")) return false;
  std::string host = r.header("Host");
  std::string_view name = hostPart(host);
  if (!(name == "127.0.0.1" || iequals(name, "localhost") || name == "[::1]")) return false;
  if (!portSuffixOK(host, name.size())) return false;
  if (r.hasHeader("Origin")) {
    std::string origin = r.header("Origin");
    // Unlike the LAN rule, this compares against the port given by the caller, so setPort must
    // have run before a local page that sends an Origin is accepted.
    std::string p = std::to_string(port);
    if (!(origin == "http://127.0.0.1:" + p || origin == "http://localhost:" + p ||
          origin == "http://[::1]:" + p))
      return false;
  }
  return true;
}

void Router::addPrefix(const std::string& prefix, Exposure exposure, Handler h, RouteOptions opts) {
  prefixes_[prefix] = Route{std::move(h), exposure, opts};
}

const Router::Route* Router::find(const std::string& path) const {
  if (auto it = routes_.find(path); it != routes_.end()) return &it->second;
  const Route* best = nullptr;
  size_t bestLen = 0;
  // For "/api/files/x", the prefix "/api/files/" beats "/api/". The >= lets an empty prefix match
  // while bestLen is still 0, making it a catch-all.
  for (const auto& [prefix, route] : prefixes_)
    if (prefix.size() >= bestLen && path.compare(0, prefix.size(), prefix) == 0) {
      best = &route;
      bestLen = prefix.size();
    }
  return best;
}

void Router::handle(Request& r, Response& w) const {
  // An unknown path is not found, whoever asks: no exposure rule is told about it.
  const Route* found = find(r.path);
  if (!found) {
    writeText(w, 404, "404 page not found");
    return;
  }
  const Route& route = *found;
  // Exposure is checked before the method, so a caller who may not reach the route gets 403 rather
  // than 405.
  if (route.exposure == Exposure::local && !isLocalRequest(r, port_.load())) {
    if (route.opts.plainText)
      writeText(w, 403, "仅允许本机访问");
    else
      writeJSONErr(w, 403, "仅允许本机访问");
    return;
  }
  if (route.exposure == Exposure::lan && !isFairLanRequest(r)) {
    writeJSONErr(w, 403, "拒绝来自其他网站或主机名的请求");
    return;
  }
  if (route.opts.postOnly && r.method != "POST") {
    writeJSONErr(w, 405, "仅支持 POST");
    return;
  }
  route.handler(r, w);
}

}  // namespace http
