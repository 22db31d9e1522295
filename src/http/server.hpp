// The HTTP listener. One network thread accepts connections and reads request heads without
// blocking, so idle connections cost no thread; each request with its head read is handled on a
// worker thread (blocking handlers are fine there). Connections are capped, with a reserve for
// this PC's own clients (the page, the window); at the cap the longest-idle connection of the
// LAN makes room. A head must arrive within the idle time-out, a body at a minimum rate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "core/idle.hpp"
#include "core/log.hpp"
#include "http/router.hpp"

namespace http {

struct ServerLimits {
  size_t maxConnections = 4096;    // lowered to what the open-file limit allows
  size_t localReserve = 32;        // of those, kept for loopback clients
  size_t lanHandlers = 32;         // requests from the LAN handled at once (the rest wait)
  size_t localHandlers = 16;       // requests from this PC handled at once
  int64_t minBodyRate = 16 << 10;  // bytes per second a body keeps up on average
};

class Server {
 public:
  Server(const Router& router, core::Log& log);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; on failure returns the error and its text ("listen tcp ...: ...").
  std::error_code listen(const std::string& address, uint16_t port, std::string& errText);
  uint16_t port() const;
  // How long a request head may take, and a body may make no progress.
  void setIdleTimeoutMs(int ms);
  void setLimits(const ServerLimits& limits);
  // How long a request thread waits for work before it ends, and whom it tells.
  void setIdleRelease(core::IdleRelease idle);
  // Serves on threads of its own until stop().
  void start();
  // Closes the listener and every connection, and waits for their threads.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
