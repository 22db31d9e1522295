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

#include "check_reply_reference.hpp"
#include "core/json.hpp"
#include "fuzz_support.hpp"
#include "transfer/check_reply.hpp"

namespace {

using backup::CheckItem;
using transfer::HeldByPeer;

using checkreply::readAsDocument;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<CheckItem> items = {{"F/1.txt", 3, 5, {}},
                                               {"F/2.txt", 100000, 7, {}},
                                               {"F/1.txt", 4, 5, {}},
                                               {"", 0, 0, {}},
                                               {"a", 1, 1, {}}};
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  std::optional<transfer::BatchCaps> streamedBatch, wholeBatch;
  FUZZ_REQUIRE(
      transfer::decodeCheckReply(body, items, &streamedBatch) == readAsDocument(body, items, &wholeBatch),
      "the answer read as it goes tells otherwise than the answer read as a document");
  FUZZ_REQUIRE(streamedBatch == wholeBatch,
               "the answer read as it goes offers other batch caps than the answer read as a document");
  return 0;
}
