/*
 * Tests both halves of UDP discovery: the responder that answers probes and the prober that
 * collects the replies. The first tests run on loopback, with UdpPeer standing in for the other
 * side, so each datagram is under the test's control. The last one runs two real services in
 * separate network namespaces and asks each over HTTP which peers it sees.
 */
#include "discovery/discovery.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/ip/udp.hpp>
#include <filesystem>
#include <future>
#include <thread>

#include "platform/network.hpp"
#include "platform/process.hpp"
#include "platform/programs.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;
namespace asio = boost::asio;
using udp = asio::ip::udp;
namespace fs = std::filesystem;

namespace {

// A blocking loopback socket on a port the system picks. ioc is declared before sock because sock
// is constructed from it.
struct UdpPeer {
  asio::io_context ioc;
  udp::socket sock{ioc, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  int port() { return sock.local_endpoint().port(); }
  void sendTo(int port, const std::string& payload) {
    sock.send_to(asio::buffer(payload),
                 udp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)));
  }
  // The next datagram within the time, with its sender.
  std::optional<std::string> receive(std::chrono::milliseconds limit, udp::endpoint* from = nullptr) {
    // Waiting for readability first puts the time limit on a receive_from that would otherwise
    // block forever. Running out of time gives nullopt, which the tests use to prove silence.
    if (!platform::waitReadable(sock.native_handle(), static_cast<int>(limit.count()))) return std::nullopt;
    char buf[2048];
    udp::endpoint f;
    size_t n = sock.receive_from(asio::buffer(buf), f);
    if (from) *from = f;
    return std::string(buf, n);
  }
};

}  // namespace

TEST(Discovery, ResponderAnswersExactProbesOnly) {
  qstest::TestService s;
  int udpPort = s.srv().responder().port();
  ASSERT_GT(udpPort, 0);
  UdpPeer p;
  // Built as text and not parsed, so key order and spacing of the reply are checked too.
  // quoteString escapes whatever the host name contains.
  std::string want = "{\"name\":" + core::quoteString(platform::hostName()) +
                     ",\"port\":" + std::to_string(s.port()) +
                     ",\"type\":\"quillsafe-server\",\"version\":\"9.0.0\"}";
  // The repeated probe shows that a second identical request is answered again.
  for (const char* probe : {"QUILLSAFE_DISCOVER_V1", "LANPC_DISCOVER_V1", "LANPC_DISCOVER_V1"}) {
    p.sendTo(udpPort, probe);
    EXPECT_EQ(p.receive(2s), want) << probe;
    EXPECT_FALSE(p.receive(100ms)) << "exactly one reply";
  }
  // Near misses: a trailing newline, a trailing NUL (the literal has 21 characters, so length 22
  // takes in its terminator), a trailing space, lower case, and 600 bytes of filler. Each must be
  // met with silence.
  for (std::string probe :
       {std::string("LANPC_DISCOVER_V1\n"), std::string("QUILLSAFE_DISCOVER_V1", 22),
        std::string("LANPC_DISCOVER_V1 "), std::string("lanpc_discover_v1"), std::string(600, 'x')}) {
    p.sendTo(udpPort, probe);
    EXPECT_FALSE(p.receive(300ms)) << probe.size();
  }
  EXPECT_NE(s.logText().find("自动发现服务已启动（UDP 0）"), std::string::npos);
}

TEST(Discovery, ResponderPortTakenIsLoggedAndTheServiceRuns) {
  UdpPeer holder;
  qstest::TempDir d;
  app::ServiceOptions so;
  so.cfg.httpPort = 0;
  so.cfg.udpPort = holder.port();
  so.exeDir = d.path();
  so.saveDir = d / "save";
  so.logPath = d / "server.log";
  std::filesystem::create_directories(so.saveDir);
  // Bind the same port on the wildcard address too, so the responder's bind fails.
  asio::io_context ioc;
  // Stays open to the end of the test, so the port is taken for as long as the server runs.
  udp::socket wild(ioc, udp::endpoint(udp::v4(), static_cast<uint16_t>(holder.port() + 1)));
  so.cfg.udpPort = wild.local_endpoint().port();
  app::Server srv(so);
  std::string err;
  // start must succeed although the UDP port is taken: losing discovery does not stop the HTTP
  // service.
  ASSERT_TRUE(srv.start(err));
  srv.serve();
  EXPECT_NE(qstest::readFile(d / "server.log")
                .find("⚠ UDP " + std::to_string(so.cfg.udpPort) + " 监听失败，自动发现不可用："),
            std::string::npos);
  EXPECT_EQ(qstest::Client(srv.port()).get("/api/ping").status, 200);
  srv.stop();
}

