// MD5 as the backup protocol uses it: one-shot, whole files, and a running digest.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/crypto.hpp"

namespace backup {

std::string md5Hex(std::string_view data);
// The first 8 bytes of the digest of data, as a big-endian number.
uint64_t md5Prefix64(std::string_view data);
// Digest of a whole file as 32 lower-case hex digits; empty with ec set on failure, or when stop
// (asked between blocks) says the one waiting for it has gone.
std::string fileMD5(const std::string& path, std::error_code& ec, const std::function<bool()>& stop = {});

class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void reset();
  void update(const void* data, size_t len);
  std::string hexDigest();  // finishes; call reset() before reuse

 private:
  platform::Md5State state_;
};

}  // namespace backup
