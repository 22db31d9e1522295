// Files and folders: positional I/O, durable writes, times, listing, the file system's roots and
// its rule for a folder's parent, free space, and staging the program's own replacement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace platform {

// An open file as the system names it.
#ifdef _WIN32
using NativeFile = void*;  // HANDLE
inline NativeFile noFile() { return reinterpret_cast<NativeFile>(static_cast<std::intptr_t>(-1)); }
#else
using NativeFile = int;
constexpr NativeFile noFile() { return -1; }
#endif

struct FileInfo {
  bool exists = false;
  bool blocked = false;  // not there because a folder on the way is not a folder
  bool isDir = false;
  int64_t size = 0;
  int64_t mtimeMs = 0;
};
// stat() of a path; exists false on any failure.
FileInfo statPath(const std::string& path);
// Whether the last `names` names of path, which exists, are spelled on the disk exactly as in path
// (a file system that ignores letter case finds "img_1.jpg" when "IMG_1.JPG" is there). True where
// names are compared exactly, and when it cannot be told.
bool spelledAs(const std::string& path, size_t names);
// Creates a directory and its missing parents with mode 0755.
std::error_code makeDirs(const std::string& path);
std::error_code renameReplace(const std::string& from, const std::string& to);
std::error_code removeFile(const std::string& path);
std::error_code setMode(const std::string& path, unsigned mode);
// Makes the directory's entries (creations, renames) durable.
std::error_code syncDir(const std::string& path);
// Reads a whole file; nullopt on failure.
std::optional<std::string> readFile(const std::string& path, std::error_code* ec = nullptr);
// Writes a whole file (created or truncated, mode 0644), optionally fsynced.
std::error_code writeFile(const std::string& path, std::string_view data, bool sync);
// Writes data to path durably: a ".tmp" beside it, fsync, rename over path, fsync the folder.
std::error_code writeFileDurable(const std::string& path, std::string_view data);

// An open file descriptor, closed when the object goes.
class File {
 public:
  File() = default;
  ~File();
  File(File&& o) noexcept : h_(o.h_) { o.h_ = noFile(); }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Read/write, created with mode 0644 when missing; emptied only when truncate is set.
  static File openReadWrite(const std::string& path, std::error_code& ec, bool truncate = false);
  // A new, empty file in place of whatever stood at path (mode 0644): a new file, so nothing
  // that was attached to the old one (its tag) carries over, even after a crash.
  static File createFresh(const std::string& path, std::error_code& ec);
  // Read/write, only when the file exists.
  static File openExisting(const std::string& path, std::error_code& ec);
  static File openRead(const std::string& path, std::error_code& ec);
  // Write-only append, created with mode 0644 when missing.
  static File openAppend(const std::string& path, std::error_code& ec);

  bool isOpen() const { return h_ != noFile(); }
  std::error_code truncate(int64_t size);
  // Writes all of data at offset.
  std::error_code pwriteAll(const void* data, size_t len, int64_t offset);
  // Reads up to len bytes at offset; returns bytes read (0 at end), -1 on error.
  int64_t pread(void* data, size_t len, int64_t offset, std::error_code& ec);
  std::error_code appendAll(std::string_view data);
  std::error_code sync();
  // Asks the kernel to start writing this range back now, without waiting.
  void startWriteback(int64_t offset, int64_t len);
  // Makes the data written so far durable (size included), like sync() without the times.
  std::error_code syncData();
  // Lets the kernel drop this range's cached pages once they are on the disk (dirty pages
  // stay), so a large upload reuses a little memory instead of filling the cache with it.
  void dropCached(int64_t offset, int64_t len);
  // A second handle on the same open file, for work on another thread.
  File duplicate(std::error_code& ec) const;
  // Sets the file's modification time (milliseconds since the epoch).
  std::error_code setMtimeMs(int64_t ms);
  int64_t size(std::error_code& ec) const;
  // A small number kept with the file itself (an extended attribute; a named stream on Windows)
  // that names whose the file is. Where the file system keeps none, setTag fails and tag() has
  // nothing, and tagless (when given) is set: nothing can be said of such a file by its tag.
  std::error_code setTag(uint64_t value);
  std::optional<uint64_t> tag(bool* tagless = nullptr) const;
  void close();

