/*
 * Turns a raw query string into a key-value map and escapes text for use in one. The Query
 * constructor cuts the string into pairs and runs each key and value through unescape, dropping a
 * malformed pair without failing the rest. Lookups then read decoded text only.
 */
#include "http/query.hpp"

namespace http {
namespace {
// Gives -1 for a non-hex character, which unescape tests before combining digits.
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool unescape(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must lie inside the input: "%4" has size 2, so 0 + 2 >= 2 fails it, while
      // "%41" becomes 4 * 16 + 1 = 65, "A". On failure out keeps what was decoded so far.
      if (i + 2 >= in.size()) return false;
      int h = hexVal(in[i + 1]), l = hexVal(in[i + 2]);
      if (h < 0 || l < 0) return false;
      out += static_cast<char>(h * 16 + l);
      i += 2;
    } else {
      out += c;
    }
  }
  return true;
}

Query::Query(std::string_view raw) {
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    auto eq = part.find('=');
    std::string key, value;
    if (!unescape(part.substr(0, eq), key)) continue;
    // A part without "=" is a key with an empty value, so has() still finds it.
    if (eq != std::string_view::npos && !unescape(part.substr(eq + 1), value)) continue;
    values_.emplace(std::move(key), std::move(value));  // emplace keeps the first value
  }
}

std::string Query::get(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? std::string{} : it->second;
}

std::string queryEscape(std::string_view in, Escape style) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(in.size() * 3);
  // Unsigned, so that bytes from 0x80 up index hex correctly: 0xE4 gives hex[14] and hex[4],
  // "%E4".
  for (unsigned char c : in) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~' || (c == '/' && style == Escape::keepSlash)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && style == Escape::form) {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace http
