// Files and folders on Linux: POSIX calls, positional I/O, extended attributes for the upload tag.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/error_text.hpp"
#include "platform/files.hpp"
#include "platform/posix_error.hpp"

namespace platform {

// Carries out the file operations as direct POSIX calls and turns errno into an error_code through
// lastError before another call can overwrite it. The File methods share one descriptor: the
// static openers fill it, noFile() marks it empty, and the positional calls leave its file
// position alone while appendAll moves it. Folder listing and the recursive walk leave out entries
// they cannot examine instead of failing. A program update is staged as a shell script, which is
// written to disk first and made executable after that.
std::string errorText(const std::error_code& ec) { return ec.message(); }  // strerror's text

FileInfo statPath(const std::string& path) {
  struct stat st {};
  FileInfo fi;
  if (::stat(path.c_str(), &st) != 0) {
    // ENOTDIR means a name before the last one is not a folder, as in "a.txt/b"; a name that is
    // simply missing gives ENOENT and leaves blocked false.
    fi.blocked = errno == ENOTDIR;
    return fi;
  }
  fi.exists = true;
  fi.isDir = S_ISDIR(st.st_mode);
  fi.size = st.st_size;
  // Cut to whole milliseconds: 5 s and 1999999 ns give 5001.
  fi.mtimeMs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  return fi;
}

bool spelledAs(const std::string&, size_t) { return true; }  // names here are as they are written

std::error_code makeDirs(const std::string& path) {
  if (path.empty()) return {};
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 passes over a leading slash: "/a/b" gives "/a" at pos 2, then the
    // whole path once find returns npos, which also ends the loop.
    pos = path.find('/', pos + 1);
    cur = path.substr(0, pos);
    if (cur.empty()) continue;
    // EEXIST is normal for parents already there, but it also comes back when a file has the name.
    // A file in the middle makes the next mkdir fail; one at the end is caught by the stat below.
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return lastError();
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return lastError();
  if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

std::error_code renameReplace(const std::string& from, const std::string& to) {
  // The target is swapped in one step, so a reader finds either the old file or the new one. Both
  // paths must be on the same file system, or rename fails.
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

std::error_code syncDir(const std::string& path) {
  // A new or renamed entry is part of the folder's own data, so the folder is what gets opened and
  // synced.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return lastError();
  std::error_code ec;
  if (::fsync(fd) != 0) ec = lastError();
  ::close(fd);
  return ec;
}

File::~File() { close(); }

File& File::operator=(File&& o) noexcept {
  // Without this test a self-assignment would close the descriptor it is about to keep.
  if (this != &o) {
    close();
    h_ = o.h_;
    o.h_ = noFile();
  }
  return *this;
}

void File::close() {
  if (h_ != noFile()) ::close(h_);
  // Lets close() run twice, as when the destructor follows an explicit close; a stale number could
  // by then belong to another open file.
  h_ = noFile();
}

File File::openReadWrite(const std::string& path, std::error_code& ec, bool truncate) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0644);
  ec = fd < 0 ? lastError() : std::error_code{};
  // A failed open gives -1, the same value as noFile(), so the File is simply not open.
  return File(fd);
}

File File::createFresh(const std::string& path, std::error_code& ec) {
  // Only the name goes: whoever still has the old file open keeps its data and its tag.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    ec = lastError();
    return File();
  }
  // O_EXCL makes the call fail if something took the name after the unlink, so an existing file is
  // never handed out as fresh.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ec = fd < 0 ? lastError() : std::error_code{};
  return File(fd);
}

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

File File::openAppend(const std::string& path, std::error_code& ec) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  ec = fd < 0 ? lastError() : std::error_code{};
  return File(fd);
}

std::error_code File::truncate(int64_t size) {
  if (::ftruncate(h_, size) != 0) return lastError();
  return {};
}

std::error_code File::pwriteAll(const void* data, size_t len, int64_t offset) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    // May take fewer bytes than asked: with len 10 and 4 written, the next round writes 6 bytes at
    // offset + 4.
    ssize_t n = ::pwrite(h_, p, len, offset);
    if (n < 0) {
      // A signal came before anything was written, so the same range is tried again.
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
    ssize_t n = ::pread(h_, data, len, offset);
    if (n < 0 && errno == EINTR) continue;
    ec = n < 0 ? lastError() : std::error_code{};
    // A short read is handed back as it is; callers that need more go on at offset + n until they
    // get 0.
    return n;
  }
}

std::error_code File::appendAll(std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    // Writes at the descriptor's position, which O_APPEND moves to the end of the file before each
    // write.
    ssize_t n = ::write(h_, p, left);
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
  if (::fsync(h_) != 0) return lastError();
  return {};
}

void File::startWriteback(int64_t offset, int64_t len) {
  ::sync_file_range(h_, offset, len, SYNC_FILE_RANGE_WRITE);
}

std::error_code File::syncData() {
  if (::fdatasync(h_) != 0) return lastError();
  return {};
}

void File::dropCached(int64_t offset, int64_t len) {
  (void)::posix_fadvise(h_, offset, len, POSIX_FADV_DONTNEED);
}

File File::duplicate(std::error_code& ec) const {
  // The duplicate shares the position with the original, but each is closed on its own.
  int fd = ::fcntl(h_, F_DUPFD_CLOEXEC, 0);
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
  // The access time stays as it is; only the second entry, the modification time, is set.
  ts[0].tv_nsec = UTIME_OMIT;
  ts[1].tv_sec = ms / 1000;
  ts[1].tv_nsec = (ms % 1000) * 1000000;
  // Division rounds toward zero, but tv_nsec may not be negative. For ms = -1500 the parts are -1
  // s and -500000000 ns, which become -2 s and 500000000 ns.
  if (ts[1].tv_nsec < 0) {
    ts[1].tv_sec -= 1;
    ts[1].tv_nsec += 1000000000;
  }
  if (::futimens(h_, ts) != 0) return lastError();
  return {};
}

