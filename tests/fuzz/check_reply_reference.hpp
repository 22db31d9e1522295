// The peer's answer to a sender's check read as a whole document, by the service's rules for every
// decoded value: what the streaming decoder must agree with (its unit tests and its fuzz target).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json.hpp"
#include "transfer/check_reply.hpp"

namespace checkreply {

inline std::optional<transfer::HeldByPeer> readAsDocument(
    std::string_view body, const std::vector<backup::CheckItem>& items,
    std::optional<transfer::BatchCaps>* batch = nullptr) {
  if (batch) batch->reset();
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
  transfer::HeldByPeer held(items.size());
  for (size_t i = 0; i < items.size(); ++i)
    if (auto w = wanted.find({items[i].path, items[i].size, items[i].mtimeMs}); w != wanted.end())
      held[i] = w->second;
  if (const auto* many = core::member(j, "uploadMany"); batch && many && many->is_object()) {
    transfer::BatchCaps caps;
    if (core::readInt(*many, "maxBytes", caps.maxBytes) && core::readInt(*many, "maxFiles", caps.maxFiles) &&
        caps.maxBytes >= 1 && caps.maxFiles >= 1)
      *batch = caps;
  }
  return held;
}

}  // namespace checkreply
