#include "app/service.hpp"

#include "core/exit.hpp"
#include "platform/process.hpp"
#include "web/assets.hpp"

namespace app {

using namespace std::chrono_literals;

Server::Server(const ServiceOptions& opts)
    : manifest(sh),
      stats(sh),
      receiver(sh, manifest, stats),
      responder(sh),
      peers(sh),
      control(sh, manifest, stats, opts.hooks.exit),
      incoming(sh, manifest, stats, receiver, opts.hooks.notifyIncoming),
      sender(sh, stats, opts.hooks.sendTimeouts),
      updater(sh, opts.update, opts.hooks.launchUpgrade, opts.hooks.exePath),
      opts_(opts),
      http_(router, sh.log) {
  sh.cfg = opts.cfg;
  sh.exeDir = opts.exeDir;
  sh.args = opts.args;
  sh.workDir = opts.workDir;
  sh.setSaveDir(opts.saveDir);
  sh.startTime = core::Clock::now();
  if (!opts.logPath.empty()) sh.log.open(opts.logPath);
  http_.setIdleTimeoutMs(opts.idleTimeoutMs);
  http_.setLimits(opts.limits);
  receiver.onArrivedFromPC = [this](const std::string& from, const std::string& path, int64_t size) {
    incoming.noteArrived(from, path, size);
  };
}

Server::~Server() { stop(); }

void Server::registerRoutes() {
  using http::Exposure;
  using http::RouteOptions;
  const RouteOptions post{.postOnly = true};
  // The pages: each at its exact path, refusals in plain text.
  for (const web::Asset& a : web::assets())
    router.add(std::string(a.path), a.exposure, [&a](auto&, auto& w) { web::serve(a, w); },
               {.plainText = true});
  // What phones and other PCs reach over the LAN.
  router.add("/api/ping", Exposure::lan, [this](auto& r, auto& w) { handlePing(r, w); });
  router.add(
      "/api/check", Exposure::lan, [this](auto& r, auto& w) { receiver.handleCheck(r, w); }, post);
  router.add("/api/upload", Exposure::lan, [this](auto& r, auto& w) { receiver.handleUpload(r, w); });
  router.add(
      "/api/pc/request", Exposure::lan, [this](auto& r, auto& w) { incoming.handlePCRequest(r, w); }, post);
  router.add("/api/pc/status", Exposure::lan, [this](auto& r, auto& w) { incoming.handlePCStatus(r, w); });
  // What only this PC's page and window reach.
  const Exposure local = Exposure::local;
  router.add("/api/stats", local, [this](auto& r, auto& w) { control.handleStats(r, w); });
  router.add("/api/config", local, [this](auto& r, auto& w) { control.handleConfig(r, w); });
  router.add(
      "/api/pick-folder", local, [this](auto& r, auto& w) { control.handlePickFolder(r, w); }, post);
  router.add(
      "/api/open-folder", local, [this](auto& r, auto& w) { control.handleOpenFolder(r, w); }, post);
  router.add(
      "/api/quit", local, [this](auto& r, auto& w) { control.handleQuit(r, w); }, post);
  router.add("/api/update", local, [this](auto& r, auto& w) { updater.handleUpdate(r, w); });
  router.add(
      "/api/upgrade", local, [this](auto& r, auto& w) { updater.handleUpgrade(r, w); }, post);
  router.add(
      "/api/firewall", local, [this](auto& r, auto& w) { control.handleFirewall(r, w); }, post);
  router.add(
      "/api/pc/respond", local, [this](auto& r, auto& w) { incoming.handlePCRespond(r, w); }, post);
  router.add("/api/pc/incoming", local, [this](auto& r, auto& w) { incoming.handlePCIncoming(r, w); });
  router.add("/api/browse", local, [this](auto& r, auto& w) { control.handleBrowse(r, w); });
  router.add("/api/peers", local, [this](auto& r, auto& w) { peers.handlePeers(r, w); });
  router.add(
      "/api/send", local, [this](auto& r, auto& w) { sender.handleSend(r, w); }, post);
  router.add("/api/send-status", local, [this](auto& r, auto& w) { sender.handleSendStatus(r, w); });
  router.add(
      "/api/send-cancel", local, [this](auto& r, auto& w) { sender.handleSendCancel(r, w); }, post);
}

bool Server::start(std::string& listenError) {
  manifest.loadManifest();
  registerRoutes();
  manifest.startWriter();
  sh.listenPort = sh.cfg.httpPort;
  if (opts_.discovery) responder.start();
  exitFlush_ = core::addExitFlush([this] { manifest.flush(); });
  if (opts_.housekeeping) {
    housekeeper_ = std::jthread([this](std::stop_token st) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lk(m);
      for (;;) {
        cv.wait_for(lk, st, 5s, [] { return false; });
        if (st.stop_requested()) break;
        housekeeping();
      }
    });
  }
  updater.start();
  std::string err;
  if (http_.listen("0.0.0.0", static_cast<uint16_t>(sh.cfg.httpPort), err)) {
    listenError = err;
    return false;
  }
  router.setPort(http_.port());
  sh.listenPort = http_.port();
  return true;
}

void Server::serve() {
  sh.log.logf("HTTP 服务启动：端口 {}，保存目录 {}", http_.port(), sh.paths()->saveDir);
  http_.start();
}

void Server::housekeeping() {
  stats.finalizeIdleBatch();
  incoming.expireRequests();
  sender.cleanup();
  receiver.expireIdle();
  manifest.checkStillThere();
}

void Server::stop() {
  if (stopped_) return;
  stopped_ = true;
  http_.stop();
  sender.stop();
  updater.stop();
  control.stop();
  if (housekeeper_.joinable()) {
    housekeeper_.request_stop();
    housekeeper_.join();
  }
  responder.stop();
  manifest.stopWriter();
  manifest.flush();
  if (exitFlush_) core::removeExitFlush(exitFlush_);
}

void Server::handlePing(http::Request&, http::Response& w) {
  auto totals = manifest.totals();
  core::json j;
  j["ok"] = true;
  j["name"] = platform::hostName();
  j["version"] = core::kVersion;
  j["saveRoot"] = sh.paths()->saveDir;
  j["fileCount"] = totals.count;
  j["totalSize"] = totals.bytes;
  http::writeJSON(w, j);
}

}  // namespace app
