// The windowed program itself and its installer, under wine with an X server: a start at logon
// shows only its tray icon, a start the user makes its window; real clicks on the icon and a
// second start bring the window up, an arriving transfer shows the tray's balloon, the end of the
// session stops it with the manifest written; the installer puts it in a Chinese-named folder
// with its shortcut, an upgrade keeps the settings and backups, and the uninstaller stops the
// running copy and leaves the backups alone.
// clang-format off
#include <windows.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <commctrl.h>
// clang-format on

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "core/state.hpp"
#include "desktop_windows/screen.hpp"
#include "platform/windows_text.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;
using platform::win::narrow;
using platform::win::widen;

namespace {

using wtest::eventually;

constexpr wchar_t kWindowClass[] = L"VelmoQuillSafeWindow";

std::string windowText(HWND h) {
  wchar_t buf[1024] = {};
  ::GetWindowTextW(h, buf, 1024);
  return narrow(buf);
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

// Runs xdotool, a Linux program (wine starts such a program as it is), on the X display the tests
// draw on; true when it ran and succeeded.
bool xdotool(const std::string& args) {
  std::wstring cmd = L"Z:\\usr\\bin\\xdotool " + widen(args);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return false;
  DWORD status = 0;
  if (pi.hProcess) {
    if (::WaitForSingleObject(pi.hProcess, 10000) != WAIT_OBJECT_0)
      status = 1;
    else
      ::GetExitCodeProcess(pi.hProcess, &status);
    ::CloseHandle(pi.hProcess);
  } else {
    ::Sleep(1000);
  }
  if (pi.hThread) ::CloseHandle(pi.hThread);
  return status == 0;
}

// A click of the mouse button (1 left, 3 right) at a point of the screen: wine's desktop stands
// at the top left corner of the X display.
bool clickAt(POINT p, int button) {
  return xdotool("mousemove " + std::to_string(p.x) + " " + std::to_string(p.y)) &&
         xdotool("click " + std::to_string(button));
}

// The middle of the icon at the right end of the notification area, where the one icon of the
// test prefix stands: wine draws the icons in its taskbar (Shell_TrayWnd) itself, with no window
// of their own, and has no Shell_NotifyIconGetRect. Icons are as wide as the taskbar is high.
std::optional<POINT> trayIconSpot() {
  HWND tray = ::FindWindowW(L"Shell_TrayWnd", nullptr);
  RECT r{};
  if (!tray || !::IsWindowVisible(tray) || !::GetWindowRect(tray, &r) || r.bottom <= r.top)
    return std::nullopt;
  const LONG h = r.bottom - r.top;
  return POINT{r.right - h / 2, r.top + h / 2};
}

// The corner of the screen around the notification area, where its menu and balloons show.
RECT trayCorner() {
  const RECT d = wtest::windowRect(::GetDesktopWindow());
  return RECT{d.right - 640, d.bottom - 480, d.right, d.bottom};
}

// Uploads one file as a phone would; true when it was stored.
bool backUp(int port, const std::string& path, const std::string& data) {
  return qstest::Client(port)
             .post(qstest::uploadTarget(path, "Pixel", 0, static_cast<int64_t>(data.size()), 1700000000000,
                                        qstest::md5Hex(data)),
                   data)
             .status == 200;
}

}  // namespace

// Starts, tray clicks as a person makes them (xdotool on the X display, through wine's desktop),
// a second start, and the notifications: the start at logon stays in the tray, one the user makes
// shows the window in front; a left click on the icon brings the window up active, a right click
// opens only the menu; a second start leaves at once without a word and brings the running copy's
// window to the front; an arriving transfer shows the tray's balloon. Then the end of the session
// stops it with the manifest written.
TEST(Win32Program, TrayClicksASecondStartAndNotifications) {
  qstest::TempDir prog, work;
  std::filesystem::create_directories(core::fsPath(prog / "备份 程序"));
  const std::string exe = qstest::copyBinary(prog / "备份 程序");
  const int port = qstest::freePort();
  // A portable copy keeps its settings beside itself.
  qstest::writeFile(prog / "备份 程序/config.json",
                    "{\"udpPort\": " + std::to_string(qstest::freePort()) + "}");
  auto up = [](HWND w) { return ::IsWindowVisible(w) && !::IsIconic(w) && ::GetForegroundWindow() == w; };
  // The start at logon (-tray) stays in the notification area.
  {
    qstest::Proc atLogon({exe, "-tray", "-port", std::to_string(port)}, work.path());
    ASSERT_TRUE(qstest::waitForPort(port, 60s)) << atLogon.stderrText();
    HWND w = nullptr;
    ASSERT_TRUE(eventually([&] { return (w = ::FindWindowW(kWindowClass, nullptr)) != nullptr; }, 10s));
    ::Sleep(500);
    EXPECT_FALSE(::IsWindowVisible(w)) << "the tray icon alone";
    ::SendMessageTimeoutW(w, WM_ENDSESSION, TRUE, 0, SMTO_ABORTIFHUNG, 5000, nullptr);
    EXPECT_EQ(atLogon.wait(20s), 0);
  }
  // A start the user makes (the first after installing, say) brings the window up in front.
  qstest::Proc first({exe, "-port", std::to_string(port)}, work.path());
  ASSERT_TRUE(qstest::waitForPort(port, 60s)) << first.stderrText();
  HWND window = nullptr;
  ASSERT_TRUE(eventually([&] { return (window = ::FindWindowW(kWindowClass, nullptr)) != nullptr; }, 10s));
  EXPECT_EQ(windowText(window), "Velmo局域网传输 · 手机备份 + 电脑互传");
  EXPECT_TRUE(eventually([&] { return up(window); }, 5s)) << "shown, and the active window";
  ::Sleep(1000);  // drawn
  const RECT placed = wtest::windowRect(window);
  EXPECT_TRUE(placed.left >= 0 && placed.top >= 0 && placed.right <= 1600 && placed.bottom <= 1200)
      << "on the screen: " << placed.left << "," << placed.top << " " << placed.right << "," << placed.bottom;
  wtest::saveScreen(wtest::windowRect(::GetDesktopWindow()), "win32-first-start");
  ::SendMessageW(window, WM_CLOSE, 0, 0);  // closing leaves the tray icon
  EXPECT_FALSE(::IsWindowVisible(window));

  // The icon's place on the screen, clicked as a person clicks it.
  std::optional<POINT> icon;
  ASSERT_TRUE(eventually([&] { return (icon = trayIconSpot()).has_value(); }, 10s))
      << "the notification area";
  ASSERT_TRUE(clickAt(*icon, 3));
  HWND menu = nullptr;
  EXPECT_TRUE(
      eventually([&] { return (menu = ::FindWindowW(L"#32768", nullptr)) && ::IsWindowVisible(menu); }, 5s))
      << "a right click opens the menu";
  ::Sleep(300);
  wtest::saveScreen(trayCorner(), "win32-tray-menu");
  EXPECT_FALSE(::IsWindowVisible(window)) << "and only the menu";
  // Its first entry, 显示窗口, brings the window up; closing it hides it again.
  const RECT m = wtest::windowRect(menu);
  ASSERT_TRUE(clickAt(POINT{m.left + (m.right - m.left) / 3, m.top + (m.bottom - m.top) / 10}, 1));
  EXPECT_TRUE(eventually([&] { return !::IsWindowVisible(menu); }, 5s));
  EXPECT_TRUE(eventually([&] { return up(window); }, 5s)) << "显示窗口 brings the window up, active";
  ::SendMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_FALSE(::IsWindowVisible(window));
  ASSERT_TRUE(clickAt(*icon, 1));
  EXPECT_TRUE(eventually([&] { return up(window); }, 5s)) << "a left click brings the window up, active";

  // Minimised, then started again: the second copy leaves at once, without a message box, and
  // the running copy's window comes to the front.
  ::ShowWindow(window, SW_MINIMIZE);
  ASSERT_TRUE(eventually([&] { return ::IsIconic(window) != FALSE; }, 5s));
  qstest::Proc second({exe, "-port", std::to_string(qstest::freePort())}, work.path());
  EXPECT_EQ(second.wait(20s), 0);
  EXPECT_EQ(::FindWindowW(L"#32770", L"Velmo局域网传输"), nullptr) << "no message box";
  EXPECT_TRUE(eventually([&] { return up(window); }, 5s)) << "the running copy's window, restored and active";
  EXPECT_EQ(qstest::Client(port).get("/api/ping").status, 200);

  // Another PC's transfer arrives: the tray's balloon tells of it.
  const std::string request =
      R"({"from":"书房电脑","files":[{"path":"照片/a.jpg","size":2048,"mtimeMs":1}]})";
  ASSERT_EQ(qstest::Client(port).post("/api/pc/request", request).status, 200);
  HWND balloon = nullptr;
  EXPECT_TRUE(eventually([&] { return (balloon = wtest::balloonShown()) != nullptr; }, 10s)) << "the balloon";
  ::Sleep(500);
  wtest::saveScreen(trayCorner(), "win32-balloon");

  // Log-off or shutdown: the orderly exit, with the manifest written.
  ASSERT_TRUE(backUp(port, "DCIM/a.jpg", qstest::randomBytes(2000, 1)));
  ::SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, 0, SMTO_ABORTIFHUNG, 5000, nullptr);
  ::SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, 0, SMTO_ABORTIFHUNG, 5000, nullptr);
  EXPECT_EQ(first.wait(20s), 0);
  EXPECT_NE(qstest::readFile(prog / "备份 程序/PhoneBackup/manifest.json").find("a.jpg"), std::string::npos);
}

