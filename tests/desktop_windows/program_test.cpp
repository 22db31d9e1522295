// The windowed program itself and its installer, under wine with an X server: it starts hidden
// with only its tray icon, a second copy shows the message box and leaves, the end of the
// session stops it with the manifest written; the installer puts it in a Chinese-named folder
// with its shortcut, an upgrade keeps the settings and backups, and the uninstaller stops the
// running copy and leaves the backups alone.
// clang-format off
#include <windows.h>
#include <shlobj.h>
#include <shobjidl.h>
// clang-format on

#include <gtest/gtest.h>

#include <filesystem>

#include "core/state.hpp"
#include "platform/windows_text.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;
using platform::win::narrow;
using platform::win::widen;

namespace {

constexpr wchar_t kWindowClass[] = L"VelmoQuillSafeWindow";

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;
       ::Sleep(100))
    if (pred()) return true;
  return pred();
}

std::string windowText(HWND h) {
  wchar_t buf[1024] = {};
  ::GetWindowTextW(h, buf, 1024);
  return narrow(buf);
}

// The text of a message box: its static controls' texts, joined.
std::string boxText(HWND box) {
  std::string text;
  ::EnumChildWindows(
      box,
      [](HWND child, LPARAM p) -> BOOL {
        wchar_t cls[32] = {};
        ::GetClassNameW(child, cls, 32);
        if (std::wstring(cls) == L"Static") *reinterpret_cast<std::string*>(p) += windowText(child);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&text));
  return text;
}

std::string knownFolder(const KNOWNFOLDERID& id) {
  wchar_t* path = nullptr;
  if (FAILED(::SHGetKnownFolderPath(id, 0, nullptr, &path))) return {};
  std::string out = narrow(path);
  ::CoTaskMemFree(path);
  return out;
}

// Where a shortcut leads.
std::string shortcutTarget(const std::string& lnk) {
  ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  std::string target;
  IShellLinkW* link = nullptr;
  if (SUCCEEDED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                   reinterpret_cast<void**>(&link)))) {
    IPersistFile* file = nullptr;
    if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
      // Through the item list: the link's plain path field may hold only the ANSI form.
      wchar_t path[MAX_PATH] = {};
      PIDLIST_ABSOLUTE item = nullptr;
      if (SUCCEEDED(file->Load(widen(lnk).c_str(), STGM_READ)) && SUCCEEDED(link->GetIDList(&item)) &&
          ::SHGetPathFromIDListW(item, path))
        target = narrow(path);
      if (item) ::CoTaskMemFree(item);
      file->Release();
    }
    link->Release();
  }
  ::CoUninitialize();
  return target;
}

bool registryValue(const wchar_t* key, const wchar_t* name) {
  return ::RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_ANY, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

std::string registryText(const wchar_t* key, const wchar_t* name) {
  wchar_t buf[1024] = {};
  DWORD bytes = sizeof buf;
  if (::RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_REG_SZ, nullptr, buf, &bytes) != ERROR_SUCCESS)
    return {};
  return narrow(buf);
}

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Where an installed copy keeps its settings; each test that installs starts without them, as
// on a machine that never had this version.
std::string installedSettings() { return knownFolder(FOLDERID_RoamingAppData) + "\\quillsafe\\config.json"; }
void forgetInstalledSettings() { ::DeleteFileW(widen(installedSettings()).c_str()); }

// Uploads one file as a phone would; true when it was stored.
bool backUp(int port, const std::string& path, const std::string& data) {
  return qstest::Client(port)
             .post(qstest::uploadTarget(path, "Pixel", 0, static_cast<int64_t>(data.size()), 1700000000000,
                                        qstest::md5Hex(data)),
                   data)
             .status == 200;
}

}  // namespace

TEST(Win32Program, StartsHiddenAndASecondCopyShowsTheMessage) {
  qstest::TempDir prog, work;
  std::filesystem::create_directories(core::fsPath(prog / "备份 程序"));
  const std::string exe = qstest::copyBinary(prog / "备份 程序");
  const int port = qstest::freePort();
  // A portable copy keeps its settings beside itself.
  qstest::writeFile(prog / "备份 程序/config.json",
                    "{\"udpPort\": " + std::to_string(qstest::freePort()) + "}");
  qstest::Proc first({exe, "-port", std::to_string(port)}, work.path());
  ASSERT_TRUE(qstest::waitForPort(port, 60s)) << first.stderrText();
  HWND window = nullptr;
  ASSERT_TRUE(eventually([&] { return (window = ::FindWindowW(kWindowClass, nullptr)) != nullptr; }, 10s));
  EXPECT_EQ(windowText(window), "Velmo局域网传输 · 手机备份 + 电脑互传");
  EXPECT_FALSE(::IsWindowVisible(window)) << "it starts in the notification area only";

  qstest::Proc second({exe, "-port", std::to_string(qstest::freePort())}, work.path());
  HWND box = nullptr;
  ASSERT_TRUE(
      eventually([&] { return (box = ::FindWindowW(L"#32770", L"Velmo局域网传输")) != nullptr; }, 30s));
  EXPECT_NE(boxText(box).find("程序已经在运行中。"), std::string::npos) << boxText(box);
  ::PostMessageW(box, WM_COMMAND, IDOK, 0);
  EXPECT_EQ(second.wait(20s), 0);
  EXPECT_EQ(qstest::Client(port).get("/api/ping").status, 200);

  // Log-off or shutdown: the orderly exit, with the manifest written.
  ASSERT_TRUE(backUp(port, "DCIM/a.jpg", qstest::randomBytes(2000, 1)));
  ::SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, 0, SMTO_ABORTIFHUNG, 5000, nullptr);
  ::SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, 0, SMTO_ABORTIFHUNG, 5000, nullptr);
  EXPECT_EQ(first.wait(20s), 0);
  EXPECT_NE(qstest::readFile(prog / "备份 程序/PhoneBackup/manifest.json").find("a.jpg"), std::string::npos);
}

