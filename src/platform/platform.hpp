// What the service needs of the operating system, as plain functions. Every OS call of the
// service goes through here; platform_linux.cpp implements it with POSIX (a Windows build adds
// *_windows.cpp files with the same functions).
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace platform {

// ---- process ----------------------------------------------------------------------------------

// Keeps the heap from growing a pool per thread (memory one request frees is reused by the next
// on any thread), and large buffers out of it. Called once at start, before other threads.
void limitHeapPools();
// Gives memory the heap holds free back to the system (after a large request).
void releaseFreeMemory();
// Raises the soft limit of open files to the hard one; returns the limit now in force (0 when
// unknown).
int64_t raiseOpenFileLimit();
// Claims the per-user single-instance lock. Returns true when another copy already holds it;
// the lock is kept for the life of the process. A lock that cannot be created counts as free.
bool ensureSingleInstance();
// Shows a fatal message to the user (standard error; the desktop layer may add a dialog).
void showFatal(const std::string& message);
// Installs the desktop layer's dialog for fatal messages (called on the showing thread).
void setFatalDialog(std::function<void(const std::string&)> dialog);
void setConsoleUTF8();
// Resolved path of the running executable; empty on failure.
std::string executablePath();
long processId();
// Ends the process at once with the given status; nothing else is flushed or destroyed.
[[noreturn]] void exitNow(int status);
// Blocks the calling thread until SIGINT or SIGTERM arrives. Call blockTerminationSignals()
// on the main thread before any other thread starts so that no other thread receives them.
void blockTerminationSignals();
int waitForTerminationSignal();
std::string hostName();
std::string tempDir();
// Local broken-down time of a time_t.
std::tm localTime(std::time_t t);
// Offset of local time from UTC in seconds at the given instant.
long utcOffsetSeconds(std::time_t t);
// Rings the system bell; no-op where there is none.
void beep();

// ---- files ------------------------------------------------------------------------------------

struct FileInfo {
  bool exists = false;
  bool blocked = false;  // not there because a folder on the way is not a folder
  bool isDir = false;
  int64_t size = 0;
  int64_t mtimeMs = 0;
};
// stat() of a path; exists false on any failure.
FileInfo statPath(const std::string& path);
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
  File(File&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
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

  bool isOpen() const { return fd_ >= 0; }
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
  // A small number kept with the file itself (an extended attribute). Where the file system
  // keeps none, setTag fails and tag() has nothing: callers treat that as an unknown file.
  std::error_code setTag(uint64_t value);
  std::optional<uint64_t> tag() const;
  void clearTag();
  void close();

 private:
  explicit File(int fd) : fd_(fd) {}
  int fd_ = -1;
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
// Bytes that an unprivileged user may still write on the file system holding path.
std::optional<int64_t> freeBytes(const std::string& path);

// ---- programs ---------------------------------------------------------------------------------

// Full path of a program found on PATH; empty when there is none.
std::string findProgram(const std::string& name);
struct ProcessResult {
  bool started = false;
  int exitCode = -1;   // -1 when it did not start or was killed
  std::string output;  // standard output and standard error together (when captured)
  std::string error;   // why it did not start, or how it ended
};
// Runs a program (no shell) and waits for it.
ProcessResult runProgram(const std::vector<std::string>& argv, bool captureOutput = true);
// Starts a program (no shell) without waiting; false when it could not be started.
bool startDetached(const std::vector<std::string>& argv);
// True when a graphical session is reachable (DISPLAY or WAYLAND_DISPLAY set).
bool haveDisplay();

// Shows the desktop's folder chooser; nullopt when cancelled or unavailable.
std::optional<std::string> pickFolderDialog(const std::string& title);
// Opens a folder in the desktop's file manager, without waiting; failures are ignored.
void openFolder(const std::string& dir);
// Opens the service's two ports in the firewall that is present. Returns the collected output
// and an error text (empty on success).
struct FirewallResult {
  std::string output;
  std::string error;
};
FirewallResult addFirewallRules(int64_t httpPort, int64_t udpPort);

// ---- network ----------------------------------------------------------------------------------

struct InterfaceAddress {
  std::string address;    // dotted IPv4
  std::string broadcast;  // directed broadcast from address and netmask
  bool loopback = false;
};
// IPv4 addresses of the machine's interfaces in the order the system lists them.
std::vector<InterfaceAddress> ipv4Addresses(bool& ok);

// ---- sockets ----------------------------------------------------------------------------------

// Waits until a socket is readable (or writable); false when the time runs out first.
bool waitReadable(int fd, int timeoutMs);
bool waitWritable(int fd, int timeoutMs);
// Whether the peer of a connected socket has closed it or the connection broke (nothing is
// read from it).
bool peerGone(int fd);

}  // namespace platform
