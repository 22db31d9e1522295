// The Win32 window under wine with an X server (tests/desktop_windows/xvfb-wine): its controls
// read back with Win32 calls against a real in-process service and a stand-in that records
// requests, the tray's menu and the window's hiding, and a screenshot at the prefix's DPI.
// clang-format off
#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>
// clang-format on

#include "shell/win32/window.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "core/paths.hpp"
#include "desktop/fake_service.hpp"
#include "desktop_windows/screen.hpp"
#include "platform/error_text.hpp"
#include "platform/windows_text.hpp"
#include "shell/model/format.hpp"
#include "shell/model/views.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;
using platform::win::narrow;
using shell::win32::MainWindow;

namespace {

// Runs the message loop until pred holds or the time is up.
template <class Pred>
bool pumpUntil(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    ::Sleep(10);
  }
  return true;
}

void pumpFor(std::chrono::milliseconds d) {
  pumpUntil([] { return false; }, d);
}

std::string text(HWND h) {
  std::wstring s(static_cast<size_t>(::GetWindowTextLengthW(h)) + 1, L'\0');
  s.resize(static_cast<size_t>(::GetWindowTextW(h, s.data(), static_cast<int>(s.size()))));
  return narrow(s);
}

std::vector<std::string> rows(HWND list) {
  std::vector<std::string> out;
  const auto n = ::SendMessageW(list, LB_GETCOUNT, 0, 0);
  for (LRESULT i = 0; i < n; ++i) {
    std::wstring s(static_cast<size_t>(::SendMessageW(list, LB_GETTEXTLEN, i, 0)) + 1, L'\0');
    s.resize(static_cast<size_t>(::SendMessageW(list, LB_GETTEXT, i, reinterpret_cast<LPARAM>(s.data()))));
    out.push_back(narrow(s));
  }
  return out;
}

// Emoji and other pictures among the characters: the supplementary planes, and the symbol blocks
// from the arrows to the miscellaneous symbols (U+2190 to U+2BFF) but for the plain arrow "→".
bool hasPictograph(const std::string& s) {
  for (wchar_t c : platform::win::widen(s))
    if ((c >= 0xD800 && c < 0xE000) || (c >= 0x2190 && c <= 0x2BFF && c != 0x2192)) return true;
  return false;
}

RECT rectOf(HWND h) {
  RECT r{};
  ::GetWindowRect(h, &r);
  return r;
}

bool inside(HWND inner, HWND outer) {
  const RECT i = rectOf(inner), o = rectOf(outer);
  return i.left >= o.left && i.right <= o.right && i.top >= o.top && i.bottom <= o.bottom;
}

void click(HWND button) { ::SendMessageW(button, BM_CLICK, 0, 0); }

// Double-clicks row r of a list box (as far as the window can tell).
void activate(HWND list, int r) {
  ::SendMessageW(list, LB_SETCURSEL, static_cast<WPARAM>(r), 0);
  ::SendMessageW(::GetParent(list), WM_COMMAND, MAKEWPARAM(::GetDlgCtrlID(list), LBN_DBLCLK),
                 reinterpret_cast<LPARAM>(list));
}

// A window over the service at port that records exit calls and message boxes; each box is
// answered with the next entry of answers (No once they run out).
struct Harness {
  std::vector<int> exits;
  std::vector<shell::Message> boxes;
  std::vector<bool> answers;
  std::unique_ptr<MainWindow> window;
  explicit Harness(int port, bool refresh = false) {
    shell::win32::becomeDpiAware();  // as the program does
    shell::win32::WindowOptions o;
    o.api.port = port;
    o.refresh = refresh;
    o.exit = [this](int status) { exits.push_back(status); };
    window = std::make_unique<MainWindow>(o);
    window->messageBox = [this](const shell::Message& m) {
      boxes.push_back(m);
      const bool yes = !answers.empty() && answers.front();
      if (!answers.empty()) answers.erase(answers.begin());
      return yes;
    };
  }
  MainWindow* operator->() { return window.get(); }
};

}  // namespace

