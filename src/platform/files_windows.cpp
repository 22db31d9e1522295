// Files and folders on Windows: handles shared for read, write and delete, positional I/O with
// OVERLAPPED offsets, long-path names, and an alternate data stream for the upload tag.
// clang-format off
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
// clang-format on

#include <algorithm>

#include "platform/error_text.hpp"
#include "platform/files.hpp"
#include "platform/programs.hpp"
#include "platform/windows_text.hpp"

namespace platform {
namespace {

using win::lastError;
using win::longPath;
using win::narrow;
using win::widen;

// Carries out the file operations through the wide-character Win32 calls: a path goes in through
// longPath or widen, names come back through narrow, and failures are read from GetLastError. The
// File methods share one handle, which openHandle supplies with sharing that lets others read,
// write, rename or delete the file meanwhile. Folder listing and the recursive walk run on one
// enumeration helper, and rootLength gives the path rules that makeDirs builds on. A program
// update needs no script: staging renames the running program aside and puts the new one in its
// place, launching starts it, and a later start deletes the old one.
constexpr int64_t kEpochDiff100ns = 116444736000000000LL;  // 1601-01-01 to 1970-01-01

int64_t toUnixMs(const FILETIME& ft) {
  const int64_t t = (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // FILETIME counts steps of 100 ns, 10000 to a millisecond: a value 15000000 above the 1970 mark
  // gives 1500.
  return (t - kEpochDiff100ns) / 10000;
}

FILETIME fromUnixMs(int64_t ms) {
  // The reverse of toUnixMs: 1500 ms becomes 15000000 steps above the 1970 mark, then is split
  // into two 32-bit halves.
  const int64_t t = ms * 10000 + kEpochDiff100ns;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(t & 0xFFFFFFFF);
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(t) >> 32);
  return ft;
}

HANDLE handleOf(NativeFile h) { return static_cast<HANDLE>(h); }

// Delete sharing matters as much as the other two: without it a file held open here could not be
// renamed or deleted until its handle closed.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

NativeFile openHandle(const std::string& path, DWORD access, DWORD disposition, std::error_code& ec) {
  HANDLE h = ::CreateFileW(longPath(path).c_str(), access, kShareAll, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  // The last error is looked at only after a failure, because CreateFileW also sets
  // ERROR_ALREADY_EXISTS when it succeeds in opening an existing file with OPEN_ALWAYS or
  // CREATE_ALWAYS.
  ec = h == INVALID_HANDLE_VALUE ? lastError() : std::error_code{};
  return h == INVALID_HANDLE_VALUE ? noFile() : static_cast<NativeFile>(h);
}

// The parent of path by this system's rules, or empty at a root.
std::string parentPath(const std::string& path) {
  const size_t root = rootLength(path);
  size_t end = path.size();
  while (end > root && isSeparator(path[end - 1])) --end;
  while (end > root && !isSeparator(path[end - 1])) --end;
  while (end > root && isSeparator(path[end - 1])) --end;
  return end == 0 ? std::string() : path.substr(0, end);
}

bool readAttributes(const std::string& path, WIN32_FILE_ATTRIBUTE_DATA& a) {
  return ::GetFileAttributesExW(longPath(path).c_str(), GetFileExInfoStandard, &a) != 0;
}

// The Windows error a portable code from win::toError stands for (0 when none does).
DWORD windowsErrorOf(std::errc e) {
  using std::errc;
  // Lets errors made as portable codes, such as the not_a_directory of makeDirs, be shown with the
  // system's own wording too.
  switch (e) {
    case errc::no_such_file_or_directory:
      return ERROR_PATH_NOT_FOUND;
    case errc::permission_denied:
      return ERROR_ACCESS_DENIED;
    case errc::file_exists:
      return ERROR_FILE_EXISTS;
    case errc::no_space_on_device:
      return ERROR_DISK_FULL;
    case errc::not_a_directory:
      return ERROR_DIRECTORY;
    case errc::directory_not_empty:
      return ERROR_DIR_NOT_EMPTY;
    case errc::invalid_argument:
      return ERROR_INVALID_NAME;
    case errc::filename_too_long:
      return ERROR_FILENAME_EXCED_RANGE;
    case errc::not_enough_memory:
      return ERROR_NOT_ENOUGH_MEMORY;
    case errc::operation_canceled:
      return ERROR_OPERATION_ABORTED;
    case errc::not_supported:
      return ERROR_NOT_SUPPORTED;
    case errc::io_error:
      return ERROR_IO_DEVICE;
    case errc::timed_out:
      return ERROR_TIMEOUT;
    case errc::connection_refused:
      // Winsock codes share the number space of the Windows errors, so FormatMessageW has texts
      // for them as well.
      return WSAECONNREFUSED;
    case errc::connection_reset:
      return WSAECONNRESET;
    default:
      // 0 sends errorText on to the message of the error_code itself.
      return 0;
  }
}

// The system's message for a Windows error in the user's language, else in the system's.
std::string systemText(DWORD code) {
  wchar_t* buf = nullptr;
  // ALLOCATE_BUFFER makes the call store a new buffer's address in buf, hence the cast of &buf and
  // the LocalFree. IGNORE_INSERTS leaves placeholders such as %1 as they are, since no arguments
  // are passed for them.
  const DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD n = 0;
  for (DWORD lang : {static_cast<DWORD>(MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT)), DWORD{0}}) {
    n = ::FormatMessageW(flags, nullptr, code, lang, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    if (n) break;
  }
  std::wstring text = n && buf ? std::wstring(buf, n) : std::wstring();
  if (buf) ::LocalFree(buf);
  // System messages end in a full stop and a line break, which would disturb a text built around
  // them: "Access is denied.\r\n" becomes "Access is denied". The last character tested is the
  // full stop of Chinese and Japanese.
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' ||
                           text.back() == L'.' || text.back() == L'\u3002'))
    text.pop_back();
  return text.empty() ? std::string() : narrow(text);
}

}  // namespace

