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

// What a sender asks beside the items (both opt-in; without them the reply is the plain one).
struct CheckOptions {
  // "resume": true: the sender continues unfinished files and wants to know what of each is held.
  bool resume = false;
  // "src": "pc": the items are another PC's files, stored under the names its uploads get.
  bool fromPC = false;
  // "refused": true: the reply also lists the items the service will not take, each with why.
  bool refused = false;
  // "sameSize": true: each needed item also says whether a stored file of this device has its
  // size, so the sender hashes only the items a content match could hold.
  bool sameSize = false;
  // "uploadMany": true: the reply says whether (and within which caps) several small files may
  // go in one request.
  bool uploadMany = false;
  bool operator==(const CheckOptions&) const = default;
};

// Decodes a check body: {"dev": text, "items": [{path, size, mtimeMs, md5?}], "resume"?: bool,
// "refused"?: bool, "sameSize"?: bool, "uploadMany"?: bool, "src"?: text}. Throws with the decoder's message
// on malformed JSON or a member of the wrong type.
void decodeCheck(std::string_view body, std::string& dev, std::vector<CheckItem>& items, CheckOptions& opts);

// The body a sender posts: {"dev": dev, "items": [{"path", "size", "mtimeMs"}]}, members in
// that order, then "resume", "src", "sameSize" and "uploadMany" when opts ask for them; no line
// feed after it.
std::string encodeCheck(std::string_view dev, const std::vector<CheckItem>& items, CheckOptions opts = {});

namespace detail {
// The two halves of decodeCheck, apart for tests. The streaming one takes only the plain shape
// every client sends (exact member names, each once, the right types) straight into items and
// returns false for anything else, which the general one (a whole document first) then decides.
bool decodeCheckPlain(std::string_view body, std::string& dev, std::vector<CheckItem>& items,
                      CheckOptions& opts);
void decodeCheckGeneral(std::string_view body, std::string& dev, std::vector<CheckItem>& items,
                        CheckOptions& opts);

}  // namespace detail

}  // namespace backup
