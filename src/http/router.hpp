// Exact-path routing with "/" catching the rest, plus the policies a route declares: the
// local-control guard (this PC only) and POST-only methods.
#pragma once

#include <atomic>
#include <map>
#include <string>

#include "http/request.hpp"

namespace http {

struct RouteOptions {
  bool localOnly = false;   // only this PC: loopback client, loopback Host, same-origin Origin
  bool postOnly = false;    // other methods get 405 "仅支持 POST"
  bool plainText = false;   // refusals as plain text instead of JSON (the page)
};

class Router {
 public:
  void add(const std::string& path, Handler h, RouteOptions opts = {});
  // The port this service listens on, for the same-origin rule.
  void setPort(int port) { port_ = port; }
  void handle(Request& r, Response& w) const;

  // The local-control rule, exposed for tests and for the page.
  static bool isLocalRequest(const Request& r, int port);

 private:
  struct Route {
    Handler handler;
    RouteOptions opts;
  };
  std::map<std::string, Route> routes_;
  std::atomic<int> port_{0};
};

}  // namespace http
