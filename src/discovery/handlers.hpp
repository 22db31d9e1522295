// The discovery route's handler: one pass of the prober, answered as the page lists peers.
#pragma once

#include <cstdint>

#include "http/request.hpp"

namespace discovery {

// GET /api/peers: probes on udpPort and lists who answered (null when the socket cannot open).
void handlePeers(int64_t udpPort, http::Request& r, http::Response& w);

}  // namespace discovery