TEST(Win32Window, ControlsTextsAndPlaces) {
  dtest::FakeService svc;
  svc.reply("/api/browse", R"({"items":[{"name":"C:\\","path":"C:\\","isDir":true}]})");
  svc.reply("GET /api/config", R"({"ok":true,"saveRoot":"D:\\备份","autostart":false})");
  Harness h(svc.port());
  MainWindow* w = h.window.get();
  EXPECT_EQ(text(w->hwnd), "Velmo局域网传输 · 手机备份 + 电脑互传");
  EXPECT_FALSE(::IsWindowVisible(w->hwnd)) << "the window starts hidden";
  RECT client{};
  ::GetClientRect(w->hwnd, &client);
  EXPECT_EQ(client.right, ::MulDiv(820, static_cast<int>(w->dpi()), 96));
  EXPECT_EQ(client.bottom, ::MulDiv(700, static_cast<int>(w->dpi()), 96));
  EXPECT_TRUE(::GetWindowLongW(w->scroll, GWL_STYLE) & WS_VSCROLL);
  EXPECT_FALSE(::GetWindowLongW(w->scroll, GWL_STYLE) & WS_HSCROLL);

  // Each control with its text and the frame it stands in, in the order they stand.
  struct Case {
    HWND control;
    HWND inside;
    const char* text;
  } cases[] = {
      {w->gbConn, nullptr, "连接信息（手机 / 另一台电脑 连同一 WiFi）"},
      {w->lblIP, w->gbConn, ""},
      {w->lblDir, w->gbConn, ""},
      {w->lblUptime, w->gbConn, ""},
      {w->lblPhoneUrl, w->gbConn, ""},
      {w->btnPhonePage, w->gbConn, "打开网页控制台（二维码）"},
      {w->gbStat, nullptr, "实时状态（手机备份）"},
      {w->gbSpeed, w->gbStat, "当前速度"},
      {w->lblSpeed, w->gbSpeed, "—"},
      {w->gbFiles, w->gbStat, "已备份文件"},
      {w->lblFiles, w->gbFiles, "—"},
      {w->gbTotal, w->gbStat, "已备份总量"},
      {w->lblTotal, w->gbTotal, "—"},
      {w->gbSession, w->gbStat, "本次已接收"},
      {w->lblSession, w->gbSession, "—"},
      {w->gbList, nullptr, "正在传输 / 最近接收（手机备份）"},
      {w->lbTrans, w->gbList, ""},
      {w->gbVerify, nullptr, "备份校验（重新读取已备份的文件）"},
      {w->lblVerify, w->gbVerify, "—"},
      {w->btnVerify, w->gbVerify, "立即校验"},
      {w->btnProblems, w->gbVerify, "查看问题文件"},
      {w->tw, nullptr, ""},
      {w->btnUp, w->tw, "返回上级"},
      {w->btnRoot, w->tw, "根目录"},
      {w->btnRefresh, w->tw, "刷新"},
      {w->btnDiscover, w->tw, "发现电脑"},
      {w->lblBrowseCaption, w->tw, "本机文件："},
      {w->lbBrowsePath, w->tw, "(根目录)"},
      {w->lbBrowse, w->tw, ""},
      {w->tipBrowse, w->tw,
       "发整个文件夹：单击选中该文件夹 → "
       "点「加入所选」；双击文件夹＝进入查看；双击文件＝直接加入。「返回上级」"
       "「根目录」可退回上级或根目录。"},
      {w->btnAddSel, w->tw, "加入所选"},
      {w->btnClearSel, w->tw, "清空所选"},
      {w->lblSelectedCaption, w->tw, "待发送（双击一行可移出）："},
      {w->lbSelected, w->tw, ""},
      {w->lblPeersCaption, w->tw, "目标电脑（点「发现电脑」查找，双击一行选为目标）："},
      {w->lbPeers, w->tw, ""},
      {w->btnSend, w->tw, "发送"},
      {w->btnCancel, w->tw, "取消"},
      {w->pbSend, w->tw, ""},
      {w->lblSendStatus, w->tw, "空闲"},
      {w->gbSet, nullptr, "设置"},
      {w->lblDirKey, w->gbSet, "保存目录："},
      {w->leDir, w->gbSet, "D:\\备份"},
      {w->btnSaveDir, w->gbSet, "保存并切换"},
      {w->btnPick, w->gbSet, "浏览…"},
      {w->lblDirStatus, w->gbSet, ""},
      {w->cbAutostart, w->gbSet, "开机启动（登录后自动运行）"},
      {w->btnOpen, w->gbSet, "打开目录"},
      {w->btnFw, w->gbSet, "放行防火墙"},
      {w->btnUpd, w->gbSet, "检查更新"},
      {w->btnQuit, w->gbSet, "退出服务"},
  };
  // No emoji anywhere in the window: the system's controls draw them as boxes or in one colour.
  for (const auto& c : cases) EXPECT_FALSE(hasPictograph(text(c.control))) << text(c.control);
  std::map<HWND, RECT> last;  // the control before, per frame
  for (const auto& c : cases) {
    ASSERT_NE(c.control, nullptr) << c.text;
    EXPECT_EQ(text(c.control), c.text);
    if (c.inside) {
      EXPECT_TRUE(inside(c.control, c.inside)) << c.text;
    }
    // Top to bottom within a frame, and left to right within a row.
    const RECT r = rectOf(c.control);
    if (auto it = last.find(c.inside); it != last.end()) {
      const RECT& before = it->second;
      if (r.top < before.bottom && before.top < r.bottom) {
        EXPECT_GE(r.left, before.right) << c.text;
      } else {
        EXPECT_GE(r.top, before.bottom) << c.text;
      }
    }
    last[c.inside] = r;
  }
  EXPECT_EQ(::SendMessageW(w->pbSend, PBM_GETPOS, 0, 0), 0);
  EXPECT_EQ(::SendMessageW(w->pbSend, PBM_GETRANGE, FALSE, 0), 100);
  // The tabs, and the receive page's list shown only with its tab.
  wchar_t title[64];
  for (int i = 0; i < 2; ++i) {
    TCITEMW item{};
    item.mask = TCIF_TEXT;
    item.pszText = title;
    item.cchTextMax = 64;
    ::SendMessageW(w->tw, TCM_GETITEMW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&item));
    EXPECT_EQ(narrow(title), i == 0 ? "电脑互传 · 发送" : "电脑互传 · 接收中");
  }
  EXPECT_TRUE(::GetWindowLongW(w->lbBrowse, GWL_STYLE) & WS_VISIBLE);
  EXPECT_FALSE(::GetWindowLongW(w->lbRecv, GWL_STYLE) & WS_VISIBLE);
  w->selectTab(1);
  EXPECT_FALSE(::GetWindowLongW(w->lbBrowse, GWL_STYLE) & WS_VISIBLE);
  EXPECT_TRUE(::GetWindowLongW(w->lbRecv, GWL_STYLE) & WS_VISIBLE);
  EXPECT_TRUE(::GetWindowLongW(w->tipRecv, GWL_STYLE) & WS_VISIBLE);
  EXPECT_EQ(text(w->tipRecv), "双击一行可查看这次传输的文件列表。");
  EXPECT_TRUE(inside(w->tipRecv, w->tw));
  EXPECT_GE(rectOf(w->tipRecv).top, rectOf(w->lbRecv).bottom);
  // The drive list is loaded at start, each row drawn with the system's icon for it.
  EXPECT_EQ(rows(w->lbBrowse), std::vector<std::string>{"C:\\"});
  EXPECT_TRUE(::GetWindowLongW(w->lbBrowse, GWL_STYLE) & LBS_OWNERDRAWFIXED);
}

