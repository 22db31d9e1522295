// Linux implementation of the platform layer: POSIX calls only.
#include "platform/platform.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace platform {
namespace {

// Wraps Linux system calls behind the portable platform interface: process control, file access,
// child programs, desktop helpers and network queries. Failed calls mostly surface as an
// error_code built from errno, which has to be read before another call can overwrite it;
// elsewhere an empty value, a bool or a result struct carries the failure. File owns one
// descriptor, and the path-based helpers build on it or on raw calls. The desktop functions are
// layered: a program is looked up on PATH, then spawned with or without waiting. The fatal dialog
// is state shared between threads, guarded by a mutex.
std::error_code lastError() { return {errno, std::generic_category()}; }

std::mutex fatalMu;
std::function<void(const std::string&)> fatalDialog;

}  // namespace

// The kernel ties the flock to the open descriptor, so it disappears even when the process crashes
// and a leftover lock file blocks nobody. O_CLOEXEC keeps spawned programs from inheriting the
// descriptor and holding the lock after this process has ended.
bool ensureSingleInstance() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  std::string base = (dir && *dir) ? dir : tempDir();
  std::string path = base + "/Velmo_QuillSafe_Server_SingleInstance";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;  // no lock to be had: run as the only copy
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // errno is saved before close() can change it. Only EWOULDBLOCK means another copy holds the
    // lock; other failures, such as a file system without locking, let this copy run.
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

// Standard error is written and flushed first, so the message is out even when no dialog is
// installed or the dialog blocks.
void showFatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::function<void(const std::string&)> dialog;
  {
    // The callback is copied under the lock and called after it is released, so a slow dialog
    // holds up nobody and may itself call setFatalDialog() without deadlocking.
    std::lock_guard lk(fatalMu);
    dialog = fatalDialog;
  }
  if (dialog) dialog(message);
}

void setConsoleUTF8() {}  // Linux terminals take UTF-8 as it comes

std::string executablePath() {
  char buf[PATH_MAX];
  // readlink() does not add a terminating zero, so the string below is built from the returned
  // length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

// _exit() skips atexit handlers, static destructors and stdio flushing, so buffered output has to
// be flushed beforehand.
void exitNow(int status) { ::_exit(status); }

long processId() { return static_cast<long>(::getpid()); }

// New threads inherit the signal mask of the thread that creates them, which is why blocking here,
// before other threads start, covers them too. The signals then stay pending until
// waitForTerminationSignal() collects them.
void blockTerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A peer that goes away mid-reply must not kill the process.
  ::signal(SIGPIPE, SIG_IGN);
}

// sigwait() needs these signals to be blocked already; otherwise their default action could end
// the process before it returns. The set must match the one in blockTerminationSignals().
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
  // Zero-filled and passed one byte short, so the name is terminated even if gethostname() cuts it
  // off.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

// An empty TMPDIR is treated like an unset one.
std::string tempDir() {
  const char* t = std::getenv("TMPDIR");
  return (t && *t) ? t : "/tmp";
}

std::tm localTime(std::time_t t) {
  std::tm out{};
  ::localtime_r(&t, &out);
  return out;
}

// The offset is taken at t rather than now, so in a zone with daylight saving a summer and a
// winter instant give different results.
long utcOffsetSeconds(std::time_t t) {
  std::tm lt{};
  ::localtime_r(&t, &lt);
  return lt.tm_gmtoff;
}

void beep() {}

// Follows symbolic links, so a dangling link is reported as not existing. Any stat() failure,
// including a lack of permission, leaves exists unset.
FileInfo statPath(const std::string& path) {
  struct stat st {};
  FileInfo fi;
  if (::stat(path.c_str(), &st) != 0) {
    // ENOTDIR means a parent part of the path is something other than a directory, as with "a/b"
    // where "a" is a regular file. That differs from a path that is merely missing.
    fi.blocked = errno == ENOTDIR;
    return fi;
  }
  fi.exists = true;
  fi.isDir = S_ISDIR(st.st_mode);
  fi.size = st.st_size;
  // Nanoseconds are cut down to whole milliseconds: 5 s and 250999999 ns give 5250.
  fi.mtimeMs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  return fi;
}

