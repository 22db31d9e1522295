// Digests and signatures from the system's cryptography: the MD5 of uploads, and the SHA-256
// and Ed25519 check of an update's signature.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

// A running MD5 digest.
class Md5State {
 public:
  Md5State();
  ~Md5State();
  Md5State(const Md5State&) = delete;
  Md5State& operator=(const Md5State&) = delete;
  void reset();
  void update(const void* data, size_t len);
  // The 16 bytes of the digest; call reset() before the next use.
  void finish(unsigned char out[16]);

 private:
  void* ctx_ = nullptr;
};

// A running SHA-256 digest (what an update's signature covers).
class Sha256State {
 public:
  Sha256State();
  ~Sha256State();
  Sha256State(const Sha256State&) = delete;
  Sha256State& operator=(const Sha256State&) = delete;
  void update(const void* data, size_t len);
  // The 32 bytes of the digest; the object is done with then.
  void finish(unsigned char out[32]);

 private:
  void* ctx_ = nullptr;
};

// MD5 of one piece of data.
void md5Once(const void* data, size_t len, unsigned char out[16]);

// Whether sig (64 bytes) is the Ed25519 signature of message by the 32-byte public key.
bool verifyEd25519(std::string_view message, std::string_view sig, std::string_view publicKey);

}  // namespace platform
