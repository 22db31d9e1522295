// An HTTPS server on loopback for the update tests, with a throwaway CA made by the openssl tool,
// and a throwaway publisher who signs the releases it serves.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "support/support.hpp"

namespace qstest {

class TlsServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    bool silent = false;  // accept and never answer
  };
  TlsServer();
  ~TlsServer();
  void set(const std::string& path, Reply r);
  int port() const { return port_; }
  // Lets every silent connection go (closing it).
  void releaseSilent() { released_ = true; }
  const std::string& caFile() const { return caFile_; }

 private:
  void serve(int fd);
  TempDir dir_;
  std::string caFile_, certFile_, keyFile_;
  int port_ = 0;
  std::atomic<bool> released_{false};
  std::mutex mu_;
  std::map<std::string, Reply> replies_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A publisher key pair made for the test.
class Publisher {
 public:
  Publisher();
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;
  // The public key as the program holds it: base64 of the 32 raw bytes.
  std::string publicB64() const;
  // The signature of a release: over the SHA-256 digest of the file.
  std::string signRelease(const std::string& file) const;
  // An Ed25519 signature of data itself.
  std::string sign(const std::string& data) const;

 private:
  struct Key;
  std::unique_ptr<Key> key_;
};

}  // namespace qstest
