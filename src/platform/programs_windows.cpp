// Other programs on Windows: found on PATH, run with CreateProcessW (no shell), the firewall through netsh.
// windows.h first: the other Windows headers build on it.
// clang-format off
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
// clang-format on

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <utility>

#include "platform/programs.hpp"
#include "platform/windows_text.hpp"

namespace platform {

namespace {

using win::narrow;
using win::widen;

// The system's own text for an error code, in the user's language, as UTF-8 (the narrow
// std::system_category() messages come in the ANSI code page).
std::string systemMessage(DWORD code) {
  wchar_t* text = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring msg(text ? text : L"", n);
  if (text) ::LocalFree(text);
  while (!msg.empty() && (msg.back() == L'\r' || msg.back() == L'\n' || msg.back() == L' ')) msg.pop_back();
  if (msg.empty()) return "error " + std::to_string(code);
  return narrow(msg);
}

class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  UniqueHandle(UniqueHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  ~UniqueHandle() { reset(); }
  HANDLE get() const { return h_; }
  HANDLE* out() {
    reset();
    return &h_;
  }
  void reset() {
    if (h_) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

std::wstring environmentVariable(const wchar_t* name) {
  DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  n = ::GetEnvironmentVariableW(name, value.data(), n);
  value.resize(n);
  return value;
}

std::vector<std::wstring> splitList(const std::wstring& list) {
  std::vector<std::wstring> out;
  size_t i = 0;
  while (i <= list.size()) {
    size_t j = list.find(L';', i);
    if (j == std::wstring::npos) j = list.size();
    std::wstring item = list.substr(i, j - i);
    // PATH entries may be quoted (folders with ';' in them are written that way).
    std::erase(item, L'"');
    if (!item.empty()) out.push_back(std::move(item));
    i = j + 1;
  }
  return out;
}

// Like SearchPathW: a name that ends in an extension is taken as it is, any other gets each
// PATHEXT extension in turn.
bool hasExtension(const std::wstring& name) {
  for (size_t i = name.size(); i > 0; --i) {
    wchar_t c = name[i - 1];
    if (c == L'.') return i != name.size();
    if (isSeparator(c) || c == L':') return false;
  }
  return false;
}

bool isFile(const std::wstring& path) {
  DWORD attrs = ::GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring findProgramW(const std::wstring& name) {
  if (name.empty()) return {};
  std::vector<std::wstring> exts{L""};
  if (!hasExtension(name)) {
    std::wstring pathext = environmentVariable(L"PATHEXT");
    exts = splitList(pathext.empty() ? std::wstring(L".COM;.EXE;.BAT;.CMD") : pathext);
  }
  auto tryIn = [&](const std::wstring& prefix) -> std::wstring {
    for (const auto& ext : exts) {
      std::wstring full = prefix + name + ext;
      if (isFile(full)) return full;
    }
    return {};
  };
  // A name with a folder in it names the file itself, not something to look for on PATH.
  if (name.find_first_of(L"\\/:") != std::wstring::npos) return tryIn(L"");
  for (auto dir : splitList(environmentVariable(L"PATH"))) {
    if (!isSeparator(dir.back())) dir += L'\\';
    if (auto full = tryIn(dir); !full.empty()) return full;
  }
  return {};
}

bool endsWithNoCase(const std::wstring& s, std::wstring_view suffix) {
  if (s.size() < suffix.size()) return false;
  return ::CompareStringOrdinal(s.data() + s.size() - suffix.size(), static_cast<int>(suffix.size()),
                                suffix.data(), static_cast<int>(suffix.size()), TRUE) == CSTR_EQUAL;
}

// One argument as the C runtime (and CommandLineToArgvW) will split it again: backslashes count
// only in front of a quote, so those are doubled, and the quote itself is escaped. A comma or
// semicolon also gets the quotes, since explorer.exe and a few other programs split on them.
void appendArgument(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\",;") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') backslashes = backslashes * 2 + 1;
    line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  // Those before the closing quote would escape it.
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// The program's name is split by simpler rules (up to the next quote, no escapes), so it is only
// ever quoted whole, and a quote in it cannot be passed at all. Without the program's name, the
// arguments alone (what ShellExecuteExW takes apart from the file).
std::string commandLine(const std::vector<std::string>& argv, std::wstring& line, bool withProgram = true) {
  for (const auto& a : argv) {
    if (a.find('\0') != std::string::npos) return "参数中含有空字符";
  }
  std::wstring program = widen(argv[0]);
  if (program.find(L'"') != std::wstring::npos) return "程序名中含有引号";
  line = withProgram ? L"\"" + program + L"\"" : std::wstring();
  for (size_t i = 1; i < argv.size(); ++i) {
    if (!line.empty()) line += L' ';
    appendArgument(line, widen(argv[i]));
  }
  return {};
}

// Finds argv[0] the way findProgram does. Batch files are refused: CreateProcessW hands them to
// cmd.exe, which splits the command line by its own rules, so no quoting here would keep an
// argument from becoming a command.
std::string resolveProgram(const std::string& name, std::wstring& app) {
  app = findProgramW(widen(name));
  if (app.empty()) return systemMessage(ERROR_FILE_NOT_FOUND);
  if (endsWithNoCase(app, L".bat") || endsWithNoCase(app, L".cmd")) return "不能直接运行批处理文件：" + name;
  return {};
}

UniqueHandle openNul(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return UniqueHandle(
      ::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
}

// Starts argv with the three standard handles given (inheritable ones) and no other handle
// inherited: the handle list keeps a pipe another thread is creating at the same moment out of
// this child, whose holding it open would keep that reader waiting for its end.
std::string spawn(const std::vector<std::string>& argv, HANDLE in, HANDLE out, HANDLE err, DWORD flags,
                  PROCESS_INFORMATION& pi) {
  if (argv.empty()) return systemMessage(ERROR_INVALID_PARAMETER);
  std::wstring app;
  if (auto e = resolveProgram(argv[0], app); !e.empty()) return e;
  std::wstring line;
  if (auto e = commandLine(argv, line); !e.empty()) return e;

  std::vector<HANDLE> inherited;
  for (HANDLE h : {in, out, err}) {
    if (h && std::find(inherited.begin(), inherited.end(), h) == inherited.end()) inherited.push_back(h);
  }
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size)) return systemMessage(::GetLastError());
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    DWORD code = ::GetLastError();
    ::DeleteProcThreadAttributeList(attrs);
    return systemMessage(code);
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = attrs;
  BOOL ok = ::CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE,
                             flags | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &si.StartupInfo, &pi);
  DWORD code = ::GetLastError();
  ::DeleteProcThreadAttributeList(attrs);
  if (!ok) return systemMessage(code);
  return {};
}

// An inheritable copy of one of our own standard handles, so that a child whose output is not
// captured writes where ours goes; the null device when we have none.
UniqueHandle inheritableStd(DWORD which) {
  HANDLE h = ::GetStdHandle(which);
  HANDLE copy = nullptr;
  if (h && h != INVALID_HANDLE_VALUE &&
      ::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, TRUE,
                        DUPLICATE_SAME_ACCESS))
    return UniqueHandle(copy);
  return openNul(GENERIC_WRITE);
}

// Console programs write to a pipe in their console's code page (a console made for
// CREATE_NO_WINDOW has the OEM one), not in UTF-8; what already is UTF-8 is kept as it is.
std::string outputAsUtf8(const std::string& raw) {
  if (raw.empty()) return raw;
  const int size = static_cast<int>(raw.size());
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, raw.data(), size, nullptr, 0) > 0) return raw;
  const UINT cp = ::GetOEMCP();
  int n = ::MultiByteToWideChar(cp, 0, raw.data(), size, nullptr, 0);
  if (n <= 0) return raw;
  std::wstring wide(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(cp, 0, raw.data(), size, wide.data(), n);
  return narrow(wide);
}

void setExit(ProcessResult& r, DWORD code) {
  // Error-severity status codes (0xC0000005 and the like) are how a crash or an unhandled
  // exception ends a process: it did not exit on its own.
  if ((code & 0xF0000000u) == 0xC0000000u) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
    r.exitCode = -1;
    r.error = std::string("exception ") + hex;
    return;
  }
  r.exitCode = static_cast<int>(code);
  if (r.exitCode != 0) r.error = "exit status " + std::to_string(r.exitCode);
}

}  // namespace