TEST(Win32Program, InstallUpgradeAndUninstallKeepTheBackups) {
#ifndef QS_INSTALLER
  GTEST_SKIP() << "no installer in this build (makensis was not found)";
#else
  qstest::TempDir root;
  // (NSIS takes /D= unquoted, so the folder has no blank.)
  const std::string dir = root / "备份程序安装";
  const std::string installer = QS_INSTALLER;
  auto install = [&] {
    qstest::Proc setup({installer, "/S", "/NOFIREWALL", "/AUTOSTART", "/D=" + dir}, root.path());
    return setup.wait(120s);
  };
  forgetInstalledSettings();
  ASSERT_EQ(install(), 0);
  // Files, not exit codes: the program, the uninstaller, the shortcut and the start entry.
  const std::string exe = dir + "\\quillsafe-server.exe";
  EXPECT_TRUE(qstest::readFile(exe) == qstest::readFile(QS_BINARY)) << "the program as built";
  EXPECT_TRUE(qstest::exists(dir + "\\uninstall.exe"));
  const std::string lnk = knownFolder(FOLDERID_Programs) + "\\Velmo局域网传输.lnk";
  ASSERT_TRUE(qstest::exists(lnk)) << lnk;
  const std::string target = shortcutTarget(lnk);
  EXPECT_EQ(std::filesystem::equivalent(core::fsPath(target), core::fsPath(exe)), true) << target;
  const wchar_t* run = kRunKey;
  EXPECT_TRUE(registryValue(run, L"VelmoQuillSafe"));
  const wchar_t* uninstallKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VelmoQuillSafe";
  EXPECT_TRUE(registryValue(uninstallKey, L"UninstallString"));
  // Apps & features: the version the program states, and about the size of what was installed.
  EXPECT_EQ(registryText(uninstallKey, L"DisplayVersion"), core::kVersion);
  DWORD kb = 0, bytes = sizeof kb;
  EXPECT_EQ(::RegGetValueW(HKEY_CURRENT_USER, uninstallKey, L"EstimatedSize", RRF_RT_REG_DWORD, nullptr, &kb,
                           &bytes),
            ERROR_SUCCESS);
  const auto programKb = std::filesystem::file_size(core::fsPath(exe)) / 1024;
  EXPECT_GE(kb, programKb);
  EXPECT_LE(kb, programKb + 1024);

  // The program from the shortcut's target, with settings beside it as an earlier version kept
  // them: the installed copy takes them over into the user's settings folder.
  const int port = qstest::freePort();
  const std::string config =
      "{\"httpPort\": " + std::to_string(port) + ", \"udpPort\": " + std::to_string(qstest::freePort()) + "}";
  qstest::writeFile(dir + "\\config.json", config);
  {
    qstest::Proc p({target}, dir);
    ASSERT_TRUE(qstest::waitForPort(port, 60s)) << p.stderrText();
    ASSERT_TRUE(backUp(port, "DCIM/照片.jpg", qstest::randomBytes(3000, 2)));
    // An upgrade by the installer stops the running copy the orderly way, keeps the settings
    // and backups, and starts it again.
    ASSERT_EQ(install(), 0);
    EXPECT_EQ(p.wait(20s), 0);
  }
  EXPECT_EQ(qstest::readFile(dir + "\\config.json"), config);
  EXPECT_TRUE(qstest::exists(installedSettings()));
  EXPECT_TRUE(qstest::exists(dir + "\\PhoneBackup\\Pixel\\DCIM\\照片.jpg"));
  EXPECT_NE(qstest::readFile(dir + "\\PhoneBackup\\manifest.json").find("照片.jpg"), std::string::npos);

  ASSERT_TRUE(qstest::waitForPort(port, 60s)) << "the upgraded copy runs again";
  EXPECT_TRUE(qstest::Client(port).get("/api/ping").json()["fileCount"] == 1);
  // Something of the user's in the backups folder, as the uninstaller finds it.
  qstest::writeFile(dir + "\\PhoneBackup\\我的笔记.txt", "mine");

  // The uninstaller runs from a copy of itself in the temp folder; its work shows on the disk.
  qstest::Proc uninstall({dir + "\\uninstall.exe", "/S"}, root.path());
  EXPECT_EQ(uninstall.wait(60s), 0);
  EXPECT_TRUE(eventually([&] { return !qstest::exists(exe); }, 60s)) << "the program is removed";
  EXPECT_TRUE(eventually([] { return ::FindWindowW(kWindowClass, nullptr) == nullptr; }, 20s))
      << "the running copy was stopped";
  EXPECT_TRUE(eventually([&] { return !qstest::exists(lnk); }, 20s));
  EXPECT_FALSE(registryValue(run, L"VelmoQuillSafe"));
  EXPECT_EQ(qstest::readFile(dir + "\\PhoneBackup\\我的笔记.txt"), "mine");
  EXPECT_TRUE(qstest::exists(dir + "\\PhoneBackup\\Pixel\\DCIM\\照片.jpg"));
  EXPECT_NE(qstest::readFile(dir + "\\PhoneBackup\\manifest.json").find("照片.jpg"), std::string::npos);
  EXPECT_EQ(qstest::readFile(dir + "\\config.json"), config);
#endif
}