TEST(Win32Window, ShowsTheServicesFiguresAfterAnUpload) {
  qstest::TestService s;
  const std::string data = qstest::randomBytes(5000, 3);
  qstest::Client c(s.port());
  ASSERT_EQ(
      c.post(qstest::uploadTarget("DCIM/照片.jpg", "Pixel", 0, 5000, 1700000000000, qstest::md5Hex(data)),
             data)
          .status,
      200);
  Harness h(s.port(), true);
  MainWindow* w = h.window.get();
  ASSERT_TRUE(pumpUntil([&] { return w->refreshCount() >= 1; }));
  // What the window shows is what the shared model makes of the service's status.
  const shell::StatsView v = shell::statsView(c.get("/api/stats").json(), shell::kTextMarks);
  EXPECT_EQ(text(w->lblIP), v.ip);
  ASSERT_FALSE(v.phoneUrls.empty());
  EXPECT_EQ(text(w->lblPhoneUrl), v.phoneUrls[0]);
  EXPECT_EQ(v.phoneUrls[0], "http://192.168.1.10:" + std::to_string(s.port()) + "/phone");
  int opened = 0;
  w->openPage = [&] { ++opened; };
  click(w->btnPhonePage);
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(text(w->lblDir), v.dir);
  EXPECT_EQ(text(w->lblFiles), "1");
  EXPECT_EQ(text(w->lblTotal), "4 KB");
  EXPECT_EQ(text(w->lblSession), "4 KB");
  EXPECT_EQ(text(w->lblSpeed), v.speed);
  EXPECT_EQ(rows(w->lbTrans), v.transfers);
  ASSERT_EQ(v.transfers.size(), 1u);
  EXPECT_EQ(v.transfers[0].rfind("已保存  Pixel/DCIM/照片.jpg  4 KB  ", 0), 0u) << v.transfers[0];
  EXPECT_EQ(rows(w->lbRecv), std::vector<std::string>{"（当前没有接收任务）"});
  EXPECT_EQ(text(w->lblSendStatus), "空闲");
  EXPECT_FALSE(text(w->lblUptime).empty());
}

