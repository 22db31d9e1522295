/*
 * Fetches a version manifest over HTTPS, keeps the newest decoded copy, and on request replaces
 * the running program. Checks come from a periodic thread or from a task and publish into latest_
 * under updMu, where upgrade() picks up the download address. An upgrade then runs strictly in
 * order: download to a ".new" file, signature check, staging of the swap, and a launch on a
 * separate task so that the caller can still answer. Two atomic flags keep asked-for checks and
 * upgrades from piling up, and stop() ends both kinds of background work.
 */
#include "control/update.hpp"

#include <cstdlib>
#include <optional>
#include <vector>

#include "core/exit.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "http/client.hpp"
#include "platform/crypto.hpp"
#include "platform/error_text.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/programs.hpp"

#ifndef QS_UPDATE_HOST
#define QS_UPDATE_HOST ""
#endif
#ifndef QS_UPDATE_PUBKEY
#define QS_UPDATE_PUBKEY ""
#endif

namespace control {

using namespace std::chrono_literals;

namespace {

// The 64 KiB cap is used for the signature reply as well as the manifest.
constexpr int64_t kManifestLimit = 65536;
// The smallest body accepted as a program, 1 MiB: 1048575 bytes are refused, 1048576 pass.
constexpr int64_t kMinDownload = 1048576;
constexpr int64_t kMaxDownload = 512ll << 20;

// The SHA-256 digest (32 raw bytes) of a file, read in pieces; nullopt when it cannot be read.
std::optional<std::string> sha256OfFile(const std::string& path) {
  std::error_code ec;
  platform::File f = platform::File::openRead(path, ec);
  if (ec) return std::nullopt;
  platform::Sha256State sha;
  std::vector<char> buf(1 << 20);
  // Reads by explicit offset in pieces of up to 1 MiB, so memory use does not grow with the file.
  // A negative count is a failed read and zero is the end; a short read just moves the offset by
  // what arrived.
  for (int64_t off = 0;;) {
    const int64_t n = f.pread(buf.data(), buf.size(), off, ec);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    sha.update(buf.data(), static_cast<size_t>(n));
    off += n;
  }
  std::string digest(32, '\0');
  sha.finish(reinterpret_cast<unsigned char*>(digest.data()));
  return digest;
}

// Decodes the first JSON value of text into a record; false when it is not one.
bool decodeManifest(const std::string& text, UpdateInfo& info) {
  std::string err;
  core::json j = core::parseFirst(text, err);
  if (j.is_discarded()) return false;
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  // The chain stops at the first member that fails, which can leave info partly filled. The caller
  // must drop the record on false, as checkUpdateBackground does.
  return core::readInt(j, "version", info.version) && core::readString(j, "versionName", info.versionName) &&
         core::readString(j, "url", info.url) && core::readString(j, "note", info.note) &&
         core::readInt(j, "size", info.size);
}

}  // namespace

UpdateSettings UpdateSettings::fromBuild() {
  UpdateSettings s;
  s.host = QS_UPDATE_HOST;
  s.publicKey = QS_UPDATE_PUBKEY;
#ifdef QS_UPDATE_FROM_ENVIRONMENT
  // A test build of the program, pointed at the test's own server and publisher key.
  if (const char* host = std::getenv("QS_TEST_UPDATE_HOST")) s.host = host;
  if (const char* key = std::getenv("QS_TEST_UPDATE_PUBKEY")) s.publicKey = key;
#endif
  return s;
}

bool verifySignature(std::string_view data, std::string_view sig, const std::string& publicKeyB64) {
  std::string key = core::decodeBase64(publicKeyB64);
  return platform::verifyEd25519(data, sig, key);
}

std::shared_ptr<const UpdateInfo> Updater::latest() {
  std::lock_guard lk(updMu);
  // Copies the pointer under the lock. The record is const to readers and stays alive for them
  // even if a check replaces latest_ meanwhile.
  return latest_;
}

void Updater::checkUpdateBackground() {
  if (settings_.host.empty()) return;  // no update host built in: no request at all
  std::string body, err;
  auto sink = [&](const char* d, size_t n) {
    body.append(d, n);
    return true;
  };
  auto reply = http::getStream("https://" + settings_.host + "/apks/tidewharf-server.json", 6s,
                               {settings_.caFile}, sink, err, kManifestLimit);
  if (!reply) {
    log_.logf("版本检查失败：{}", err);
    return;
  }
  // This and a failed decode return without touching latest_, so an earlier good manifest stays
  // available.
  if (reply->status != 200) return;
  auto info = std::make_shared<UpdateInfo>();
  if (!decodeManifest(body, *info)) return;
  {
    // The record is complete before it is published, and the lock is held only for the pointer
    // swap, not for the network request.
    std::lock_guard lk(updMu);
    latest_ = info;
  }
  if (info->version > core::kVersionCode) log_.logf("发现新版本 {}：{}", info->versionName, info->note);
}

void Updater::start() {
  periodic_ = std::jthread([this](std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    // The predicate is always false, so only the timeout or a stop request ends the wait. Passing
    // the stop token lets stop() interrupt it at once instead of after up to 30 minutes.
    cv.wait_for(lk, st, 3s, [] { return false; });
    if (st.stop_requested()) return;
    for (;;) {
      lk.unlock();
      checkUpdateBackground();
      lk.lock();
      cv.wait_for(lk, st, 30min, [] { return false; });
      if (st.stop_requested()) return;
    }
  });
}

void Updater::stop() {
  // joinable() is false if start() was never called or the thread was already joined, so this part
  // can be repeated, as when stop() is followed by the destructor.
  if (periodic_.joinable()) {
    periodic_.request_stop();
    periodic_.join();
  }
  tasks_.stop();
}

void Updater::requestCheck() {
  // A check already under way answers for this one too.
  if (checking_.exchange(true)) return;
  // If the task is not accepted, its body never clears the flag, so it is cleared below; otherwise
  // later requests would all return early.
  if (!tasks_.start([this](std::stop_token) {
        checkUpdateBackground();
        checking_ = false;
      }))
    checking_ = false;
}

std::optional<Updater::Failure> Updater::download(const std::string& url, const std::string& newPath,
                                                  int64_t& size) {
  std::error_code ec;
  platform::File out;
  bool created = false;
  std::string openErr;
  // The file is opened on the first piece of data, so a connection that fails earlier creates
  // nothing. Truncating drops the remains of a longer previous download, which would otherwise
  // trail the new bytes.
  auto sink = [&](const char* d, size_t n) {
    if (!created) {
      out = platform::File::openReadWrite(newPath, ec);
      if (ec || (ec = out.truncate(0))) {
        openErr = platform::errorText(ec);
        return false;
      }
      created = true;
    }
    return !out.appendAll(std::string_view(d, n));
  };
  std::string err;
  auto reply = http::getStream(url, 180s, {settings_.caFile}, sink, err, kMaxDownload);
  if (!reply) return Failure{502, "下载失败: " + err};
  if (reply->status != 200)
    return Failure{502, "下载地址返回 " + std::to_string(reply->status) + " " + reply->reason};
  if (!created && reply->bodyBytes == 0) {
    // An empty body never reached the sink: still make (then discard) the file for the checks.
    out = platform::File::openReadWrite(newPath, ec);
    if (ec) openErr = platform::errorText(ec);
    created = !ec;
  }
  if (!openErr.empty()) {
    if (created) (void)platform::removeFile(newPath);
    return Failure{500, "无法写入升级文件（程序可能受目录权限限制）: " + openErr};
  }
  // sync() yields something true on failure, hence the negation. It comes before close() because
  // it needs the open file, and the result counts as a failed download.
  bool syncOK = created && !out.sync();
  out.close();
  if (!reply->complete || reply->bodyBytes < kMinDownload || !syncOK) {
    (void)platform::removeFile(newPath);
    return Failure{502, "下载不完整，已放弃"};
  }
  size = reply->bodyBytes;
  return std::nullopt;
}

bool Updater::signedByPublisher(const std::string& url, const std::string& newPath) {
  std::string sig, err;
  auto sigSink = [&](const char* d, size_t n) {
    sig.append(d, n);
    return true;
  };
  auto sigReply = http::getStream(url + ".sig", 6s, {settings_.caFile}, sigSink, err, kManifestLimit);
  // The digest is taken from the file on disk, not from the bytes as they arrived, so it also
  // covers what was actually written.
  const auto digest = sha256OfFile(newPath);
  // Each missing piece counts as a refusal, including an empty public key: without a key to check
  // against, no download is accepted.
  if (settings_.publicKey.empty() || !sigReply || sigReply->status != 200 || !sigReply->complete || !digest ||
      !verifySignature(*digest, sig, settings_.publicKey)) {
    (void)platform::removeFile(newPath);
    return false;
  }
  return true;
}

Updater::Outcome Updater::upgrade() {
  auto info = latest();
  if (!info || info->url.empty()) return {400, "暂未获取到新版本信息"};
  // exchange() sets the flag and tests it in one step, so of two simultaneous calls one proceeds
  // and the other gets 409.
  if (upgrading_.exchange(true)) return {409, "升级已在进行中"};
  // Clears the flag on every early return, so a failed upgrade can be tried again. Once keep is
  // set the flag stays up, and further calls get 409 while the process is leaving.
  struct Done {
    std::atomic<bool>& flag;
    bool keep = false;
    ~Done() {
      if (!keep) flag = false;
    }
  } done{upgrading_};

  std::string exe = exePath_.empty() ? platform::executablePath() : exePath_;
  if (exe.empty())
    return {500, "无法定位当前程序: " +
                     platform::errorText(std::make_error_code(std::errc::no_such_file_or_directory))};
  const std::string newPath = exe + ".new";

  int64_t size = 0;
  if (auto failed = download(info->url, newPath, size)) return {failed->status, failed->message};
  // Only a file signed by the publisher is ever run.
  if (!signedByPublisher(info->url, newPath)) return {502, "新版本签名校验失败"};

  platform::SelfReplacement swap{platform::processId(),
                                 exe,
                                 newPath,
                                 relaunch_.args,
                                 relaunch_.workDir,
                                 platform::selfReplacementHelperPath(exe)};
  if (auto wec = platform::stageSelfReplacement(swap)) {
    (void)platform::removeFile(newPath);
    return {500, "无法创建升级脚本: " + platform::errorText(wec)};
  }

  log_.logf("已下载新版本（{}），正在重启升级…", core::humanSize(size));
  done.keep = true;
  // Captures swap by value because the task may run after this function has returned. The first
  // pause leaves time for the reply to go out before the helper starts and the process exits.
  auto launch = launchAndExit_ ? launchAndExit_ : [swap](const std::string&) {
    std::this_thread::sleep_for(500ms);
    platform::launchSelfReplacement(swap);
    std::this_thread::sleep_for(500ms);
    core::exitProcess(0);
  };
  tasks_.start([launch, helper = swap.helperPath](std::stop_token) { launch(helper); });
  return {200, "", size};
}

}  // namespace control
