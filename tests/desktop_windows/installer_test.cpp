// The installer as a person meets it, under wine with an X server at the prefix's DPI: each page
// screenshotted (QS_SCREENSHOTS) with no text cut off and the backups' folder named on the last
// page; and it asks for administrator rights only for the firewall rules: wine has no consent
// prompt, so the test watches which programs the install runs (the elevated step is one).
// clang-format off
#include <windows.h>
#include <commctrl.h>
#include <tlhelp32.h>
#include <shlobj.h>
// clang-format on

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "desktop_windows/screen.hpp"
#include "platform/windows_text.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;
using platform::win::narrow;
using platform::win::widen;

#ifdef QS_INSTALLER
namespace {

using wtest::eventually;

std::string knownFolder(const KNOWNFOLDERID& id) {
  wchar_t* path = nullptr;
  if (FAILED(::SHGetKnownFolderPath(id, 0, nullptr, &path))) return {};
  std::string out = narrow(path);
  ::CoTaskMemFree(path);
  return out;
}

std::string windowText(HWND h) {
  wchar_t buf[2048] = {};
  ::GetWindowTextW(h, buf, 2048);
  return narrow(buf);
}

std::string className(HWND h) {
  wchar_t buf[64] = {};
  ::GetClassNameW(h, buf, 64);
  return narrow(buf);
}

std::vector<HWND> descendants(HWND top) {
  std::vector<HWND> out;
  ::EnumChildWindows(
      top,
      [](HWND h, LPARAM p) -> BOOL {
        reinterpret_cast<std::vector<HWND>*>(p)->push_back(h);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&out));
  return out;
}

void forgetInstalledSettings() {
  ::DeleteFileW(widen(knownFolder(FOLDERID_RoamingAppData) + "\\quillsafe\\config.json").c_str());
}

// The font the installer gives a control (its handle is of no use in another process): the
// language's dialog font, 宋体 9 pt, in bold for the header's title and at 12 pt in bold for the
// titles of the first and last page.
HFONT installerFont(HWND control, const std::string& text) {
  const bool pageTitle = text.starts_with("欢迎使用") || text.ends_with("安装程序结束");
  const bool headerTitle = ::GetDlgCtrlID(control) == 1037;
  HDC dc = ::GetDC(nullptr);
  const int height = -::MulDiv(pageTitle ? 12 : 9, ::GetDeviceCaps(dc, LOGPIXELSY), 72);
  ::ReleaseDC(nullptr, dc);
  return ::CreateFontW(height, 0, 0, 0, pageTitle || headerTitle ? FW_BOLD : FW_NORMAL, FALSE, FALSE, FALSE,
                       DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                       DEFAULT_PITCH, L"宋体");
}

// The texts of a page that do not fit their controls: a label whose wrapped text is taller than
// it, a button or check box whose line is wider.
std::vector<std::string> cutTexts(HWND dialog) {
  std::vector<std::string> cut;
  HDC dc = ::GetDC(nullptr);
  for (HWND h : descendants(dialog)) {
    if (!::IsWindowVisible(h)) continue;
    const std::string cls = className(h);
    const std::wstring text = widen(windowText(h));
    if (text.empty() || (cls != "Static" && cls != "Button")) continue;
    const LONG style = ::GetWindowLongW(h, GWL_STYLE);
    if (cls == "Static" && (style & SS_TYPEMASK) > SS_RIGHT && (style & SS_TYPEMASK) != SS_LEFTNOWORDWRAP)
      continue;
    if (cls == "Button" && (style & BS_TYPEMASK) == BS_GROUPBOX) continue;
    HFONT mine = installerFont(h, narrow(text));
    HGDIOBJ was = ::SelectObject(dc, mine);
    RECT client{};
    ::GetClientRect(h, &client);
    int room = client.right;
    const LONG kind = style & BS_TYPEMASK;
    const bool box =
        cls == "Button" && (kind == BS_CHECKBOX || kind == BS_AUTOCHECKBOX || kind == BS_RADIOBUTTON ||
                            kind == BS_AUTORADIOBUTTON || kind == BS_3STATE || kind == BS_AUTO3STATE);
    if (box) room -= ::GetSystemMetrics(SM_CXMENUCHECK) + ::GetSystemMetrics(SM_CXEDGE) * 2;
    if (cls == "Button" && !box) room -= ::GetSystemMetrics(SM_CXEDGE) * 2;
    RECT need{0, 0, room, 0};
    const bool wraps =
        (cls == "Static" && (style & SS_TYPEMASK) != SS_LEFTNOWORDWRAP) || (style & BS_MULTILINE);
    ::DrawTextW(dc, text.c_str(), -1, &need,
                DT_CALCRECT | DT_NOPREFIX * (cls == "Static" && (style & SS_NOPREFIX)) |
                    (wraps ? DT_WORDBREAK : DT_SINGLELINE));
    if (need.right > room || need.bottom > client.bottom)
      cut.push_back(narrow(text) + " needs " + std::to_string(need.right) + "x" +
                    std::to_string(need.bottom) + ", has " + std::to_string(room) + "x" +
                    std::to_string(client.bottom));
    ::SelectObject(dc, was);
    ::DeleteObject(mine);
  }
  ::ReleaseDC(nullptr, dc);
  return cut;
}

int screenDpi() {
  HDC dc = ::GetDC(nullptr);
  const int dpi = ::GetDeviceCaps(dc, LOGPIXELSX);
  ::ReleaseDC(nullptr, dc);
  return dpi;
}

void screenshot(HWND window, const std::string& name) {
  RECT r{};
  ::GetWindowRect(window, &r);
  (void)wtest::saveScreen(r, "installer-" + std::to_string(screenDpi() * 100 / 96) + "-" + name);
}

// Runs a program and returns the names of the programs that ran: it and those it started, and
// theirs (the list of processes looked at every few milliseconds).
std::set<std::string> programsRun(const std::vector<std::string>& args, const std::string& cwd) {
  // (NSIS reads its options only unquoted, and /D= takes the rest of the line.)
  std::wstring cmd;
  for (const auto& a : args)
    cmd +=
        (cmd.empty() ? L"" : L" ") + (a.find(' ') == std::string::npos ? widen(a) : L"\"" + widen(a) + L"\"");
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, widen(cwd).c_str(), &si,
                        &pi))
    return {"(not started)"};
  std::set<DWORD> ours{pi.dwProcessId};
  std::set<std::string> seen;
  for (auto until = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < until;) {
    const bool ended = ::WaitForSingleObject(pi.hProcess, 0) == WAIT_OBJECT_0;
    bool running = false;
    HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    for (BOOL more = ::Process32FirstW(snap, &e); more; more = ::Process32NextW(snap, &e)) {
      if (ours.contains(e.th32ParentProcessID)) ours.insert(e.th32ProcessID);
      if (!ours.contains(e.th32ProcessID)) continue;
      std::wstring name = e.szExeFile;
      ::CharLowerBuffW(name.data(), static_cast<DWORD>(name.size()));
      seen.insert(narrow(name.substr(name.find_last_of(L"\\/") + 1)));
      running |= e.th32ProcessID != pi.dwProcessId;
    }
    ::CloseHandle(snap);
    if (ended && !running) break;
    ::Sleep(2);
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return seen;
}

}  // namespace
#endif

