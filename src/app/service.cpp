/*
 * Wires the subsystems of one running service together and takes it through construction, start,
 * serve and stop. The constructor passes the shared log, clock, save location and session figures
 * to the subsystems and links them by callbacks, but the background work begins in start().
 * Requests come from the listener through the router to handlers, which get the subsystem they act
 * on and, for large bodies, a slot counter that limits how many run at once. A ticker thread does
 * the periodic upkeep. The calls go start(), then serve() if it returned true, then stop(), which
 * the destructor also makes.
 */
#include "app/service.hpp"

#include <fmt/format.h>

#include "backup/handlers.hpp"
#include "control/handlers.hpp"
#include "core/exit.hpp"
#include "discovery/handlers.hpp"
#include "platform/process.hpp"
#include "transfer/handlers.hpp"
#include "web/assets.hpp"

namespace app {

using namespace std::chrono_literals;

// Members are built in the order the class declares them, not the order of this list, so anything
// passed by reference here has to be declared before its user. The settings and hooks come from
// opts_, the server's own copy, so the caller's options need not outlive this call.
Server::Server(const ServiceOptions& opts)
    : opts_(opts),
      manifest_(save_, log_, time_),
      stats_(log_, time_, session_),
      receiver_(opts_.cfg.naming, save_, log_, time_, session_, manifest_, stats_),
      verifier_(save_, manifest_, log_, time_, [this] { return receiver_.uploadsBusy(); }),
      responder_(opts_.cfg.udpPort, session_.listenPort, log_),
      control_(opts_.cfg, save_, session_, log_, time_, manifest_, stats_, opts_.hooks.exit),
      incoming_(log_, time_, manifest_, stats_, receiver_, opts_.hooks.notify),
      sender_(log_, time_, stats_, opts_.hooks.sendTimeouts),
      updater_(log_, {opts_.args, opts_.workDir}, opts_.update, opts_.hooks.launchUpgrade,
               opts_.hooks.exePath),
      http_(router_, log_) {
  // The subsystems were given save_ and log_ before either had its path; both are filled in here,
  // ahead of start().
  save_.set(opts.saveDir);
  if (!opts.logPath.empty()) log_.open(opts.logPath);
  control_.setFiles({opts.configPath, opts.workBase, opts.logPath});
  http_.setIdleTimeoutMs(opts.idleTimeoutMs);
  http_.setLimits(opts.limits);
  // The callback only raises a flag, so a pool thread that goes idle does no heap work itself;
  // housekeeping() acts on it later.
  const core::IdleRelease idle{opts.poolIdle, [this] { memoryLetGo_ = true; }};
  http_.setIdleRelease(idle);
  receiver_.setIdleRelease(idle);
  verifier_.setSettings(
      control::Control::verifySettingsOf(opts_.cfg.verifyRateMiB, opts_.cfg.verifyEveryDays));
  control_.setVerifier(&verifier_);
  if (opts_.hooks.notify)
    stats_.onReport([notify = opts_.hooks.notify](const backup::Report& r) {
      if (r.fromPhones == 0) return;  // only files other PCs sent
      notify("手机备份完成", fmt::format("本轮收到 {} 个文件（图片 {} / 视频 {}），{}，耗时 {}", r.files,
                                         r.images, r.videos, r.bytesTxt, r.duration));
    });
  // incoming_ takes receiver_ in its constructor, so the link back from receiver_ can only be made
  // once both exist.
  receiver_.onArrivedFromPC = [this](const std::string& from, const std::string& path, int64_t size) {
    incoming_.noteArrived(from, path, size);
  };
}

Server::~Server() { stop(); }

// Called by start() before the listener opens. The handlers capture this, and each page handler
// keeps a reference to its asset, so both must outlive router_.
void Server::registerRoutes() {
  using http::Exposure;
  using http::RouteOptions;
  const RouteOptions post{.postOnly = true};
  // The pages: each at its exact path, refusals in plain text.
  for (const web::Asset& a : web::assets())
    router_.add(std::string(a.path), a.exposure, [&a](auto&, auto& w) { web::serve(a, w); },
                {.plainText = true});
  // What phones and other PCs reach over the LAN.
  router_.add("/api/ping", Exposure::lan, [this](auto& r, auto& w) { handlePing(r, w); });
  // The handler gets the same batchRoute flag that decides below whether the batch route is
  // registered, so the two agree.
  router_.add(
      "/api/check", Exposure::lan,
      [this](auto& r, auto& w) { backup::handleCheck(receiver_, checkSlots_, r, w, opts_.batchRoute); },
      post);
  router_.add("/api/upload", Exposure::lan,
              [this](auto& r, auto& w) { backup::handleUpload(receiver_, r, w); });
  if (opts_.batchRoute)
    router_.add(
        "/api/upload-many", Exposure::lan,
        [this](auto& r, auto& w) { backup::handleUploadMany(receiver_, manySlots_, r, w); }, post);
  router_.add(
      "/api/pc/request", Exposure::lan,
      [this](auto& r, auto& w) { transfer::handlePCRequest(incoming_, announceSlots_, r, w); }, post);
  router_.add("/api/pc/status", Exposure::lan,
              [this](auto& r, auto& w) { transfer::handlePCStatus(incoming_, r, w); });
  // What only this PC's page and window reach.
  const Exposure local = Exposure::local;
  router_.add("/api/stats", local, [this](auto& r, auto& w) { control::handleStats(control_, r, w); });
  router_.add("/api/config", local, [this](auto& r, auto& w) { control::handleConfig(control_, r, w); });
  router_.add(
      "/api/pick-folder", local, [this](auto& r, auto& w) { control::handlePickFolder(control_, r, w); },
      post);
  router_.add(
      "/api/open-folder", local, [this](auto& r, auto& w) { control::handleOpenFolder(control_, r, w); },
      post);
  router_.add(
      "/api/quit", local, [this](auto& r, auto& w) { control::handleQuit(control_, r, w); }, post);
  router_.add("/api/update", local, [this](auto& r, auto& w) { control::handleUpdate(updater_, r, w); });
  router_.add(
      "/api/upgrade", local, [this](auto& r, auto& w) { control::handleUpgrade(updater_, r, w); }, post);
  router_.add(
      "/api/firewall", local, [this](auto& r, auto& w) { control::handleFirewall(control_, r, w); }, post);
  router_.add(
      "/api/pc/respond", local, [this](auto& r, auto& w) { transfer::handlePCRespond(incoming_, r, w); },
      post);
  router_.add("/api/pc/incoming", local,
              [this](auto& r, auto& w) { transfer::handlePCIncoming(incoming_, r, w); });
  router_.add("/api/pc/incoming-files", local,
              [this](auto& r, auto& w) { transfer::handlePCIncomingFiles(incoming_, r, w); });
  router_.add("/api/verify", local, [this](auto& r, auto& w) { backup::handleVerify(verifier_, r, w); });
  router_.add("/api/browse", local, [this](auto& r, auto& w) { control::handleBrowse(control_, r, w); });
  router_.add("/api/peers", local,
              [this](auto& r, auto& w) { discovery::handlePeers(opts_.cfg.udpPort, r, w); });
  router_.add(
      "/api/send", local, [this](auto& r, auto& w) { transfer::handleSend(sender_, r, w); }, post);
  router_.add("/api/send-status", local,
              [this](auto& r, auto& w) { transfer::handleSendStatus(sender_, r, w); });
  router_.add(
      "/api/send-cancel", local, [this](auto& r, auto& w) { transfer::handleSendCancel(sender_, r, w); },
      post);
}

// Loading comes before the writer and the listener, so neither works on a manifest that has not
// been read yet. A false return leaves what was already started running until stop() or the
// destructor ends it.
bool Server::start(std::string& listenError) {
  manifest_.loadManifest();
  registerRoutes();
  manifest_.startWriter();
  // The configured port stands in until the listener is open, because the responder starts before
  // the real one is known.
  session_.listenPort = opts_.cfg.httpPort;
  if (opts_.discovery) responder_.start();
  // The callback captures this, so stop() has to remove it before the server goes away.
  exitFlush_ = core::addExitFlush([this] { manifest_.flush(); });
  if (opts_.housekeeping) {
    housekeeper_ = std::jthread([this](std::stop_token st) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lk(m);
      for (;;) {
        // The predicate is always false, so the wait ends only after 5 seconds or on a stop
        // request, which wakes it at once. The mutex is there for the wait alone and guards no
        // shared data.
        cv.wait_for(lk, st, 5s, [] { return false; });
        if (st.stop_requested()) break;
        housekeeping();
      }
    });
  }
  updater_.start();
  if (opts_.verify) verifier_.start();
  std::string err;
  if (http_.listen("0.0.0.0", static_cast<uint16_t>(opts_.cfg.httpPort), err)) {
    listenError = err;
    return false;
  }
  // From here the port the listener reports replaces the configured one, before serve() lets
  // requests in.
  router_.setPort(http_.port());
  session_.listenPort = http_.port();
  return true;
}