// A receive row opens a window listing its request's files, read a page at a time with 更多 from
// the real service.
TEST(Win32Window, AReceiveRowListsItsRequestsFiles) {
  qstest::TestService s;
  qstest::Client c(s.port());
  shell::json files = shell::json::array();
  for (int i = 0; i < 450; ++i)
    files.push_back({{"path", "照片/" + std::to_string(1000 + i) + ".jpg"}, {"size", 2048}, {"mtimeMs", 1}});
  ASSERT_EQ(c.post("/api/pc/request", shell::json{{"from", "PC-A"}, {"files", files}}.dump()).status, 200);
  const std::string data(2048, 'x');
  ASSERT_EQ(
      c.post(qstest::uploadTarget("照片/1001.jpg", "PC-A", 0, 2048, 1, qstest::md5Hex(data), "src=pc"), data)
          .status,
      200);
  Harness h(s.port(), true);
  MainWindow* w = h.window.get();
  ASSERT_TRUE(pumpUntil([&] { return !w->recvRequests.empty(); }));
  EXPECT_EQ(w->filesWnd, nullptr);
  activate(w->lbRecv, 0);
  ASSERT_NE(w->filesWnd, nullptr);
  EXPECT_TRUE(::IsWindowVisible(w->filesWnd));
  EXPECT_EQ(::GetWindow(w->filesWnd, GW_OWNER), w->hwnd);
  EXPECT_EQ(text(w->filesWnd), "来自 PC-A 的 450 个文件");
  auto listed = rows(w->lbFiles);
  ASSERT_EQ(listed.size(), 200u);
  EXPECT_EQ(listed[0], "照片/1000.jpg  2 KB  未收到");
  EXPECT_EQ(listed[1], "照片/1001.jpg  2 KB  已收到");
  EXPECT_EQ(text(w->lblFilesStatus), "已列出 200 / 450 个文件");
  EXPECT_TRUE(::IsWindowVisible(w->btnMoreFiles));
  pumpFor(300ms);
  // The list as a person sees it.
  wtest::saveScreen(wtest::windowRect(w->filesWnd),
                    "win32-request-files-" + std::to_string(w->dpi() * 100 / 96));
  click(w->btnMoreFiles);
  EXPECT_EQ(rows(w->lbFiles).size(), 400u);
  EXPECT_EQ(::SendMessageW(w->lbFiles, LB_GETTOPINDEX, 0, 0), 200);  // the new rows come into view
  click(w->btnMoreFiles);
  EXPECT_EQ(rows(w->lbFiles).size(), 450u);
  EXPECT_EQ(text(w->lblFilesStatus), "已列出 450 / 450 个文件");
  EXPECT_FALSE(::IsWindowVisible(w->btnMoreFiles));
  // Closing it only hides it; the next row opened shows it again from its top.
  ::SendMessageW(w->filesWnd, WM_CLOSE, 0, 0);
  EXPECT_FALSE(::IsWindowVisible(w->filesWnd));
  activate(w->lbRecv, 0);
  EXPECT_TRUE(::IsWindowVisible(w->filesWnd));
  EXPECT_EQ(rows(w->lbFiles).size(), 200u);
  EXPECT_TRUE(h.boxes.empty());
}

