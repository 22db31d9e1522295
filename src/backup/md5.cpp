#include "backup/md5.hpp"

#include <openssl/evp.h>

#include <vector>

#include "platform/files.hpp"

namespace backup {
namespace {
std::string toHex(const unsigned char* d, unsigned n) {
  static const char* hex = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (unsigned i = 0; i < n; ++i) {
    out[2 * i] = hex[d[i] >> 4];
    out[2 * i + 1] = hex[d[i] & 15];
  }
  return out;
}
// Fetched once: OpenSSL looks an algorithm up under a lock each time it is named.
const EVP_MD* md5Algorithm() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md ? md : EVP_md5();
}

}  // namespace

Md5::Md5() : ctx_(EVP_MD_CTX_new()) { reset(); }
Md5::~Md5() { EVP_MD_CTX_free(ctx_); }
void Md5::reset() { EVP_DigestInit_ex(ctx_, md5Algorithm(), nullptr); }
void Md5::update(const void* data, size_t len) { EVP_DigestUpdate(ctx_, data, len); }
std::string Md5::hexDigest() {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_DigestFinal_ex(ctx_, d, &n);
  return toHex(d, n);
}

std::string md5Hex(std::string_view data) {
  Md5 m;
  m.update(data.data(), data.size());
  return m.hexDigest();
}

uint64_t md5Prefix64(std::string_view data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, md5Algorithm(), nullptr);
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | d[i];
  return v;
}

std::string fileMD5(const std::string& path, std::error_code& ec, const std::function<bool()>& stop) {
  platform::File f = platform::File::openRead(path, ec);
  if (ec) return {};
  Md5 m;
  std::vector<char> buf(1 << 20);
  int64_t off = 0;
  for (;;) {
    if (stop && stop()) {
      ec = std::make_error_code(std::errc::operation_canceled);
      return {};
    }
    int64_t n = f.pread(buf.data(), buf.size(), off, ec);
    if (n < 0) return {};
    if (n == 0) break;
    m.update(buf.data(), static_cast<size_t>(n));
    off += n;
  }
  return m.hexDigest();
}

}  // namespace backup