// Every page at this DPI: screenshotted, nothing cut off, the components' list without a
// scroll bar, the firewall rules not ticked, and the folder of the backups on the last page.
TEST(Win32Installer, PagesAtThisDpi) {
#ifndef QS_INSTALLER
  GTEST_SKIP() << "no installer in this build (makensis was not found)";
#else
  qstest::TempDir root;
  const std::string dir = root / "页面安装";
  forgetInstalledSettings();
  qstest::Proc setup({QS_INSTALLER, "/D=" + dir}, root.path());
  HWND window = nullptr;
  ASSERT_TRUE(eventually(
      [&] {
        return (window = ::FindWindowW(L"#32770", L"Velmo局域网传输 安装")) && ::IsWindowVisible(window);
      },
      30s));
  auto pageText = [&] {
    std::string all;
    for (HWND h : descendants(window))
      if (::IsWindowVisible(h)) all += windowText(h) + "\n";
    return all;
  };
  // The install runs between the components and the last page, which comes by itself.
  const char* names[] = {"welcome", "folder", "components", "finish"};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(names[i]);
    if (i == 3) {
      ASSERT_TRUE(eventually([&] { return pageText().find("安装程序结束") != std::string::npos; }, 60s));
    }
    ::Sleep(700);  // drawn
    screenshot(window, std::to_string(i + 1) + "-" + names[i]);
    for (const auto& c : cutTexts(window)) ADD_FAILURE() << "cut off: " << c;
    if (i == 2) {
      HWND tree = nullptr;
      for (HWND h : descendants(window))
        if (className(h) == "SysTreeView32" && ::IsWindowVisible(h)) tree = h;
      ASSERT_NE(tree, nullptr);
      EXPECT_FALSE(::GetWindowLongW(tree, GWL_STYLE) & WS_HSCROLL) << "the list needs a scroll bar";
    }
    if (i == 3) {
      EXPECT_NE(pageText().find(knownFolder(FOLDERID_Pictures) + "\\PhoneBackup"), std::string::npos)
          << pageText();
      // Not started from here: the run check box off.
      for (HWND h : descendants(window))
        if (className(h) == "Button" && windowText(h).find("立即运行") != std::string::npos)
          ::SendMessageW(h, BM_SETCHECK, BST_UNCHECKED, 0);
    }
    ::PostMessageW(window, WM_COMMAND, IDOK, 0);
  }
  EXPECT_EQ(setup.wait(30s), 0);
  EXPECT_TRUE(qstest::exists(dir + "\\quillsafe-server.exe"));
  EXPECT_EQ(::FindWindowW(L"VelmoQuillSafeWindow", nullptr), nullptr) << "nothing was started";
  // The installed program backs up into the folder the page named (ports of the test's own).
  const int port = qstest::freePort();
  const std::string settings = knownFolder(FOLDERID_RoamingAppData) + "\\quillsafe";
  std::filesystem::create_directories(core::fsPath(settings));
  qstest::writeFile(settings + "\\config.json", "{\"httpPort\": " + std::to_string(port) + ", \"udpPort\": " +
                                                    std::to_string(qstest::freePort()) + "}");
  {
    qstest::Proc program({dir + "\\quillsafe-server.exe"}, root.path());
    ASSERT_TRUE(qstest::waitForPort(port, 60s));
    EXPECT_EQ(qstest::Client(port).get("/api/ping").json()["saveRoot"],
              knownFolder(FOLDERID_Pictures) + "\\PhoneBackup");
    EXPECT_EQ(qstest::Client(port).post("/api/quit").status, 200);
    EXPECT_EQ(program.wait(20s), 0);
  }
  forgetInstalledSettings();
  qstest::Proc uninstall({dir + "\\uninstall.exe", "/S"}, root.path());
  EXPECT_EQ(uninstall.wait(60s), 0);
  EXPECT_TRUE(eventually([&] { return !qstest::exists(dir + "\\quillsafe-server.exe"); }, 60s));
