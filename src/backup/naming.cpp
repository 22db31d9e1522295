/*
 * Works out where a sender's file is stored below the save directory, and which keys identify the
 * item. A path passes safeRelPath first; finalRel or NaturalNames then builds its natural form,
 * storageRel bends that to the length, reserved-name and Windows rules, and clashRel or
 * folderClashRel gives another form. The altered names carry a short digest tag instead of a
 * counter, so no state is kept between calls and repeating a call with the same arguments leads to
 * the same name.
 */
#include "backup/naming.hpp"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "backup/md5.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace backup {
namespace {

bool isSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Removes ASCII white space and the Unicode spaces phones put in names (NBSP, ideographic space).
std::string_view trimSpace(std::string_view s) {
  // Each pass takes off one character, so mixed runs of ASCII and Unicode spaces go too. The
  // multi-byte spaces are compared whole: testing for the byte A0 alone would cut the end off
  // letters such as "à" (C3 A0).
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
      // A ".." removes the component before it, but one with nothing left to remove is kept:
      // "a/../../b" becomes "../b".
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

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

using core::iendsWith;
using core::iequals;

// The service's own names at the top of the save directory (compared ignoring case, as Windows
// file systems do).
bool reservedTopName(std::string_view name) {
  return iequals(name, "manifest.json") || iequals(name, "manifest.json.tmp") ||
         iequals(name, ".quillsafe-verify.json") || iequals(name, ".quillsafe-verify.json.tmp") ||
         iequals(name, ".quillsafe-manifest.journal") || iequals(name, ".quillsafe-manifest.journal.old") ||
         iequals(name, ".quillsafe-manifest.journal.tmp");
}

// Eight hex digits are the first 32 bits of the digest. taggedName and windowsSafeRel reserve 9
// bytes for the tag and its "~", so a change of length here must be followed there.
std::string tagOf(std::string_view text) { return md5Hex(text).substr(0, 8); }

// name with "~" + tag before its extension (after the whole name when it ends in ".part"),
// shortened at a character boundary to fit kMaxStoredName.
std::string taggedName(std::string_view name, const std::string& tag) {
  // The extension stays empty, and the tag goes last, for a name whose only dot is its first
  // character, for an extension over 32 bytes with its dot, and for ".part": "a.part" becomes
  // "a.part~" plus the tag, which no longer ends in the reserved suffix.
  std::string_view ext;
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0 && name.size() - dot <= 32 && !iendsWith(name, ".part"))
    ext = name.substr(dot);
  std::string_view base = name.substr(0, name.size() - ext.size());
  // With ".jpg" and an 8-digit tag, 250 - 4 - 1 - 8 leaves 237 bytes for the base. As the
  // extension has at most 32 bytes, this unsigned subtraction cannot wrap.
  base = core::utf8Prefix(base, kMaxStoredName - ext.size() - 1 - tag.size());
  std::string out(base);
  out += '~';
  out += tag;
  out += ext;
  return out;
}

}  // namespace

bool safeRelPath(std::string_view p) {
  if (p.empty() || p.size() > 500) return false;
  if (p.find('\\') != std::string_view::npos) return false;
  if (p.front() == '/') return false;
  for (unsigned char c : p)
    if (isControl(c)) return false;  // a NUL would cut the name short at the system call
  if (!core::validUTF8(p)) return false;
  size_t i = 0;
  // The bound includes p.size() so that a trailing slash yields one last empty component, which is
  // refused: for "a/" the second round starts at 2 and finds nothing there.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view c = p.substr(i, j - i);
    if (c.empty() || c == "." || c == ".." || c.size() > kMaxComponent) return false;
    if (c.find_first_of(":*?\"<>|") != std::string_view::npos) return false;
    i = j + 1;
  }
  return true;
}

// safeRelPath decides; the tests after it just find the reason to show. Length comes before
// characters, so a path that breaks both rules is reported as too long, and whatever is left, such
// as a ".." component or a leading slash, gets the general message. A new rule in safeRelPath
// falls under that message until it is given its own test here.
std::string pathRefusal(std::string_view p) {
  if (safeRelPath(p)) return {};
  if (p.empty()) return "文件名为空";
  bool longName = p.size() > 500;
  for (size_t i = 0; i <= p.size() && !longName;) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    longName = j - i > kMaxComponent;
    i = j + 1;
  }
  if (longName) return "文件名过长";
  bool badChar = p.find_first_of(":*?\"<>|\\") != std::string_view::npos || !core::validUTF8(p);
  for (unsigned char c : p) badChar = badChar || isControl(c);
  if (badChar) return "文件名含有电脑不支持的字符";
  return "文件路径不合规";
}

