/*
 * Finds other instances of the service on the local network and answers their probes over UDP. The
 * prober sends a fixed text to several broadcast addresses from a temporary socket, then gathers
 * JSON replies on that socket until its time window closes. The responder runs on its own thread
 * and sends the reply text back to the address a known probe came from. It polls with short waits,
 * so a stop request is noticed even when no datagram arrives.
 */
#include "discovery/discovery.hpp"

#include <boost/asio/ip/udp.hpp>
#include <future>
#include <map>
#include <set>

#include "core/json.hpp"
#include "platform/error_text.hpp"
#include "platform/network.hpp"
#include "platform/process.hpp"

namespace discovery {

namespace asio = boost::asio;
using udp = asio::ip::udp;

std::vector<std::string> localIPs() {
  bool ok = false;
  std::vector<std::string> out;
  for (const auto& a : platform::ipv4Addresses(ok)) {
    if (a.loopback) continue;
    // 169.254.x.x is the link-local range that a system assigns itself when it has no configured
    // address, so it is not offered as a LAN address.
    if (a.address.rfind("169.254.", 0) == 0) continue;
    out.push_back(a.address);
  }
  return out;
}

std::string discoveryReply(const std::string& hostName, int64_t httpPort) {
  core::ordered_json j;
  j["name"] = hostName;
  j["port"] = httpPort;
  j["type"] = kServiceType;
  j["version"] = core::kVersion;
  std::string s = core::encodeReply(j);
  s.pop_back();  // no line feed in a datagram
  return s;
}

std::vector<std::string> probeTargets() {
  std::vector<std::string> out = {"255.255.255.255", "192.168.0.255", "192.168.1.255", "192.168.31.255",
                                  "10.0.0.255"};
  // Networks such as 172.16.0.0/12 or 10.1.2.0/24 are reached through each own interface's
  // directed broadcast, once each.
  bool ok = false;
  std::set<std::string> seen(out.begin(), out.end());
  for (const auto& a : platform::ipv4Addresses(ok)) {
    if (a.loopback || a.broadcast.empty() || a.address.rfind("169.254.", 0) == 0) continue;
    if (seen.insert(a.broadcast).second) out.push_back(a.broadcast);
  }
  return out;
}

core::ordered_json peerJSON(const Peer& p) {
  core::ordered_json j;
  j["ip"] = p.ip;
  j["port"] = p.port;
  j["name"] = p.name;
  j["url"] = p.url;
  j["isSelf"] = p.isSelf;
  return j;
}

std::optional<std::vector<Peer>> discoverPeers(int64_t udpPort, const std::vector<std::string>* targets,
                                               std::chrono::milliseconds window) {
  std::vector<std::string> selfIPs = localIPs();
  std::set<std::string> self(selfIPs.begin(), selfIPs.end());
  std::string ownName = platform::hostName();
  std::vector<std::string> list = targets ? *targets : probeTargets();

  asio::io_context ioc;
  udp::socket sock(ioc);
  boost::system::error_code ec;
  sock.open(udp::v4(), ec);
  if (ec) return std::nullopt;
  sock.set_option(asio::socket_base::broadcast(true), ec);
  // Port 0 lets the system choose a free port. Replies come back to this same socket, because the
  // responder answers the sender's address.
  sock.bind(udp::endpoint(udp::v4(), 0), ec);
  if (ec) return std::nullopt;
  sock.non_blocking(true, ec);

  for (const auto& t : list) {
    auto addr = asio::ip::make_address_v4(t, ec);
    // A target that is not an IPv4 address is skipped; the others are still probed.
    if (ec) continue;
    udp::endpoint to(addr, static_cast<uint16_t>(udpPort));
    sock.send_to(asio::buffer(kPCProbe.data(), kPCProbe.size()), to, 0, ec);
    // A full send buffer gets one retry after a wait of at most 500 ms. Other send errors are
    // ignored, since one unreachable network must not end the pass.
    if (ec == asio::error::would_block && platform::waitWritable(sock.native_handle(), 500))
      sock.send_to(asio::buffer(kPCProbe.data(), kPCProbe.size()), to, 0, ec);
  }

  std::map<std::string, Peer> found;
  // The window starts after the last send, so slow sends do not shorten the time for replies.
  auto end = std::chrono::steady_clock::now() + window;
  char buf[1024];
  while (std::chrono::steady_clock::now() < end) {
    // Waits run in slices of up to 400 ms, and the end is tested only between them, so a pass can
    // overrun its window by about one slice.
    if (!platform::waitReadable(sock.native_handle(), 400)) continue;
    udp::endpoint from;
    size_t n = sock.receive_from(asio::buffer(buf), from, 0, ec);
    if (ec) continue;
    core::json j = core::parseWhole(std::string_view(buf, n));
    if (!j.is_object()) continue;
    std::string type, name;
    int64_t port = 0;
    if (!core::readString(j, "type", type) || !core::readString(j, "name", name) ||
        !core::readInt(j, "port", port))
      continue;
    if (type != kServiceType) continue;
    // A reply whose port is 0 gets 9420, the same default that Peer has.
    if (port == 0) port = 9420;
    Peer p;
    p.ip = from.address().to_string();
    p.port = port;
    p.name = name;
    p.url = "http://" + p.ip + ":" + std::to_string(port);
    // Either match is enough, so a reply from an address not in the local list still counts as
    // self when it carries this machine's host name.
    p.isSelf = self.count(p.ip) != 0 || name == ownName;
    // One machine may answer several broadcasts; the address and port key folds those replies into
    // one, yet keeps two services on different ports apart.
    found[p.ip + ":" + std::to_string(port)] = p;  // the last reply for a key wins
  }
  std::vector<Peer> out;
  for (auto& kv : found) out.push_back(std::move(kv.second));
  std::stable_sort(out.begin(), out.end(), [](const Peer& a, const Peer& b) { return a.ip < b.ip; });
  return out;
}

// The socket is opened on the thread that serves it: a socket cannot move between the I/O
// contexts of two threads on every system (Windows binds it to one completion port).
bool Responder::start() {
  std::promise<bool> opened;
  std::future<bool> ready = opened.get_future();
  // The promise is a local passed by reference. This works because start() stays blocked in get()
  // until the thread has set it.
  thread_ = std::jthread([this, &opened](std::stop_token st) { serveDiscovery(st, opened); });
  if (ready.get()) return true;
  // The thread returns by itself after a failure; joining it here leaves thread_ empty, so a later
  // stop() does nothing.
  thread_.join();
  return false;
}

void Responder::serveDiscovery(std::stop_token st, std::promise<bool>& opened) {
  asio::io_context ioc;
  udp::socket sock(ioc);
  boost::system::error_code ec;
  sock.open(udp::v4(), ec);
  if (!ec) sock.bind(udp::endpoint(udp::v4(), static_cast<uint16_t>(udpPort_)), ec);
  if (ec) {
    log_.logf("⚠ UDP {} 监听失败，自动发现不可用：{}", udpPort_, platform::errorText(ec));
    opened.set_value(false);
    return;
  }
  // Stored before the promise is set, so port() already gives the bound port when start() returns
  // true.
  port_ = sock.local_endpoint(ec).port();
  log_.logf("自动发现服务已启动（UDP {}）", udpPort_);
  sock.non_blocking(true, ec);
  const platform::NativeSocket native = sock.native_handle();
  opened.set_value(true);  // the last touch of opened: start() returns now
  char buf[512];
  while (!st.stop_requested()) {
    // The 250 ms limit bounds how long stop() waits on an idle socket.
    if (!platform::waitReadable(native, 250)) continue;
    udp::endpoint from;
    size_t n = sock.receive_from(asio::buffer(buf), from, 0, ec);
    if (ec) continue;
    std::string_view payload(buf, n);
    // The datagram must equal one of the probe texts byte for byte; anything else gets no answer.
    if (payload != kPhoneProbe && payload != kPCProbe) continue;
    std::string reply = discoveryReply(platform::hostName(), httpPort_.load());
    sock.send_to(asio::buffer(reply), from, 0, ec);
  }
}

void Responder::stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

}  // namespace discovery