#endif
}

// A silent install runs no process but itself unless the firewall rules are asked for; then the
// elevated step runs (its programs count). The installer asks for no rights at its start.
TEST(Win32Installer, AdministratorRightsOnlyForTheFirewall) {
#ifndef QS_INSTALLER
  GTEST_SKIP() << "no installer in this build (makensis was not found)";
#else
  HMODULE image = ::LoadLibraryExW(widen(QS_INSTALLER).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(image, nullptr);
  HRSRC res = ::FindResourceW(image, MAKEINTRESOURCEW(1), RT_MANIFEST);
  ASSERT_NE(res, nullptr);
  const std::string manifest(static_cast<const char*>(::LockResource(::LoadResource(image, res))),
                             ::SizeofResource(image, res));
  ::FreeLibrary(image);
  EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos) << manifest;

  qstest::TempDir root;
  const std::string dir = root / "静默安装";
  forgetInstalledSettings();
  struct Case {
    std::vector<std::string> options;
    bool elevated;
  } cases[] = {{{}, false}, {{"/AUTOSTART"}, false}, {{"/FIREWALL"}, true}};
  for (const auto& c : cases) {
    std::vector<std::string> args{QS_INSTALLER, "/S"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back("/D=" + dir);
    const std::set<std::string> ran = programsRun(args, root.path());
    std::string names;
    for (const auto& n : ran) names += n + " ";
    SCOPED_TRACE((c.options.empty() ? "no options" : c.options[0]) + ", ran: " + names);
    // The elevated step: the command interpreter running netsh.
    EXPECT_EQ(ran.contains("cmd.exe") || ran.contains("netsh.exe"), c.elevated);
    EXPECT_TRUE(qstest::exists(dir + "\\quillsafe-server.exe"));
  }
  qstest::Proc uninstall({dir + "\\uninstall.exe", "/S"}, root.path());
  EXPECT_EQ(uninstall.wait(60s), 0);
  EXPECT_TRUE(eventually([&] { return !qstest::exists(dir + "\\quillsafe-server.exe"); }, 60s));
#endif
}
