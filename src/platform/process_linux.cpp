// Process-wide services on Linux: single instance, fatal messages, signals, heap and limits.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/process.hpp"

namespace platform {
namespace {

std::mutex fatalMu;
std::function<void(const std::string&)> fatalDialog;

}  // namespace

bool ensureSingleInstance() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  std::string base = (dir && *dir) ? dir : tempDir();
  std::string path = base + "/Velmo_QuillSafe_Server_SingleInstance";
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

void listenForLaterStarts(std::function<void()>) {}

bool askRunningCopyToShow(std::chrono::milliseconds) { return false; }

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