// Creates each missing parent in turn, then the directory itself. An empty path succeeds without
// doing anything.
std::error_code makeDirs(const std::string& path) {
  if (path.empty()) return {};
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 steps over a leading slash. For "/a/b" the prefixes tried are "/a"
    // and then "/a/b", where npos makes substr() take the whole path and ends the loop.
    pos = path.find('/', pos + 1);
    cur = path.substr(0, pos);
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return lastError();
  }
  // EEXIST above is also returned when a plain file has the name, so the final path is checked to
  // be a directory.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return lastError();
  if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

// rename() swaps the target in one step, so readers see either the old file or the new one. Both
// paths must be on the same file system.
std::error_code renameReplace(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return lastError();
  return {};
}

std::error_code removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return lastError();
  return {};
}

std::error_code setMode(const std::string& path, unsigned mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return lastError();
  return {};
}

// Syncing a directory makes changes to its entries, such as a rename or a new file, survive a
// power loss; syncing the file alone does not promise that.
std::error_code syncDir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return lastError();
  std::error_code ec;
  if (::fsync(fd) != 0) ec = lastError();
  ::close(fd);
  return ec;
}

// Reads until pread() returns 0 instead of trusting a size taken beforehand, so files that report
// size 0 or grow meanwhile are still read. A failure midway discards what was read. ecOut may be
// null and is written only on failure.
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

// Truncates the target in place, so a failure midway leaves a partial file; writeFileDurable() is
// the variant that keeps the old content until the new is complete.
std::error_code writeFile(const std::string& path, std::string_view data, bool sync) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return lastError();
  std::error_code ec;
  {
    // Closes the descriptor on each way out of the block. The error is captured before the
    // destructor runs, so close() cannot replace it.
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
      // write() may accept less than asked. If it takes 4 of 10 bytes, the next round writes the
      // remaining 6.
      p += n;
      left -= static_cast<size_t>(n);
    }
    if (sync && ::fsync(fd) != 0) ec = lastError();
  }
  return ec;
}

// The order matters: the data reaches the disk under a temporary name, the rename puts it in
// place, and the directory sync makes the rename last. Renaming before the sync could leave an
// empty or partial file after a power loss. The temporary file sits beside the target so that both
// share a file system.
std::error_code writeFileDurable(const std::string& path, std::string_view data) {
  std::string tmp = path + ".tmp";
  if (auto ec = writeFile(tmp, data, true)) return ec;
  if (auto ec = renameReplace(tmp, path)) return ec;
  auto slash = path.rfind('/');
  // The parent is "." for "x", "/" for "/x" and "a/b" for "a/b/x".
  return syncDir(slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash)));
}

File::~File() { close(); }

// Closes the descriptor held so far, then takes over the other one. The source is left at -1 so
// that its destructor does not close the same descriptor again.
File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

// Resetting to -1 makes a repeated call harmless; otherwise a second close could hit an unrelated
// file that has since been given the same number.
void File::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Like the other open functions, this sets ec on both outcomes, clearing it on success. On failure
// the returned File holds -1.
File File::openReadWrite(const std::string& path, std::error_code& ec, bool truncate) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0644);
  ec = fd < 0 ? lastError() : std::error_code{};
  return File(fd);
}

// Removes the old name first instead of truncating, so anyone who still has the old file open, or
// another hard link to it, keeps its content. A missing old file is fine. O_EXCL makes the open
// fail if the name reappears between the two calls.
File File::createFresh(const std::string& path, std::error_code& ec) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    ec = lastError();
    return File();
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ec = fd < 0 ? lastError() : std::error_code{};
  return File(fd);
}

// Without O_CREAT a missing file is an error here, unlike in openReadWrite().
File File::openExisting(const std::string& path, std::error_code& ec) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ec = fd < 0 ? lastError() : std::error_code{};
  return File(fd);
}

File File::openRead(const std::string& path, std::error_code& ec) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ec = fd < 0 ? lastError() : std::error_code{};
  return File(fd);
}

// With O_APPEND the kernel moves to the current end of file for each write, so appendAll() needs
// no offset.
File File::openAppend(const std::string& path, std::error_code& ec) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  ec = fd < 0 ? lastError() : std::error_code{};
  return File(fd);
}

