// Self-update: the periodic check of the update manifest over HTTPS, /api/update, and
// /api/upgrade, which downloads the new executable, verifies its publisher's Ed25519 signature,
// stages it with a script that swaps it in after this process has exited, and leaves.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/config.hpp"
#include "core/log.hpp"
#include "core/state.hpp"
#include "core/tasks.hpp"

namespace control {

struct UpdateInfo {
  int64_t version = 0;
  std::string versionName, url, note;
  int64_t size = 0;
};

struct UpdateSettings {
  std::string host;       // update host (optionally host:port); empty: no checks at all
  std::string publicKey;  // publisher's Ed25519 public key, base64 (32 raw bytes)
  std::string caFile;     // trust anchor for tests; empty: the system's store
  // The build's own settings.
  static UpdateSettings fromBuild();
};

// Verifies a detached Ed25519 signature (64 raw bytes) of data against a base64 public key. An
// update is signed over the SHA-256 digest of the executable (32 raw bytes), not the file itself.
bool verifySignature(std::string_view data, std::string_view sig, const std::string& publicKeyB64);

// How the upgraded program is started again: the same command line in the same folder.
struct Relaunch {
  std::vector<std::string> args;  // the command line after the program name
  std::string workDir;            // the working directory at start
};

class Updater {
 public:
  // launchAndExit: how an upgrade leaves once answered, given the staged helper (default: start
  // it, then exit); exePath: the program to replace (empty: the running one).
  Updater(core::Log& log, Relaunch relaunch, UpdateSettings settings,
          std::function<void(const std::string&)> launchAndExit = {}, std::string exePath = {})
      : log_(log),
        relaunch_(std::move(relaunch)),
        settings_(std::move(settings)),
        launchAndExit_(std::move(launchAndExit)),
        exePath_(std::move(exePath)) {}
  ~Updater() { stop(); }

  void checkUpdateBackground();
  // The periodic task: 3 s after start, then every 30 minutes.
  void start();
  void stop();

  // Starts a check now, unless one is under way.
  void requestCheck();
  // Downloads the latest version, verifies its signature, stages the replacement and leaves a
  // moment later for the helper that swaps the program. status 200, or the refusal.
  struct Outcome {
    int status = 200;
    std::string error;
    int64_t size = 0;  // bytes downloaded
  };
  Outcome upgrade();

  std::shared_ptr<const UpdateInfo> latest();

 private:
  struct Failure {
    int status;
    std::string message;
  };
  // The new version into newPath, complete and durable (its size), or why not; nothing is left
  // behind on failure.
  std::optional<Failure> download(const std::string& url, const std::string& newPath, int64_t& size);
  // Whether url's detached signature (url + ".sig") verifies newPath; removes it when not.
  bool signedByPublisher(const std::string& url, const std::string& newPath);

  core::Log& log_;
  const Relaunch relaunch_;
  UpdateSettings settings_;
  std::function<void(const std::string&)> launchAndExit_;
  std::string exePath_;
  std::mutex updMu;
  std::shared_ptr<const UpdateInfo> latest_;
  std::atomic<bool> upgrading_{false};
  std::atomic<bool> checking_{false};  // one asked-for check at a time
  std::jthread periodic_;
  core::Tasks tasks_;  // asked-for checks, the upgrade's launch
};

}  // namespace control