std::string errorText(const std::error_code& ec) {
  DWORD code = 0;
  // Values of the system category are Windows codes already; those of the generic category are
  // errno values and have to be mapped first.
  if (ec.category() == std::system_category())
    code = static_cast<DWORD>(ec.value());
  else if (ec.category() == std::generic_category())
    code = windowsErrorOf(static_cast<std::errc>(ec.value()));
  // Success has code 0 and so goes straight to ec.message(), as does a code for which the system
  // has no text.
  if (code != 0)
    if (std::string text = systemText(code); !text.empty()) return text;
  return ec.message();
}

FileInfo statPath(const std::string& path) {
  FileInfo fi;
  WIN32_FILE_ATTRIBUTE_DATA a{};
  if (!readAttributes(path, a)) {
    const DWORD e = ::GetLastError();
    if (e == ERROR_PATH_NOT_FOUND || e == ERROR_DIRECTORY) {
      // Not there: blocked when a folder on the way is a file.
      for (std::string p = parentPath(path); !p.empty(); p = parentPath(p)) {
        WIN32_FILE_ATTRIBUTE_DATA pa{};
        if (!readAttributes(p, pa)) continue;
        fi.blocked = !(pa.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
        break;
      }
    }
    return fi;
  }
  fi.exists = true;
  fi.isDir = (a.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // The low half is an unsigned 32-bit value, so joining it to the shifted high half cannot spread
  // a sign bit. Folders report 0.
  fi.size = fi.isDir ? 0 : (static_cast<int64_t>(a.nFileSizeHigh) << 32) | a.nFileSizeLow;
  fi.mtimeMs = toUnixMs(a.ftLastWriteTime);
  return fi;
}

bool spelledAs(const std::string& path, size_t names) {
  // Reading attributes is all the access needed here, and FILE_FLAG_BACKUP_SEMANTICS is what
  // allows a folder to be opened.
  HANDLE h = ::CreateFileW(longPath(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return true;
  std::wstring final(MAX_PATH, L'\0');
  DWORD n =
      ::GetFinalPathNameByHandleW(h, final.data(), static_cast<DWORD>(final.size()), FILE_NAME_NORMALIZED);
  // The result has two meanings: the length without the terminator when the name fitted, or the
  // size needed when it did not. So n at or above the buffer size asks for a second try with more
  // room.
  if (n >= final.size()) {
    final.resize(n + 1);
    n = ::GetFinalPathNameByHandleW(h, final.data(), static_cast<DWORD>(final.size()), FILE_NAME_NORMALIZED);
  }
  ::CloseHandle(h);
  // A name that still cannot be had counts as "cannot be told", which by this function's rule is
  // true.
  if (n == 0 || n >= final.size()) return true;
  final.resize(n);
  // The last names of both, compared exactly.
  const std::string onDisk = narrow(final);
  size_t a = onDisk.size(), b = path.size();
  for (size_t k = 0; k < names; ++k) {
    const size_t aFrom = onDisk.find_last_of("\\/", a == 0 ? 0 : a - 1);
    const size_t bFrom = path.find_last_of("\\/", b == 0 ? 0 : b - 1);
    // A path with no separator left cannot be compared further, so what has matched so far
    // decides.
    if (aFrom == std::string::npos || bFrom == std::string::npos) return true;
    if (onDisk.compare(aFrom + 1, a - aFrom - 1, path, bFrom + 1, b - bFrom - 1) != 0) return false;
    a = aFrom;
    b = bFrom;
  }
  return true;
}

std::error_code makeDirs(const std::string& path) {
  if (path.empty()) return {};
  const size_t root = rootLength(path);
  // Each separator after the root, and the end of the path, closes one prefix to create: "C:\a\b"
  // has root 3 and gives "C:\a" at 4 and "C:\a\b" at 6. The <= is what includes the last name.
  for (size_t pos = root; pos <= path.size(); ++pos) {
    if (pos != path.size() && !isSeparator(path[pos])) continue;
    // The root itself cannot be created, and for a relative path the prefix here would be empty.
    if (pos == root) continue;
    const std::string cur = path.substr(0, pos);
    if (!::CreateDirectoryW(longPath(cur).c_str(), nullptr)) {
      const DWORD e = ::GetLastError();
      if (e == ERROR_PATH_NOT_FOUND && statPath(cur).blocked)
        return std::make_error_code(std::errc::not_a_directory);  // a file on the way, as Linux says
      // Windows may answer ERROR_ACCESS_DENIED for a folder that exists, such as one near the top
      // of a drive, so the loop goes on and the check of the whole path decides.
      if (e != ERROR_ALREADY_EXISTS && e != ERROR_ACCESS_DENIED) return win::toError(e);
    }
  }
  // An existing file also gives ERROR_ALREADY_EXISTS, so only this check shows that the path
  // really ended up as a folder.
  const FileInfo fi = statPath(path);
  if (!fi.exists) return std::make_error_code(std::errc::no_such_file_or_directory);
  if (!fi.isDir) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

std::error_code renameReplace(const std::string& from, const std::string& to) {
  // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of turning into a slow
  // copy that could stop halfway. Write-through makes the call wait until the move is on the disk,
  // which is why syncDir has nothing left to do.
  if (!::MoveFileExW(longPath(from).c_str(), longPath(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return lastError();
  return {};
}

std::error_code removeFile(const std::string& path) {
  if (!::DeleteFileW(longPath(path).c_str())) return lastError();
  return {};
}

std::error_code setMode(const std::string&, unsigned) { return {}; }  // no mode bits here

// NTFS keeps a folder's entries in its journal, and a rename is made durable by its own
// write-through flag: there is no handle of a folder to flush.
std::error_code syncDir(const std::string&) { return {}; }

File::~File() { close(); }

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    // The handle held so far is closed before the other is taken over, and the source is emptied
    // so that its destructor does not close the handle a second time.
    close();
    h_ = o.h_;
    o.h_ = noFile();
  }
  return *this;
}

void File::close() {
  if (h_ != noFile()) ::CloseHandle(handleOf(h_));
  h_ = noFile();
}

File File::openReadWrite(const std::string& path, std::error_code& ec, bool truncate) {
  return File(openHandle(path, GENERIC_READ | GENERIC_WRITE, truncate ? CREATE_ALWAYS : OPEN_ALWAYS, ec));
}

File File::createFresh(const std::string& path, std::error_code& ec) {
  // A file that was not there is no failure. A missing folder passes too, and is then reported by
  // the open below.
  if (!::DeleteFileW(longPath(path).c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND &&
      ::GetLastError() != ERROR_PATH_NOT_FOUND) {
    ec = lastError();
    return File();
  }
  // CREATE_NEW refuses an existing file, so a file that appeared after the deletion is not taken
  // for a fresh one.
  return File(openHandle(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, ec));
}

File File::openExisting(const std::string& path, std::error_code& ec) {
  return File(openHandle(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, ec));
}

File File::openRead(const std::string& path, std::error_code& ec) {
  return File(openHandle(path, GENERIC_READ, OPEN_EXISTING, ec));
}

File File::openAppend(const std::string& path, std::error_code& ec) {
  // Append access without general write access makes the system put each write at the end of the
  // file, wherever the handle's position is. SYNCHRONIZE is needed for ordinary blocking calls on
  // the handle.
  return File(openHandle(path, FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS, ec));
}

std::error_code File::truncate(int64_t size) {
  // Sets the size directly, with no need to move the handle's position to the new end first, as
  // SetEndOfFile would require.
  FILE_END_OF_FILE_INFO info{};
  info.EndOfFile.QuadPart = size;
  if (!::SetFileInformationByHandle(handleOf(h_), FileEndOfFileInfo, &info, sizeof info)) return lastError();
  return {};
}

std::error_code File::pwriteAll(const void* data, size_t len, int64_t offset) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    OVERLAPPED ov{};
    // The offset travels as two 32-bit halves: 5368709120 (5 GiB) becomes OffsetHigh 1 and Offset
    // 1073741824.
    ov.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
    ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
    // WriteFile takes a 32-bit count, and a plain cast would turn 4 GiB into 0. Pieces of at most
    // 1 GiB avoid that: 2.5 GiB goes out in three rounds.
    const DWORD want = static_cast<DWORD>(std::min<size_t>(len, 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(handleOf(h_), p, want, &n, &ov)) return lastError();
    p += n;
    len -= n;
    offset += n;
  }
  return {};
}

int64_t File::pread(void* data, size_t len, int64_t offset, std::error_code& ec) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
  ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  DWORD n = 0;
  if (!::ReadFile(handleOf(h_), data, static_cast<DWORD>(std::min<size_t>(len, 1u << 30)), &n, &ov)) {
    // With an OVERLAPPED offset, reading at or past the end is a failure with this code rather
    // than a read of 0 bytes. It is turned into 0, the sign on which readFile ends its loop.
    if (::GetLastError() == ERROR_HANDLE_EOF) {
      ec.clear();
      return 0;
    }
    ec = lastError();
    return -1;
  }
  ec.clear();
  return n;
}

std::error_code File::appendAll(std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    DWORD n = 0;
    // No offset is given, so the write goes to the handle's current position, or to the end for a
    // handle from openAppend. On such blocking handles pread and pwriteAll move that position as
    // well, so mixing them with appendAll on one handle changes where it writes.
    if (!::WriteFile(handleOf(h_), p, static_cast<DWORD>(std::min<size_t>(left, 1u << 30)), &n, nullptr))
      return lastError();
    p += n;
    left -= n;
  }
  return {};
}

std::error_code File::sync() {
  if (!::FlushFileBuffers(handleOf(h_))) return lastError();
  return {};
}

void File::startWriteback(int64_t, int64_t) {}  // the cache manager writes behind by itself

// Flushes data and times together, which is more than the caller asks for but never less.
std::error_code File::syncData() { return sync(); }

void File::dropCached(int64_t, int64_t) {}  // no per-range hint for cached files here

File File::duplicate(std::error_code& ec) const {
  HANDLE out = nullptr;
  // DUPLICATE_SAME_ACCESS makes the call ignore the access argument of 0. Both handles refer to
  // one open file and share its position, yet each must be closed by itself.
  if (!::DuplicateHandle(::GetCurrentProcess(), handleOf(h_), ::GetCurrentProcess(), &out, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    ec = lastError();
    return File();
  }
  ec.clear();
  return File(static_cast<NativeFile>(out));
}

std::error_code File::setMtimeMs(int64_t ms) {
  const FILETIME ft = fromUnixMs(ms);
  // The two null pointers leave the creation and access times as they are.
  if (!::SetFileTime(handleOf(h_), nullptr, nullptr, &ft)) return lastError();
  return {};
}

int64_t File::size(std::error_code& ec) const {
  LARGE_INTEGER s{};
  if (!::GetFileSizeEx(handleOf(h_), &s)) {
    ec = lastError();
    return -1;
  }
  ec.clear();
  return s.QuadPart;
}

namespace {

// The tag lives in a named stream of the file itself (NTFS); file systems without streams (FAT
// and exFAT memory cards and drives) keep none, and the callers then treat the file as unknown.
// Asked of the volume first: elsewhere "name:stream" could make a file of that name beside it.
constexpr wchar_t kTagStream[] = L":quillsafe.upload";

std::wstring tagStreamOf(HANDLE h) {
  // An empty result is the failure sign, and the reason stays in the thread's last error for
  // setTag and tag to read. A volume that cannot be asked is treated like one without streams.
  DWORD flags = 0;
  if (!::GetVolumeInformationByHandleW(h, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) ||
      !(flags & FILE_NAMED_STREAMS)) {
    ::SetLastError(ERROR_NOT_SUPPORTED);
    return {};
  }
  // Asked with no buffer, the call returns the size including the terminator; the second call
  // returns the length without it, and the resize drops the spare character. Taking the name from
  // the handle finds the file even if it was renamed since it was opened.
  DWORD n = ::GetFinalPathNameByHandleW(h, nullptr, 0, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n == 0) return {};
  std::wstring p(n, L'\0');
  n = ::GetFinalPathNameByHandleW(h, p.data(), n, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n == 0) return {};
  p.resize(n);
  return p + kTagStream;
}

}  // namespace

std::error_code File::setTag(uint64_t value) {
  const std::wstring stream = tagStreamOf(handleOf(h_));
  if (stream.empty()) return lastError();
  // CREATE_ALWAYS empties an earlier tag's stream, so the stream holds just the bytes of this
  // value.
  HANDLE s = ::CreateFileW(stream.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (s == INVALID_HANDLE_VALUE) return lastError();
  DWORD n = 0;
  const bool ok = ::WriteFile(s, &value, sizeof value, &n, nullptr) && n == sizeof value;
  std::error_code ec = ok ? std::error_code{} : lastError();
  ::CloseHandle(s);
  return ec;
}

std::optional<uint64_t> File::tag(bool* tagless) const {
  const std::wstring stream = tagStreamOf(handleOf(h_));
  // Must be read before any other system call, which could replace the last error left by
  // tagStreamOf.
  if (tagless) *tagless = stream.empty() && ::GetLastError() == ERROR_NOT_SUPPORTED;
  if (stream.empty()) return std::nullopt;
  HANDLE s = ::CreateFileW(stream.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  // A file that was never tagged has no such stream and ends here, with tagless false.
  if (s == INVALID_HANDLE_VALUE) return std::nullopt;
  uint64_t value = 0;
  DWORD n = 0;
  // Fewer bytes than a whole value, as a write cut short would leave, do not count as a tag.
  const bool ok = ::ReadFile(s, &value, sizeof value, &n, nullptr) && n == sizeof value;
  ::CloseHandle(s);
  if (!ok) return std::nullopt;
  return value;
}

std::optional<int64_t> freeBytes(const std::string& path) {
  std::wstring dir = longPath(path);
  // GetDiskFreeSpaceExW wants the separator at the end of a network path.
  if (!dir.empty() && dir.back() != L'\\') dir += L'\\';
  ULARGE_INTEGER avail{};
  // The first figure is what this user may still write, so a disk quota is taken into account.
  if (!::GetDiskFreeSpaceExW(dir.c_str(), &avail, nullptr, nullptr)) return std::nullopt;
  return static_cast<int64_t>(avail.QuadPart);
}

namespace {

template <class F>
bool forEachEntry(const std::string& dir, F&& f) {
  // The search needs a pattern, not a folder name: a folder "in" is asked for as "in\*", with no
  // second separator when the path already ends in one.
  std::wstring pattern = longPath(dir);
  if (pattern.empty() || pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW d;
  // FindExInfoBasic leaves out the short 8.3 names, which nothing here uses, and the large fetch
  // gets more entries per request; both save time in big folders.
  HANDLE h = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &d, FindExSearchNameMatch, nullptr,
                                FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) return false;
  do {
    const std::wstring_view name = d.cFileName;
    // In a do-while loop, continue goes to the condition, so FindNextFileW still moves on to the
    // next entry.
    if (name == L"." || name == L"..") continue;
    f(d);
  } while (::FindNextFileW(h, &d));
  ::FindClose(h);
  return true;
}

std::string joinName(const std::string& dir, const std::string& name) {
  if (!dir.empty() && isSeparator(dir.back())) return dir + name;
  return dir + "\\" + name;
}

int64_t sizeOf(const WIN32_FIND_DATAW& d) {
  return (static_cast<int64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
}

void walkInto(const std::string& dir, std::vector<DirEntry>& out) {
  // The entries are collected first, so the search handle is closed before the walk goes deeper
  // and a deep tree does not hold one open per level.
  std::vector<std::pair<std::string, WIN32_FIND_DATAW>> entries;
  if (!forEachEntry(dir, [&](const WIN32_FIND_DATAW& d) { entries.emplace_back(narrow(d.cFileName), d); }))
    return;
  // The order of the search depends on the file system, so the names are sorted here by their
  // bytes to give the same order everywhere.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, d] : entries) {
    const std::string full = joinName(dir, name);
    const bool isDir = d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    if (d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      if (isDir) continue;  // links to folders are not followed
      const FileInfo target = statPath(full);
      if (!target.exists || target.isDir) continue;
      out.push_back({full, false, target.size, target.mtimeMs});
      continue;
    }
    if (isDir) {
      walkInto(full, out);
      continue;
    }
    // The size and time come from the search result itself, which spares opening or asking for
    // each plain file.
    out.push_back({full, false, sizeOf(d), toUnixMs(d.ftLastWriteTime)});
  }
}

}  // namespace

std::vector<DirEntry> listDir(const std::string& path, std::error_code& ec) {
  std::vector<DirEntry> out;
  // Names are bare here, without the folder, unlike the full paths from walkFiles.
  const bool ok = forEachEntry(path, [&](const WIN32_FIND_DATAW& d) {
    DirEntry de;
    de.name = narrow(d.cFileName);
    de.isDir = d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    de.size = de.isDir ? 0 : sizeOf(d);
    de.mtimeMs = toUnixMs(d.ftLastWriteTime);
    out.push_back(std::move(de));
  });
  ec = ok ? std::error_code{} : lastError();
  return out;
}

std::vector<DirEntry> walkFiles(const std::string& root) {
  std::vector<DirEntry> out;
  walkInto(root, out);
  return out;
}

std::string currentDir() {
  // The first call counts the terminator and the second does not, so the resize afterwards removes
  // it.
  DWORD n = ::GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return {};
  std::wstring buf(n, L'\0');
  n = ::GetCurrentDirectoryW(n, buf.data());
  buf.resize(n);
  return narrow(buf);
}

namespace {

std::string knownFolder(const KNOWNFOLDERID& id) {
  wchar_t* path = nullptr;
  std::string out;
  // KF_FLAG_DONT_VERIFY returns the path even when the folder does not exist yet. The buffer has
  // to be freed after a failure too, and CoTaskMemFree accepts null.
  if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &path))) out = narrow(path);
  ::CoTaskMemFree(path);
  return out;
}

// The full form of a path in upper case, without a separator at its end, for comparing folders.
std::wstring folderKey(const std::string& dir) {
  std::wstring w = widen(dir);
  std::replace(w.begin(), w.end(), L'/', L'\\');
  // The call with no buffer gives the size including the terminator. The result is used only if it
  // fitted (m < n); otherwise the path stays as it was given.
  const DWORD n = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n > 0) {
    std::wstring full(n, L'\0');
    const DWORD m = ::GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
    if (m > 0 && m < n) w.assign(full.data(), m);
  }
  while (w.size() > 3 && w.back() == L'\\') w.pop_back();
  // Windows ignores letter case in names, so both sides of a comparison are raised to upper case.
  if (!w.empty()) ::CharUpperBuffW(w.data(), static_cast<DWORD>(w.size()));
  return w;
}

// The same folder: the same volume and file index, or (where those cannot be read) the same
// full name.
bool sameFolder(const std::string& a, const std::string& b) {
  auto identity = [](const std::string& dir, BY_HANDLE_FILE_INFORMATION& info) {
    // An access of 0 is enough to ask for the identity, so folders this user may not read can be
    // compared as well.
    HANDLE h = ::CreateFileW(longPath(dir).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool ok = ::GetFileInformationByHandle(h, &info);
    ::CloseHandle(h);
    return ok;
  };
  BY_HANDLE_FILE_INFORMATION x{}, y{};
  // Comparing volume and index recognizes one folder under two spellings, such as a short 8.3 name
  // and the long one, which a comparison of text would miss.
  if (identity(a, x) && identity(b, y))
    return x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
           x.nFileIndexLow == y.nFileIndexLow;
  return folderKey(a) == folderKey(b);
}

bool below(const std::string& dir, const std::string& top) {
  if (top.empty()) return false;
  const std::wstring d = folderKey(dir), t = folderKey(top);
  // The separator right after the prefix is required: "C:\Program Files (x86)\App" starts with
  // "C:\Program Files", but a space follows, so it is not below it. The size test excludes the
  // folder itself and keeps the index within d.
  return d.size() > t.size() && d.starts_with(t) && d[t.size()] == L'\\';
}

}  // namespace

bool installedProgramFolder(const std::string& dir) {
  // The installer's record of where it put the program (HKCU, since it installs per user).
  const wchar_t* key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VelmoQuillSafe";
  DWORD bytes = 0;
  // This first call only asks for the size in bytes, terminator included, so anything above one
  // wchar_t means that the value is not empty.
  if (::RegGetValueW(HKEY_CURRENT_USER, key, L"InstallLocation", RRF_RT_REG_SZ, nullptr, nullptr, &bytes) ==
          ERROR_SUCCESS &&
      bytes > sizeof(wchar_t)) {
    std::wstring location(bytes / sizeof(wchar_t), L'\0');
    if (::RegGetValueW(HKEY_CURRENT_USER, key, L"InstallLocation", RRF_RT_REG_SZ, nullptr, location.data(),
                       &bytes) == ERROR_SUCCESS) {
      // Cuts the text at its first terminator, which the buffer still includes and which would
      // otherwise become part of the path.
      location.resize(wcsnlen(location.c_str(), location.size()));
      if (!location.empty() && sameFolder(dir, narrow(location))) return true;
    }
  }
  return below(dir, knownFolder(FOLDERID_ProgramFiles)) || below(dir, knownFolder(FOLDERID_ProgramFilesX86));
}

bool settingsBesideProgram() { return true; }

UserFolders userFolders() {
  UserFolders u;
  u.home = knownFolder(FOLDERID_Profile);
  u.config = knownFolder(FOLDERID_RoamingAppData);
  u.state = knownFolder(FOLDERID_LocalAppData);
  u.pictures = knownFolder(FOLDERID_Pictures);
  return u;
}

std::vector<std::string> listRoots() {
  std::vector<std::string> out;
  wchar_t buf[512];
  // The buffer receives texts such as "C:\", each with its terminator, and one more terminator at
  // the end. Even 26 drives need only 26 * 4 + 1 = 105 characters; a result at or above the buffer
  // size would mean that it did not fit.
  const DWORD n = ::GetLogicalDriveStringsW(static_cast<DWORD>(std::size(buf)), buf);
  if (n == 0 || n >= std::size(buf)) return out;
  // Steps over each text and its terminator, 4 characters for "C:\", until an empty text marks the
  // end.
  for (const wchar_t* p = buf; *p; p += wcslen(p) + 1) out.push_back(narrow(p));
  return out;
}

bool refusesWindowsNames() { return true; }

std::string nameKey(std::string_view name) {
  std::wstring w = win::widen(name);
  // The system's own upper-casing also covers letters outside ASCII, and it works in place because
  // the length stays the same.
  if (!w.empty()) ::CharUpperBuffW(w.data(), static_cast<DWORD>(w.size()));
  return narrow(w);
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

size_t rootLength(std::string_view path) {
  // Both helpers check the index themselves, so positions past the end of a short path are simply
  // not a match.
  auto sep = [&](size_t i) { return i < path.size() && isSeparator(path[i]); };
  auto letter = [&](size_t i) {
    return i < path.size() && ((path[i] >= 'A' && path[i] <= 'Z') || (path[i] >= 'a' && path[i] <= 'z'));
  };
  size_t start = 0;
  // The long-path prefix belongs to the root: "\\?\C:\a" gives 7, the 4 of the prefix plus the 3
  // of "C:\".
  if (path.rfind("\\\\?\\", 0) == 0) {
    start = 4;
    if (path.substr(4, 4) == "UNC\\") {
      // \\?\UNC\server\share\ as a UNC root.
      size_t i = 8;
      for (int part = 0; part < 2 && i <= path.size(); ++part) {
        while (i < path.size() && !isSeparator(path[i])) ++i;
        if (part == 0) ++i;
      }
      // For "\\?\UNC\srv\share\x" this gives 18, up to and including the separator after the
      // share. Without a share the step after the server may go past the end, hence the min.
      return std::min(path.size(), sep(i) ? i + 1 : i);
    }
  }
  // "C:\a" gives 3, while "C:a", relative to the drive's current folder, gives 2.
  if (letter(start) && start + 1 < path.size() && path[start + 1] == ':')
    return sep(start + 2) ? start + 3 : start + 2;
  if (start == 0 && sep(0) && sep(1)) {
    // \\server\share\ is the root of a network path.
    size_t i = 2;
    while (i < path.size() && !isSeparator(path[i])) ++i;
    if (i < path.size()) ++i;
    while (i < path.size() && !isSeparator(path[i])) ++i;
    // "\\srv\share\x" gives 12; a path that stops at the server or the share is root as a whole.
    return sep(i) ? i + 1 : i;
  }
  // "\a" gives 1 and "a" gives 0.
  return sep(start) ? start + 1 : start;
}

// The running program cannot be replaced while it runs, but it can be renamed aside: the new
// version takes its name at once, and the next start removes the old one. Nothing else (no
// script carrying the folder's name) is involved.
std::string selfReplacementHelperPath(const std::string& exePath) { return exePath + ".old"; }

bool replacementPending(const std::string& exePath) {
  // The old program under its ".old" name is the whole record of the replacement, so r.helperPath
  // must be the name that selfReplacementHelperPath gives, or the next start will not find it.
  return statPath(selfReplacementHelperPath(exePath)).exists;
}

void removeReplacedProgram(const std::string& exePath) {
  const std::wstring old = longPath(selfReplacementHelperPath(exePath));
  // The old program's image stays locked for a moment after its process has ended.
  for (int i = 0; i < 50; ++i) {
    // A missing file ends the wait at once; other failures are retried 50 times at 100 ms, about 5
    // seconds, after which the file is left for a later start.
    if (::DeleteFileW(old.c_str()) || ::GetLastError() == ERROR_FILE_NOT_FOUND) return;
    ::Sleep(100);
  }
}

std::error_code stageSelfReplacement(const SelfReplacement& r) {
  // The running program has to leave its name first, since Windows refuses to overwrite it. If
  // this step fails, nothing has changed.
  if (auto ec = renameReplace(r.exePath, r.helperPath)) return ec;
  if (auto ec = renameReplace(r.newPath, r.exePath)) {
    (void)renameReplace(r.helperPath, r.exePath);  // the old program back in place
    return ec;
  }
  return {};
}

bool launchSelfReplacement(const SelfReplacement& r) {
  // This changes the working directory of the whole calling process, so relative paths used after
  // it resolve from r.workDir.
  if (!r.workDir.empty()) ::SetCurrentDirectoryW(longPath(r.workDir).c_str());
  // The program's path comes first, then the arguments in their order. r.pid is not waited for, so
  // old and new may overlap for a moment, which is what replacementPending tells the new one.
  std::vector<std::string> argv{r.exePath};
  argv.insert(argv.end(), r.args.begin(), r.args.end());
  return startDetached(argv);
}

}  // namespace platform
