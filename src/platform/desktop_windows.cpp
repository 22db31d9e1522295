// Desktop services on Windows: the interactive window station, the shell's folder chooser, explorer.exe.
// windows.h first: the other Windows headers build on it.
// clang-format off
#include <windows.h>
#include <objbase.h>
#include <shobjidl.h>
#include <shellapi.h>
// clang-format on

#include <string_view>
#include <thread>

#include "platform/desktop.hpp"
#include "platform/programs.hpp"
#include "platform/windows_text.hpp"

namespace platform {

namespace {

using win::narrow;
using win::widen;

template <class T>
class ComRef {
 public:
  ComRef() = default;
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ~ComRef() {
    if (p_) p_->Release();
  }
  T* operator->() const { return p_; }
  T** out() { return &p_; }

 private:
  T* p_ = nullptr;
};

std::optional<std::string> showFolderDialog(const std::wstring& title) {
  ComRef<IFileOpenDialog> dialog;
  if (FAILED(::CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                IID_PPV_ARGS(dialog.out()))))
    return std::nullopt;
  FILEOPENDIALOGOPTIONS options = 0;
  if (FAILED(dialog->GetOptions(&options)) ||
      FAILED(dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM)))
    return std::nullopt;
  (void)dialog->SetTitle(title.c_str());
  // Cancelling comes back as HRESULT_FROM_WIN32(ERROR_CANCELLED), the same as any failure here.
  if (FAILED(dialog->Show(nullptr))) return std::nullopt;
  ComRef<IShellItem> item;
  if (FAILED(dialog->GetResult(item.out()))) return std::nullopt;
  wchar_t* path = nullptr;
  if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &path)) || !path) return std::nullopt;
  std::string out = narrow(path);
  ::CoTaskMemFree(path);
  if (out.empty()) return std::nullopt;
  return out;
}

// The dialog wants a single-threaded apartment. A thread that already joined the multithreaded
// one cannot change, so the dialog then gets a thread of its own for as long as it is shown.
std::optional<std::string> showInApartment(const std::wstring& title, bool mayUseOtherThread) {
  HRESULT hr = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  if (hr == RPC_E_CHANGED_MODE && mayUseOtherThread) {
    std::optional<std::string> out;
    std::thread([&] { out = showInApartment(title, false); }).join();
    return out;
  }
  if (FAILED(hr)) return std::nullopt;
  auto out = showFolderDialog(title);
  // Balances our own CoInitializeEx (S_FALSE, already initialised, counts too).
  ::CoUninitialize();
  return out;
}

std::string systemWindowsDirectory() {
  wchar_t buf[MAX_PATH];
  UINT n = ::GetSystemWindowsDirectoryW(buf, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return "C:\\Windows";
  return narrow(std::wstring_view(buf, n));
}

// explorer.exe understands only full paths with backslashes, and reads a leading '/' as one of
// its switches: the folder is made absolute first, which also turns '/' into '\'. The trailing
// separator goes (except at a drive's top): explorer.exe does not undo the doubling of backslashes
// in front of a closing quote.
std::string explorerPath(const std::string& dir) {
  std::wstring in = widen(dir);
  if (in.empty()) return {};
  DWORD n = ::GetFullPathNameW(in.c_str(), 0, nullptr, nullptr);
  if (n == 0) return {};
  std::wstring full(n, L'\0');
  n = ::GetFullPathNameW(in.c_str(), n, full.data(), nullptr);
  if (n == 0 || n >= full.size()) return {};
  full.resize(n);
  while (full.size() > 3 && full.back() == L'\\') full.pop_back();
  return narrow(full);
}

}  // namespace

void beep() { ::MessageBeep(MB_OK); }

// A service started without a desktop (its window station not visible) has nobody to show a
// dialog to.
bool haveDisplay() {
  HWINSTA station = ::GetProcessWindowStation();
  if (!station) return false;
  USEROBJECTFLAGS flags{};
  DWORD needed = 0;
  if (!::GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, &needed)) return false;
  return (flags.dwFlags & WSF_VISIBLE) != 0;
}

std::optional<std::string> pickFolderDialog(const std::string& title) {
  if (!haveDisplay()) return std::nullopt;
  return showInApartment(widen(title), true);
}

void openFolder(const std::string& dir) {
  std::string path = explorerPath(dir);
  if (path.empty()) return;
  (void)startDetached({systemWindowsDirectory() + "\\explorer.exe", path});
}

void openControlPage(int port) {
  const std::wstring url = L"http://127.0.0.1:" + std::to_wstring(port) + L"/";
  (void)::ShellExecuteW(nullptr, L"open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

}  // namespace platform