void Server::serve() {
  log_.logf("HTTP 服务启动：端口 {}，保存目录 {}", http_.port(), save_.paths()->saveDir);
  http_.start();
}

// Runs on the ticker thread, or on the caller's when called directly. The exchange at the end
// reads and clears the flag in one step: three pools letting go between two ticks cause one
// release, and a flag raised just after the exchange waits for the next tick.
void Server::housekeeping() {
  stats_.finalizeIdleBatch();
  incoming_.expireRequests();
  sender_.cleanup();
  receiver_.expireIdle();
  manifest_.checkStillThere();
  // Once pools have shrunk after a burst, what the heap holds free goes back to the system: on
  // the next tick rather than as each thread ends, and never on the way of a request.
  if (memoryLetGo_.exchange(false)) platform::releaseFreeMemory();
}

// Later calls return at once, so an explicit stop() followed by the destructor is fine. The flag
// is a plain bool, so two threads must not call this at the same time.
void Server::stop() {
  if (stopped_) return;
  stopped_ = true;
  // The listener goes first, so that requests stop coming in before the subsystems behind them are
  // shut down.
  http_.stop();
  sender_.stop();
  updater_.stop();
  control_.stop();
  // Not joinable when housekeeping is off or start() never ran. The join waits for a tick in
  // progress to finish.
  if (housekeeper_.joinable()) {
    housekeeper_.request_stop();
    housekeeper_.join();
  }
  responder_.stop();
  verifier_.stop();
  // The writer and the last flush come after the other subsystems, so that what they recorded
  // while stopping is still written.
  manifest_.stopWriter();
  manifest_.flush();
  // Zero means start() never registered a callback. It is removed only after the flush above, so
  // an exit during shutdown can still write the manifest.
  if (exitFlush_) core::removeExitFlush(exitFlush_);
}

void Server::handlePing(http::Request&, http::Response& w) {
  // One reading of the totals supplies both the count and the size in the reply.
  auto totals = manifest_.totals();
  core::json j;
  j["ok"] = true;
  j["name"] = platform::hostName();
  j["version"] = core::kVersion;
  j["saveRoot"] = save_.paths()->saveDir;
  j["fileCount"] = totals.count;
  j["totalSize"] = totals.bytes;
  http::writeJSON(w, j);
}

}  // namespace app