// The verify line follows the real service, 立即校验 runs a pass over a file damaged in place, and
// the problem files open in the files window.
TEST(Win32Window, VerifyLineRunsAPassAndListsTheProblemFiles) {
  qstest::TestService s;
  qstest::Client c(s.port());
  for (const char* name : {"DCIM/a.jpg", "DCIM/b.jpg"}) {
    const std::string data = qstest::randomBytes(4000, static_cast<unsigned>(name[5]));
    ASSERT_EQ(c.post(qstest::uploadTarget(name, "Pixel", 0, 4000, 1700000000000, qstest::md5Hex(data)), data)
                  .status,
              200);
  }
  const auto stored = s.srv().manifest().entriesAfter("", 10);
  ASSERT_EQ(stored.size(), 2u);
  const std::string damaged = stored[1].first;
  {
    const auto path = core::fsPath(s.saveDir() + "/" + damaged);
    const auto t = std::filesystem::last_write_time(path);
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(10);
    f.put('!');
    f.close();
    std::filesystem::last_write_time(path, t);
  }
  Harness h(s.port(), true);
  MainWindow* w = h.window.get();
  w->showWindow();
  ASSERT_TRUE(pumpUntil([&] { return text(w->lblVerify) == "尚未校验"; }));
  click(w->btnVerify);
  SYSTEMTIME now{};
  ::GetLocalTime(&now);
  const std::string want = "上次校验：" + std::to_string(now.wMonth) + "月" + std::to_string(now.wDay) +
                           "日，1 个文件完好，1 个损坏";
  ASSERT_TRUE(pumpUntil([&] { return text(w->lblVerify) == want; }, 30s)) << text(w->lblVerify);
  EXPECT_EQ(text(w->btnVerify), "立即校验");
  pumpFor(300ms);
  wtest::saveScreen(wtest::windowRect(w->gbVerify), "win32-verify-" + std::to_string(w->dpi() * 100 / 96));
  click(w->btnProblems);
  ASSERT_NE(w->filesWnd, nullptr);
  EXPECT_TRUE(::IsWindowVisible(w->filesWnd));
  EXPECT_EQ(text(w->filesWnd), "校验发现的问题文件");
  const auto listed = rows(w->lbFiles);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].rfind(damaged + "  损坏  ", 0), 0u) << listed[0];
  EXPECT_EQ(text(w->lblFilesStatus), "已列出 1 / 1 个问题文件");
  EXPECT_FALSE(::IsWindowVisible(w->btnMoreFiles));
  pumpFor(300ms);
  wtest::saveScreen(wtest::windowRect(w->filesWnd),
                    "win32-verify-problems-" + std::to_string(w->dpi() * 100 / 96));
  EXPECT_TRUE(h.boxes.empty());
}

TEST(Win32Window, ControlsReachTheirActions) {
  dtest::FakeService svc;
  svc.reply("/api/browse", R"({"items":[{"name":"Photos","path":"C:\\Photos","isDir":true},)"
                           R"({"name":"a.txt","path":"C:\\a.txt","isDir":false}]})");
  svc.reply("/api/peers", R"({"peers":[{"name":"书房","ip":"192.168.1.7","url":"http://192.168.1.7:9420"},)"
                          R"({"name":"me","ip":"1","url":"u","isSelf":true}]})");
  Harness h(svc.port());
  MainWindow* w = h.window.get();

  click(w->btnSend);
  ASSERT_EQ(h.boxes.size(), 1u);
  EXPECT_EQ(h.boxes[0].text, "请先选择要发送的文件或文件夹");
  activate(w->lbBrowse, 1);  // a file: chosen
  ::SendMessageW(w->lbBrowse, LB_SETCURSEL, 0, 0);
  click(w->btnAddSel);  // a folder row: chosen as a whole
  EXPECT_EQ(rows(w->lbSelected), (std::vector<std::string>{"C:\\a.txt", "C:\\Photos"}));
  activate(w->lbSelected, 0);
  EXPECT_EQ(rows(w->lbSelected), std::vector<std::string>{"C:\\Photos"});
  click(w->btnDiscover);
  EXPECT_EQ(rows(w->lbPeers), std::vector<std::string>{"书房 (192.168.1.7)"});
  click(w->btnSend);
  ::SetWindowTextW(w->leDir, L"  D:\\备份  ");
  click(w->btnSaveDir);
  activate(w->lbBrowse, 0);  // a folder: entered
  EXPECT_EQ(text(w->lbBrowsePath), "C:\\Photos");
  click(w->btnUp);
  EXPECT_EQ(text(w->lbBrowsePath), "C:\\");
  click(w->btnCancel);

  std::vector<std::string> posts;
  for (const auto& seen : svc.seen())
    if (seen.method == "POST") posts.push_back(seen.target + " " + seen.body);
  EXPECT_EQ(posts, (std::vector<std::string>{
                       R"(/api/send {"paths":["C:\\Photos"],"peer":"http://192.168.1.7:9420"})",
                       R"(/api/config {"saveDir":"D:\\备份"})", "/api/send-cancel "}));

  h.answers = {false, true};
  click(w->btnQuit);
  EXPECT_TRUE(h.exits.empty());
  click(w->btnQuit);
  EXPECT_EQ(h.exits, std::vector<int>{0});
  EXPECT_EQ(h.boxes.back().text, "停止服务后手机与电脑互传都将不可用，直到重新运行本程序。确定退出？");
  EXPECT_TRUE(h.boxes.back().yesNo);
}