// A phone's backup round, once it has gone quiet (15 s after its last file), is told in the
// tray's balloon, also while the program waits in the tray alone (the start at log-on).
TEST(Win32Program, AFinishedPhoneBackupRoundShowsTheBalloon) {
  qstest::TempDir prog, work;
  const std::string exe = qstest::copyBinary(prog.path());
  const int port = qstest::freePort();
  qstest::writeFile(prog / "config.json", "{\"udpPort\": " + std::to_string(qstest::freePort()) + "}");
  qstest::Proc program({exe, "-tray", "-port", std::to_string(port)}, work.path());
  ASSERT_TRUE(qstest::waitForPort(port, 60s)) << program.stderrText();
  HWND window = nullptr;
  ASSERT_TRUE(eventually([&] { return (window = ::FindWindowW(kWindowClass, nullptr)) != nullptr; }, 10s));
  ASSERT_TRUE(eventually([&] { return trayIconSpot().has_value(); }, 10s)) << "the notification area";
  // An earlier test's balloon goes within its time on the screen (10 to 30 s).
  ASSERT_TRUE(eventually([] { return wtest::balloonShown() == nullptr; }, 35s))
      << "no balloon before the backup";

  // Two photos from the phone: one round.
  ASSERT_TRUE(backUp(port, "DCIM/Camera/IMG_0001.jpg", qstest::randomBytes(3000, 7)));
  ASSERT_TRUE(backUp(port, "DCIM/Camera/IMG_0002.jpg", qstest::randomBytes(5000, 8)));
  EXPECT_EQ(wtest::balloonShown(), nullptr) << "not while the round may go on";
  HWND balloon = nullptr;
  EXPECT_TRUE(eventually([&] { return (balloon = wtest::balloonShown()) != nullptr; }, 45s))
      << "the round's balloon";
  ::Sleep(500);
  wtest::saveScreen(trayCorner(), "win32-phone-round-balloon");
  // What the balloon says is the round's report, which the log keeps too.
  EXPECT_NE(qstest::readFile(prog / "server.log").find("本轮报告：2 个文件（图片 2 / 视频 0）"),
            std::string::npos)
      << qstest::readFile(prog / "server.log");
  ::SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, 0, SMTO_ABORTIFHUNG, 5000, nullptr);
  EXPECT_EQ(program.wait(20s), 0);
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
// writes a changed one where it reads it; the start entry names the program and its tray start.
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
  EXPECT_EQ(registryText(kRunKey, L"VelmoQuillSafe"), "\"" + exe + "\" -tray");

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
  EXPECT_EQ(registryText(kRunKey, L"VelmoQuillSafe"), "\"" + exe + "\" -tray");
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
