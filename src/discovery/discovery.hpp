// LAN discovery: the UDP responder that answers probes, the prober behind /api/peers, and the
// machine's own LAN addresses.
#pragma once

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/state.hpp"
#include "platform/network.hpp"

namespace discovery {

inline constexpr std::string_view kPhoneProbe = "QUILLSAFE_DISCOVER_V1";
inline constexpr std::string_view kPCProbe = "LANPC_DISCOVER_V1";
inline constexpr std::string_view kServiceType = "quillsafe-server";

struct Peer {
  std::string ip;
  int64_t port = 9420;
  std::string name;
  std::string url;
  bool isSelf = false;
};

// This machine's LAN IPv4 addresses: no loopback, no 169.254.x.x, in the system's order.
std::vector<std::string> localIPs();
// The reply text for one probe: compact JSON of name, port, type, version in that order.
std::string discoveryReply(const std::string& hostName, int64_t httpPort);
// Where the prober sends: the fixed targets, then each own interface's directed broadcast.
std::vector<std::string> probeTargets();

// One discovery pass: probe, collect replies for two seconds after the last send. nullopt when
// the socket cannot be opened. targets defaults to probeTargets().
std::optional<std::vector<Peer>> discoverPeers(int64_t udpPort,
                                               const std::vector<std::string>* targets = nullptr,
                                               std::chrono::milliseconds window = std::chrono::seconds(2));
core::ordered_json peerJSON(const Peer& p);

class Responder {
 public:
  // Answers on udpPort with the HTTP port the service listens on (read at each answer).
  Responder(int64_t udpPort, const std::atomic<int64_t>& httpPort, core::Log& log)
      : udpPort_(udpPort), httpPort_(httpPort), log_(log) {}
  ~Responder() { stop(); }
  // Opens the UDP port and answers probes on a thread of its own (serveDiscovery). Returns false
  // (after its log line) when the port cannot be opened.
  bool start();
  void stop();
  // The bound UDP port (for tests that bind port 0).
  int port() const { return port_.load(); }

 private:
  void serveDiscovery(std::stop_token st, std::promise<bool>& opened);
  const int64_t udpPort_;
  const std::atomic<int64_t>& httpPort_;
  core::Log& log_;
  std::jthread thread_;
  std::atomic<int> port_{0};
};

}  // namespace discovery