TEST(Discovery, ProberReadsRepliesByTheRules) {
  UdpPeer fake;
  std::vector<std::string> targets{"127.0.0.1", "not-an-address"};
  // discoverPeers blocks for its whole 800 ms, so it runs on another thread while this one plays
  // the responder. The future is declared after fake and targets, and its destructor waits for the
  // thread, so a failed ASSERT cannot leave the thread with dangling references.
  auto pass =
      std::async(std::launch::async, [&] { return discovery::discoverPeers(fake.port(), &targets, 800ms); });
  udp::endpoint prober;
  auto probe = fake.receive(2s, &prober);
  ASSERT_EQ(probe, "LANPC_DISCOVER_V1");
  // Answers go to the address the probe came from, so receive must have filled in prober first.
  auto reply = [&](const std::string& s) { fake.sock.send_to(asio::buffer(s), prober); };
  reply(R"({"type":"QuillSafe-Server","name":"x","port":1111})");        // case differs: ignored
  reply("not json");                                                     // ignored
  reply(R"({"type":"quillsafe-server","name":"other","port":"x"})");     // wrong type: ignored
  reply(R"({"type":"quillsafe-server","name":"other","version":"1"})");  // no port: 9420
  reply(R"({"type":"quillsafe-server","name":"n2","port":5555})");
  reply(R"({"type":"quillsafe-server","name":"n3","port":5555})");  // same key: last wins
  // Keys match in any case, unlike the type's value, which was refused above for its capitals.
  reply(R"({"TYPE":"quillsafe-server","Name":)" + core::quoteString(platform::hostName()) +
        R"(,"port":7777})");
  auto peers = pass.get();
  ASSERT_TRUE(peers);
  // Seven replies were sent: three are ignored, and two of the other four share address and port,
  // which leaves ports 9420, 5555 and 7777.
  ASSERT_EQ(peers->size(), 3u);
  std::map<int64_t, discovery::Peer> byPort;
  for (auto& p : *peers) byPort[p.port] = p;
  EXPECT_EQ(byPort[9420].name, "other");
  EXPECT_EQ(byPort[9420].url, "http://127.0.0.1:9420");
  EXPECT_FALSE(byPort[9420].isSelf);
  EXPECT_EQ(byPort[5555].name, "n3");
  EXPECT_TRUE(byPort[7777].isSelf);  // its name is this machine's
  EXPECT_EQ(discovery::peerJSON(byPort[5555]).dump(),
            R"({"ip":"127.0.0.1","port":5555,"name":"n3","url":"http://127.0.0.1:5555","isSelf":false})");
}

TEST(Discovery, NobodyAnsweringGivesAnEmptyListAfterTwoSeconds) {
  UdpPeer unused;  // a port nobody answers on
  int port = unused.port();
  auto start = std::chrono::steady_clock::now();
  // Called without targets or a limit, so this covers the defaults. The socket above holds the
  // port but never replies.
  auto peers = discovery::discoverPeers(port);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(peers);
  EXPECT_TRUE(peers->empty());
  // The lower bound shows that the pass waits out its window even when nothing comes in; the upper
  // one leaves slack for a loaded machine.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 3500ms);
}

TEST(Discovery, LocalIPsAndTargets) {
  for (const auto& ip : discovery::localIPs()) {
    EXPECT_NE(ip.rfind("127.", 0), 0u) << ip;
    EXPECT_NE(ip.rfind("169.254.", 0), 0u) << ip;
  }
  auto targets = discovery::probeTargets();
  ASSERT_GE(targets.size(), 5u);
  // The first five targets are fixed, in this order; more may follow, depending on the machine.
  EXPECT_EQ(std::vector<std::string>(targets.begin(), targets.begin() + 5),
            (std::vector<std::string>{"255.255.255.255", "192.168.0.255", "192.168.1.255", "192.168.31.255",
                                      "10.0.0.255"}));
  std::set<std::string> unique(targets.begin(), targets.end());
  EXPECT_EQ(unique.size(), targets.size()) << "each address once";
}

// Two machines, each in a network namespace of its own with its own host name, joined by a veth
// pair on a network outside the fixed probe targets.
TEST(Discovery, PeersAcrossTwoHosts) {
#ifdef _WIN32
  GTEST_SKIP() << "needs Linux network namespaces (the Windows copy is discovered from the Linux side)";
#else
  if (getuid() != 0 || !qstest::haveLanAddress()) GTEST_SKIP() << "needs the test script's namespace";
  qstest::TempDir progA, progB, runA, runB;
  std::string exeA = qstest::copyBinary(progA.path()), exeB = qstest::copyBinary(progB.path());
  auto host = [](const std::string& name, const std::string& ifname, const std::string& addr,
                 const std::string& exe, const std::string& dir) {
    return "hostname " + name + "; while ! ip link show " + ifname +
           " >/dev/null 2>&1; do sleep 0.05; done; ip link set lo up; ip addr add " + addr + "/24 dev " +
           ifname + "; ip link set " + ifname + " up; ip route add default dev " + ifname + "; exec " + exe +
           " -dir " + dir + "/save";
  };
  qstest::Proc a({"/usr/bin/unshare", "--net", "--uts", "/bin/sh", "-c",
                  host("qs-host-a", "qsa0", "172.20.5.1", exeA, progA.path())},
                 progA.path(), {{"XDG_RUNTIME_DIR", runA.path()}});
  qstest::Proc b({"/usr/bin/unshare", "--net", "--uts", "/bin/sh", "-c",
                  host("qs-host-b", "qsb0", "172.20.5.2", exeB, progB.path())},
                 progB.path(), {{"XDG_RUNTIME_DIR", runB.path()}});
  // Move the interfaces only once both hosts have entered their own namespaces.
  auto ownNet = fs::read_symlink("/proc/self/ns/net");
  for (pid_t pid : {a.pid(), b.pid()}) {
    std::error_code ec;
    // Polls for up to 200 rounds of 20 ms, about 4 s per host. An unreadable link counts as not
    // ready yet.
    for (int i = 0;
         i < 200 && (fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/net", ec) == ownNet || ec); ++i)
      std::this_thread::sleep_for(20ms);
  }
  // The pair is created in the test's own namespace, then each end is handed to one host, which
  // releases that host's waiting script.
  ASSERT_EQ(
      platform::runProgram({"ip", "link", "add", "qsa0", "type", "veth", "peer", "name", "qsb0"}).exitCode,
      0);
  ASSERT_EQ(platform::runProgram({"ip", "link", "set", "qsa0", "netns", std::to_string(a.pid())}).exitCode,
            0);
  ASSERT_EQ(platform::runProgram({"ip", "link", "set", "qsb0", "netns", std::to_string(b.pid())}).exitCode,
            0);
  auto get = [](pid_t pid, const std::string& path) {
    return platform::runProgram({"nsenter", "-t", std::to_string(pid), "-n", "curl", "-s", "-m", "10",
                                 "http://127.0.0.1:9420" + path});
  };
  // Both services must be answering before either looks for the other.
  for (pid_t pid : {a.pid(), b.pid()}) {
    // Running out of tries is not reported here; the assertions on the peer lists below would fail
    // instead.
    for (int i = 0; i < 100; ++i) {
      auto r = get(pid, "/api/ping");
      if (r.exitCode == 0 && !r.output.empty()) break;
      std::this_thread::sleep_for(100ms);
    }
  }
  auto peersOf = [&](pid_t pid) {
    auto r = get(pid, "/api/peers");
    // A failed curl gives a null value and unreadable output a discarded one, so the is_object
    // check catches both.
    return r.exitCode == 0 ? core::json::parse(r.output, nullptr, false) : core::json();
  };
  auto ja = peersOf(a.pid());
  ASSERT_TRUE(ja.is_object()) << a.stderrText();
  EXPECT_EQ(ja["ok"], true);
  std::map<std::string, core::json> seen;
  // Indexed by address, so the checks do not depend on the order of the list.
  for (auto& p : ja["peers"]) seen[p["ip"]] = p;
  ASSERT_TRUE(seen.count("172.20.5.2")) << ja.dump();
  EXPECT_EQ(seen["172.20.5.2"]["name"], "qs-host-b");
  EXPECT_EQ(seen["172.20.5.2"]["isSelf"], false);
  EXPECT_EQ(seen["172.20.5.2"]["url"], "http://172.20.5.2:9420");
  ASSERT_TRUE(seen.count("172.20.5.1")) << ja.dump();
  // A host also finds itself, and the entry must be marked as such.
  EXPECT_EQ(seen["172.20.5.1"]["isSelf"], true);
  auto jb = peersOf(b.pid());
  bool bSeesA = false;
  // One entry has to meet all three conditions; other peers in the list do no harm.
  for (auto& p : jb["peers"])
    bSeesA |= p["ip"] == "172.20.5.1" && p["isSelf"] == false && p["name"] == "qs-host-a";
  EXPECT_TRUE(bSeesA) << jb.dump();
#endif
}