std::string findProgram(const std::string& name) { return narrow(findProgramW(widen(name))); }

ProcessResult runProgram(const std::vector<std::string>& argv, bool captureOutput) {
  ProcessResult r;
  if (argv.empty()) return r;
  UniqueHandle readEnd, writeEnd, outCopy, errCopy;
  if (captureOutput) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    if (!::CreatePipe(readEnd.out(), writeEnd.out(), &sa, 0)) {
      r.error = systemMessage(::GetLastError());
      return r;
    }
    // Our end stays here; only the child gets the writing one.
    ::SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);
  } else {
    outCopy = inheritableStd(STD_OUTPUT_HANDLE);
    errCopy = inheritableStd(STD_ERROR_HANDLE);
  }
  UniqueHandle nul = openNul(GENERIC_READ);
  HANDLE out = captureOutput ? writeEnd.get() : outCopy.get();
  HANDLE err = captureOutput ? writeEnd.get() : errCopy.get();
  PROCESS_INFORMATION pi{};
  std::string e = spawn(argv, nul.get(), out, err, CREATE_NO_WINDOW, pi);
  // The child has its copies now; ours would keep the pipe from ever reporting its end.
  writeEnd.reset();
  outCopy.reset();
  errCopy.reset();
  nul.reset();
  if (!e.empty()) {
    r.error = e;
    return r;
  }
  UniqueHandle process(pi.hProcess);
  UniqueHandle thread(pi.hThread);
  r.started = true;
  if (captureOutput) {
    std::string raw;
    char buf[4096];
    DWORD n = 0;
    while (::ReadFile(readEnd.get(), buf, sizeof buf, &n, nullptr) && n > 0) raw.append(buf, n);
    r.output = outputAsUtf8(raw);
  }
  ::WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) {
    r.error = systemMessage(::GetLastError());
    return r;
  }
  setExit(r, code);
  return r;
}