// Growing a file this way fills the added range with zeros.
std::error_code File::truncate(int64_t size) {
  if (::ftruncate(fd_, size) != 0) return lastError();
  return {};
}

// Writes at an explicit offset and leaves the descriptor's own position alone. After a short write
// the pointer, length and offset advance together: 10 bytes at offset 100 with 4 accepted continue
// as 6 bytes at 104. On an error, earlier parts may already be written.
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

// Makes one successful read, so the count may be below len. 0 means end of file and -1 an error,
// with ec set to match; callers that need it all must loop, as readFile() does.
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

// Only starts sending dirty pages to the disk and reports nothing back. It is no substitute for
// sync() or syncData(), as it covers neither metadata nor the drive's cache.
void File::startWriteback(int64_t offset, int64_t len) {
  ::sync_file_range(fd_, offset, len, SYNC_FILE_RANGE_WRITE);
}

// Cheaper than sync(): fdatasync() leaves out metadata not needed to read the data back, such as
// the modification time, but includes a changed size.
std::error_code File::syncData() {
  if (::fdatasync(fd_) != 0) return lastError();
  return {};
}

// A hint to the kernel. Pages not yet written back are not dropped, so it has effect only on
// ranges that have already reached the disk.
void File::dropCached(int64_t offset, int64_t len) {
  (void)::posix_fadvise(fd_, offset, len, POSIX_FADV_DONTNEED);
}

// The copy has its own descriptor and lifetime but shares the open file, including its position
// and flags, with the original.
File File::duplicate(std::error_code& ec) const {
  int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    ec = lastError();
    return File();
  }
  ec.clear();
  return File(fd);
}

std::error_code File::setMtimeMs(int64_t ms) {
  struct timespec ts[2];
  ts[0].tv_sec = 0;
  // Leaves the access time as it is; only the modification time in ts[1] is set.
  ts[0].tv_nsec = UTIME_OMIT;
  ts[1].tv_sec = ms / 1000;
  ts[1].tv_nsec = (ms % 1000) * 1000000;
  // Division rounds toward zero, so times before 1970 give a negative remainder, which futimens()
  // rejects. For -1500 ms the parts are -1 s and -500000000 ns, corrected to -2 s and 500000000
  // ns.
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

namespace {
// The "user." prefix selects the attribute namespace open to ordinary processes; the file system
// must support it, otherwise setTag() returns an error.
constexpr const char* kTagName = "user.quillsafe.upload";
}

// Stores the 8 bytes in the machine's own byte order and replaces an earlier tag. The tag belongs
// to the file itself, so it survives a rename.
std::error_code File::setTag(uint64_t value) {
  if (::fsetxattr(fd_, kTagName, &value, sizeof value, 0) != 0) return lastError();
  return {};
}

std::optional<uint64_t> File::tag() const {
  uint64_t value = 0;
  // An attribute of another length counts as no tag: a shorter one returns a smaller count and a
  // longer one fails.
  if (::fgetxattr(fd_, kTagName, &value, sizeof value) != static_cast<ssize_t>(sizeof value)) return std::nullopt;
  return value;
}

void File::clearTag() { (void)::fremovexattr(fd_, kTagName); }

std::optional<int64_t> freeBytes(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  // f_bavail counts the blocks ordinary users may take, leaving out those reserved for root, and
  // is measured in units of f_frsize.
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

// Setting the mmap threshold explicitly also stops glibc from raising it by itself as large blocks
// are freed.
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
    // If raising fails, rl keeps the old soft limit, so the value returned is the one in force.
    // With 1024 soft and 4096 hard, success returns 4096 and failure 1024.
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
  }
  // RLIM_INFINITY has all bits set and would turn into -1 in the cast, hence the separate case.
  return rl.rlim_cur == RLIM_INFINITY ? INT64_MAX : static_cast<int64_t>(rl.rlim_cur);
}