std::string sanitizeName(std::string_view s) {
  s = trimSpace(s);
  if (s.empty()) return "未命名设备";
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    // A length of 0 marks a malformed sequence: one byte becomes "_" and the scan resumes at the
    // next, so the loop moves on even through garbage. The refused characters are all ASCII, so
    // well-formed multi-byte characters are copied whole.
    size_t n = core::utf8SequenceLength(s);
    unsigned char c = static_cast<unsigned char>(s.front());
    if (n == 0 || isControl(c) || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' ||
        c == '<' || c == '>' || c == '|') {
      out += '_';
      n = n == 0 ? 1 : n;
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

// Without a slash, substr takes the whole string, so a bare file name is held against the
// service's own names too. Those matter in the first component, while ".part" is looked for at the
// end of the last one.
bool reservedRel(std::string_view rel) {
  auto slash = rel.find('/');
  if (reservedTopName(rel.substr(0, slash))) return true;
  return iendsWith(rel.substr(rel.rfind('/') + 1), ".part");
}

// n counts from 1 and must not exceed the number of components, or the search starts over at the
// front. For "a/b/c.jpg" and n = 2 the folder is "b" and the tag comes from "a/b", giving "a/b~"
// plus the tag, then "/c.jpg".
std::string folderClashRel(const std::string& rel, size_t n) {
  size_t start = 0;
  for (size_t k = 1; k < n; ++k) start = rel.find('/', start) + 1;
  size_t end = rel.find('/', start);
  if (end == std::string::npos) end = rel.size();
  std::string_view folder = std::string_view(rel).substr(start, end - start);
  return rel.substr(0, start) + taggedName(folder, tagOf(std::string_view(rel).substr(0, end))) +
         rel.substr(end);
}

bool windowsStorable(std::string_view name) {
  if (name.empty()) return true;
  if (name.back() == '.' || name.back() == ' ') return false;
  // Windows looks at the part before the first dot and ignores spaces at its end, so "nul.tar.gz"
  // and "con .txt" both count as device names.
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  for (std::string_view dev : {"CON", "PRN", "AUX", "NUL"})
    if (iequals(stem, dev)) return false;
  // Four bytes ending in 1 to 9 are needed, so "COM0" and "COM10" pass.
  if (stem.size() == 4 && stem[3] >= '1' && stem[3] <= '9')
    return !(iequals(stem.substr(0, 3), "COM") || iequals(stem.substr(0, 3), "LPT"));
  return true;
}

std::string windowsSafeRel(const std::string& rel) {
  std::string out;
  out.reserve(rel.size() + 9);
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    std::string_view name = std::string_view(rel).substr(i, j - i);
    if (windowsStorable(name)) {
      out += name;
    } else {
      while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
      const size_t dot = std::min(name.find('.'), name.size());
      const size_t extLen = name.size() - dot;
      // The 9 bytes are "~" and the tag. The comparison comes first because a very long extension
      // would make the unsigned subtraction wrap to a huge room.
      const size_t room = kMaxStoredName > 9 + extLen ? kMaxStoredName - 9 - extLen : 0;
      std::string stem(core::utf8Prefix(name.substr(0, dot), room));
      // Names made of dots and spaces alone are trimmed to nothing, and a name may also begin with
      // its dot; "_" gives both a stem.
      if (stem.empty()) stem = "_";
      // The tag covers the path as it was before trimming, so "a." and "a..", which both trim to
      // "a", still get different names.
      out += stem + "~" + tagOf("windows\n" + rel.substr(0, j)) + std::string(name.substr(dot));
    }
    if (j < rel.size()) out += '/';
    i = j + 1;
  }
  return out;
}

// The steps build on each other: the Windows form comes first, the reserved-folder test looks at
// that result, and the length is measured on the name as it stands after both. A reserved name
// that is a file at the top, with no folder, passes unchanged; reservedRel detects that case.
std::string storageRel(const std::string& natural, const std::string& identity) {
  std::string rel = platform::refusesWindowsNames() ? windowsSafeRel(natural) : natural;
  auto slash = rel.find('/');
  if (slash != std::string::npos && reservedTopName(std::string_view(rel).substr(0, slash)))
    rel = folderClashRel(rel, 1);
  const size_t nameStart = rel.rfind('/') + 1;
  // Too long a name is shortened and marked with the item (a mark of its own, so that its clash
  // form still differs from it).
  if (rel.size() - nameStart > kMaxStoredName)
    return rel.substr(0, nameStart) +
           taggedName(std::string_view(rel).substr(nameStart), tagOf("short\n" + identity));
  return rel;
}

// The scan stops at a separator, so the dot in "a.b/c" is not taken for an extension. Unlike
// taggedName, it accepts a leading dot: ".JPG" gives ".jpg".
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

// Expects what extOf returns, lower case with the dot; ".JPG" or "jpg" would not match.
bool isImageExt(std::string_view ext) {
  static constexpr std::array<std::string_view, 8> set = {".jpg",  ".jpeg", ".png", ".gif",
                                                          ".webp", ".heic", ".bmp", ".heif"};
  for (auto e : set)
    if (e == ext) return true;
  return false;
}

bool isVideoExt(std::string_view ext) {
  static constexpr std::array<std::string_view, 9> set = {".mp4",  ".mov", ".mkv", ".avi", ".3gp",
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
    if (mtimeMs <= 0) return std::string("未知日期/") + std::string(core::baseName(rel));
    std::tm tm = platform::localTime(static_cast<std::time_t>(mtimeMs / 1000));
    // tm_year counts from 1900 and tm_mon from 0, hence the additions. "IMG.JPG" from 14:07:09 on
    // 5 March 2024, local time, becomes "2024-03/20240305_140709.jpg". Milliseconds are gone, so
    // two files of one second with the same extension get the same natural path.
    return fmt::format("{:04}-{:02}/{:04}{:02}{:02}_{:02}{:02}{:02}{}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                       extOf(rel));
  }
  if (naming == "original") return rel;
  return finalRelPC(rel, dev);
}

// A device folder of "." or ".." needs cleanRel, so plainFolder_ sends those through finalRel; for
// other names of() may join directly. Both ways must give the same path, so a change to finalRelPC
// has to be matched in of().
NaturalNames::NaturalNames(const std::string& dev, const std::string& naming)
    : dev_(dev),
      naming_(naming),
      folder_(sanitizeName(dev)),
      plainFolder_(folder_ != "." && folder_ != "..") {}

std::string NaturalNames::of(const std::string& rel, int64_t mtimeMs) const {
  if (naming_ == "time" || naming_ == "original" || !plainFolder_)
    return finalRel(rel, dev_, mtimeMs, naming_);
  // A safe path has no empty, "." or ".." part: joined to a plain folder it is clean already.
  std::string out;
  out.reserve(folder_.size() + 1 + rel.size());
  out += folder_;
  out += '/';
  out += rel;
  return out;
}

std::string clashRel(const std::string& stored, const std::string& identity) {
  const size_t nameStart = stored.rfind('/') + 1;  // 0 when there is no folder
  return stored.substr(0, nameStart) +
         taggedName(std::string_view(stored).substr(nameStart), tagOf(identity));
}

// The NUL between fields keeps them from running together: device "ab" with path "c" would
// otherwise read like "a" with "bc". A path that passed safeRelPath holds no NUL itself.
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

namespace {
uint64_t digest64(std::string_view text) {
  uint64_t v = md5Prefix64(text);
  // 0 stands for "no item" in manifest entries and for malformed text in parseItemKey, so a digest
  // that happens to be 0 is moved to 1.
  return v == 0 ? 1 : v;
}
}  // namespace

uint64_t identityKey(const std::string& identity) { return digest64(identity); }

// Manifest entries keep this key, so another field order or separator would stop existing entries
// from matching their items.
uint64_t itemKey(const std::string& dev, const std::string& path, int64_t size) {
  std::string text = dev;
  text += '\0';
  text += path;
  text += '\0';
  text += std::to_string(size);
  return digest64(text);
}

// Padding to 16 digits is what parseItemKey demands: 255 is written as "00000000000000ff".
std::string formatItemKey(uint64_t key) { return fmt::format("{:016x}", key); }

uint64_t parseItemKey(std::string_view text) {
  if (text.size() != 16) return 0;
  uint64_t v = 0;
  for (char c : text) {
    // Upper-case digits count as malformed, in line with what formatItemKey writes. Sixteen digits
    // of 4 bits fill v exactly, so the shift loses nothing.
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return 0;
    v = v << 4 | static_cast<uint64_t>(d);
  }
  return v;
}

std::string diskPath(const std::string& saveDir, const std::string& rel) {
  return core::joinUnder(saveDir, rel);
}

}  // namespace backup
