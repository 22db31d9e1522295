// Digests and signatures on Linux: OpenSSL's EVP interface (assembly-fast MD5).
#include <openssl/evp.h>

#include "platform/crypto.hpp"

namespace platform {
namespace {

// Fetched once: OpenSSL looks an algorithm up under a lock each time it is named.
const EVP_MD* md5Algorithm() {
  // The static's initialiser runs once, even with several threads calling, and the fetched object
  // is kept for the life of the process, so no caller frees it.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  // A failed fetch leaves md null for good, and each later call then returns the built-in
  // EVP_md5() handle instead.
  return md ? md : EVP_md5();
}

EVP_MD_CTX* ctxOf(void* p) { return static_cast<EVP_MD_CTX*>(p); }

}  // namespace

// Going through reset() leaves the new context initialised, so update() may follow at once.
Md5State::Md5State() : ctx_(EVP_MD_CTX_new()) { reset(); }
Md5State::~Md5State() { EVP_MD_CTX_free(ctxOf(ctx_)); }
// Initialising the same context again drops whatever was hashed so far but keeps the allocation,
// which makes one object cheap to reuse for many digests.
void Md5State::reset() { EVP_DigestInit_ex(ctxOf(ctx_), md5Algorithm(), nullptr); }
void Md5State::update(const void* data, size_t len) { EVP_DigestUpdate(ctxOf(ctx_), data, len); }
void Md5State::finish(unsigned char out[16]) {
  unsigned n = 0;
  EVP_DigestFinal_ex(ctxOf(ctx_), out, &n);
}

Sha256State::Sha256State() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctxOf(ctx_), EVP_sha256(), nullptr); }
Sha256State::~Sha256State() { EVP_MD_CTX_free(ctxOf(ctx_)); }
void Sha256State::update(const void* data, size_t len) { EVP_DigestUpdate(ctxOf(ctx_), data, len); }
void Sha256State::finish(unsigned char out[32]) {
  unsigned n = 0;
  // Finalising ends the digest, and with no reset() in this class one object yields one digest.
  EVP_DigestFinal_ex(ctxOf(ctx_), out, &n);
}

void md5Once(const void* data, size_t len, unsigned char out[16]) {
  unsigned n = 0;
  EVP_Digest(data, len, out, &n, md5Algorithm(), nullptr);
}

bool verifyEd25519(std::string_view message, std::string_view sig, std::string_view publicKey) {
  // The key is passed on below as a bare pointer with a fixed length of 32, so a shorter view
  // would be read past its end.
  if (publicKey.size() != 32 || sig.size() != 64) return false;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(publicKey.data()), 32);
  if (!pkey) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 does its own hashing, so the digest argument stays null and the message goes in whole,
  // in one call. Only a result of 1 counts: 0 (mismatch) and negative values (errors) both give
  // false.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  // Both free functions accept null, so this one exit also serves a failed context allocation.
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

}  // namespace platform
