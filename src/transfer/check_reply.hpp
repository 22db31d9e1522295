// The peer's answer to the check a sender makes before sending ("resume" and "src": "pc"): what it
// holds of each file asked about. An answer is read only as far as an honest peer can write for
// those files, and decoded as the parser walks it, so no answer costs the sender much more than
// its own question.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "backup/check_request.hpp"

namespace transfer {

// The longest answer a peer that writes with the service's JSON writer gives to a check of
// items: every item needed, its path escaped as that writer escapes it, its numbers as asked,
// "received" at its longest, and a little slack.
size_t checkReplyLimit(const std::vector<backup::CheckItem>& items);

// For each of items, in their order: nullopt when the peer does not need it (it holds it
// whole), else the bytes of it the peer holds ("received", 0 when not given).
using HeldByPeer = std::vector<std::optional<int64_t>>;

// The batch route as a peer offers it in its answer ("uploadMany": {"maxBytes", "maxFiles"}).
struct BatchCaps {
  int64_t maxBytes = 0;
  int64_t maxFiles = 0;
  bool operator==(const BatchCaps&) const = default;
};

// nullopt for an answer that does not tell: malformed, nested deeper than core::kMaxDepth,
// without "resume": true and "src": "pc", with a "need" that is not a list of objects, or with
// a member of the wrong type. Members are matched as everywhere (the exact name, else one that
// matches ignoring case); entries that name no item asked about are passed over. With batch: the
// peer's batch caps when the answer tells and its "uploadMany" is an object whose "maxBytes" and
// "maxFiles" are both integers of at least 1; else nullopt (an older peer: one file a request).
std::optional<HeldByPeer> decodeCheckReply(std::string_view body, const std::vector<backup::CheckItem>& items,
                                           std::optional<BatchCaps>* batch = nullptr);

}  // namespace transfer
