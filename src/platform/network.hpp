// Network: the machine's IPv4 interfaces and waits on native sockets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// A socket as the system names it (what the networking library's native_handle() gives).
#ifdef _WIN32
using NativeSocket = std::uintptr_t;  // SOCKET
#else
using NativeSocket = int;
#endif

struct InterfaceAddress {
  std::string address;    // dotted IPv4
  std::string broadcast;  // directed broadcast from address and netmask
  bool loopback = false;
};
// IPv4 addresses of the machine's interfaces in the order the system lists them.
std::vector<InterfaceAddress> ipv4Addresses(bool& ok);

// Prepares a socket that will listen: its port is taken again at once after a restart, and a
// port another program listens on is refused (Windows' address reuse would share it instead).
// Returns 0 or the system's error.
int claimListenPort(NativeSocket s);

// Waits until a socket is readable (or writable); false when the time runs out first.
bool waitReadable(NativeSocket s, int timeoutMs);
bool waitWritable(NativeSocket s, int timeoutMs);
// Whether the peer of a connected socket has closed it or the connection broke (nothing is
// read from it).
bool peerGone(NativeSocket s);
// The pending error of a socket (SO_ERROR), cleared by reading it; 0 when there is none.
int takeSocketError(NativeSocket s);

}  // namespace platform
