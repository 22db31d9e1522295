// Process-wide services on Windows: the named single-instance mutex, message boxes for fatal
// errors, console control events as the orderly stop, heap and host details.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

#include "platform/desktop.hpp"
#include "platform/process.hpp"
#include "platform/windows_text.hpp"

namespace platform {
namespace {

using win::narrow;
using win::widen;

std::mutex fatalMu;
std::function<void(const std::string&)> fatalDialog;

// Console close, log-off and shutdown end the process once the handler returns, so the handler
// hands the event to the waiting thread and then waits itself for the exit that follows.
HANDLE stopEvent = nullptr;
int stopSignal = 0;

BOOL WINAPI onConsoleEvent(DWORD type) {
  stopSignal = (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) ? 2 : 15;  // SIGINT, SIGTERM
  if (stopEvent) ::SetEvent(stopEvent);
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) ::Sleep(INFINITE);
  return TRUE;
}

}  // namespace

bool ensureSingleInstance() {
  // Kept for the life of the process; never closed.
  HANDLE h = ::CreateMutexW(nullptr, FALSE, L"Local\\Velmo_QuillSafe_Server_SingleInstance");
  if (!h) return false;
  if (::GetLastError() != ERROR_ALREADY_EXISTS) return false;
  ::CloseHandle(h);  // another copy's: holding it would keep the name alive after that copy ends
  return true;
}

namespace {
// A later start sets it; the running copy's listener waits on it (auto-reset: one show a start).
constexpr wchar_t kShowEvent[] = L"Local\\Velmo_QuillSafe_Server_ShowWindow";
}  // namespace

void listenForLaterStarts(std::function<void()> onAsk) {
  // Kept for the life of the process, as the lock is.
  HANDLE ev = ::CreateEventW(nullptr, FALSE, FALSE, kShowEvent);
  if (!ev) return;
  std::thread([ev, onAsk = std::move(onAsk)] {
    while (::WaitForSingleObject(ev, INFINITE) == WAIT_OBJECT_0) onAsk();
  }).detach();
}

bool askRunningCopyToShow(std::chrono::milliseconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (HANDLE ev = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, kShowEvent)) {
      // This start came from the user, so it may hand the foreground on to the running copy.
      ::AllowSetForegroundWindow(ASFW_ANY);
      const bool asked = ::SetEvent(ev) != FALSE;
      ::CloseHandle(ev);
      return asked;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    ::Sleep(100);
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
  if (dialog) {
    dialog(message);
    return;
  }
  // Without a desktop (a service session) a message box would wait for a click nobody can give.
  if (haveDisplay())
    (void)::MessageBoxW(nullptr, widen(message).c_str(), L"Velmo局域网传输", MB_OK | MB_ICONERROR);
}

void setConsoleUTF8() { ::SetConsoleOutputCP(CP_UTF8); }

void useConsole() {
  if (::GetConsoleWindow()) return;
  // The console it was started from, or else one of its own (as a console program would have),
  // whose Ctrl+C and closing stop it the orderly way.
  if (!::AttachConsole(ATTACH_PARENT_PROCESS) && !::AllocConsole()) return;
  auto missing = [](DWORD which) {
    HANDLE h = ::GetStdHandle(which);
    return h == nullptr || h == INVALID_HANDLE_VALUE;
  };
  if (missing(STD_OUTPUT_HANDLE)) (void)std::freopen("CONOUT$", "w", stdout);
  if (missing(STD_ERROR_HANDLE)) (void)std::freopen("CONOUT$", "w", stderr);
  ::SetConsoleCtrlHandler(nullptr, FALSE);  // Ctrl+C is taken on this console too
}

bool errorsWatched() { return false; }

std::vector<std::string> programArguments(int, char**) {
  std::vector<std::string> out;
  int n = 0;
  LPWSTR* args = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (!args) return out;
  for (int i = 1; i < n; ++i) out.push_back(win::narrow(args[i]));
  ::LocalFree(args);
  return out;
}

std::string executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

void exitNow(int status) {
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
  for (;;) ::Sleep(INFINITE);
}

long processId() { return static_cast<long>(::GetCurrentProcessId()); }

void blockTerminationSignals() {
  if (!stopEvent) stopEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Ctrl+C stops the service even when the program that started it ignores Ctrl+C (a setting
  // children inherit).
  ::SetConsoleCtrlHandler(nullptr, FALSE);
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

int waitForTerminationSignal() {
  if (!stopEvent) blockTerminationSignals();
  ::WaitForSingleObject(stopEvent, INFINITE);
  return stopSignal;
}

std::string hostName() {
  wchar_t buf[256];
  DWORD n = static_cast<DWORD>(std::size(buf));
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return {};
  return narrow(std::wstring_view(buf, n));
}

std::string tempDir() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = ::GetTempPathW(static_cast<DWORD>(std::size(buf)), buf);
  if (n == 0 || n >= std::size(buf)) return ".";
  while (n > 3 && (buf[n - 1] == L'\\' || buf[n - 1] == L'/')) --n;
  return narrow(std::wstring_view(buf, n));
}

std::tm localTime(std::time_t t) {
  std::tm out{};
  ::localtime_s(&out, &t);
  return out;
}

long utcOffsetSeconds(std::time_t t) {
  std::tm lt{};
  ::localtime_s(&lt, &t);
  return static_cast<long>(::_mkgmtime(&lt) - t);
}

// The system heap already keeps one low-fragmentation pool for every thread.
void limitHeapPools() {}

void releaseFreeMemory() { (void)::HeapCompact(::GetProcessHeap(), 0); }

// Sockets and files are handles here, with no per-process limit to raise.
int64_t raiseOpenFileLimit() { return 0; }

}  // namespace platform
