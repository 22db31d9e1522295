// Process-wide services on Linux: single instance, fatal messages, signals, heap and limits.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/process.hpp"

namespace platform {
namespace {

std::mutex fatalMu;
std::function<void(const std::string&)> fatalDialog;

}  // namespace

namespace {

// The user's runtime folder, where the lock and its channel live.
std::string runtimeFolder() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  return (dir && *dir) ? dir : tempDir();
}

// A later start's request and the running copy's answer on the channel.
constexpr char kShowAsk[] = "show\n";
constexpr char kShowDone[] = "ok\n";

// The channel beside the lock file: a Unix socket only this user may reach.
bool showAddress(sockaddr_un& addr) {
  const std::string path = runtimeFolder() + "/Velmo_QuillSafe_Server_ShowWindow";
  addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Waits until fd is ready for events, at most ms milliseconds.
bool waitFor(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  int rc;
  while ((rc = ::poll(&p, 1, ms)) < 0 && errno == EINTR) {
  }
  return rc == 1;
}

// Reads what the other end sends, up to n bytes or its end, waiting at most ms for each piece.
std::string readShort(int fd, size_t n, int ms) {
  std::string got;
  char buf[16];
  while (got.size() < n && waitFor(fd, POLLIN, ms)) {
    const ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

// One connection to the channel: a start of this user that asks to be shown.
void answerLaterStart(int fd, const std::function<void()>& onAsk) {
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid()) return;
  if (readShort(fd, sizeof kShowAsk - 1, 1000) != kShowAsk) return;
  onAsk();
  (void)::send(fd, kShowDone, sizeof kShowDone - 1, MSG_NOSIGNAL);
}

}  // namespace

bool ensureSingleInstance() {
  std::string path = runtimeFolder() + "/Velmo_QuillSafe_Server_SingleInstance";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;  // no lock to be had: run as the only copy
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    bool taken = errno == EWOULDBLOCK;
    ::close(fd);
    return taken;
  }
  // The descriptor stays open, and the lock held, until the process ends.
  return false;
}

void listenForLaterStarts(std::function<void()> onAsk) {
  sockaddr_un addr;
  if (!showAddress(addr)) return;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // This copy holds the lock, so a socket file there is one an ended copy left behind.
  (void)::unlink(addr.sun_path);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(addr.sun_path, 0600) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return;
  }
  // Kept for the life of the process, as the lock is.
  std::thread([fd, onAsk = std::move(onAsk)] {
    for (;;) {
      const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      answerLaterStart(c, onAsk);
      ::close(c);
    }
  }).detach();
}

bool askRunningCopyToShow(std::chrono::milliseconds patience) {
  sockaddr_un addr;
  if (!showAddress(addr)) return false;
  const auto until = std::chrono::steady_clock::now() + patience;
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      // The running copy answers once its window has been asked to come up.
      const bool asked = ::send(fd, kShowAsk, sizeof kShowAsk - 1, MSG_NOSIGNAL) == sizeof kShowAsk - 1 &&
                         readShort(fd, sizeof kShowDone - 1, 2000) == kShowDone;
      ::close(fd);
      return asked;
    }
    ::close(fd);
    // A copy still starting has no listener yet (the socket is missing, or nobody accepts).
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void setFatalDialog(std::function<void(const std::string&)> dialog) {
  std::lock_guard lk(fatalMu);
  fatalDialog = std::move(dialog);
}

void showFatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::function<void(const std::string&)> dialog;
  {
    std::lock_guard lk(fatalMu);
    dialog = fatalDialog;
  }
  if (dialog) dialog(message);
}

void setConsoleUTF8() {}  // Linux terminals take UTF-8 as it comes

void useConsole() {}

bool errorsWatched() {
  if (::isatty(STDERR_FILENO) == 1) return true;
  // A service's standard error is the journal when JOURNAL_STREAM names that very stream
  // ("device:inode"); a child that inherited the variable with other streams is not.
  const char* js = std::getenv("JOURNAL_STREAM");
  struct stat st {};
  if (!js || ::fstat(STDERR_FILENO, &st) != 0) return false;
  unsigned long long dev = 0, ino = 0;
  return std::sscanf(js, "%llu:%llu", &dev, &ino) == 2 && dev == static_cast<unsigned long long>(st.st_dev) &&
         ino == static_cast<unsigned long long>(st.st_ino);
}

std::vector<std::string> programArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + std::min(argc, 1), argv + argc);
}

std::string executablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

void exitNow(int status) { ::_exit(status); }

long processId() { return static_cast<long>(::getpid()); }

void blockTerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A peer that goes away mid-reply must not kill the process.
  ::signal(SIGPIPE, SIG_IGN);
}

int waitForTerminationSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string tempDir() {
  const char* t = std::getenv("TMPDIR");
  return (t && *t) ? t : "/tmp";
}

std::tm localTime(std::time_t t) {
  std::tm out{};
  ::localtime_r(&t, &out);
  return out;
}

long utcOffsetSeconds(std::time_t t) {
  std::tm lt{};
  ::localtime_r(&t, &lt);
  return lt.tm_gmtoff;
}

void limitHeapPools() {
  (void)::mallopt(M_ARENA_MAX, 2);
  // Large buffers (request bodies, replies) straight from the system and back to it when
  // freed, rather than left in the heap where smaller pieces then keep them resident.
  (void)::mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

void releaseFreeMemory() { (void)::malloc_trim(0); }

int64_t raiseOpenFileLimit() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
  }
  return rl.rlim_cur == RLIM_INFINITY ? INT64_MAX : static_cast<int64_t>(rl.rlim_cur);
}

}  // namespace platform
