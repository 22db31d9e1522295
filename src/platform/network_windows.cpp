// Network on Windows: interface addresses from GetAdaptersAddresses, socket waits with WSAPoll.
// winsock2.h comes before the rest.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on

#include <vector>

#include "platform/network.hpp"

namespace platform {
namespace {

// Answers questions about Winsock sockets and lists the IPv4 addresses of adapters that are up.
// Both waits and the peer check go through one single-socket poll, which passes on WSAPoll's
// result: negative on error, 0 on timeout, positive when an event is set. The waits treat an error
// as ready, while the peer check treats it as no sign of a closed connection.
int pollOne(NativeSocket s, short events, int timeoutMs, short& revents) {
  WSAPOLLFD p{};
  p.fd = static_cast<SOCKET>(s);
  p.events = events;
  const int r = ::WSAPoll(&p, 1, timeoutMs);
  revents = p.revents;
  return r;
}

}  // namespace

bool peerGone(NativeSocket s) {
  short revents = 0;
  if (pollOne(s, POLLRDNORM, 0, revents) <= 0) return false;
  if (revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
  char c;
  // The poll above reported the socket readable, and peeking leaves the byte in place for the real
  // reader.
  const int n = ::recv(static_cast<SOCKET>(s), &c, 1, MSG_PEEK);
  return n == 0 || (n < 0 && ::WSAGetLastError() != WSAEWOULDBLOCK);
}

// Call before bind; the option then keeps other sockets from binding the same port, even with
// SO_REUSEADDR.
int claimListenPort(NativeSocket s) {
  // Windows lets a port in TIME_WAIT be bound again anyway.
  const BOOL on = TRUE;
  return ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) == 0
             ? 0
             : ::WSAGetLastError();
}

bool waitReadable(NativeSocket s, int timeoutMs) {
  short revents = 0;
  return pollOne(s, POLLRDNORM, timeoutMs, revents) != 0;  // an error also wakes the caller
}

bool waitWritable(NativeSocket s, int timeoutMs) {
  short revents = 0;
  return pollOne(s, POLLWRNORM, timeoutMs, revents) != 0;
}

int takeSocketError(NativeSocket s) {
  int err = 0;
  int len = sizeof err;
  if (::getsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
    return ::WSAGetLastError();
  return err;
}

std::vector<InterfaceAddress> ipv4Addresses(bool& ok) {
  std::vector<InterfaceAddress> out;
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG r = ERROR_BUFFER_OVERFLOW;
  // On overflow the call stores the needed size in size, and the next round grows buf to it.
  // Adapters can change between calls, so one retry may not be enough.
  for (int tries = 0; tries < 4 && r == ERROR_BUFFER_OVERFLOW; ++tries) {
    buf.resize(size);
    r = ::GetAdaptersAddresses(AF_INET, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()),
                               &size);
  }
  if (r == ERROR_NO_DATA) {
    ok = true;
    return out;
  }
  // Also reached when the buffer was still too small after the fourth try.
  if (r != NO_ERROR) {
    ok = false;
    return out;
  }
  ok = true;
  // The list's nodes and addresses lie inside buf, which must stay unchanged during the walk.
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp) continue;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      if (!u->Address.lpSockaddr || u->Address.lpSockaddr->sa_family != AF_INET) continue;
      const auto* sin = reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr);
      const uint32_t addr = ntohl(sin->sin_addr.s_addr);
      char text[INET_ADDRSTRLEN];
      InterfaceAddress ia;
      ::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
      ia.address = text;
      ia.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK || (addr >> 24) == 127;
      const unsigned prefix = u->OnLinkPrefixLength;
      if (prefix <= 32) {
        const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
        in_addr b{};
        b.s_addr = htonl(addr | ~mask);
        ::inet_ntop(AF_INET, &b, text, sizeof text);
        ia.broadcast = text;
      }
      out.push_back(std::move(ia));
    }
  }
  return out;
}

}  // namespace platform
