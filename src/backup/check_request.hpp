// The check request on the wire: the body of /api/check decoded into its items, and written
// from them by senders.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace backup {

struct CheckItem {
  std::string path;
  int64_t size = 0;
  int64_t mtimeMs = 0;
  std::string md5;  // the content's digest, when the sender gives one (it may then be held by content)
};

// Decodes a check body: {"dev": text, "items": [{path, size, mtimeMs, md5?}], "resume"?: bool}.
// Throws with the decoder's message on malformed JSON or a member of the wrong type. resume:
// the sender continues unfinished files and wants to know what of each is held.
void decodeCheck(std::string_view body, std::string& dev, std::vector<CheckItem>& items, bool& resume);

// The body a sender posts: {"dev": dev, "items": [{"path", "size", "mtimeMs"}]}, members in
// that order, no line feed after it.
std::string encodeCheck(std::string_view dev, const std::vector<CheckItem>& items);

namespace detail {
// The two halves of decodeCheck, apart for tests. The streaming one takes only the plain shape
// every client sends (exact member names, each once, the right types) straight into items and
// returns false for anything else, which the general one (a whole document first) then decides.
bool decodeCheckPlain(std::string_view body, std::string& dev, std::vector<CheckItem>& items, bool& resume);
void decodeCheckGeneral(std::string_view body, std::string& dev, std::vector<CheckItem>& items, bool& resume);

}  // namespace detail

}  // namespace backup
