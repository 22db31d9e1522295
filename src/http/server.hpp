// The HTTP listener: an accept loop and one thread per connection with keep-alive. A connection
// whose headers or body make no progress for the idle time-out is dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "core/log.hpp"
#include "http/router.hpp"

namespace http {

class Server {
 public:
  Server(const Router& router, core::Log& log);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; on failure returns the error and its text ("listen tcp ...: ...").
  std::error_code listen(const std::string& address, uint16_t port, std::string& errText);
  uint16_t port() const;
  void setIdleTimeoutMs(int ms);
  // Serves on a thread of its own until stop().
  void start();
  // Closes the listener and every connection, and waits for their threads.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