bool startDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  UniqueHandle in = openNul(GENERIC_READ);
  UniqueHandle out = openNul(GENERIC_WRITE);
  PROCESS_INFORMATION pi{};
  if (!spawn(argv, in.get(), out.get(), out.get(), DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, pi).empty())
    return false;
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return true;
}

namespace {

bool isElevated() {
  UniqueHandle token;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.out())) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!::GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size)) return false;
  return elevation.TokenIsElevated != 0;
}

struct ElevatedRun {
  ProcessResult result;
  bool declined = false;
};

// Runs a program as administrator through the consent prompt and waits for it. The elevated
// process cannot share our pipes, so only its exit status comes back.
ElevatedRun runElevated(const std::vector<std::string>& argv) {
  ElevatedRun run;
  std::wstring params;
  if (auto e = commandLine(argv, params, false); !e.empty()) {
    run.result.error = e;
    return run;
  }
  const std::wstring file = widen(argv[0]);
  // The shell may hand the request to extensions that need COM on this thread.
  HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  SHELLEXECUTEINFOW sei{};
  sei.cbSize = sizeof sei;
  sei.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  sei.lpVerb = L"runas";
  sei.lpFile = file.c_str();
  sei.lpParameters = params.c_str();
  sei.nShow = SW_HIDE;
  BOOL ok = ::ShellExecuteExW(&sei);
  DWORD code = ::GetLastError();
  if (SUCCEEDED(com)) ::CoUninitialize();
  if (!ok) {
    run.declined = code == ERROR_CANCELLED;
    run.result.error = systemMessage(code);
    return run;
  }
  run.result.started = true;
  if (!sei.hProcess) {
    run.result.error = "无法得知管理员进程的结果";
    return run;
  }
  UniqueHandle process(sei.hProcess);
  ::WaitForSingleObject(process.get(), INFINITE);
  DWORD exitCode = 0;
  if (!::GetExitCodeProcess(process.get(), &exitCode)) {
    run.result.error = systemMessage(::GetLastError());
    return run;
  }
  setExit(run.result, exitCode);
  return run;
}

