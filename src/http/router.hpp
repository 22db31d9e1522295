// Exact-path and prefix routing plus the policies a route declares: who may reach it (this PC
// only, or the LAN with no other web site and no foreign host name) and POST-only methods.
#pragma once

#include <atomic>
#include <map>
#include <string>

#include "http/request.hpp"

namespace http {

enum class Exposure {
  local,  // only this PC: loopback client, loopback Host, same-origin Origin
  lan,    // anyone on the network, but no other web site's page and no foreign host name
};

struct RouteOptions {
  bool postOnly = false;    // other methods get 405 "仅支持 POST"
  bool plainText = false;   // refusals as plain text instead of JSON (the page)
};

class Router {
 public:
  Router();
  void add(const std::string& path, Exposure exposure, Handler h, RouteOptions opts = {});
  // Every path that begins with prefix and has no exact route (the longest prefix wins).
  void addPrefix(const std::string& prefix, Exposure exposure, Handler h, RouteOptions opts = {});
  // The port this service listens on, for the same-origin rule.
  void setPort(int port) { port_ = port; }
  void handle(Request& r, Response& w) const;

  // The local-control rule, exposed for tests and for the page.
  static bool isLocalRequest(const Request& r, int port);
  // The rule for routes open to the LAN: no Origin but this service's own (a web page elsewhere
  // must not write through a browser on the LAN), and a Host that is an address, localhost or
  // this machine's name (a rebound name must not read through it).
  bool isFairLanRequest(const Request& r) const;
  // This machine's name, for the Host rule (the system's by default).
  void setHostName(std::string name) { hostName_ = std::move(name); }

 private:
  struct Route {
    Handler handler;
    Exposure exposure;
    RouteOptions opts;
  };
  const Route* find(const std::string& path) const;
  std::map<std::string, Route> routes_;
  std::map<std::string, Route> prefixes_;
  std::atomic<int> port_{0};
  std::string hostName_;
};

}  // namespace http
