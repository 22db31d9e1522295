// Shared by the Windows files of the platform layer and the Win32 shell: UTF-8 <-> UTF-16 at the Windows
// calls, the long-path form of a file name, and Windows errors as portable error codes.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <system_error>

namespace platform::win {

inline std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

inline std::string narrow(std::wstring_view s) {
  if (s.empty()) return {};
  int n =
      ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// The name a file call takes: absolute, with backslashes, in the "\\?\" form, so that a deep
// phone folder does not stop at 260 characters.
inline std::wstring longPath(std::string_view path) {
  std::wstring w = widen(path);
  for (auto& c : w)
    if (c == L'/') c = L'\\';
  if (w.rfind(L"\\\\?\\", 0) == 0) return w;
  DWORD n = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return w;
  std::wstring full(n, L'\0');
  n = ::GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  full.resize(n);
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// Windows errors as the portable conditions the rest of the service compares and prints, so
// that refusal texts read the same on both systems.
inline std::error_code toError(DWORD e) {
  using std::errc;
  switch (e) {
    case ERROR_SUCCESS:
      return {};
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      return std::make_error_code(errc::no_such_file_or_directory);
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return std::make_error_code(errc::permission_denied);
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return std::make_error_code(errc::file_exists);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return std::make_error_code(errc::no_space_on_device);
    case ERROR_DIRECTORY:
      return std::make_error_code(errc::not_a_directory);
    case ERROR_DIR_NOT_EMPTY:
      return std::make_error_code(errc::directory_not_empty);
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_INVALID_PARAMETER:
      return std::make_error_code(errc::invalid_argument);
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return std::make_error_code(errc::not_enough_memory);
    case ERROR_OPERATION_ABORTED:
    case ERROR_CANCELLED:
      return std::make_error_code(errc::operation_canceled);
    case ERROR_NOT_SUPPORTED:
      return std::make_error_code(errc::not_supported);
    default:
      return std::make_error_code(errc::io_error);
  }
}

inline std::error_code lastError() { return toError(::GetLastError()); }

}  // namespace platform::win