std::string systemDirectory() {
  wchar_t buf[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(buf, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return "C:\\Windows\\System32";
  return narrow(std::wstring_view(buf, n));
}

}  // namespace

FirewallResult addFirewallRules(int64_t httpPort, int64_t udpPort) {
  FirewallResult res;
  for (int64_t port : {httpPort, udpPort}) {
    if (port < 1 || port > 65535) {
      res.error = "端口无效：" + std::to_string(port);
      return res;
    }
  }
  // From the system folder by its full path: a netsh.exe earlier on PATH, or in the current
  // folder, is not the one to run as administrator.
  const std::string netsh = systemDirectory() + "\\netsh.exe";
  struct Rule {
    std::string name;
    std::string protocol;
    int64_t port;
  };
  const Rule rules[] = {{"手机备份HTTP", "TCP", httpPort}, {"手机备份UDP", "UDP", udpPort}};
  const bool elevated = isElevated();
  for (const Rule& rule : rules) {
    auto netshRule = [&](const char* verb) {
      return std::vector<std::string>{netsh, "advfirewall", "firewall", verb, "rule", "name=" + rule.name};
    };
    const std::vector<std::string> remove = netshRule("delete");
    std::vector<std::string> add = netshRule("add");
    add.insert(add.end(), {"dir=in", "action=allow", "protocol=" + rule.protocol,
                           "localport=" + std::to_string(rule.port)});
    if (elevated) {
      // Replaces a rule left by an earlier run (perhaps for another port); none there is fine.
      (void)runProgram(remove);
      ProcessResult r = runProgram(add);
      if (r.started && r.exitCode == 0) continue;
      res.output = r.output;
      res.error = "放行防火墙失败：" + (r.error.empty() ? std::string("exit status") : r.error);
      return res;
    }
    // Every elevated netsh is a consent prompt of its own, so the delete is asked for only when
    // there is a rule to delete (reading the rules needs no elevation).
    ProcessResult existing = runProgram(netshRule("show"));
    std::vector<std::vector<std::string>> steps;
    if (existing.started && existing.exitCode == 0) steps.push_back(remove);
    steps.push_back(add);
    for (size_t i = 0; i < steps.size(); ++i) {
      ElevatedRun run = runElevated(steps[i]);
      if (run.declined) {
        res.error = "需要管理员权限放行防火墙：已取消管理员授权";
        return res;
      }
      const bool last = i + 1 == steps.size();
      if (!last || (run.result.started && run.result.exitCode == 0)) continue;
      res.error = "需要管理员权限放行防火墙：" +
                  (run.result.error.empty() ? std::string("exit status") : run.result.error);
      return res;
    }
  }
  res.output = "已放行 HTTP 与 UDP 入站端口（防火墙规则已添加）";
  return res;
}

FirewallRules firewallRulesState(int64_t, int64_t) {
  const std::string netsh = systemDirectory() + "\\netsh.exe";
  FirewallRules all = FirewallRules::present;
  for (const char* name : {"手机备份HTTP", "手机备份UDP"}) {
    const FirewallRules one = firewallRuleRead(
        runProgram({netsh, "advfirewall", "firewall", "show", "rule", std::string("name=") + name}));
    if (one == FirewallRules::unknown) return one;
    if (one == FirewallRules::missing) all = one;
  }
  return all;
}

namespace {
constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kRunValue = L"VelmoQuillSafe";  // the installer's name for it
}  // namespace

bool autostartOn() {
  return ::RegGetValueW(HKEY_CURRENT_USER, kRunKey, kRunValue, RRF_RT_REG_SZ, nullptr, nullptr, nullptr) ==
         ERROR_SUCCESS;
}

std::string setAutostart(bool on, const std::string& exePath, const std::vector<std::string>& args) {
  LSTATUS rc;
  if (!on) {
    rc = ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, kRunValue);
    if (rc == ERROR_FILE_NOT_FOUND) return {};
  } else {
    if (exePath.empty()) return "找不到程序路径";
    // At logon the program comes up in the tray alone.
    std::wstring cmd = L"\"" + widen(exePath) + L"\" -tray";
    for (const auto& a : args) cmd += L" \"" + widen(a) + L"\"";
    rc = ::RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, kRunValue, REG_SZ, cmd.c_str(),
                           static_cast<DWORD>((cmd.size() + 1) * sizeof(wchar_t)));
  }
  return rc == ERROR_SUCCESS ? std::string() : "注册表写入失败（" + std::to_string(rc) + "）";
}

}  // namespace platform
