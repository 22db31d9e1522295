/*
 * Builds the main window out of plain Win32 controls, arranges and scrolls them, and fills them
 * with the service's figures. Building the controls records them in a tree of boxes; setFont then
 * measures the font and layout walks the tree twice, first for its height, then to move the
 * controls. Messages find the object through the pointer in each window's user data, and clicks
 * and double clicks are looked up in tables filled during building. Work from other threads enters
 * through post, which queues it as a message so that it runs on the thread owning the window.
 */
#include "shell/win32/window.hpp"

// clang-format off
#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>
#include <windowsx.h>
// clang-format on

#include <algorithm>
#include <future>
#include <utility>

#include "platform/desktop.hpp"
#include "platform/files.hpp"
#include "platform/windows_text.hpp"
#include "shell/model/refresher.hpp"
#include "shell/model/tray_icon.hpp"

namespace shell::win32 {

using platform::win::narrow;
using platform::win::widen;

// One box of the layout: a control, or a column / row of boxes, a group box (a frame around a
// column or a row) or the tab control (a frame around its pages, each a column).
struct MainWindow::Item {
  // Containers leave what at its default, so what has a meaning only where kind is leaf.
  enum Kind { leaf, column, row, group, tabs } kind = leaf;
  enum Leaf { text, wrapText, push, check, listBox, edit, progress } what = text;
  // Null for plain columns and rows, which have no window of their own; code that walks the boxes
  // must test it first.
  HWND hwnd = nullptr;      // the control; the frame of a group or of the tabs
  bool vertical = true;     // a group's direction
  bool grow = true;         // in a row: takes a share of the spare width
  // These point at elements of items_, so that container must not move its elements as it grows.
  std::vector<Item*> kids;  // the boxes inside; the pages of the tabs
};

namespace {

// The lParam is a heap-allocated std::function whose ownership passes to the handler with the
// message.
constexpr UINT kRunTask = WM_APP + 1;
// The notification area sends this to the main window, with the mouse or balloon event in the low
// word of lParam.
constexpr UINT kTrayMessage = WM_APP + 2;
constexpr wchar_t kMainClass[] = L"VelmoQuillSafeWindow";
constexpr wchar_t kScrollClass[] = L"VelmoQuillSafeScroll";
constexpr wchar_t kContentClass[] = L"VelmoQuillSafeContent";
constexpr wchar_t kFilesClass[] = L"VelmoQuillSafeFiles";

// Looks a user32 function up at run time, so the program still starts on a Windows that lacks it.
// The result is null there, and callers must test it before the call. The module handle is not
// counted and needs no release.
template <class Fn>
Fn userFunction(const char* name) {
  HMODULE user32 = ::GetModuleHandleW(L"user32.dll");
  return user32 ? reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(user32, name))) : nullptr;
}

// The DPI of h's monitor where the system can tell, otherwise the system DPI. A null h asks for
// the system DPI on purpose: setFont uses it as the base to scale from.
UINT dpiOf(HWND h) {
  using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
  static auto getDpiForWindow = userFunction<GetDpiForWindowFn>("GetDpiForWindow");
  if (getDpiForWindow && h)
    if (UINT d = getDpiForWindow(h)) return d;
  HDC dc = ::GetDC(nullptr);
  UINT d = static_cast<UINT>(::GetDeviceCaps(dc, LOGPIXELSY));
  ::ReleaseDC(nullptr, dc);
  // 96 is the DPI of Windows at 100 % scale.
  return d ? d : 96;
}

std::string lastErrorText() {
  // Read before any other call, since most API calls may overwrite the last error. For the same
  // reason callers must ask for this text before they clean up.
  const DWORD e = ::GetLastError();
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the function expects the address of a pointer, hence the cast; the buffer
  // it hands back is released with LocalFree below.
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, e,
      0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text = n ? std::wstring(buf, n) : L"error " + std::to_wstring(e);
  if (buf) ::LocalFree(buf);
  // System messages end in a full stop and a line break, which would look odd inside a longer
  // message.
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L'.'))
    text.pop_back();
  return narrow(text);
}

std::wstring windowText(HWND h) {
  // One more than the length, because GetWindowTextW also writes the terminating null. The resize
  // then cuts to what was really copied: an empty control gives a buffer of 1, a count of 0 and so
  // an empty string.
  std::wstring s(static_cast<size_t>(::GetWindowTextLengthW(h)) + 1, L'\0');
  s.resize(static_cast<size_t>(::GetWindowTextW(h, s.data(), static_cast<int>(s.size()))));
  return s;
}

void setText(HWND h, const std::string& text) { ::SetWindowTextW(h, widen(text).c_str()); }

// Fills a list box afresh: its current row and scroll position start over.
void setRows(HWND list, const std::vector<std::string>& rows) {
  ::SendMessageW(list, WM_SETREDRAW, FALSE, 0);
  ::SendMessageW(list, LB_RESETCONTENT, 0, 0);
  // Redrawing is off while the rows go in, so the list does not flicker. Turning it on again
  // paints nothing by itself, which is why the list is invalidated afterwards.
  for (const auto& r : rows)
    ::SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(widen(r).c_str()));
  ::SendMessageW(list, WM_SETREDRAW, TRUE, 0);
  ::InvalidateRect(list, nullptr, TRUE);
}

bool fontInstalled(const wchar_t* family) {
  LOGFONTW lf{};
  lf.lfCharSet = DEFAULT_CHARSET;
  // lf was zeroed, so copying at most LF_FACESIZE - 1 characters leaves the terminating null in
  // place.
  wcsncpy(lf.lfFaceName, family, LF_FACESIZE - 1);
  bool found = false;
  HDC dc = ::GetDC(nullptr);
  ::EnumFontFamiliesExW(
      dc, &lf,
      [](const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM p) -> int {
        *reinterpret_cast<bool*>(p) = true;
        // Zero ends the enumeration: one match is enough. The callback runs only for a font that
        // exists, so being called at all is the answer.
        return 0;
      },
      reinterpret_cast<LPARAM>(&found), 0);
  ::ReleaseDC(nullptr, dc);
  return found;
}

// Enter on a list box activates its current row, as a double click does.
LRESULT CALLBACK listKeys(HWND h, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR, DWORD_PTR ref) {
  // IsDialogMessageW in the message loop would otherwise take Enter for the dialog's own handling.
  // The list claims just this key; when lp is null the question is a general one and the default
  // answer stands.
  if (msg == WM_GETDLGCODE && lp && reinterpret_cast<MSG*>(lp)->message == WM_KEYDOWN &&
      reinterpret_cast<MSG*>(lp)->wParam == VK_RETURN)
    return DLGC_WANTMESSAGE | ::DefSubclassProc(h, msg, wp, lp);
  // Sends the same notification a double click causes, so onContent runs one and the same action
  // for both.
  if (msg == WM_KEYDOWN && wp == VK_RETURN) {
    ::SendMessageW(::GetParent(h), WM_COMMAND, MAKEWPARAM(::GetDlgCtrlID(h), LBN_DBLCLK),
                   reinterpret_cast<LPARAM>(h));
    return 0;
  }
  (void)ref;
  return ::DefSubclassProc(h, msg, wp, lp);
}

// Registers a window class once; its procedure finds the window object in the user data.
void registerClass(const wchar_t* name, WNDPROC proc) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  // A system colour passed as a class brush must be given as its index plus one.
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpfnWndProc = proc;
  wc.lpszClassName = name;
  // The lookup writes into wc. When the class exists its contents are replaced, which does no harm
  // because nothing is registered then; otherwise wc is registered as filled in above.
  if (!::GetClassInfoExW(wc.hInstance, name, &wc)) ::RegisterClassExW(&wc);
}

}  // namespace

