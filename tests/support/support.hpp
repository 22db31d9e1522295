// Test helpers: temporary folders, an in-process service on port 0, a keep-alive HTTP client
// over real sockets, and child processes of the built binary.
#pragma once

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/service.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"

#ifdef _WIN32
// Windows has no signals: Proc::signal takes these and stops the child the Windows way.
#ifndef SIGKILL
#define SIGKILL 9
#endif
#endif

namespace qstest {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  // rel below the folder, in the system's separator.
  std::string operator/(const std::string& rel) const;

 private:
  std::string path_;
};

std::string readFile(const std::string& path);
// A relative path in UTF-8 with "/" between its parts, on every system.
std::string genericUtf8(const std::filesystem::path& rel);
void writeFile(const std::string& path, const std::string& data);
bool exists(const std::string& path);
std::string randomBytes(size_t n, unsigned seed = 1);
// Whether files in dir can carry the tag that lets a ".part" be continued after a restart
// (wine has no named streams).
bool keepsTags(const std::string& dir);
std::string md5Hex(const std::string& data);

struct Reply {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  core::json json() const;
};

// One keep-alive connection; reconnects when the server closed it.
class Client {
 public:
  explicit Client(int port, std::string host = "127.0.0.1", std::string bindAddr = "");
  ~Client();
  Reply request(const std::string& method, const std::string& target, const std::string& body = "",
                const std::vector<std::pair<std::string, std::string>>& headers = {});
  Reply get(const std::string& target) { return request("GET", target); }
  Reply post(const std::string& target, const std::string& body = "") {
    return request("POST", target, body);
  }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Upload target with the query built from its parts.
std::string uploadTarget(const std::string& path, const std::string& dev, int64_t offset, int64_t total,
                         int64_t mtime, const std::string& md5 = "", const std::string& extra = "");

// A whole service in this process on port 0 with temporary program and save folders.
class TestService {
 public:
  struct Options {
    std::string naming = "phone";
    bool housekeeping = false;
    int idleTimeoutMs = 30000;
    http::ServerLimits limits{};
    std::string saveDir;               // empty: a fresh temporary one
    control::UpdateSettings update{};  // no update host unless a test sets one
    app::ServiceHooks hooks{};
    bool batchRoute = true;  // false: stands in for an older copy without the batch route
  };
  TestService();
  explicit TestService(Options o);
  ~TestService();
  app::Server& srv() { return *srv_; }
  int port() const { return port_; }
  const std::string& saveDir() const { return saveDir_; }
  std::string logText() const;
  TempDir& dir() { return dir_; }

 private:
  TempDir dir_;
  std::string saveDir_;
  std::unique_ptr<app::Server> srv_;
  int port_ = 0;
};

// A child process of the built binary.
class Proc {
 public:
  Proc(const std::vector<std::string>& args, const std::string& cwd,
       const std::map<std::string, std::string>& env = {});
  ~Proc();
  // Exit status, or nullopt when it has not ended within the time.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // SIGKILL ends the child at once; SIGTERM and SIGINT ask for the orderly stop (on Windows the
  // console's break event, which the service takes as its termination signal).
  void signal(int sig);
  long pid() const { return pid_; }
  std::string stderrText() const;

 private:
  long pid_ = -1;
#ifdef _WIN32
  void* handle_ = nullptr;
#endif
  std::string errPath_;
  std::optional<int> status_;
};

// Whether a path below a save directory is one of the service's own files (its manifest and the
// manifest's journal) rather than a stored file.
inline bool serviceFile(std::string_view rel) {
  return rel == "manifest.json" || rel == ".quillsafe-manifest.journal" ||
         rel == ".quillsafe-manifest.journal.old";
}

int freePort();
// Waits until something accepts on 127.0.0.1:port.
bool waitForPort(int port, std::chrono::milliseconds limit);
// Copies the binary into dir (its program directory then holds server.log) and returns its path
// (with ".exe" on Windows).
std::string copyBinary(const std::string& dir);
// Whether the namespace's LAN address exists here (the test script sets it up).
bool haveLanAddress();
inline const char* kLanAddress = "192.168.1.10";

}  // namespace qstest