int64_t File::size(std::error_code& ec) const {
  struct stat st {};
  if (::fstat(h_, &st) != 0) {
    ec = lastError();
    return -1;
  }
  ec = {};
  return st.st_size;
}

namespace {
constexpr const char* kTagName = "user.quillsafe.upload";
}

std::error_code File::setTag(uint64_t value) {
  // Flags of 0 create the attribute or replace it. The value is stored as raw bytes in the
  // machine's own order, as tag() reads it.
  if (::fsetxattr(h_, kTagName, &value, sizeof value, 0) != 0) return lastError();
  return {};
}

std::optional<uint64_t> File::tag(bool* tagless) const {
  uint64_t value = 0;
  const ssize_t n = ::fgetxattr(h_, kTagName, &value, sizeof value);
  // Only ENOTSUP says that the file system keeps no tags; a file that merely has none leaves
  // tagless false.
  if (tagless) *tagless = n < 0 && errno == ENOTSUP;
  // An attribute of another length is not taken for a tag.
  if (n != static_cast<ssize_t>(sizeof value)) return std::nullopt;
  return value;
}

std::optional<int64_t> freeBytes(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  // f_bavail leaves out the blocks reserved for root, and it counts in units of f_frsize.
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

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
    // stat follows links, so a link to a folder is listed as a folder and a dangling link is left
    // out.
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
void walkInto(const std::string& dir, std::vector<DirEntry>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  // Order holds within one folder, not across full paths: folder "a" sorts before "a.txt", so
  // "a/x" comes out first although '.' is less than '/'.
  std::sort(names.begin(), names.end());
  std::string base = dir.back() == '/' ? dir : dir + "/";
  for (const auto& name : names) {
    std::string full = base + name;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      // Passing over links to folders keeps a link that points back up the tree from sending the
      // walk round in circles. For a link to a file, st now describes the target.
      if (::stat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    }
    if (S_ISDIR(st.st_mode)) {
      walkInto(full, out);
      continue;
    }
    // Leaves out pipes, sockets and devices, whose contents cannot be read as a file of a known
    // size.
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

bool installedProgramFolder(const std::string& dir) {
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  // Root may write anywhere: the folder's place says it.
  for (const char* sys : {"/usr/bin", "/usr/local/bin", "/usr/games"})
    if (d.ends_with(sys)) return true;
  return d == "/bin" || ::access(d.c_str(), W_OK) != 0;
}

bool settingsBesideProgram() { return false; }

UserFolders userFolders() {
  // Relative values are to be ignored, as if unset.
  auto absolute = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v && v[0] == '/' ? v : "";
  };
  UserFolders u{absolute("HOME"), absolute("XDG_CONFIG_HOME"), absolute("XDG_STATE_HOME"), ""};
  // Without a usable HOME the user database is asked, and its entry too must be an absolute path.
  if (u.home.empty())
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/')
      u.home = pw->pw_dir;
  return u;
}

std::vector<std::string> listRoots() { return {"/"}; }

bool refusesWindowsNames() { return false; }

std::string nameKey(std::string_view name) { return std::string(name); }

bool isSeparator(char c) { return c == '/'; }

size_t rootLength(std::string_view path) { return !path.empty() && path[0] == '/' ? 1 : 0; }

namespace {

// Between single quotes the shell interprets nothing, so only the quote itself needs care: it's
// becomes 'it'\''s'.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// A shell script: every outside text in it is quoted, so a path or argument can never become a
// command.
std::string replacementScript(const SelfReplacement& r) {
  std::string cmd = shellQuote(r.exePath);
  for (const auto& a : r.args) cmd += " " + shellQuote(a);
  std::string s = "#!/bin/sh\n";
  s += "# Swaps in the downloaded version once the old process has ended, then starts it.\n";
  // A process that has ended but was not yet reaped by its parent counts as ended.
  const std::string proc = "/proc/" + std::to_string(r.pid);
  s += "while [ -d " + proc + " ] && ! grep -q '^State:.*Z' " + proc +
       "/status 2>/dev/null; do sleep 1; done\n";
  // Must come before the mv, while the old program is still there to copy the mode from.
  s += "chmod --reference=" + shellQuote(r.exePath) + " " + shellQuote(r.newPath) + " 2>/dev/null\n";
  s += "mv -f " + shellQuote(r.newPath) + " " + shellQuote(r.exePath) + "\n";
  // The trailing & puts the cd and the start together in a background subshell, so the script's
  // own folder does not change. If the cd fails, the program is not started.
  s += "cd " + shellQuote(r.workDir) + " && setsid " + cmd + " </dev/null >/dev/null 2>&1 &\n";
  s += "rm -f " + shellQuote(r.helperPath) + "\n";
  return s;
}

}  // namespace

// The script waits for the old process before it starts the new one, and removes itself.
bool replacementPending(const std::string&) { return false; }
void removeReplacedProgram(const std::string&) {}

std::string selfReplacementHelperPath(const std::string& exePath) {
  // "/opt/x/app" gives "/opt/x/upgrade.sh", and a bare "app" gives "./upgrade.sh".
  auto slash = exePath.rfind('/');
  return (slash == std::string::npos ? std::string(".") : exePath.substr(0, slash)) + "/upgrade.sh";
}

std::error_code stageSelfReplacement(const SelfReplacement& r) {
  // The script is complete and synced before setMode makes it executable, since writeFile creates
  // files without execute permission.
  if (auto ec = writeFile(r.helperPath, replacementScript(r), true)) return ec;
  return setMode(r.helperPath, 0700);
}

}  // namespace platform