// Must run before the process creates its first window, as the awareness can no longer be changed
// reliably after that. Tries the newest mode first and falls back to system-wide awareness where
// that is missing or refused.
void becomeDpiAware() {
  using SetContextFn = BOOL(WINAPI*)(HANDLE);
  if (auto setContext = userFunction<SetContextFn>("SetProcessDpiAwarenessContext"))
    if (setContext(reinterpret_cast<HANDLE>(static_cast<intptr_t>(-4))))  // per monitor, version 2
      return;
  using SetAwareFn = BOOL(WINAPI*)();
  if (auto setAware = userFunction<SetAwareFn>("SetProcessDPIAware")) setAware();
}

// The base class is initialised before opts_, so api and exit are read from opts before the move
// empties it. The body's order matters too: each later step uses windows, icons or measurements
// made by an earlier one.
MainWindow::MainWindow(WindowOptions opts) : WindowActions(opts.api, opts.exit), opts_(std::move(opts)) {
  marks_ = kTextMarks;
  openPage = [this] { platform::openControlPage(opts_.api.port); };
  messageBox = [this](const Message& m) {
    // True comes back only for Yes. A plain notice has just an OK button, so its result is false
    // and says nothing about the user's wish.
    UINT style = m.yesNo ? MB_YESNO : MB_OK;
    if (m.icon == MessageIcon::warning) style |= MB_ICONWARNING;
    if (m.icon == MessageIcon::critical) style |= MB_ICONERROR;
    return ::MessageBoxW(hwnd, widen(m.text).c_str(), widen(m.title).c_str(), style) == IDYES;
  };
  // The tab and progress classes must be registered before buildControls creates controls of them.
  INITCOMMONCONTROLSEX icc{sizeof icc, ICC_TAB_CLASSES | ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
  ::InitCommonControlsEx(&icc);
  HINSTANCE inst = ::GetModuleHandleW(nullptr);
  registerClass(kMainClass, &MainWindow::procOf<&MainWindow::onMain>);
  registerClass(kScrollClass, &MainWindow::procOf<&MainWindow::onScroll>);
  registerClass(kContentClass, &MainWindow::procOf<&MainWindow::onContent>);
  registerClass(kFilesClass, &MainWindow::procOf<&MainWindow::onFiles>);
  // Created without WS_VISIBLE, so it stays hidden until showWindow or bringToFront. Messages sent
  // during this call get the default handling, since the user data does not yet hold the object.
  hwnd = ::CreateWindowExW(0, kMainClass, widen(kWindowTitle).c_str(), WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN,
                           CW_USEDEFAULT, CW_USEDEFAULT, 820, 700, nullptr, nullptr, inst, nullptr);
  if (!hwnd) throw WindowError(lastErrorText());
  ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  taskbarCreated_ = ::RegisterWindowMessageW(L"TaskbarCreated");

  // 820 x 700 at 96 DPI for the inside of the window, scaled to its monitor.
  dpi_ = dpiOf(hwnd);
  RECT r{0, 0, scaled(820), scaled(700)};
  ::AdjustWindowRectEx(&r, WS_OVERLAPPEDWINDOW, FALSE, 0);
  ::SetWindowPos(hwnd, nullptr, 0, 0, r.right - r.left, r.bottom - r.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);

  // One icon file is loaded twice, in the system's large and small sizes. Either handle may be
  // null if loading fails, and each use below tests for that.
  const std::string iconPath = writeTrayIcon();
  appIcon = static_cast<HICON>(::LoadImageW(nullptr, widen(iconPath).c_str(), IMAGE_ICON,
                                            ::GetSystemMetrics(SM_CXICON), ::GetSystemMetrics(SM_CYICON),
                                            LR_LOADFROMFILE));
  appIconSmall = static_cast<HICON>(::LoadImageW(nullptr, widen(iconPath).c_str(), IMAGE_ICON,
                                                 ::GetSystemMetrics(SM_CXSMICON),
                                                 ::GetSystemMetrics(SM_CYSMICON), LR_LOADFROMFILE));
  if (appIcon) ::SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(appIcon));
  if (appIconSmall) ::SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(appIconSmall));

  scroll = ::CreateWindowExW(WS_EX_CONTROLPARENT, kScrollClass, L"",
                             WS_CHILD | WS_VISIBLE | WS_VSCROLL | WS_CLIPCHILDREN, 0, 0, 0, 0, hwnd, nullptr,
                             inst, nullptr);
  if (scroll)
    content = ::CreateWindowExW(WS_EX_CONTROLPARENT, kContentClass, L"", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0,
                                scroll, nullptr, inst, nullptr);
  if (!scroll || !content) {
    // Taken before DestroyWindow, which may itself change the last error.
    const std::string why = lastErrorText();
    ::DestroyWindow(hwnd);
    hwnd = nullptr;
    throw ScrollViewError(why);
  }
  for (HWND h : {scroll, content}) ::SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));

  // The system's small icons (a folder's asked for), which the browse list draws its rows with.
  SHFILEINFOW folder{};
  // The return value is the system's shared image list, which is not ours to destroy. The name
  // need not exist on disk because the attributes are given instead.
  sysIcons_ = reinterpret_cast<HIMAGELIST>(
      ::SHGetFileInfoW(L"folder", FILE_ATTRIBUTE_DIRECTORY, &folder, sizeof folder,
                       SHGFI_SYSICONINDEX | SHGFI_SMALLICON | SHGFI_USEFILEATTRIBUTES));
  // setFont needs the controls and yields the line height that layout calculates with, so these
  // three keep this order.
  buildControls();
  setFont();
  layout();
  buildTray();
  // The chooser may be called on a request's thread, so it goes through pickFolderOnUiThread. The
  // destructor withdraws it again.
  if (opts_.installPicker) opts_.installPicker([this] { return pickFolderOnUiThread(); });
  if (opts_.refresh)
    refresher_ = std::make_unique<Refresher>(
        opts_.api, [this](std::function<void()> task) { post(std::move(task)); },
        [this](RefreshResult& r) { applyRefresh(r); }, kTextMarks);
  // Last, because both write into controls that must exist by now.
  refreshBrowse("");
  loadSettings();
}

MainWindow::~MainWindow() {
  refresher_.reset();  // before any control goes: its queued updates write into them
  // Withdrawn so that a later folder request does not call into a destroyed window.
  if (opts_.installPicker) opts_.installPicker(nullptr);
  if (trayShown) {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd;
    nid.uID = 1;
    ::Shell_NotifyIconW(NIM_DELETE, &nid);
  }
  // The user data is cleared first, so the messages sent during destruction get default handling
  // instead of reaching a half-destroyed object. Destroying the main window takes its children and
  // the files window it owns along.
  if (hwnd) {
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    for (HWND h : {scroll, content, filesWnd})
      if (h) ::SetWindowLongPtrW(h, GWLP_USERDATA, 0);
    ::DestroyWindow(hwnd);
  }
  // Tasks still queued for the window went with it; they hold their own data.
  if (trayMenu) ::DestroyMenu(trayMenu);
  // Only after the windows are gone: until then the controls still draw with this font.
  if (font_) ::DeleteObject(font_);
  if (appIcon) ::DestroyIcon(appIcon);
  if (appIconSmall) ::DestroyIcon(appIconSmall);
}

// ---- controls and layout --------------------------------------------------------------------

HWND MainWindow::control(const wchar_t* cls, const std::string& text, DWORD style, DWORD exStyle) {
  // For a child window the menu argument is its control id. Each control gets a fresh one, which
  // is how onContent tells the buttons apart. The size starts at zero, since layout sets it, and
  // content as the parent makes the notifications arrive in onContent.
  HWND h = ::CreateWindowExW(
      exStyle, cls, widen(text).c_str(), WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | style, 0, 0, 0, 0, content,
      reinterpret_cast<HMENU>(static_cast<INT_PTR>(nextId_++)), ::GetModuleHandleW(nullptr), nullptr);
  if (!h) throw WindowError(lastErrorText());
  return h;
}

// Creates a box and hangs it into parent. A null parent makes a box outside any other, as for the
// root; the helpers for single controls need a parent.
MainWindow::Item& MainWindow::column(Item* parent) {
  Item& it = items_.emplace_back();
  it.kind = Item::column;
  if (parent) parent->kids.push_back(&it);
  return it;
}