// Checks without waiting and without consuming data. A peer that has shut down just its sending
// side also counts as gone. If poll() has nothing to report or fails, the peer counts as present.
bool peerGone(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  int r;
  do {
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return false;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
  char c;
  // Peeking leaves a pending byte for the real reader. A result of 0 is an orderly end, while
  // EAGAIN or EINTR says nothing about the peer and so does not count as gone.
  ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

bool waitReadable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    return r != 0;  // an error also wakes the caller, whose read then reports it
  }
}

// As in waitReadable(), false means the timeout ran out; true may also stand for an error, which
// the following write then meets.
bool waitWritable(int fd, int timeoutMs) {
  pollfd p{fd, POLLOUT, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    return r != 0;
  }
}

}  // namespace platform

// ---- directories, programs, desktop, firewall, interfaces (Linux) ------------------------------

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <thread>

extern char** environ;

namespace platform {

// Entries come in the order the system returns them, unsorted. Links are followed, and entries
// that cannot be examined, such as dangling links or files deleted meanwhile, are left out.
std::vector<DirEntry> listDir(const std::string& path, std::error_code& ec) {
  std::vector<DirEntry> out;
  DIR* d = ::opendir(path.c_str());
  if (!d) {
    ec = lastError();
    return out;
  }
  ec = {};
  std::string base = path.empty() || path.back() == '/' ? path : path + "/";
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::stat((base + name).c_str(), &st) != 0) continue;
    DirEntry de;
    de.name = name;
    de.isDir = S_ISDIR(st.st_mode);
    de.size = de.isDir ? 0 : st.st_size;
    de.mtimeMs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    out.push_back(std::move(de));
  }
  ::closedir(d);
  return out;
}

namespace {
// Adds the regular files below dir depth first, with full paths, visiting names in byte order so
// that the result is repeatable. Folders that cannot be opened are skipped silently.
void walkInto(const std::string& dir, std::vector<DirEntry>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  // Names are gathered and the directory closed before descending, so deep trees do not hold one
  // open descriptor per level.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  std::string base = dir.back() == '/' ? dir : dir + "/";
  for (const auto& name : names) {
    std::string full = base + name;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      // A link to a file is listed with the target's size and time. A link to a directory is
      // skipped, since following it could loop forever; dangling links are dropped too.
      if (::stat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    }
    if (S_ISDIR(st.st_mode)) {
      walkInto(full, out);
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    DirEntry de;
    de.name = full;
    de.size = st.st_size;
    de.mtimeMs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    out.push_back(std::move(de));
  }
}
}  // namespace

std::vector<DirEntry> walkFiles(const std::string& root) {
  std::vector<DirEntry> out;
  walkInto(root, out);
  return out;
}

std::string currentDir() {
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return {};
  return buf;
}

// Returns the first match in PATH order, or an empty string.
std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t i = 0;
  // The <= lets an empty last entry be seen. Empty entries mean the current directory: "a::b"
  // tries "a", "." and "b".
  while (i <= p.size()) {
    size_t j = p.find(':', i);
    if (j == std::string::npos) j = p.size();
    std::string dir = p.substr(i, j - i);
    if (dir.empty()) dir = ".";
    std::string full = dir + "/" + name;
    if (::access(full.c_str(), X_OK) == 0) return full;
    i = j + 1;
  }
  return {};
}

namespace {
// The pointers borrow from the given strings, so argv must outlive the result and stay unchanged.
// The closing null is what the spawn call uses to find the end.
std::vector<char*> argvOf(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}
}  // namespace

