// The composition root: one running service with its subsystems, routes, background tasks and
// listener. main() builds one; tests build several in one process.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "backup/manifest.hpp"
#include "backup/receiver.hpp"
#include "backup/stats.hpp"
#include "backup/verify.hpp"
#include "control/control.hpp"
#include "control/update.hpp"
#include "core/config.hpp"
#include "core/idle.hpp"
#include "core/log.hpp"
#include "core/slots.hpp"
#include "core/state.hpp"
#include "discovery/discovery.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "transfer/incoming.hpp"
#include "transfer/send.hpp"

namespace app {

// How the service reaches beyond itself where tests and the desktop shell put something else in
// its place, gathered here; each subsystem is given its own part when it is made.
struct ServiceHooks {
  std::function<void(int)> exit;                          // quitting (default: exitProcess)
  std::function<void(const std::string&)> launchUpgrade;  // an upgrade's leaving, given the staged helper
  std::string exePath;                                    // the program an upgrade replaces (empty: this one)
  // Tells the user, with a title and a line, that a transfer request came in (default: the bell)
  // or that a phone's backup round is over (default: nothing beyond the log).
  std::function<void(const std::string&, const std::string&)> notify;
  transfer::SendTimeouts sendTimeouts;
};

struct ServiceOptions {
  core::Config cfg;
  std::string exeDir;
  std::string saveDir;                     // resolved and created by the caller
  std::string logPath;                     // empty: no log file
  std::string configPath = "config.json";  // written again when the settings change
  std::string workBase;  // what a directory typed in the page is taken from (empty: the working directory)
  std::vector<std::string> args;  // the command line, for a restart after an upgrade
  std::string workDir;
  bool housekeeping = true;  // the 5-second ticker
  bool discovery = true;     // the UDP responder
  bool verify = true;        // the verify pass's thread
  // The batch route, and its offer in the check's reply. Off only to stand in for an older copy
  // (tests, benchmarks).
  bool batchRoute = true;
  control::UpdateSettings update = control::UpdateSettings::fromBuild();
  int idleTimeoutMs = 30000;  // a request head must arrive, and a body progress, within this
  // How long request threads, digest pipes and the flush thread stay without work before they
  // end and give their memory back.
  std::chrono::milliseconds poolIdle = core::kPoolIdle;
  http::ServerLimits limits;  // connections and handlers at once
  ServiceHooks hooks;
};

class Server {
 public:
  explicit Server(const ServiceOptions& opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Start-up steps from loading the manifest to the open listener. On a port that cannot be
  // opened returns false with the listener's error text.
  bool start(std::string& listenError);
  // Serves the listener on its own thread and writes the serving log line.
  void serve();
  // In-process shutdown (tests): stops serving and the tasks, then flushes the manifest.
  void stop();
  uint16_t port() const { return http_.port(); }

  // One housekeeping run: close an idle batch, expire requests, drop an old send job.
  void housekeeping();

  // What the desktop shell and the tests reach of the running service.
  core::Log& log() { return log_; }
  core::TimeSource& time() { return time_; }
  const core::SessionFigures& session() const { return session_; }
  backup::Manifest& manifest() { return manifest_; }
  backup::Stats& stats() { return stats_; }
  backup::Receiver& receiver() { return receiver_; }
  backup::Verifier& verifier() { return verifier_; }
  discovery::Responder& responder() { return responder_; }
  control::Control& control() { return control_; }
  control::Updater& updater() { return updater_; }
  http::Router& router() { return router_; }

 private:
  void registerRoutes();
  void handlePing(http::Request& r, http::Response& w);

  ServiceOptions opts_;
  // The pieces of state several subsystems read; each subsystem is given those it uses.
  core::Log log_;
  core::TimeSource time_;
  core::SaveLocation save_;
  core::SessionFigures session_;
  // Set by the pools when they let go of a thread or buffer, taken by the housekeeping tick.
  // Before the subsystems: their threads may set it until they are joined.
  std::atomic<bool> memoryLetGo_{false};
  core::BodySlots checkSlots_{2};     // large check bodies decoded at once
  core::BodySlots manySlots_{8};      // batch bodies held whole at once
  core::BodySlots announceSlots_{1};  // one large transfer announcement decoded at a time

  backup::Manifest manifest_;
  backup::Stats stats_;
  backup::Receiver receiver_;
  backup::Verifier verifier_;
  discovery::Responder responder_;
  control::Control control_;
  transfer::Incoming incoming_;
  transfer::Sender sender_;
  control::Updater updater_;
  http::Router router_;
  http::Server http_;
  std::jthread housekeeper_;
  int exitFlush_ = 0;
  bool stopped_ = false;
};

}  // namespace app
