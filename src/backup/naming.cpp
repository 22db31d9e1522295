#include "backup/naming.hpp"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "backup/md5.hpp"
#include "platform/platform.hpp"

namespace backup {
namespace {

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Removes ASCII white space and the Unicode spaces phones put in names (NBSP, ideographic space).
std::string_view trimSpace(std::string_view s) {
  for (;;) {
    if (!s.empty() && isSpace(static_cast<unsigned char>(s.front()))) {
      s.remove_prefix(1);
    } else if (s.size() >= 2 && s.substr(0, 2) == "\xC2\xA0") {
      s.remove_prefix(2);
    } else if (s.size() >= 3 && s.substr(0, 3) == "\xE3\x80\x80") {
      s.remove_prefix(3);
    } else {
      break;
    }
  }
  for (;;) {
    if (!s.empty() && isSpace(static_cast<unsigned char>(s.back()))) {
      s.remove_suffix(1);
    } else if (s.size() >= 2 && s.substr(s.size() - 2) == "\xC2\xA0") {
      s.remove_suffix(2);
    } else if (s.size() >= 3 && s.substr(s.size() - 3) == "\xE3\x80\x80") {
      s.remove_suffix(3);
    } else {
      break;
    }
  }
  return s;
}

// Cleans a "/"-separated relative path: drops empty and "." components, resolves "..".
std::string cleanRel(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view c = p.substr(i, j - i);
    if (c.empty() || c == ".") {
    } else if (c == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else
        parts.push_back(c);
    } else {
      parts.push_back(c);
    }
    i = j + 1;
  }
  if (parts.empty()) return ".";
  std::string out;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out;
}

std::string_view baseName(std::string_view p) {
  auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

}  // namespace

bool safeRelPath(std::string_view p) {
  if (p.empty() || p.size() > 500) return false;
  if (p.find('\\') != std::string_view::npos) return false;
  if (p.front() == '/') return false;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view c = p.substr(i, j - i);
    if (c.empty() || c == "." || c == "..") return false;
    if (c.find_first_of(":*?\"<>|") != std::string_view::npos) return false;
    i = j + 1;
  }
  return true;
}

std::string sanitizeName(std::string_view s) {
  s = trimSpace(s);
  if (s.empty()) return "未命名设备";
  std::string out(s);
  for (char& c : out)
    if (c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' ||
        c == '|')
      c = '_';
  return out;
}

std::string extOf(std::string_view path) {
  for (size_t i = path.size(); i-- > 0;) {
    char c = path[i];
    if (c == '/' || c == '\\') return {};
    if (c == '.') {
      std::string ext(path.substr(i));
      for (char& ch : ext)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
      return ext;
    }
  }
  return {};
}

bool isImageExt(std::string_view ext) {
  static constexpr std::array<std::string_view, 8> set = {".jpg", ".jpeg", ".png", ".gif",
                                                          ".webp", ".heic", ".bmp", ".heif"};
  for (auto e : set)
    if (e == ext) return true;
  return false;
}

bool isVideoExt(std::string_view ext) {
  static constexpr std::array<std::string_view, 9> set = {".mp4", ".mov", ".mkv", ".avi", ".3gp",
                                                          ".webm", ".m4v", ".mpg", ".ts"};
  for (auto e : set)
    if (e == ext) return true;
  return false;
}

std::string finalRelPC(const std::string& rel, const std::string& dev) {
  return cleanRel(sanitizeName(dev) + "/" + rel);
}

std::string finalRel(const std::string& rel, const std::string& dev, int64_t mtimeMs,
                     const std::string& naming) {
  if (naming == "time") {
    // Without a usable time the name must still be stable across the check and every chunk,
    // so such files keep their own name in a folder of their own.
    if (mtimeMs <= 0) return std::string("未知日期/") + std::string(baseName(rel));
    std::tm tm = platform::localTime(static_cast<std::time_t>(mtimeMs / 1000));
    return fmt::format("{:04}-{:02}/{:04}{:02}{:02}_{:02}{:02}{:02}{}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                       extOf(rel));
  }
  if (naming == "original") return rel;
  return finalRelPC(rel, dev);
}

std::string clashRel(const std::string& stored, const std::string& identity) {
  std::string tag = md5Hex(identity).substr(0, 8);
  auto slash = stored.rfind('/');
  size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  auto dot = stored.rfind('.');
  if (dot == std::string::npos || dot < nameStart) return stored + "~" + tag;
  return stored.substr(0, dot) + "~" + tag + stored.substr(dot);
}

std::string itemIdentity(const std::string& dev, const std::string& path, int64_t size, int64_t mtimeMs) {
  std::string id = dev;
  id += '\0';
  id += path;
  id += '\0';
  id += std::to_string(size);
  id += '\0';
  id += std::to_string(mtimeMs);
  return id;
}

std::string diskPath(const std::string& saveDir, const std::string& rel) {
  if (!saveDir.empty() && saveDir.back() == '/') return saveDir + rel;
  return saveDir + "/" + rel;
}

}  // namespace backup