MainWindow::Item& MainWindow::row(Item* parent) {
  Item& it = column(parent);
  it.kind = Item::row;
  return it;
}

// The frame is a sibling of the controls it surrounds, not their parent: everything is a child of
// content. Notifications therefore still reach onContent, and the frames have to be put behind the
// controls at the end of buildControls.
MainWindow::Item& MainWindow::group(Item* parent, HWND& frame, const char* title, bool vertical) {
  frame = control(L"BUTTON", title, BS_GROUPBOX);
  Item& it = column(parent);
  it.kind = Item::group;
  it.hwnd = frame;
  it.vertical = vertical;
  return it;
}

HWND MainWindow::label(Item* parent, const std::string& text, bool grow, bool wrap) {
  Item& it = items_.emplace_back();
  it.what = wrap ? Item::wrapText : Item::text;
  it.grow = grow;
  // SS_NOPREFIX keeps an ampersand in a path or file name as it is, instead of turning it into an
  // underline.
  it.hwnd = control(L"STATIC", text, SS_NOPREFIX | (wrap ? SS_LEFT : SS_LEFTNOWORDWRAP));
  parent->kids.push_back(&it);
  return it.hwnd;
}

HWND MainWindow::button(Item* parent, const char* text, std::function<void()> onClick) {
  Item& it = items_.emplace_back();
  it.what = Item::push;
  it.hwnd = control(L"BUTTON", text, BS_PUSHBUTTON | WS_TABSTOP);
  // Keyed by control id, which WM_COMMAND carries in its low word.
  clicks_.emplace_back(::GetDlgCtrlID(it.hwnd), std::move(onClick));
  parent->kids.push_back(&it);
  return it.hwnd;
}

HWND MainWindow::checkBox(Item* parent, const char* text, std::function<void(bool)> onClick) {
  Item& it = items_.emplace_back();
  it.what = Item::check;
  HWND h = it.hwnd = control(L"BUTTON", text, BS_AUTOCHECKBOX | WS_TABSTOP);
  // The box has already changed its mark when the click arrives.
  clicks_.emplace_back(::GetDlgCtrlID(h), [h, onClick = std::move(onClick)] {
    onClick(::SendMessageW(h, BM_GETCHECK, 0, 0) == BST_CHECKED);
  });
  parent->kids.push_back(&it);
  return h;
}

HWND MainWindow::list(Item* parent, std::function<void(int)> onActivate, bool icons) {
  Item& it = items_.emplace_back();
  it.what = Item::listBox;
  // A list with icons draws its rows itself (the text stays the row's, as in any list box).
  const DWORD drawn = icons ? LBS_OWNERDRAWFIXED | LBS_HASSTRINGS : 0;
  it.hwnd = control(L"LISTBOX", "", LBS_NOTIFY | LBS_NOINTEGRALHEIGHT | WS_VSCROLL | WS_TABSTOP | drawn,
                    WS_EX_CLIENTEDGE);
  ::SetWindowSubclass(it.hwnd, listKeys, 1, 0);
  // A list without an action gets no entry, so a double click on it does nothing.
  if (onActivate) activations_.emplace_back(it.hwnd, std::move(onActivate));
  parent->kids.push_back(&it);
  return it.hwnd;
}

void MainWindow::kv(Item* parent, HWND& value, const char* key) {
  Item& r = row(parent);
  // The key keeps its natural width and the value, which grows, takes the rest of the row.
  label(&r, std::string(key) + "：", false);
  value = label(&r, "");
}

void MainWindow::valueBox(Item* parent, HWND& frame, HWND& value, const char* title) {
  value = label(&group(parent, frame, title, true), "—");
}

