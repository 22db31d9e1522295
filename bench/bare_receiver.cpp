// qs-bench-bare: the least an HTTP receiver of durable files can do, as a reference for B2.
//
//   qs-bench-bare --port P --dir D
//
// One connection at a time, blocking reads, one thread. POST /api/check is answered with its
// own body (the client then uploads every item it listed); each POST /api/upload body is
// written to a new ".part" file in D, fsync'd, renamed to its final name, D fsync'd (the name
// is on the disk before the answer, as the service promises) and answered; GET
// /api/ping answers the count. No hashing, no manifest, no locks, no log: what is left is the
// HTTP round trip and the disk, the same create + write + fsync + rename + folder fsync as the
// write loop.
// Listens on 127.0.0.1 only. Runs until killed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "qs-bench-bare: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

std::string arg(int argc, char** argv, const char* name) {
  for (int i = 0; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  return {};
}

std::string reply(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

bool sendAll(int fd, const std::string& s) {
  for (size_t done = 0; done < s.size();) {
    ssize_t k = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    done += static_cast<size_t>(k);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int port = std::atoi(arg(argc, argv, "--port").c_str());
  const std::string dir = arg(argc, argv, "--dir");
  if (port <= 0 || dir.empty()) {
    std::fprintf(stderr, "usage: qs-bench-bare --port P --dir D\n");
    return 2;
  }
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (ls < 0) die("socket");
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind");
  if (::listen(ls, 16) != 0) die("listen");

  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) die("open " + dir);
  std::vector<char> body;
  long long files = 0;
  for (;;) {
    int c = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      die("accept");
    }
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string in;
    char buf[4096];
    for (;;) {
      size_t end;
      bool closed = false;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          closed = true;
          break;
        }
        in.append(buf, static_cast<size_t>(n));
      }
      if (closed) break;
      const std::string head = in.substr(0, end);
      in.erase(0, end + 4);
      size_t length = 0;
      for (const char* key : {"\r\nContent-Length:", "\r\ncontent-length:"})
        if (auto p = head.find(key); p != std::string::npos)
          length = std::strtoull(head.c_str() + p + std::strlen(key), nullptr, 10);
      if (body.size() < length) body.resize(length);
      size_t got = std::min(length, in.size());
      std::memcpy(body.data(), in.data(), got);
      in.erase(0, got);
      while (got < length) {
        ssize_t n = ::recv(c, body.data() + got, length - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          closed = true;
          break;
        }
        got += static_cast<size_t>(n);
      }
      if (closed) break;

      std::string out;
      const std::string line = head.substr(0, head.find("\r\n"));
      if (line.find(" /api/check") != std::string::npos) {
        out = reply(std::string(body.data(), length));
      } else if (line.find(" /api/upload") != std::string::npos) {
        const std::string final = dir + "/f_" + std::to_string(files) + ".jpg", part = final + ".part";
        int fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) die("open " + part);
        for (size_t w = 0; w < length;) {
          ssize_t k = ::pwrite(fd, body.data() + w, length - w, static_cast<off_t>(w));
          if (k < 0 && errno == EINTR) continue;
          if (k <= 0) die("write " + part);
          w += static_cast<size_t>(k);
        }
        if (::fsync(fd) != 0) die("fsync " + part);
        ::close(fd);
        if (::rename(part.c_str(), final.c_str()) != 0) die("rename " + part);
        if (::fsync(dirFd) != 0) die("fsync " + dir);
        ++files;
        out = reply("{\"ok\":true,\"received\":" + std::to_string(length) + "}");
      } else {
        out = reply("{\"ok\":true,\"fileCount\":" + std::to_string(files) + "}");
      }
      if (!sendAll(c, out)) break;
    }
    ::close(c);
  }
}
