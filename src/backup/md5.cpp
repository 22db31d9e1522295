/*
 * Turns bytes in memory and whole files into MD5 digests, as lower-case hex or as a 64-bit number.
 * The hex results go through Md5, which feeds the platform's hash state and formats its 16 bytes
 * at the end, while md5Prefix64 takes the raw bytes from the platform's one-shot call.
 */
#include "backup/md5.hpp"

#include <vector>

#include "platform/crypto.hpp"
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
}  // namespace

Md5::Md5() = default;
Md5::~Md5() = default;
void Md5::reset() { state_.reset(); }
void Md5::update(const void* data, size_t len) { state_.update(data, len); }
std::string Md5::hexDigest() {
  unsigned char d[16];
  state_.finish(d);
  return toHex(d, 16);
}

std::string md5Hex(std::string_view data) {
  Md5 m;
  m.update(data.data(), data.size());
  return m.hexDigest();
}

uint64_t md5Prefix64(std::string_view data) {
  unsigned char d[16];
  platform::md5Once(data.data(), data.size(), d);
  uint64_t v = 0;
  // The first digest byte ends up in the top bits whatever the machine's byte order, so a stored
  // key means the same everywhere.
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
    // Asked before each read of up to 1 MiB, the first included; the error code set here tells a
    // cancelled run from a failed read.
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
