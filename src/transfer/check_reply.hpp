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

// nullopt for an answer that does not tell: malformed, nested deeper than core::kMaxDepth,
// without "resume": true and "src": "pc", with a "need" that is not a list of objects, or with
// a member of the wrong type. Members are matched as everywhere (the exact name, else one that
// matches ignoring case); entries that name no item asked about are passed over.
std::optional<HeldByPeer> decodeCheckReply(std::string_view body,
                                           const std::vector<backup::CheckItem>& items);

}  // namespace transfer
