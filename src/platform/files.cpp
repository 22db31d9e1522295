// Whole-file reads and writes, the same on every system: built on File and the system's rules.
#include "platform/files.hpp"

namespace platform {

std::optional<std::string> readFile(const std::string& path, std::error_code* ecOut) {
  std::error_code ec;
  File f = File::openRead(path, ec);
  if (ec) {
    if (ecOut) *ecOut = ec;
    return std::nullopt;
  }
  std::string out;
  int64_t off = 0;
  char buf[65536];
  for (;;) {
    int64_t n = f.pread(buf, sizeof buf, off, ec);
    if (n < 0) {
      if (ecOut) *ecOut = ec;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    off += n;
  }
  return out;
}

std::error_code writeFile(const std::string& path, std::string_view data, bool sync) {
  std::error_code ec;
  File f = File::openReadWrite(path, ec, true);
  if (ec) return ec;
  if ((ec = f.appendAll(data))) return ec;
  return sync ? f.sync() : std::error_code{};
}

std::error_code writeFileDurable(const std::string& path, std::string_view data) {
  std::string tmp = path + ".tmp";
  if (auto ec = writeFile(tmp, data, true)) return ec;
  if (auto ec = renameReplace(tmp, path)) return ec;
  // The folder's entry of the new file is made durable too (where the system needs that).
  const size_t root = rootLength(path);
  size_t end = path.size();
  while (end > root && !isSeparator(path[end - 1])) --end;
  if (end == 0) return syncDir(".");
  while (end > root && isSeparator(path[end - 1])) --end;
  return syncDir(path.substr(0, end));
}

}  // namespace platform
