// Digests and signatures on Windows: MD5 through CNG, Ed25519 through libgcrypt (linked
// statically; Windows has no Ed25519 of its own).
// windows.h comes first.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on
#include <gcrypt.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "platform/crypto.hpp"

namespace platform {
namespace {

// The algorithm provider, opened once for the process.
BCRYPT_ALG_HANDLE md5Provider() {
  // The lambda runs once, under the language's lock for static initialisation. A failed open is
  // remembered as a null handle and not tried again.
  static BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (::BCryptOpenAlgorithmProvider(&h, BCRYPT_MD5_ALGORITHM, nullptr, 0) != 0) return BCRYPT_ALG_HANDLE{};
    return h;
  }();
  return alg;
}

BCRYPT_ALG_HANDLE sha256Provider() {
  static BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (::BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0)
      return BCRYPT_ALG_HANDLE{};
    return h;
  }();
  return alg;
}

BCRYPT_HASH_HANDLE hashOf(void* p) { return static_cast<BCRYPT_HASH_HANDLE>(p); }

// Shared by both digest classes. A null ctx, left by a failed creation, skips the loop, and
// finish() then reports zeros.
void feed(void* ctx, const void* data, size_t len) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (len > 0 && ctx) {
    // CNG takes the length as a 32-bit ULONG while size_t may be 64 bits wide, so the data goes in
    // pieces of at most 1 GiB: 2.5 GiB becomes calls of 1, 1 and 0.5 GiB.
    const ULONG n = static_cast<ULONG>(len > (1u << 30) ? (1u << 30) : len);
    ::BCryptHashData(hashOf(ctx), const_cast<PUCHAR>(p), n, 0);
    p += n;
    len -= n;
  }
}

}  // namespace

Md5State::Md5State() { reset(); }

Md5State::~Md5State() {
  if (ctx_) ::BCryptDestroyHash(hashOf(ctx_));
}

// A finished CNG hash cannot be fed again: each digest gets a hash object of its own.
void Md5State::reset() {
  if (ctx_) ::BCryptDestroyHash(hashOf(ctx_));
  // Cleared before the creation is tried: if that fails, the destructor or the next reset() would
  // otherwise destroy the old handle a second time.
  ctx_ = nullptr;
  BCRYPT_HASH_HANDLE h = nullptr;
  // With no buffer given (null, 0), CNG allocates the hash object's memory itself and frees it in
  // BCryptDestroyHash.
  if (::BCryptCreateHash(md5Provider(), &h, nullptr, 0, nullptr, 0, 0) == 0) ctx_ = h;
}

void Md5State::update(const void* data, size_t len) { feed(ctx_, data, len); }

void Md5State::finish(unsigned char out[16]) {
  // Without a hash object, or when finishing fails, out is filled with zeros, so the caller never
  // reads uninitialised bytes.
  if (!ctx_ || ::BCryptFinishHash(hashOf(ctx_), out, 16, 0) != 0) std::fill(out, out + 16, 0);
}

Sha256State::Sha256State() {
  BCRYPT_HASH_HANDLE h = nullptr;
  if (::BCryptCreateHash(sha256Provider(), &h, nullptr, 0, nullptr, 0, 0) == 0) ctx_ = h;
}

Sha256State::~Sha256State() {
  if (ctx_) ::BCryptDestroyHash(hashOf(ctx_));
}

void Sha256State::update(const void* data, size_t len) { feed(ctx_, data, len); }

void Sha256State::finish(unsigned char out[32]) {
  // CNG wants the size passed here to equal the digest's length, hence 32 for SHA-256 against 16
  // for MD5.
  if (!ctx_ || ::BCryptFinishHash(hashOf(ctx_), out, 32, 0) != 0) std::fill(out, out + 32, 0);
}

void md5Once(const void* data, size_t len, unsigned char out[16]) {
  Md5State s;
  s.update(data, len);
  s.finish(out);
}

bool verifyEd25519(std::string_view message, std::string_view sig, std::string_view publicKey) {
  if (publicKey.size() != 32 || sig.size() != 64) return false;
  static std::once_flag init;
  // libgcrypt has to be set up before its other calls, in this order: the version check starts the
  // library, and secure memory is switched off before initialisation is declared finished. Only
  // public data is handled here, so locked memory is not needed. call_once makes concurrent first
  // callers wait until the setup is done.
  std::call_once(init, [] {
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
  gcry_sexp_t key = nullptr, signature = nullptr, data = nullptr;
  // Each %b takes two arguments, an int length and a pointer. The signature is split in halves:
  // bytes 0 to 31 are r, bytes 32 to 63 are s. The chain stops at the first failure, leaving the
  // later expressions null.
  bool ok = gcry_sexp_build(&key, nullptr, "(public-key(ecc(curve Ed25519)(flags eddsa)(q %b)))", 32,
                            publicKey.data()) == 0 &&
            gcry_sexp_build(&signature, nullptr, "(sig-val(eddsa(r %b)(s %b)))", 32, sig.data(), 32,
                            sig.data() + 32) == 0 &&
            gcry_sexp_build(&data, nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))",
                            static_cast<int>(message.size()), message.data()) == 0 &&
            gcry_pk_verify(signature, data, key) == 0;
  // Releasing a null expression does nothing, so all three can be released however far the chain
  // got.
  gcry_sexp_release(key);
  gcry_sexp_release(signature);
  gcry_sexp_release(data);
  return ok;
}

}  // namespace platform
