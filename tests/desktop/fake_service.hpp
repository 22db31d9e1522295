// A stand-in service for the desktop tests: it records what the shell asks and answers with
// canned bodies, or holds requests while told to stay silent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

namespace dtest {

using namespace std::chrono_literals;

struct Seen {
  std::string method, target, body, contentType;
};

// Answers every path with replies["METHOD path"], else replies[path] (default "{}"), or holds
// the request while silent.
class FakeService {
 public:
  FakeService() {
    router_.addPrefix("/", http::Exposure::lan, [this](http::Request& r, http::Response& w) { handle(r, w); });
    std::string err;
    server_.listen("127.0.0.1", 0, err);
    server_.start();
  }
  ~FakeService() {
    {
      std::lock_guard lk(mu_);
      silent_ = false;
    }
    cv_.notify_all();
    server_.stop();
  }
  int port() const { return server_.port(); }
  void reply(const std::string& path, const std::string& body) {
    std::lock_guard lk(mu_);
    replies_[path] = body;
  }
  void setSilent(bool silent) {
    {
      std::lock_guard lk(mu_);
      silent_ = silent;
    }
    cv_.notify_all();
  }
  std::vector<Seen> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  void clearSeen() {
    std::lock_guard lk(mu_);
    seen_.clear();
  }

 private:
  void handle(http::Request& r, http::Response& w) {
    std::string body, err;
    r.readBody(body, 1 << 20, err);
    std::unique_lock lk(mu_);
    seen_.push_back({r.method, r.target, body, r.header("Content-Type")});
    cv_.wait_for(lk, 30s, [this] { return !silent_; });
    auto it = replies_.find(r.method + " " + r.path);
    if (it == replies_.end()) it = replies_.find(r.path);
    w.contentType = "application/json";
    w.body = it == replies_.end() ? "{}" : it->second;
  }

  core::Log log_;
  http::Router router_;
  http::Server server_{router_, log_};
  std::mutex mu_;
  std::condition_variable cv_;
  bool silent_ = false;
  std::map<std::string, std::string> replies_;
  std::vector<Seen> seen_;
};

}  // namespace dtest