// The order in which boxes are added is their order on screen, top to bottom and left to right.
// The controls are created visible and of no size; the tab selection at the end hides the second
// page.
void MainWindow::buildControls() {
  root_ = &column(nullptr);
  Item* conn = &group(root_, gbConn, "连接信息（手机 / 另一台电脑 连同一 WiFi）", true);
  kv(conn, lblIP, "服务器地址");
  kv(conn, lblDir, "保存目录");
  kv(conn, lblUptime, "已运行");
  {
    Item& r = row(conn);
    label(&r, "手机扫码备份：", false);
    lblPhoneUrl = label(&r, "");
    btnPhonePage = button(&r, "打开网页控制台（二维码）", [this] { openPage(); });
  }

  Item* stat = &group(root_, gbStat, "实时状态（手机备份）", false);
  valueBox(stat, gbSpeed, lblSpeed, "当前速度");
  valueBox(stat, gbFiles, lblFiles, "已备份文件");
  valueBox(stat, gbTotal, lblTotal, "已备份总量");
  valueBox(stat, gbSession, lblSession, "本次已接收");

  Item* transfers = &group(root_, gbList, "正在传输 / 最近接收（手机备份）", true);
  lbTrans = list(transfers, {});

  Item* verify = &group(root_, gbVerify, "备份校验（重新读取已备份的文件）", true);
  lblVerify = label(verify, "—", true, true);
  Item* verifyButtons = &row(verify);
  btnVerify = button(verifyButtons, "立即校验", [this] {
    verifyClicked();
    // Shows the new state at once instead of waiting for the next refresh, which sets both the
    // caption and verifyRunning again.
    setText(btnVerify, verifyRunning ? "停止校验" : "立即校验");
  });
  btnProblems = button(verifyButtons, "查看问题文件", [this] { showProblems(); });

  tw = control(WC_TABCONTROLW, "", WS_TABSTOP);
  for (const char* title : {"电脑互传 · 发送", "电脑互传 · 接收中"}) {
    // pszText is not const, so the title needs a writable copy that lives until the insert message
    // returns.
    std::wstring w = widen(title);
    TCITEMW tab{};
    tab.mask = TCIF_TEXT;
    tab.pszText = w.data();
    ::SendMessageW(tw, TCM_INSERTITEMW, static_cast<WPARAM>(::SendMessageW(tw, TCM_GETITEMCOUNT, 0, 0)),
                   reinterpret_cast<LPARAM>(&tab));
  }
  // The pages' controls are not children of the tab control but lie over it, so showPage must hide
  // and show them one by one.
  Item& tabsItem = column(root_);
  tabsItem.kind = Item::tabs;
  tabsItem.hwnd = tw;
  tabs_ = &tabsItem;
  // The pages must be added in the order of the tab titles above, as the tab's index is used
  // directly as the index into kids.
  Item* send = &column(&tabsItem);
  Item* recv = &column(&tabsItem);

  // Plain words on the buttons: emoji draw as boxes (or in one colour) in the system's controls.
  Item* sendButtons = &row(send);
  btnUp = button(sendButtons, "返回上级", [this] { goUp(); });
  btnRoot = button(sendButtons, "根目录", [this] { refreshBrowse(""); });
  btnRefresh = button(sendButtons, "刷新", [this] { refreshBrowse(pcCur); });
  btnDiscover = button(sendButtons, "发现电脑", [this] { discoverPeers(); });
  {
    Item& r = row(send);
    lblBrowseCaption = label(&r, "本机文件：", false);
    lbBrowsePath = label(&r, kRootLabel);
  }
  lbBrowse = list(
      send, [this](int r) { browseActivated(r); }, true);
  tipBrowse = label(send,
                    "发整个文件夹：单击选中该文件夹 → 点「加入所选」；双击文件夹＝进入查看；"
                    "双击文件＝直接加入。「返回上级」「根目录」可退回上级或根目录。",
                    true, true);
  Item* selButtons = &row(send);
  // Without a current row LB_GETCURSEL gives -1, and addSelected is called with that.
  btnAddSel = button(selButtons, "加入所选",
                     [this] { addSelected(static_cast<int>(::SendMessageW(lbBrowse, LB_GETCURSEL, 0, 0))); });
  btnClearSel = button(selButtons, "清空所选", [this] {
    pcPaths.clear();
    refreshSelected();
  });
  lblSelectedCaption = label(send, "待发送（双击一行可移出）：");
  lbSelected = list(send, [this](int r) { removeSelected(r); });
  lblPeersCaption = label(send, "目标电脑（点「发现电脑」查找，双击一行选为目标）：");
  lbPeers = list(send, [this](int r) { choosePeer(r); });
  Item* sendAction = &row(send);
  btnSend = button(sendAction, "发送", [this] { sendPaths(); });
  btnCancel = button(sendAction, "取消", [this] { cancelSend(); });
  {
    // Built by hand, as no helper makes a progress bar. Its range of 0 to 100 is what
    // applyRefresh's bar value is measured in.
    Item& it = items_.emplace_back();
    it.what = Item::progress;
    it.hwnd = pbSend = control(PROGRESS_CLASSW, "", 0);
    ::SendMessageW(pbSend, PBM_SETRANGE32, 0, 100);
    ::SendMessageW(pbSend, PBM_SETPOS, 0, 0);
    send->kids.push_back(&it);
  }
  lblSendStatus = label(send, "空闲");
  lbRecv = list(recv, [this](int r) { receiveActivated(r); });
  tipRecv = label(recv, "双击一行可查看这次传输的文件列表。", true, true);

  Item* settings = &group(root_, gbSet, "设置", true);
  Item* dirRow = &row(settings);
  lblDirKey = label(dirRow, "保存目录：", false);
  {
    Item& it = items_.emplace_back();
    it.what = Item::edit;
    it.hwnd = leDir = control(L"EDIT", "", ES_AUTOHSCROLL | WS_TABSTOP, WS_EX_CLIENTEDGE);
    dirRow->kids.push_back(&it);
  }
  btnSaveDir = button(dirRow, "保存并切换", [this] { saveDir(narrow(windowText(leDir))); });
  btnPick = button(dirRow, "浏览…", [this] { pickDir(); });  // a click comes on the UI thread
  lblDirStatus = label(settings, "", true, true);
  // Disabled just below until showAutostart is told a known state, so that a click cannot act on a
  // mark that means nothing yet.
  cbAutostart =
      checkBox(&row(settings), "开机启动（登录后自动运行）", [this](bool on) { autostartClicked(on); });
  ::EnableWindow(cbAutostart, FALSE);
  Item* actions = &row(settings);
  btnOpen = button(actions, "打开目录", [this] { openFolder(); });
  btnFw = button(actions, "放行防火墙", [this] { openFirewall(); });
  btnUpd = button(actions, "检查更新", [this] { checkUpdate(); });
  btnQuit = button(actions, "退出服务", [this] { confirmQuit(); });

  // Frames stand behind what they hold (outer frames furthest back).
  for (HWND frame : {gbSpeed, gbFiles, gbTotal, gbSession, gbConn, gbStat, gbList, gbVerify, tw, gbSet})
    ::SetWindowPos(frame, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  // Also hides the controls of the other page, which were created visible.
  selectTab(0);
}

template <class Measure>
auto MainWindow::withFont(Measure measure) const {
  HDC dc = ::GetDC(content);
  HGDIOBJ was = ::SelectObject(dc, font_);
  auto result = measure(dc);
  ::SelectObject(dc, was);
  ::ReleaseDC(content, dc);
  return result;
}

void MainWindow::setFont() {
  LOGFONTW lf{};
  if (fontInstalled(L"Microsoft YaHei UI")) {
    wcsncpy(lf.lfFaceName, L"Microsoft YaHei UI", LF_FACESIZE - 1);
    // A negative height asks for the character size, without the leading. 9 points at 96 DPI give
    // 9 * 96 / 72 = 12 pixels, at 144 DPI 18.
    lf.lfHeight = -::MulDiv(9, static_cast<int>(dpi_), 72);
    lf.lfWeight = FW_NORMAL;
    lf.lfCharSet = DEFAULT_CHARSET;
    lf.lfQuality = CLEARTYPE_QUALITY;
  } else {
    // The system's message font, scaled from the system DPI to this monitor's.
    NONCLIENTMETRICSW ncm{};
    ncm.cbSize = sizeof ncm;
    ::SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof ncm, &ncm, 0);
    lf = ncm.lfMessageFont;
    // With a system DPI of 96 and a monitor at 144, a height of -12 becomes -18.
    lf.lfHeight = ::MulDiv(lf.lfHeight, static_cast<int>(dpi_), static_cast<int>(dpiOf(nullptr)));
  }
  // The old font is deleted only after every control has been handed the new one, since a control
  // does not own or copy the font it was given.
  HFONT old = font_;
  font_ = ::CreateFontIndirectW(&lf);
  for (const Item& it : items_)
    if (it.hwnd) ::SendMessageW(it.hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
  lineHeight_ = withFont([](HDC dc) {
    TEXTMETRICW tm{};
    ::GetTextMetricsW(dc, &tm);
    return static_cast<int>(tm.tmHeight);
  });
  // The files window's controls are not in items_, and they are null until that window is first
  // opened.
  for (HWND h : {lbFiles, lblFilesStatus, btnMoreFiles})
    if (h) ::SendMessageW(h, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
  if (old) ::DeleteObject(old);
  if (lbFiles) ::SendMessageW(lbFiles, LB_SETITEMHEIGHT, 0, MAKELPARAM(lineHeight_ + scaled(2), 0));
  // A list box's rows follow its font (and the icons, in a list that has them).
  int iconW = 0, iconH = 0;
  if (sysIcons_) ::ImageList_GetIconSize(sysIcons_, &iconW, &iconH);
  for (const Item& it : items_)
    if (it.what == Item::listBox && it.kind == Item::leaf) {
      // Only the list that draws its own rows has icons; its rows must be as high as the taller of
      // text and icon. A 15 pixel line beside a 16 pixel icon makes 16, plus the gap.
      const bool icons = ::GetWindowLongW(it.hwnd, GWL_STYLE) & LBS_OWNERDRAWFIXED;
      ::SendMessageW(it.hwnd, LB_SETITEMHEIGHT, 0,
                     MAKELPARAM(std::max(lineHeight_, icons ? iconH : 0) + scaled(2), 0));
    }
}

// The width a box would like before a row shares out its spare space. Wrapped text, lists and the
// progress bar answer with a fixed value because they can adapt to any width; text, buttons and
// check boxes are measured from their current caption.
int MainWindow::preferredWidth(const Item& it) {
  const int m = scaled(9), sp = scaled(6);
  switch (it.kind) {
    case Item::leaf: {
      if (it.what == Item::text || it.what == Item::push || it.what == Item::check) {
        const std::wstring t = windowText(it.hwnd);
        const int w = withFont([&](HDC dc) {
          SIZE size{};
          ::GetTextExtentPoint32W(dc, t.c_str(), static_cast<int>(t.size()), &size);
          return static_cast<int>(size.cx);
        });
        if (it.what == Item::check) return w + ::GetSystemMetrics(SM_CXMENUCHECK) + scaled(8);
        // A button gets room around its caption but never falls below a common minimum, so short
        // captions still make buttons of equal size.
        return it.what == Item::push ? std::max(w + scaled(24), scaled(75)) : w + scaled(2);
      }
      if (it.what == Item::edit) return scaled(160);
      return scaled(100);
    }
    case Item::row:
    case Item::group:
    case Item::column:
    case Item::tabs: {
      const bool across = it.kind == Item::row || (it.kind == Item::group && !it.vertical);
      int w = 0;
      // Side by side the widths add up, one above the other the widest counts. At 96 DPI, two
      // buttons of 75 in a row want 75 + 75 + 6 for the gap + 18 for the margins = 174.
      for (const Item* k : it.kids) w = across ? w + preferredWidth(*k) : std::max(w, preferredWidth(*k));
      if (across && !it.kids.empty()) w += sp * static_cast<int>(it.kids.size() - 1);
      return w + 2 * m;
    }
  }
  return 0;
}

// Returns the height the box takes at this width; controls move only when apply is true. Measuring
// and moving share this one walk so that they cannot disagree. Containers therefore call it with
// apply false to learn heights before they decide on positions.
int MainWindow::place(Item& it, int x, int y, int width, bool apply) {
  const int m = scaled(9), sp = scaled(6);
  if (it.kind == Item::leaf) {
    int h = lineHeight_;
    switch (it.what) {
      case Item::text:
        break;
      case Item::wrapText: {
        // The height depends on the width given, as a narrower window breaks the text into more
        // lines. This is why a row settles its widths before it asks for heights.
        const std::wstring t = windowText(it.hwnd);
        h = withFont([&](HDC dc) {
          RECT r{0, 0, std::max(width, 1), 0};
          ::DrawTextW(dc, t.c_str(), static_cast<int>(t.size()), &r,
                      DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
          return static_cast<int>(r.bottom - r.top);
        });
        break;
      }
      case Item::push:
        h = lineHeight_ + scaled(10);
        break;
      case Item::check:
        h = lineHeight_ + scaled(4);
        break;
      case Item::listBox:
        h = scaled(110);
        break;
      case Item::edit:
        h = lineHeight_ + scaled(8);
        break;
      case Item::progress:
        h = scaled(18);
        break;
    }
    if (apply) ::MoveWindow(it.hwnd, x, y, width, h, TRUE);
    return h;
  }
  if (it.kind == Item::tabs) {
    // The 1000 is only a trial height, used to learn how much the tab strip and borders take. If
    // the rectangle comes back with top 24 and bottom 996, pages 500 high give a control of 24 +
    // 500 + 4 = 528.
    RECT r{0, 0, width, 1000};
    ::SendMessageW(it.hwnd, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&r));
    const int pageW = r.right - r.left;
    int pageH = 0;
    // The tallest page decides, so changing tabs does not change the height of the window's
    // content.
    for (Item* page : it.kids) pageH = std::max(pageH, place(*page, 0, 0, pageW, false));
    const int h = r.top + pageH + (1000 - r.bottom);
    if (apply) {
      ::MoveWindow(it.hwnd, x, y, width, h, TRUE);
      // Hidden pages are placed as well, all on the same spot, so selectTab only has to switch
      // visibility.
      for (Item* page : it.kids) place(*page, x + r.left, y + r.top, pageW, true);
    }
    return h;
  }
  // Columns, rows and group boxes: the box layout's margins and spacing.
  const int top = it.kind == Item::group ? lineHeight_ + scaled(4) : m;
  const int inner = width - 2 * m;
  const bool across = it.kind == Item::row || (it.kind == Item::group && !it.vertical);
  int h = 0;
  if (!across) {
    int cy = y + top;
    // A gap follows each box and the last one is taken back below. With margins of 9 and a gap of
    // 6, boxes of 20 and 30 give 9 + 20 + 6 + 30 + 9 = 74; an empty column is just its two
    // margins.
    for (Item* k : it.kids) cy += place(*k, x + m, cy, inner, apply) + sp;
    if (!it.kids.empty()) cy -= sp;
    h = cy - y + m;
  } else {
    const int n = static_cast<int>(it.kids.size());
    std::vector<int> widths(it.kids.size());
    int sum = 0, growers = 0;
    for (int i = 0; i < n; ++i) {
      widths[i] = preferredWidth(*it.kids[i]);
      sum += widths[i];
      growers += it.kids[i]->grow;
    }
    // The spare width (or the shortfall) is shared by the boxes that grow.
    int spare = inner - sum - sp * std::max(n - 1, 0);
    for (int i = 0; i < n && growers > 0; ++i)
      if (it.kids[i]->grow) {
        // Dividing by the growers still left hands the rounding remainder to the last ones: 100
        // among three gives 33, 33 and 34. In a shortfall the share is negative and the box
        // shrinks, but not below the minimum on the next line.
        const int share = spare / growers--;
        widths[i] = std::max(widths[i] + share, scaled(20));
        spare -= share;
      }
    std::vector<int> heights(it.kids.size());
    int rowH = 0;
    // Heights are measured first, because each box is centred against the tallest in its row: a
    // label of 16 beside a button of 26 starts 5 pixels lower.
    for (int i = 0; i < n; ++i)
      rowH = std::max(rowH, heights[i] = place(*it.kids[i], 0, 0, widths[i], false));
    if (apply) {
      int cx = x + m;
      for (int i = 0; i < n; ++i) {
        place(*it.kids[i], cx, y + top + (rowH - heights[i]) / 2, widths[i], true);
        cx += widths[i] + sp;
      }
    }
    h = top + rowH + m;
  }
  // The frame comes last, as its height is known only once its contents have been added up.
  if (apply && it.kind == Item::group) ::MoveWindow(it.hwnd, x, y, width, h, TRUE);
  return h;
}

void MainWindow::layout() {
  // Resizing in the constructor can bring WM_SIZE here before any control exists.
  if (!root_) return;
  const int m = scaled(9);
  RECT rc{};
  ::GetClientRect(hwnd, &rc);
  ::MoveWindow(scroll, m, m, std::max<int>(rc.right - 2 * m, 1), std::max<int>(rc.bottom - 2 * m, 1), TRUE);
  // The vertical bar always stands (greyed while everything fits); there is no horizontal one.
  SCROLLINFO si{};
  si.cbSize = sizeof si;
  si.fMask = SIF_RANGE | SIF_PAGE | SIF_DISABLENOSCROLL;
  si.nMax = 1;
  // A page of 2 over the range 0 to 1 leaves nothing to scroll, and SIF_DISABLENOSCROLL then greys
  // the bar instead of removing it. Doing this before the view is measured means its width already
  // leaves out the bar and will not change afterwards.
  si.nPage = 2;
  ::SetScrollInfo(scroll, SB_VERT, &si, FALSE);
  RECT view{};
  ::GetClientRect(scroll, &view);
  // The first walk only finds the height. The content window gets that size before the second walk
  // moves the controls inside it.
  contentHeight_ = place(*root_, 0, 0, view.right, false);
  ::MoveWindow(content, 0, -scrollPos_, view.right, contentHeight_, FALSE);
  place(*root_, 0, 0, view.right, true);
  si.fMask = SIF_RANGE | SIF_PAGE | SIF_DISABLENOSCROLL;
  si.nMin = 0;
  // The end of a scroll range is inclusive. For content of 1000 in a view of 600 the range is 0 to
  // 999 with a page of 600, so the bar stops at 400, the same limit scrollTo uses.
  si.nMax = std::max(contentHeight_ - 1, 0);
  si.nPage = static_cast<UINT>(view.bottom);
  ::SetScrollInfo(scroll, SB_VERT, &si, TRUE);
  // Applies the limit again, since a larger window or shorter content may have left the old
  // position past the end.
  scrollTo(scrollPos_);
  ::InvalidateRect(content, nullptr, TRUE);
}

void MainWindow::scrollTo(int pos) {
  RECT view{};
  ::GetClientRect(scroll, &view);
  // Callers may pass any position, even beyond either end. Where the content fits the view the
  // upper limit is 0, so it stays at the top.
  scrollPos_ = std::clamp(pos, 0, std::max<int>(contentHeight_ - view.bottom, 0));
  SCROLLINFO si{};
  si.cbSize = sizeof si;
  si.fMask = SIF_POS | SIF_DISABLENOSCROLL;
  si.nPos = scrollPos_;
  ::SetScrollInfo(scroll, SB_VERT, &si, TRUE);
  ::SetWindowPos(content, nullptr, 0, -scrollPos_, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// Follows the whole subtree, so group frames and their contents switch together; SW_SHOWNA shows a
// control without activating it.
void MainWindow::showPage(Item& it, bool shown) {
  if (it.hwnd) ::ShowWindow(it.hwnd, shown ? SW_SHOWNA : SW_HIDE);
  for (Item* k : it.kids) showPage(*k, shown);
}

// Serves both the start and a user's click. Setting the selection by message sends no
// TCN_SELCHANGE, so this does not call itself through onContent.
void MainWindow::selectTab(int page) {
  if (!tabs_ || page < 0 || page >= static_cast<int>(tabs_->kids.size())) return;
  ::SendMessageW(tw, TCM_SETCURSEL, static_cast<WPARAM>(page), 0);
  for (int i = 0; i < static_cast<int>(tabs_->kids.size()); ++i) showPage(*tabs_->kids[i], i == page);
}

// ---- a request's files --------------------------------------------------------------------------

void MainWindow::buildFilesWindow() {
  HINSTANCE inst = ::GetModuleHandleW(nullptr);
  // Owned by the main window: it stays above that one and is destroyed with it. It is made on
  // first use and afterwards only hidden and shown.
  filesWnd = ::CreateWindowExW(0, kFilesClass, L"", WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, CW_USEDEFAULT,
                               CW_USEDEFAULT, scaled(560), scaled(460), hwnd, nullptr, inst, nullptr);
  if (!filesWnd) throw WindowError(lastErrorText());
  ::SetWindowLongPtrW(filesWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  if (appIcon) ::SendMessageW(filesWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(appIcon));
  if (appIconSmall) ::SendMessageW(filesWnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(appIconSmall));
  // These controls belong to filesWnd and stay outside items_, so setFont and layoutFiles look
  // after them by name and their clicks arrive in onFiles.
  const auto child = [&](const wchar_t* cls, const char* text, DWORD style, DWORD exStyle = 0) {
    HWND h = ::CreateWindowExW(exStyle, cls, widen(text).c_str(), WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0,
                               filesWnd, nullptr, inst, nullptr);
    if (!h) throw WindowError(lastErrorText());
    ::SendMessageW(h, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
    return h;
  };
  lbFiles = child(L"LISTBOX", "", LBS_NOINTEGRALHEIGHT | WS_VSCROLL | WS_TABSTOP, WS_EX_CLIENTEDGE);
  ::SendMessageW(lbFiles, LB_SETITEMHEIGHT, 0, MAKELPARAM(lineHeight_ + scaled(2), 0));
  lblFilesStatus = child(L"STATIC", "", SS_NOPREFIX | SS_LEFTNOWORDWRAP | SS_CENTERIMAGE);
  btnMoreFiles = child(L"BUTTON", "更多", BS_PUSHBUTTON | WS_TABSTOP);
  // The WM_SIZE of the creation came before the user data was set and got the default handling, so
  // the first arrangement is done here.
  layoutFiles();
}

void MainWindow::layoutFiles() {
  RECT rc{};
  ::GetClientRect(filesWnd, &rc);
  const int m = scaled(9), rowH = lineHeight_ + scaled(10), buttonW = scaled(90);
  // The bottom row is fixed and the list takes what is left. At 96 DPI with a 16 pixel line and a
  // client height of 400, the row is 26 high and starts at 365; the list runs from 9 to 356.
  const int bottom = rc.bottom - m - rowH;
  ::MoveWindow(lbFiles, m, m, std::max<int>(rc.right - 2 * m, 1), std::max(bottom - 2 * m, 1), TRUE);
  ::MoveWindow(lblFilesStatus, m, bottom, std::max<int>(rc.right - 3 * m - buttonW, 1), rowH, TRUE);
  ::MoveWindow(btnMoreFiles, rc.right - m - buttonW, bottom, buttonW, rowH, TRUE);
}

void MainWindow::showRequestFiles(const RequestFiles& f) {
  if (!filesWnd) buildFilesWindow();
  setText(filesWnd, f.title);
  // Another page of the same request is added below what is listed and shown from its first new
  // row; a request opened (again) starts afresh.
  size_t listed = filesShown_ == f.id
                      ? static_cast<size_t>(std::max<LRESULT>(::SendMessageW(lbFiles, LB_GETCOUNT, 0, 0), 0))
                      : 0;
  // Fewer rows than are listed cannot be a continuation, so the list is filled anew.
  if (listed > f.rows.size()) listed = 0;
  if (listed == 0) ::SendMessageW(lbFiles, LB_RESETCONTENT, 0, 0);
  filesShown_ = f.id;
  // f.rows holds the rows from the first one on, not just the new page. With 200 listed and 400
  // given, rows 200 to 399 are added and the view moves to row 200.
  for (size_t i = listed; i < f.rows.size(); ++i)
    ::SendMessageW(lbFiles, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(widen(f.rows[i]).c_str()));
  if (listed > 0 && listed < f.rows.size()) ::SendMessageW(lbFiles, LB_SETTOPINDEX, listed, 0);
  setText(lblFilesStatus, f.status);
  ::ShowWindow(btnMoreFiles, f.more ? SW_SHOWNA : SW_HIDE);
  ::ShowWindow(filesWnd, SW_SHOW);
}

LRESULT MainWindow::onFiles(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_SIZE:
      layoutFiles();
      return 0;
    case WM_COMMAND:
      if (HIWORD(wp) == BN_CLICKED && reinterpret_cast<HWND>(lp) == btnMoreFiles) moreRequestFiles();
      return 0;
    case WM_CLOSE:
      ::ShowWindow(filesWnd, SW_HIDE);  // the next request opened shows it again
      return 0;
  }
  return ::DefWindowProcW(filesWnd, msg, wp, lp);
}

// ---- tray -----------------------------------------------------------------------------------

void MainWindow::buildTray() {
  trayMenu = ::CreatePopupMenu();
  ::AppendMenuW(trayMenu, MF_STRING, kShowCmd, L"显示窗口");
  ::AppendMenuW(trayMenu, MF_STRING, kPageCmd, L"打开网页控制台");
  ::AppendMenuW(trayMenu, MF_STRING, kOpenCmd, L"打开备份目录");
  ::AppendMenuW(trayMenu, MF_SEPARATOR, 0, nullptr);
  ::AppendMenuW(trayMenu, MF_STRING, kQuitCmd, L"退出");
  ::SetMenuDefaultItem(trayMenu, kShowCmd, FALSE);  // in bold: what a left click on the icon does
  addTrayIcon();
}

void MainWindow::openTrayMenu() {
  POINT at{};
  ::GetCursorPos(&at);
  // The menu closes when the user clicks elsewhere only while the window is in the foreground;
  // the message after it lets the menu go away at once (both as the menus of the tray want).
  ::SetForegroundWindow(hwnd);
  // Follows the user's setting for the side menus open on. The chosen entry comes back to onMain
  // as WM_COMMAND.
  const UINT align = ::GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
  ::TrackPopupMenu(trayMenu, align | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON, at.x, at.y, 0, hwnd, nullptr);
  ::PostMessageW(hwnd, WM_NULL, 0, 0);
}

bool MainWindow::notify(const std::string& title, const std::string& text, std::function<void()> onClick,
                        bool warning) {
  // False tells the caller that nothing was shown, so it can draw attention in another way.
  if (!trayShown) return false;
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = hwnd;
  // The window and this id together name the icon; adding, changing and deleting it must use the
  // same pair.
  nid.uID = 1;
  nid.uFlags = NIF_INFO;
  nid.dwInfoFlags = warning ? NIIF_WARNING : NIIF_INFO;
  // Text longer than the field is cut. The structure was zeroed, so leaving the last character
  // alone keeps the string terminated.
  wcsncpy(nid.szInfoTitle, widen(title).c_str(), std::size(nid.szInfoTitle) - 1);
  wcsncpy(nid.szInfo, widen(text).c_str(), std::size(nid.szInfo) - 1);
  // On failure the click action of the previous notification stays in place, as that balloon may
  // still be showing.
  if (::Shell_NotifyIconW(NIM_MODIFY, &nid) == FALSE) return false;
  // A click on this balloon does what it offers; one on a balloon before it no more.
  balloonClick_ = std::move(onClick);
  return true;
}

bool MainWindow::offerFirewall(const Message& m) {
  return notify(
      m.title, m.text, [this] { openFirewall(); }, true);
}

void MainWindow::addTrayIcon() {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = hwnd;
  nid.uID = 1;
  // Without a loaded icon the entry is still added, so the tooltip and the clicks work.
  nid.uFlags = NIF_MESSAGE | NIF_TIP | (appIconSmall ? NIF_ICON : 0);
  nid.uCallbackMessage = kTrayMessage;
  nid.hIcon = appIconSmall;
  wcsncpy(nid.szTip, widen(kTrayTip).c_str(), std::size(nid.szTip) - 1);
  // TaskbarCreated also comes when the icon is still there (a change of DPI, say): then it is
  // brought up to date instead.
  trayShown = ::Shell_NotifyIconW(NIM_ADD, &nid) || ::Shell_NotifyIconW(NIM_MODIFY, &nid);
}

void MainWindow::trayCommand(UINT cmd) {
  if (cmd == kShowCmd) bringToFront();
  if (cmd == kPageCmd) openPage();
  if (cmd == kOpenCmd) openFolder();
  if (cmd == kQuitCmd) quit();
}

void MainWindow::showWindow() {
  // A minimised window still counts as visible, so it is left minimised.
  if (!::IsWindowVisible(hwnd)) ::ShowWindow(hwnd, SW_SHOWNA);
}

void MainWindow::bringToFront() {
  // A hidden window that was maximised comes back maximised; a minimised one is restored.
  ::ShowWindow(hwnd, ::IsIconic(hwnd) ? SW_RESTORE : SW_SHOW);
  ::SetForegroundWindow(hwnd);
}

// ---- window procedures ------------------------------------------------------------------------

template <LRESULT (MainWindow::*Handler)(UINT, WPARAM, LPARAM)>
LRESULT CALLBACK MainWindow::procOf(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  // Null until the constructor has stored the object and again once the destructor has cleared it;
  // messages in those spans get the default handling. Each window class has its own instance of
  // this template, tied to its handler.
  auto* self = reinterpret_cast<MainWindow*>(::GetWindowLongPtrW(h, GWLP_USERDATA));
  return self ? (self->*Handler)(msg, wp, lp) : ::DefWindowProcW(h, msg, wp, lp);
}

LRESULT MainWindow::onMain(UINT msg, WPARAM wp, LPARAM lp) {
  // The id is 0 if registering the message failed. Without the second test the WM_NULL that
  // openTrayMenu posts, also 0, would then be taken for it.
  if (msg == taskbarCreated_ && taskbarCreated_ != 0) {
    addTrayIcon();  // Explorer came back: the icon with it
    return 0;
  }
  switch (msg) {
    case kRunTask: {
      // Takes over the function that post allocated, so it is freed after the run, even if the
      // task throws.
      std::unique_ptr<std::function<void()>> task(reinterpret_cast<std::function<void()>*>(lp));
      (*task)();
      return 0;
    }
    case kTrayMessage:
      // A left click brings the window up (the click lets this process take the foreground); a
      // right click opens the menu and nothing else.
      switch (LOWORD(lp)) {
        case WM_LBUTTONUP:
        case WM_LBUTTONDBLCLK:
          bringToFront();
          return 0;
        case NIN_BALLOONUSERCLICK:
          bringToFront();
          // Emptied before it runs, so one notification acts at most once and the action may
          // itself show a new one without losing that one's click.
          if (auto click = std::exchange(balloonClick_, nullptr)) click();
          return 0;
        case WM_RBUTTONUP:
          openTrayMenu();
          return 0;
      }
      return 0;
    case WM_COMMAND:
      // A menu command has no control handle in lParam; that is how the tray menu's entries are
      // told from control notifications.
      if (lp == 0) trayCommand(LOWORD(wp));
      return 0;
    case WM_CLOSE:
      ::ShowWindow(hwnd, SW_HIDE);  // closing only hides; the service goes on
      return 0;
    case WM_SHOWWINDOW:
      if (wp) windowShown();
      break;
    case WM_SIZE:
      layout();
      return 0;
    case WM_DPICHANGED: {
      // Set before the window is resized, because the resize sends WM_SIZE and layout must already
      // scale by the new value. The second layout below then works with the new font's line
      // height.
      dpi_ = HIWORD(wp);
      const RECT* r = reinterpret_cast<const RECT*>(lp);
      ::SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
      setFont();
      layout();
      return 0;
    }
    case WM_MOUSEWHEEL:
      // The wheel message can end here when the main window or an unscrolled control has the
      // focus; handing it on lets the wheel work then too.
      return ::SendMessageW(scroll, msg, wp, lp);
    case WM_QUERYENDSESSION:
      // Only agrees to the end of the session. Another program may still stop it, so leaving waits
      // for WM_ENDSESSION with wParam set.
      return TRUE;
    case WM_ENDSESSION:
      if (wp) opts_.exit(0);  // log-off or shutdown: the orderly way out
      return 0;
  }
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

LRESULT MainWindow::onScroll(UINT msg, WPARAM wp, LPARAM lp) {
  const int line = scaled(20);
  RECT view{};
  ::GetClientRect(scroll, &view);
  switch (msg) {
    case WM_VSCROLL: {
      SCROLLINFO si{};
      si.cbSize = sizeof si;
      si.fMask = SIF_ALL;
      ::GetScrollInfo(scroll, SB_VERT, &si);
      int pos = scrollPos_;
      switch (LOWORD(wp)) {
        case SB_LINEUP:
          pos -= line;
          break;
        case SB_LINEDOWN:
          pos += line;
          break;
        case SB_PAGEUP:
          pos -= view.bottom;
          break;
        case SB_PAGEDOWN:
          pos += view.bottom;
          break;
        case SB_THUMBTRACK:
        case SB_THUMBPOSITION:
          // Read from the scroll info because the message itself carries only 16 bits of the
          // position.
          pos = si.nTrackPos;
          break;
        case SB_TOP:
          pos = 0;
          break;
        case SB_BOTTOM:
          // Lies past the last valid position; scrollTo brings it back to the limit.
          pos = contentHeight_;
          break;
      }
      scrollTo(pos);
      return 0;
    }
    case WM_MOUSEWHEEL:
      // A positive delta turns the wheel away from the user and scrolls up. One notch of 120 moves
      // three lines; multiplying before dividing keeps the small steps of fine wheels, so a delta
      // of 40 still moves one line.
      scrollTo(scrollPos_ - GET_WHEEL_DELTA_WPARAM(wp) * 3 * line / WHEEL_DELTA);
      return 0;
  }
  return ::DefWindowProcW(scroll, msg, wp, lp);
}

LRESULT MainWindow::onContent(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_COMMAND: {
      const int id = LOWORD(wp);
      if (HIWORD(wp) == BN_CLICKED)
        for (auto& [cid, fn] : clicks_)
          if (cid == id) {
            auto act = fn;  // the action may refill what holds it
            act();
            return 0;
          }
      if (HIWORD(wp) == LBN_DBLCLK)
        for (auto& [list, fn] : activations_)
          if (list == reinterpret_cast<HWND>(lp)) {
            auto act = fn;
            // The position is asked for now, not carried by the message. Enter in a list without a
            // current row passes -1.
            act(static_cast<int>(::SendMessageW(list, LB_GETCURSEL, 0, 0)));
            return 0;
          }
      return 0;
    }
    case WM_DRAWITEM:
      if (const auto* d = reinterpret_cast<const DRAWITEMSTRUCT*>(lp); d->CtlType == ODT_LISTBOX) {
        drawIconRow(*d);
        return TRUE;
      }
      return 0;
    case WM_CTLCOLORSTATIC:
      if (reinterpret_cast<HWND>(lp) == lblDirStatus && dirStatusError) {
        // A refusal in red, on the background the other labels have.
        HDC dc = reinterpret_cast<HDC>(wp);
        ::SetTextColor(dc, RGB(0xC0, 0x00, 0x00));
        ::SetBkColor(dc, ::GetSysColor(COLOR_BTNFACE));
        // The brush paints behind the text. It belongs to the system and must not be deleted.
        return reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_BTNFACE));
      }
      break;
    case WM_NOTIFY: {
      const auto* hdr = reinterpret_cast<const NMHDR*>(lp);
      if (hdr->hwndFrom == tw && hdr->code == TCN_SELCHANGE)
        selectTab(static_cast<int>(::SendMessageW(tw, TCM_GETCURSEL, 0, 0)));
      return 0;
    }
  }
  return ::DefWindowProcW(content, msg, wp, lp);
}

// ---- the view's part of the actions -----------------------------------------------------------

void MainWindow::showBrowsePath(const std::string& text) { setText(lbBrowsePath, text); }
// Keeps rowIcons_ in step with the rows, one entry for each, as drawIconRow looks the icon up by
// row number. The icons are therefore collected before the list is filled and drawn.
void MainWindow::showBrowseRows(const std::vector<std::string>& rows) {
  // Each row with the system's icon for what it names: a drive, a folder, a file of its type.
  rowIcons_.clear();
  for (size_t i = 0; i < rows.size(); ++i) {
    SHFILEINFOW info{};
    const BrowseEntry* e = i < pcItems.size() ? &pcItems[i] : nullptr;
    // A drive is a folder whose path is nothing but its root, such as C:\.
    const bool drive = e && e->isDir && platform::rootLength(e->path) == e->path.size();
    // Only a drive's icon is read from the disk; a folder's or a file's comes from its kind.
    const UINT how = SHGFI_SYSICONINDEX | SHGFI_SMALLICON | (drive ? 0 : SHGFI_USEFILEATTRIBUTES);
    const std::wstring name = widen(e ? (drive ? e->path : e->name) : rows[i]);
    auto list = reinterpret_cast<HIMAGELIST>(
        ::SHGetFileInfoW(name.c_str(), e && e->isDir ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL,
                         &info, sizeof info, how));
    // -1 marks a row without an icon; its text then starts at the left edge.
    rowIcons_.push_back(list ? info.iIcon : -1);
  }
  setRows(lbBrowse, rows);
}

void MainWindow::drawIconRow(const DRAWITEMSTRUCT& d) {
  const bool chosen = d.itemState & ODS_SELECTED;
  ::FillRect(d.hDC, &d.rcItem, ::GetSysColorBrush(chosen ? COLOR_HIGHLIGHT : COLOR_WINDOW));
  // An item number of -1 means the list is empty but has the focus, so only the background and the
  // focus frame are drawn.
  if (d.itemID != static_cast<UINT>(-1)) {
    RECT r = d.rcItem;
    r.left += scaled(2);
    int iconW = 0, iconH = 0;
    const int icon = d.itemID < rowIcons_.size() ? rowIcons_[d.itemID] : -1;
    if (sysIcons_ && icon >= 0 && ::ImageList_GetIconSize(sysIcons_, &iconW, &iconH)) {
      ::ImageList_Draw(sysIcons_, icon, d.hDC, r.left, r.top + (r.bottom - r.top - iconH) / 2,
                       ILD_TRANSPARENT | (chosen ? ILD_SELECTED : 0));
      r.left += iconW + scaled(4);
    }
    std::wstring text(static_cast<size_t>(::SendMessageW(d.hwndItem, LB_GETTEXTLEN, d.itemID, 0)) + 1, L'\0');
    text.resize(static_cast<size_t>(
        ::SendMessageW(d.hwndItem, LB_GETTEXT, d.itemID, reinterpret_cast<LPARAM>(text.data()))));
    HGDIOBJ was = ::SelectObject(d.hDC, font_);
    ::SetBkMode(d.hDC, TRANSPARENT);
    ::SetTextColor(d.hDC, ::GetSysColor(chosen ? COLOR_HIGHLIGHTTEXT : COLOR_WINDOWTEXT));
    ::DrawTextW(d.hDC, text.c_str(), static_cast<int>(text.size()), &r,
                DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS);
    ::SelectObject(d.hDC, was);
  }
  if (d.itemState & ODS_FOCUS) ::DrawFocusRect(d.hDC, &d.rcItem);
}
void MainWindow::showSelected(const std::vector<std::string>& rows) { setRows(lbSelected, rows); }
void MainWindow::showPeers(const std::vector<std::string>& rows) { setRows(lbPeers, rows); }
void MainWindow::showSaveDir(const std::string& dir) { setText(leDir, dir); }
void MainWindow::showSaveDirOutcome(const std::string& text, bool error) {
  // Set before the text, since the repaint that follows asks onContent for the colour.
  dirStatusError = error;
  setText(lblDirStatus, text);
  layout();  // a long refusal takes more lines
}
void MainWindow::showAutostart(std::optional<bool> on) {
  // Without a known state the mark stays as it was and the box is disabled.
  if (on) ::SendMessageW(cbAutostart, BM_SETCHECK, *on ? BST_CHECKED : BST_UNCHECKED, 0);
  ::EnableWindow(cbAutostart, on.has_value());
}
bool MainWindow::ask(const Message& m) { return messageBox(m); }

std::optional<std::string> MainWindow::folderDialog() {
  return platform::pickFolderDialog("选择备份保存文件夹");
}

std::optional<std::string> MainWindow::pickFolderOnUiThread() {
  // On the UI thread the dialog is opened directly. Waiting for a posted task here would block the
  // very thread that has to run it.
  if (::GetWindowThreadProcessId(hwnd, nullptr) == ::GetCurrentThreadId()) return folderDialog();
  // A request thread of /api/pick-folder waits here until the user has chosen.
  auto chosen = std::make_shared<std::promise<std::optional<std::string>>>();
  auto answer = chosen->get_future();
  // The promise is held by a shared pointer because std::function needs a callable that can be
  // copied, and a promise cannot be.
  post([this, chosen] { chosen->set_value(folderDialog()); });
  return answer.get();
}

// May be called from any thread and does not wait. The task runs later on the window's thread, so
// what it captures must live until then.
void MainWindow::post(std::function<void()> task) {
  auto* held = new std::function<void()>(std::move(task));
  // If the message cannot be queued no handler will ever take the function over, so it is freed
  // here and the task does not run.
  if (!::PostMessageW(hwnd, kRunTask, 0, reinterpret_cast<LPARAM>(held))) delete held;
}

// Each part of the result may be missing, and the controls of a missing part keep what they showed
// before.
void MainWindow::applyRefresh(RefreshResult& r) {
  if (r.stats) {
    const StatsView& v = *r.stats;
    setText(lblIP, v.ip);
    std::string urls;
    for (const std::string& u : v.phoneUrls) urls += (urls.empty() ? "" : "  ") + u;
    setText(lblPhoneUrl, urls.empty() ? "未检测到局域网 IP" : urls);
    setText(lblDir, v.dir);
    setText(lblUptime, v.uptime);
    setText(lblSpeed, v.speed);
    setText(lblFiles, v.files);
    setText(lblTotal, v.total);
    setText(lblSession, v.session);
    setRows(lbTrans, v.transfers);
    firewallStatus(v.firewall);
  }
  if (r.incoming) {
    // The chosen row stays chosen while the figures in it change.
    const LRESULT chosen = ::SendMessageW(lbRecv, LB_GETCURSEL, 0, 0);
    setRows(lbRecv, r.incoming->rows);
    // The choice is kept by row number, and dropped when the new list is too short to have that
    // row.
    if (chosen >= 0 && static_cast<size_t>(chosen) < r.incoming->rows.size())
      ::SendMessageW(lbRecv, LB_SETCURSEL, static_cast<WPARAM>(chosen), 0);
    // Replaced together with the rows, so that the row numbers of both belong to the same answer.
    recvRequests = r.incoming->requests;
  }
  if (r.send) {
    ::SendMessageW(pbSend, PBM_SETPOS, static_cast<WPARAM>(r.send->bar), 0);
    setText(lblSendStatus, r.send->line);
  }
  if (r.verify) {
    setText(lblVerify, r.verify->line);
    setText(btnVerify, r.verify->button);
    verifyRunning = r.verify->running;
  }
  ++refreshes_;
}

}  // namespace shell::win32