// Started the way Windows starts it at log-on (wineboot runs the Run values, in C:\\windows), the
// installed program takes over an earlier version's settings, keeps the chosen save folder, and
// writes a changed one where it reads it; the start entry names the program alone.
TEST(Win32Program, StartedAtLogOnKeepsTheChosenSaveFolder) {
#ifndef QS_INSTALLER
  GTEST_SKIP() << "no installer in this build (makensis was not found)";
#else
  qstest::TempDir root;
  const std::string dir = root / "自启安装", chosen = root / "我的备份", next = root / "新的备份";
  wchar_t windows[MAX_PATH] = {};
  ::GetWindowsDirectoryW(windows, MAX_PATH);
  const std::string windowsDir = narrow(windows);
  ::DeleteFileW(widen(windowsDir + "\\config.json").c_str());
  forgetInstalledSettings();
  // What an earlier version left beside the program: its settings with the folder the user chose.
  std::filesystem::create_directories(core::fsPath(dir));
  const int port = qstest::freePort();
  qstest::writeFile(dir + "\\config.json", "{\"httpPort\": " + std::to_string(port) +
                                               ", \"udpPort\": " + std::to_string(qstest::freePort()) +
                                               ", \"saveDir\": " + core::json(chosen).dump() + "}");
  qstest::Proc setup({QS_INSTALLER, "/S", "/NOFIREWALL", "/AUTOSTART", "/D=" + dir}, root.path());
  ASSERT_EQ(setup.wait(120s), 0);
  const std::string exe = dir + "\\quillsafe-server.exe";
  EXPECT_EQ(registryText(kRunKey, L"VelmoQuillSafe"), "\"" + exe + "\"");

  auto logOn = [&] {
    qstest::Proc boot({windowsDir + "\\system32\\wineboot.exe"}, windowsDir);
    EXPECT_EQ(boot.wait(60s), 0);
    return qstest::waitForPort(port, 60s);
  };
  auto quit = [&] {
    EXPECT_EQ(qstest::Client(port).post("/api/quit").status, 200);
    return eventually([&] { return ::FindWindowW(kWindowClass, nullptr) == nullptr; }, 20s);
  };
  ASSERT_TRUE(logOn());
  qstest::Client c(port);
  EXPECT_EQ(c.get("/api/ping").json()["saveRoot"], chosen);
  // The switch toggle writes the start entry the installer wrote.
  ASSERT_EQ(c.post("/api/config", R"({"autostart": false})").status, 200);
  EXPECT_FALSE(registryValue(kRunKey, L"VelmoQuillSafe"));
  ASSERT_EQ(c.post("/api/config", R"({"autostart": true})").status, 200);
  EXPECT_EQ(registryText(kRunKey, L"VelmoQuillSafe"), "\"" + exe + "\"");
  ASSERT_EQ(c.post("/api/config", "{\"saveDir\": " + core::json(next).dump() + "}").status, 200);
  EXPECT_NE(qstest::readFile(installedSettings()).find(core::json(next).dump()), std::string::npos);
  EXPECT_FALSE(qstest::exists(windowsDir + "\\config.json"));
  ASSERT_TRUE(quit());

  ASSERT_TRUE(logOn());
  EXPECT_EQ(qstest::Client(port).get("/api/ping").json()["saveRoot"], next);
  ASSERT_TRUE(quit());
  qstest::Proc uninstall({dir + "\\uninstall.exe", "/S"}, root.path());
  EXPECT_EQ(uninstall.wait(60s), 0);
  EXPECT_TRUE(eventually([&] { return !qstest::exists(exe); }, 60s));
  EXPECT_TRUE(eventually([] { return !registryValue(kRunKey, L"VelmoQuillSafe"); }, 20s));
  forgetInstalledSettings();
#endif
}
