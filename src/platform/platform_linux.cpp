// Linux implementation of the platform layer: POSIX calls only.
#include "platform/platform.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace platform {
namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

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

std::string executablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

void exitNow(int status) { ::_exit(status); }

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

void beep() {}

FileInfo statPath(const std::string& path) {
  struct stat st {};
  FileInfo fi;
  if (::stat(path.c_str(), &st) != 0) return fi;
  fi.exists = true;
  fi.isDir = S_ISDIR(st.st_mode);
  fi.size = st.st_size;
  fi.mtimeMs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  return fi;
}

std::error_code makeDirs(const std::string& path) {
  if (path.empty()) return {};
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    cur = path.substr(0, pos);
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return lastError();
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return lastError();
  if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

std::error_code renameReplace(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return lastError();
  return {};
}

std::error_code removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return lastError();
  return {};
}

std::error_code syncDir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return lastError();
  std::error_code ec;
  if (::fsync(fd) != 0) ec = lastError();
  ::close(fd);
  return ec;
}

std::optional<std::string> readFile(const std::string& path, std::error_code* ecOut) {
  std::error_code ec;
  File f = File::openRead(path, ec);
  if (ec) {
    if (ecOut) *ecOut = ec;
    return std::nullopt;
  }
  std::string out;
  int64_t off = 0;
  char buf[65536];
  for (;;) {
    int64_t n = f.pread(buf, sizeof buf, off, ec);
    if (n < 0) {
      if (ecOut) *ecOut = ec;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    off += n;
  }
  return out;
}

std::error_code writeFile(const std::string& path, std::string_view data, bool sync) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return lastError();
  std::error_code ec;
  {
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return lastError();
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    if (sync && ::fsync(fd) != 0) ec = lastError();
  }
  return ec;
}

std::error_code writeFileDurable(const std::string& path, std::string_view data) {
  std::string tmp = path + ".tmp";
  if (auto ec = writeFile(tmp, data, true)) return ec;
  if (auto ec = renameReplace(tmp, path)) return ec;
  auto slash = path.rfind('/');
  return syncDir(slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash)));
}

File::~File() { close(); }

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void File::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

File File::openReadWrite(const std::string& path, std::error_code& ec) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ec = fd < 0 ? lastError() : std::error_code{};
  return File(fd);
}

File File::openRead(const std::string& path, std::error_code& ec) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ec = fd < 0 ? lastError() : std::error_code{};
  return File(fd);
}

File File::openAppend(const std::string& path, std::error_code& ec) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  ec = fd < 0 ? lastError() : std::error_code{};
  return File(fd);
}

std::error_code File::truncate(int64_t size) {
  if (::ftruncate(fd_, size) != 0) return lastError();
  return {};
}

std::error_code File::pwriteAll(const void* data, size_t len, int64_t offset) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = ::pwrite(fd_, p, len, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return lastError();
    }
    p += n;
    len -= static_cast<size_t>(n);
    offset += n;
  }
  return {};
}

int64_t File::pread(void* data, size_t len, int64_t offset, std::error_code& ec) {
  for (;;) {
    ssize_t n = ::pread(fd_, data, len, offset);
    if (n < 0 && errno == EINTR) continue;
    ec = n < 0 ? lastError() : std::error_code{};
    return n;
  }
}

std::error_code File::appendAll(std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return lastError();
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

std::error_code File::sync() {
  if (::fsync(fd_) != 0) return lastError();
  return {};
}

void File::startWriteback(int64_t offset, int64_t len) {
  ::sync_file_range(fd_, offset, len, SYNC_FILE_RANGE_WRITE);
}

std::error_code File::setMtimeMs(int64_t ms) {
  struct timespec ts[2];
  ts[0].tv_sec = 0;
  ts[0].tv_nsec = UTIME_OMIT;
  ts[1].tv_sec = ms / 1000;
  ts[1].tv_nsec = (ms % 1000) * 1000000;
  if (ts[1].tv_nsec < 0) {
    ts[1].tv_sec -= 1;
    ts[1].tv_nsec += 1000000000;
  }
  if (::futimens(fd_, ts) != 0) return lastError();
  return {};
}

int64_t File::size(std::error_code& ec) const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    ec = lastError();
    return -1;
  }
  ec = {};
  return st.st_size;
}

bool waitReadable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    return r != 0;  // an error also wakes the caller, whose read then reports it
  }
}

bool waitWritable(int fd, int timeoutMs) {
  pollfd p{fd, POLLOUT, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    return r != 0;
  }
}

}  // namespace platform