// The save folder's field starts with the folder in use; a switch shows in the window what came
// of it: the service's refusal (with the system's reason in the user's language), or the folder
// now in use.
TEST(Win32Window, TheSaveFolderFieldTellsWhatCameOfASwitch) {
  qstest::TestService s;
  qstest::TempDir t;
  qstest::writeFile(t / "file", "x");
  // A switch writes config.json into the working directory.
  const auto oldDir = std::filesystem::current_path();
  std::filesystem::current_path(core::fsPath(t.path()));
  struct Back {
    std::filesystem::path dir;
    ~Back() { std::filesystem::current_path(dir); }
  } back{oldDir};
  Harness h(s.port());
  MainWindow* w = h.window.get();
  EXPECT_EQ(text(w->leDir), s.saveDir());
  EXPECT_EQ(text(w->lblDirStatus), "");
  const std::string refused =
      "切换失败：目录无法创建: " + platform::errorText(std::make_error_code(std::errc::not_a_directory));
  const struct {
    std::string typed, field, status;
  } cases[] = {
      {t / "file/sub", t / "file/sub", refused},
      {"  " + (t / "新目录") + "  ", t / "新目录", "已切换，新文件保存到：" + (t / "新目录")},
  };
  for (const auto& c : cases) {
    ::SetWindowTextW(w->leDir, platform::win::widen(c.typed).c_str());
    click(w->btnSaveDir);
    EXPECT_EQ(text(w->lblDirStatus), c.status);
    EXPECT_EQ(text(w->leDir), c.field);
    EXPECT_TRUE(::GetWindowLongW(w->lblDirStatus, GWL_STYLE) & WS_VISIBLE);
    EXPECT_TRUE(inside(w->lblDirStatus, w->gbSet));
  }
  EXPECT_EQ(refused.find("Not a directory"), std::string::npos) << "the system's text, not the C library's";
  EXPECT_EQ(qstest::Client(s.port()).get("/api/config").json()["saveRoot"], t / "新目录");
  EXPECT_TRUE(h.boxes.empty()) << "told in the window, not in a box";
}

TEST(Win32Window, AutostartBoxFollowsTheService) {
  auto checked = [](HWND box) { return ::SendMessageW(box, BM_GETCHECK, 0, 0) == BST_CHECKED; };
  {
    qstest::TestService s;
    qstest::Client c(s.port());
    ASSERT_EQ(c.post("/api/config", R"({"autostart":false})").status, 200);
    Harness h(s.port());
    HWND box = h->cbAutostart;
    EXPECT_TRUE(::IsWindowEnabled(box));
    EXPECT_FALSE(checked(box));
    for (bool on : {true, false}) {
      click(box);
      EXPECT_EQ(checked(box), on);
      EXPECT_TRUE(::IsWindowEnabled(box));
      EXPECT_EQ(c.get("/api/config").json()["autostart"], on);
    }
    EXPECT_TRUE(h.boxes.empty());
  }
  // A refusal is shown and the box goes back to what the service holds; a service that cannot
  // tell leaves the box greyed.
  dtest::FakeService svc;
  svc.reply("GET /api/config", R"({"ok":true,"autostart":true})");
  svc.reply("POST /api/config", R"({"ok":false,"error":"开机启动设置失败：拒绝访问"})");
  Harness f(svc.port());
  EXPECT_TRUE(checked(f->cbAutostart));
  click(f->cbAutostart);
  ASSERT_EQ(f.boxes.size(), 1u);
  EXPECT_EQ(f.boxes[0].text, "开机启动设置失败：拒绝访问");
  EXPECT_EQ(f.boxes[0].icon, shell::MessageIcon::warning);
  EXPECT_TRUE(checked(f->cbAutostart));
  EXPECT_TRUE(::IsWindowEnabled(f->cbAutostart));
  svc.reply("GET /api/config", "{}");
  Harness g(svc.port());
  EXPECT_FALSE(::IsWindowEnabled(g->cbAutostart));
}