 private:
  explicit File(NativeFile h) : h_(h) {}
  NativeFile h_ = noFile();
};

// Lists a directory (not following into it); entries whose details cannot be read are left out.
struct DirEntry {
  std::string name;
  bool isDir = false;
  int64_t size = 0;
  int64_t mtimeMs = 0;
};
std::vector<DirEntry> listDir(const std::string& path, std::error_code& ec);
// Every file below root (recursively), entries of each folder in byte order of their names.
// Links to files count as the files they point to; links to folders are not followed; entries
// that cannot be read and folders that cannot be listed are left out. name is the full path.
std::vector<DirEntry> walkFiles(const std::string& root);
std::string currentDir();
// Whether dir is where installed programs live. Linux: a system program folder (also inside a
// copy of a package's tree), or one this user may not write. Windows: the folder the installer
// recorded as its install location (the user's own programs folder, which the user may write),
// or one below the system's program folders. Otherwise it is an unpacked, portable copy.
bool installedProgramFolder(const std::string& dir);
// Whether a portable copy keeps its settings beside itself rather than in the working directory:
// on Windows the Run key and shortcuts start a program in folders of their own choosing
// (System32 at log-on), while on Linux a portable copy is one run from a terminal.
bool settingsBesideProgram();
// The user's home, settings, state and pictures folders. Linux: HOME, XDG_CONFIG_HOME,
// XDG_STATE_HOME (absolute values only; empty where unset), no pictures folder. Windows: the
// profile folder, the roaming and local application-data folders and the Pictures folder.
struct UserFolders {
  std::string home, config, state, pictures;
  // The settings and state folders in use: the variable's, else their place below home (empty
  // without either).
  std::string configHome() const { return !config.empty() ? config : home.empty() ? "" : home + "/.config"; }
  std::string stateHome() const {
    return !state.empty() ? state : home.empty() ? "" : home + "/.local/state";
  }
};
UserFolders userFolders();
// The tops of the file system for the folder browser ("/" here; drives elsewhere).
std::vector<std::string> listRoots();
// The path rules of this system for core/paths: which characters separate names, and how long
// the root at the front of a path is ("/" here: 1; 0 for a relative path).
bool isSeparator(char c);
// The form under which this system's file systems take two names for one: the name itself here;
// on Windows its upper case (NTFS ignores letter case: "IMG_1.JPG" and "img_1.jpg" are one file).
std::string nameKey(std::string_view name);
// Whether this system refuses device names ("CON", "nul.txt") and names ending in a dot or a
// space, which a phone may send.
bool refusesWindowsNames();
size_t rootLength(std::string_view path);
// Bytes that an unprivileged user may still write on the file system holding path.
std::optional<int64_t> freeBytes(const std::string& path);

// Replacing the running program with a downloaded version: the new file is moved over the
// program once this process has ended, and the program is started again with the same
// arguments in the same working directory.
struct SelfReplacement {
  long pid = 0;         // the process to wait for
  std::string exePath;  // the program to replace
  std::string newPath;  // the verified new version, beside it
  std::vector<std::string> args;
  std::string workDir;
  std::string helperPath;  // where the staged helper is written (removed when it has run)
};
// Writes what performs the replacement; an error when it cannot be written.
std::error_code stageSelfReplacement(const SelfReplacement& r);
// Starts the staged replacement, detached; false when it could not be started.
bool launchSelfReplacement(const SelfReplacement& r);
// At start: whether a replacement of the program at exePath has just happened and the old
// program may still be ending (the new one then waits a little for the single-instance lock),
// and removing what the replacement left behind once the old program has ended.
bool replacementPending(const std::string& exePath);
void removeReplacedProgram(const std::string& exePath);
// Where the helper of a program at exePath is staged.
std::string selfReplacementHelperPath(const std::string& exePath);

}  // namespace platform
