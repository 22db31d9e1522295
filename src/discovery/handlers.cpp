/*
 * Answers a peer query with one blocking discovery pass, written as JSON; an empty list means the
 * pass ran but found nobody.
 */
#include "discovery/handlers.hpp"

#include "core/json.hpp"
#include "discovery/discovery.hpp"

namespace discovery {

void handlePeers(int64_t udpPort, http::Request&, http::Response& w) {
  auto peers = discoverPeers(udpPort);
  core::Table j;
  j["ok"] = true;
  if (!peers) {
    j["peers"] = nullptr;
  } else {
    j["peers"] = core::ordered_json::array();
    for (const auto& p : *peers) j["peers"].push_back(peerJSON(p));
  }
  http::writeJSON(w, j);
}

}  // namespace discovery
