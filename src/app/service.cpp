#include "app/service.hpp"

#include "control/page.hpp"
#include "core/exit.hpp"
#include "platform/platform.hpp"

namespace app {

using namespace std::chrono_literals;

server::server(const ServiceOptions& opts)
    : manifest(sh),
      stats(sh),
      receiver(sh, manifest, stats),
      responder(sh),
      peers(sh),
      control(sh, manifest, stats),
      incoming(sh, manifest, stats, receiver),
      sender(sh, stats),
      updater(sh, opts.update),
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

server::~server() { stop(); }

void server::registerRoutes() {
  using http::RouteOptions;
  // Exact paths; "/" takes every other path. Routes for this PC only declare localOnly.
  router.add("/", [](auto& r, auto& w) { control::handleUI(r, w); }, RouteOptions{.localOnly = true, .plainText = true});
  router.add("/api/ping", [this](auto& r, auto& w) { handlePing(r, w); });
  router.add("/api/check", [this](auto& r, auto& w) { receiver.handleCheck(r, w); }, RouteOptions{.postOnly = true});
  router.add("/api/upload", [this](auto& r, auto& w) { receiver.handleUpload(r, w); });
  const RouteOptions local{.localOnly = true};
  const RouteOptions localPost{.localOnly = true, .postOnly = true};
  router.add("/api/stats", [this](auto& r, auto& w) { control.handleStats(r, w); }, local);
  router.add("/api/config", [this](auto& r, auto& w) { control.handleConfig(r, w); }, local);
  router.add("/api/pick-folder", [this](auto& r, auto& w) { control.handlePickFolder(r, w); }, localPost);
  router.add("/api/open-folder", [this](auto& r, auto& w) { control.handleOpenFolder(r, w); }, localPost);
  router.add("/api/quit", [this](auto& r, auto& w) { control.handleQuit(r, w); }, localPost);
  router.add("/api/update", [this](auto& r, auto& w) { updater.handleUpdate(r, w); }, local);
  router.add("/api/upgrade", [this](auto& r, auto& w) { updater.handleUpgrade(r, w); }, localPost);
  router.add("/api/firewall", [this](auto& r, auto& w) { control.handleFirewall(r, w); }, localPost);
  router.add("/api/pc/request", [this](auto& r, auto& w) { incoming.handlePCRequest(r, w); },
             RouteOptions{.postOnly = true});
  router.add("/api/pc/status", [this](auto& r, auto& w) { incoming.handlePCStatus(r, w); });
  router.add("/api/pc/respond", [this](auto& r, auto& w) { incoming.handlePCRespond(r, w); }, localPost);
  router.add("/api/pc/incoming", [this](auto& r, auto& w) { incoming.handlePCIncoming(r, w); }, local);
  router.add("/api/browse", [this](auto& r, auto& w) { control.handleBrowse(r, w); }, local);
  router.add("/api/peers", [this](auto& r, auto& w) { peers.handlePeers(r, w); }, local);
  router.add("/api/send", [this](auto& r, auto& w) { sender.handleSend(r, w); }, localPost);
  router.add("/api/send-status", [this](auto& r, auto& w) { sender.handleSendStatus(r, w); }, local);
  router.add("/api/send-cancel", [this](auto& r, auto& w) { sender.handleSendCancel(r, w); }, localPost);
}

bool server::start(std::string& listenError) {
  manifest.loadManifest();
  registerRoutes();
  manifest.startWriter();
  sh.listenPort = sh.cfg.HTTPPort;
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
  if (http_.listen("0.0.0.0", static_cast<uint16_t>(sh.cfg.HTTPPort), err)) {
    listenError = err;
    return false;
  }
  router.setPort(http_.port());
  sh.listenPort = http_.port();
  return true;
}

void server::serve() {
  sh.log.logf("HTTP 服务启动：端口 {}，保存目录 {}", http_.port(), sh.paths()->saveDir);
  http_.start();
}

void server::housekeeping() {
  stats.finalizeIdleBatch();
  incoming.expireRequests();
  sender.cleanup();
  receiver.expireIdle();
  manifest.checkStillThere();
}

void server::stop() {
  if (stopped_) return;
  stopped_ = true;
  http_.stop();
  sender.stop();
  updater.stop();
  if (housekeeper_.joinable()) {
    housekeeper_.request_stop();
    housekeeper_.join();
  }
  responder.stop();
  manifest.stopWriter();
  manifest.flush();
  if (exitFlush_) core::removeExitFlush(exitFlush_);
}

void server::handlePing(http::Request&, http::Response& w) {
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