// Runs a program and waits for it to end. With captureOutput, standard output and standard error
// share one pipe and arrive mixed; without it, the child writes to this process's own streams.
ProcessResult runProgram(const std::vector<std::string>& argv, bool captureOutput) {
  ProcessResult r;
  if (argv.empty()) return r;
  int fds[2] = {-1, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (captureOutput) {
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      r.error = lastError().message();
      return r;
    }
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  }
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  auto args = argvOf(argv);
  // posix_spawnp() returns the error number instead of setting errno, so the message below is made
  // from rc.
  int rc = ::posix_spawnp(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its write end; while it stays open, the read loop would never see the end
  // of the output.
  if (captureOutput) ::close(fds[1]);
  if (rc != 0) {
    if (captureOutput) ::close(fds[0]);
    r.error = std::error_code(rc, std::generic_category()).message();
    return r;
  }
  r.started = true;
  if (captureOutput) {
    char buf[4096];
    // The pipe is drained before waitpid(). The other way round, a child that fills the pipe would
    // block on writing while this process waits for it to exit.
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      r.output.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(st)) {
    r.exitCode = WEXITSTATUS(st);
    if (r.exitCode != 0) r.error = "exit status " + std::to_string(r.exitCode);
  } else {
    r.error = "signal: " + std::to_string(WTERMSIG(st));
  }
  return r;
}

// Starts a program without waiting for it. True means it was started, not that it succeeded.
bool startDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own detaches the child from this terminal. The empty signal mask is needed
  // because the child would otherwise inherit the blocked SIGINT and SIGTERM from
  // blockTerminationSignals().
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  pid_t pid = -1;
  auto args = argvOf(argv);
  int rc = ::posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;
  // Reap it whenever it ends, so no zombie is left behind.
  std::thread([pid] {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

bool haveDisplay() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

// Gives nullopt alike for no display, no dialog program, a cancelled dialog and a failed one. The
// call blocks until the user closes the dialog.
std::optional<std::string> pickFolderDialog(const std::string& title) {
  if (!haveDisplay()) return std::nullopt;
  ProcessResult r;
  if (!findProgram("zenity").empty()) {
    r = runProgram({"zenity", "--file-selection", "--directory", "--title=" + title});
  } else if (!findProgram("kdialog").empty()) {
    r = runProgram({"kdialog", "--getexistingdirectory", ".", "--title", title});
  } else {
    return std::nullopt;
  }
  if (!r.started || r.exitCode != 0) return std::nullopt;
  std::string out = r.output;
  auto nl = out.find('\n');
  // The dialog program ends its answer with a newline, which is not part of the path.
  if (nl != std::string::npos) out.resize(nl);
  if (out.empty()) return std::nullopt;
  return out;
}

void openFolder(const std::string& dir) { (void)startDetached({"xdg-open", dir}); }

FirewallResult addFirewallRules(int64_t httpPort, int64_t udpPort) {
  FirewallResult res;
  std::vector<std::vector<std::string>> rules;
  if (!findProgram("ufw").empty()) {
    rules.push_back({"ufw", "allow", std::to_string(httpPort) + "/tcp", "comment", "手机备份HTTP"});
    rules.push_back({"ufw", "allow", std::to_string(udpPort) + "/udp", "comment", "手机备份UDP"});
  } else if (!findProgram("firewall-cmd").empty()) {
    rules.push_back({"firewall-cmd", "--add-port=" + std::to_string(httpPort) + "/tcp"});
    rules.push_back({"firewall-cmd", "--add-port=" + std::to_string(udpPort) + "/udp"});
  } else {
    res.output = "未找到可用的防火墙工具（ufw 或 firewall-cmd）";
    res.error = "需要管理员权限放行防火墙：" + res.output;
    return res;
  }
  // Each rule is tried plainly first and with elevation only if that fails. The first rule refused
  // both ways ends the loop, and rules added before it stay in place.
  for (const auto& rule : rules) {
    ProcessResult first = runProgram(rule);
    if (first.started && first.exitCode == 0) continue;
    // Refused: ask for elevation through the desktop's polkit agent.
    std::vector<std::string> elevated{"pkexec"};
    elevated.insert(elevated.end(), rule.begin(), rule.end());
    ProcessResult second = runProgram(elevated, false);
    if (second.started && second.exitCode == 0) continue;
    res.output = first.output;
    res.error = "需要管理员权限放行防火墙：" + (first.error.empty() ? std::string("exit status") : first.error);
    return res;
  }
  res.output = "已放行 HTTP 与 UDP 入站端口（防火墙规则已添加）";
  return res;
}

// ok tells a failed query apart from a machine without IPv4 addresses, as both return an empty
// list.
std::vector<InterfaceAddress> ipv4Addresses(bool& ok) {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    ok = false;
    return out;
  }
  ok = true;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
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
      // Sets the host bits to one; with a 24-bit mask the last byte becomes 255. Address and mask
      // are both in network byte order, so no conversion is needed.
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
