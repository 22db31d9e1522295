// Network on Linux: interface addresses from getifaddrs, socket waits with poll.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/network.hpp"

namespace platform {

// Answers questions about native sockets with poll and socket options, and lists IPv4 addresses
// from getifaddrs. The functions share no state. The waits restart when a signal interrupts them,
// and report errors as ready so that the caller's next socket call meets them.
bool peerGone(NativeSocket fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  int r;
  do {
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return false;
  // A peer that has shut down its sending side counts as gone, even if unread bytes remain.
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
  char c;
  // Peeking leaves the byte for the real reader; a result of 0 means end of stream.
  ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// Must run before bind to have its effect.
int claimListenPort(NativeSocket fd) {
  const int on = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 ? 0 : errno;
}

bool waitReadable(NativeSocket fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    return r != 0;  // an error also wakes the caller, whose read then reports it
  }
}

bool waitWritable(NativeSocket fd, int timeoutMs) {
  pollfd p{fd, POLLOUT, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    return r != 0;
  }
}

int takeSocketError(NativeSocket fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

std::vector<InterfaceAddress> ipv4Addresses(bool& ok) {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    ok = false;
    return out;
  }
  ok = true;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // An interface without an address has a null ifa_addr.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    auto* sin = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    InterfaceAddress ia;
    char buf[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
    ia.address = buf;
    ia.loopback = (a->ifa_flags & IFF_LOOPBACK) || (ntohl(sin->sin_addr.s_addr) >> 24) == 127;
    if (a->ifa_netmask) {
      uint32_t mask = reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr;
      in_addr b{};
      b.s_addr = sin->sin_addr.s_addr | ~mask;
      ::inet_ntop(AF_INET, &b, buf, sizeof buf);
      ia.broadcast = buf;
    }
    out.push_back(std::move(ia));
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace platform
