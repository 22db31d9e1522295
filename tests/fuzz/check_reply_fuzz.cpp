// The peer's answer to a sender's check: decodeCheckReply, which reads it as it goes, takes from
// any answer what reading it as a whole document by the service's rules takes, and refuses what
// that refuses.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json.hpp"
#include "fuzz_support.hpp"
#include "transfer/check_reply.hpp"

namespace {

using backup::CheckItem;
using transfer::HeldByPeer;

std::optional<HeldByPeer> readAsDocument(std::string_view body, const std::vector<CheckItem>& items) {
  const core::json j = core::parseWhole(body);
  const auto* resume = core::member(j, "resume");
  const auto* src = core::member(j, "src");
  const auto* need = core::member(j, "need");
  if (!resume || *resume != true || !src || *src != "pc" || !need || !need->is_array()) return std::nullopt;
  std::map<std::tuple<std::string, int64_t, int64_t>, int64_t> wanted;
  for (const auto& n : *need) {
    std::string path;
    int64_t size = 0, mtime = 0, received = 0;
    if (!n.is_object() || !core::readString(n, "path", path) || !core::readInt(n, "size", size) ||
        !core::readInt(n, "mtimeMs", mtime) || !core::readInt(n, "received", received))
      return std::nullopt;
    wanted[{path, size, mtime}] = received;
  }
  HeldByPeer held(items.size());
  for (size_t i = 0; i < items.size(); ++i)
    if (auto w = wanted.find({items[i].path, items[i].size, items[i].mtimeMs}); w != wanted.end())
      held[i] = w->second;
  return held;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<CheckItem> items = {{"F/1.txt", 3, 5, {}},
                                               {"F/2.txt", 100000, 7, {}},
                                               {"F/1.txt", 4, 5, {}},
                                               {"", 0, 0, {}},
                                               {"a", 1, 1, {}}};
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  FUZZ_REQUIRE(transfer::decodeCheckReply(body, items) == readAsDocument(body, items),
               "the answer read as it goes tells otherwise than the answer read as a document");
  return 0;
}
