#include "app/service.hpp"

#include "core/exit.hpp"
#include "platform/platform.hpp"

namespace app {

using namespace std::chrono_literals;

server::server(const ServiceOptions& opts)
    : manifest(sh), stats(sh), receiver(sh, manifest, stats), opts_(opts), http_(router, sh.log) {
  sh.cfg = opts.cfg;
  sh.exeDir = opts.exeDir;
  sh.setSaveDir(opts.saveDir);
  sh.startTime = core::Clock::now();
  if (!opts.logPath.empty()) sh.log.open(opts.logPath);
  http_.setIdleTimeoutMs(opts.idleTimeoutMs);
}

server::~server() { stop(); }

void server::registerRoutes() {
  using http::RouteOptions;
  // Exact paths; "/" takes every other path. Routes for this PC only declare localOnly.
  router.add("/", [](http::Request&, http::Response& w) { http::writeText(w, 404, "404 page not found"); },
             RouteOptions{.localOnly = true, .plainText = true});
  router.add("/api/ping", [this](auto& r, auto& w) { handlePing(r, w); });
  router.add("/api/check", [this](auto& r, auto& w) { receiver.handleCheck(r, w); });
  router.add("/api/upload", [this](auto& r, auto& w) { receiver.handleUpload(r, w); });
}

bool server::start(std::string& listenError) {
  manifest.loadManifest();
  registerRoutes();
  manifest.startWriter();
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
  std::string err;
  if (http_.listen("0.0.0.0", static_cast<uint16_t>(sh.cfg.HTTPPort), err)) {
    listenError = err;
    return false;
  }
  router.setPort(http_.port());
  return true;
}

void server::serve() {
  sh.log.logf("HTTP 服务启动：端口 {}，保存目录 {}", http_.port(), sh.paths()->saveDir);
  http_.start();
}

void server::housekeeping() { stats.finalizeIdleBatch(); }

void server::stop() {
  if (stopped_) return;
  stopped_ = true;
  http_.stop();
  if (housekeeper_.joinable()) {
    housekeeper_.request_stop();
    housekeeper_.join();
  }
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