TEST(Win32Window, TrayMenuShowsHidesAndQuits) {
  dtest::FakeService svc;
  Harness h(svc.port());
  MainWindow* w = h.window.get();
  ASSERT_TRUE(w->trayShown) << "the notification-area icon";
  std::vector<std::string> entries;
  for (int i = 0; i < ::GetMenuItemCount(w->trayMenu); ++i) {
    wchar_t buf[64] = {};
    ::GetMenuStringW(w->trayMenu, static_cast<UINT>(i), buf, 64, MF_BYPOSITION);
    entries.push_back(narrow(buf));
  }
  // 显示窗口 in bold (what a left click does), and a line before 退出.
  EXPECT_EQ(entries, (std::vector<std::string>{"显示窗口", "打开网页控制台", "打开备份目录", "", "退出"}));
  EXPECT_TRUE(::GetMenuState(w->trayMenu, 3, MF_BYPOSITION) & MF_SEPARATOR);
  EXPECT_EQ(::GetMenuDefaultItem(w->trayMenu, FALSE, 0), MainWindow::kShowCmd);

  // What the icon's clicks do, as the notification area reports them: a right click opens the
  // menu and nothing else (the menu is closed from a timer once it is seen open); a left click
  // shows the window, restores it when minimised, and makes it the active foreground window.
  static bool menuSeen = false, windowShownWithMenu = false;
  static HWND mainWindow = nullptr;
  mainWindow = w->hwnd;
  ::SetTimer(nullptr, 0, 300, [](HWND, UINT, UINT_PTR id, DWORD) {
    ::KillTimer(nullptr, id);
    HWND menu = ::FindWindowW(L"#32768", nullptr);
    menuSeen = menu && ::IsWindowVisible(menu);
    windowShownWithMenu = ::IsWindowVisible(mainWindow);
    ::EndMenu();
  });
  ::SendMessageW(w->hwnd, WM_APP + 2, 1, WM_RBUTTONUP);  // comes back once the menu has closed
  EXPECT_TRUE(menuSeen);
  EXPECT_FALSE(windowShownWithMenu);
  EXPECT_FALSE(::IsWindowVisible(w->hwnd));
  for (int shown : {SW_HIDE, SW_MINIMIZE}) {
    ::ShowWindow(w->hwnd, shown);
    ::SendMessageW(w->hwnd, WM_APP + 2, 1, WM_LBUTTONUP);
    EXPECT_TRUE(::IsWindowVisible(w->hwnd)) << shown;
    EXPECT_FALSE(::IsIconic(w->hwnd)) << shown;
    EXPECT_EQ(::GetForegroundWindow(), w->hwnd) << shown;
  }
  // Closing only hides the window; the menu's 显示窗口 brings it back.
  ::SendMessageW(w->hwnd, WM_CLOSE, 0, 0);
  EXPECT_FALSE(::IsWindowVisible(w->hwnd));
  EXPECT_TRUE(::IsWindow(w->hwnd));
  ::SendMessageW(w->hwnd, WM_COMMAND, MainWindow::kShowCmd, 0);
  EXPECT_TRUE(::IsWindowVisible(w->hwnd));
  EXPECT_EQ(::GetForegroundWindow(), w->hwnd);
  // Explorer restarted: the icon is put back.
  ::SendMessageW(w->hwnd, ::RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_TRUE(w->trayShown);

  ::SendMessageW(w->hwnd, WM_COMMAND, MainWindow::kOpenCmd, 0);
  EXPECT_EQ(svc.seen().back().target, "/api/open-folder");
  ::SendMessageW(w->hwnd, WM_COMMAND, MainWindow::kQuitCmd, 0);
  EXPECT_EQ(h.exits, std::vector<int>{0});
  EXPECT_TRUE(h.boxes.empty()) << "the tray's quit asks nothing";
}

// The firewall is offered once, in the tray's balloon, when the status says its rules are
// missing and the window has come up (never while it waits in the tray); the balloon asks nothing
// of the system until it is clicked, and its click does what 放行防火墙 does.
TEST(Win32Window, TheFirewallIsOfferedInABalloonOnce) {
  dtest::FakeService svc;
  svc.reply("/api/stats", R"({"ok":true,"firewall":"missing"})");
  svc.reply("/api/firewall", R"({"ok":true,"msg":"已放行 HTTP 与 UDP 入站端口（防火墙规则已添加）"})");
  Harness h(svc.port(), true);
  MainWindow* w = h.window.get();
  ASSERT_TRUE(w->trayShown);
  auto asked = [&] {
    int n = 0;
    for (const auto& s : svc.seen()) n += s.target == "/api/firewall";
    return n;
  };
  ASSERT_TRUE(pumpUntil([&] { return w->refreshCount() >= 2; }));
  pumpFor(500ms);
  EXPECT_EQ(wtest::balloonShown(), nullptr) << "in the tray alone it waits";
  w->showWindow();
  HWND balloon = nullptr;
  EXPECT_TRUE(pumpUntil([&] { return (balloon = wtest::balloonShown()) != nullptr; })) << "the offer";
  wtest::saveScreen(wtest::windowRect(::GetDesktopWindow()), "win32-firewall-offer");
  EXPECT_EQ(asked(), 0) << "nothing before the user's click";
  // The click, as the notification area reports it: the window in front, then the request.
  ::ShowWindow(w->hwnd, SW_HIDE);
  ::SendMessageW(w->hwnd, WM_APP + 2, 1, NIN_BALLOONUSERCLICK);
  EXPECT_EQ(asked(), 1);
  EXPECT_TRUE(::IsWindowVisible(w->hwnd));
  ASSERT_EQ(h.boxes.size(), 1u);
  EXPECT_EQ(h.boxes[0].title, "防火墙");
  EXPECT_EQ(h.boxes[0].text, "已放行 HTTP 与 UDP 入站端口（防火墙规则已添加）");
  // Shown again, refreshed again, clicked again: once a run.
  ::ShowWindow(w->hwnd, SW_HIDE);
  w->showWindow();
  const int at = w->refreshCount();
  ASSERT_TRUE(pumpUntil([&] { return w->refreshCount() >= at + 2; }));
  ::SendMessageW(w->hwnd, WM_APP + 2, 1, NIN_BALLOONUSERCLICK);
  EXPECT_EQ(asked(), 1);
  EXPECT_EQ(h.boxes.size(), 1u);
}

// The window as a person sees it, at the DPI the prefix is set to: a screenshot in the build
// tree (QS_SCREENSHOTS), with the figures of a real service.
TEST(Win32Window, Screenshot) {
  if (!wtest::screenshotDir()) GTEST_SKIP() << "QS_SCREENSHOTS names where the screenshot goes";
  qstest::TestService s;
  const std::string data = qstest::randomBytes(3 << 20, 4);
  qstest::Client(s.port()).post(qstest::uploadTarget("DCIM/Camera/IMG_0001.jpg", "Pixel 7", 0, 3 << 20,
                                                     1700000000000, qstest::md5Hex(data)),
                                data);
  Harness h(s.port(), true);
  MainWindow* w = h.window.get();
  w->showWindow();
  ASSERT_TRUE(pumpUntil([&] { return w->refreshCount() >= 1; }));
  pumpFor(500ms);
  // The window as the screen shows it, top and then scrolled to the settings at the bottom.
  auto shoot = [&](const std::string& part) {
    const std::string name = "win32-window-" + std::to_string(w->dpi() * 100 / 96) + part;
    EXPECT_GT(wtest::saveScreen(wtest::windowRect(w->hwnd), name), 0.5) << "the window was drawn: " << name;
  };
  shoot("");
  // The settings after a switch the service refused: its reason under the field.
  qstest::TempDir t;
  qstest::writeFile(t / "file", "x");
  ::SetWindowTextW(w->leDir, platform::win::widen(t / "file/sub").c_str());
  click(w->btnSaveDir);
  ::SendMessageW(w->scroll, WM_VSCROLL, SB_BOTTOM, 0);
  pumpFor(300ms);
  shoot("-bottom");
}
