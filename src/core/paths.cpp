/*
 * Works on paths as UTF-8 text, going through the standard library's path type for normalising and
 * joining. The platform layer decides where a root ends and what separates names. No function here
 * looks at the disk, so links are not followed when ".." is resolved.
 */
#include "core/paths.hpp"

#include <filesystem>

#include "platform/files.hpp"

namespace core {

namespace {

// i stays one above the index tested, so the unsigned count can stop at zero.
size_t lastSeparator(std::string_view p) {
  for (size_t i = p.size(); i > 0; --i)
    if (platform::isSeparator(p[i - 1])) return i - 1;
  return std::string_view::npos;
}

}  // namespace

std::filesystem::path fsPath(std::string_view utf8) {
  return std::filesystem::path(
      std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string utf8Of(const std::filesystem::path& p) {
  const std::u8string s = p.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

std::string trimTrailingSeparators(std::string path) {
  // Keeping at least one character means an empty path never reaches back().
  const size_t keep = std::max<size_t>(platform::rootLength(path), 1);
  while (path.size() > keep && platform::isSeparator(path.back())) path.pop_back();
  return path;
}

std::string normalPath(const std::string& path) {
  // The root (a drive, a share, "/") is kept as it is written, in the system's separator: the
  // library's normal form drops a backslash of a network share's "\\\\server".
  const size_t root = platform::rootLength(path);
  if (root == 0) {
    std::string n = trimTrailingSeparators(utf8Of(fsPath(path).lexically_normal()));
    return n.empty() ? "." : n;
  }
  std::string head = utf8Of(fsPath(path.substr(0, root)).make_preferred());
  std::string rest = utf8Of(fsPath(path.substr(root)).lexically_normal());
  // Nothing is above a root.
  for (;;) {
    if (rest == "." || rest == "..") {
      rest.clear();
    } else if (rest.size() > 2 && rest.starts_with("..") && platform::isSeparator(rest[2])) {
      // With the root "/", "/../../a" leaves "../../a"; two rounds cut it to "a" and the result is
      // "/a".
      rest.erase(0, 3);
      continue;
    }
    break;
  }
  return trimTrailingSeparators(head + rest);
}

std::string parentOf(const std::string& path) {
  size_t sep = lastSeparator(path);
  if (sep == std::string::npos) return ".";
  // The separator stays in the cut: "/home" gives "/", where an empty text would normalise to ".".
  return normalPath(path.substr(0, sep + 1));
}

std::string_view baseName(std::string_view path) {
  size_t sep = lastSeparator(path);
  return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

std::string joinPath(const std::string& dir, const std::string& name) {
  // By the library's rule for /, an absolute name replaces dir.
  return normalPath(utf8Of(fsPath(dir) / fsPath(name)));
}

std::string joinUnder(const std::string& dir, std::string_view rel) {
  std::string out;
  out.reserve(dir.size() + 1 + rel.size());
  out = dir;
  if (out.empty() || !platform::isSeparator(out.back())) out += '/';
  out += rel;
  return out;
}

}  // namespace core
