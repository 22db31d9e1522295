// The desktop window on Windows: the same sections, controls and texts as the Qt window, made of
// Win32 controls under a small box layout that follows the monitor's DPI, and the
// notification-area icon with its menu. Everything runs on the thread that built it.
#pragma once

// clang-format off
#include <windows.h>
#include <commctrl.h>
// clang-format on

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "shell/model/api.hpp"
#include "shell/model/window_actions.hpp"

namespace shell {
class Refresher;
struct RefreshResult;
}  // namespace shell

namespace shell::win32 {

struct WindowOptions {
  Api api;
  std::function<void(int)> exit;      // ends the process
  InstallFolderPicker installPicker;  // offers /api/pick-folder the window's chooser (may be empty)
  bool refresh = true;                // run the once-a-second refresh task
};

// Raised while building the window when a window or control cannot be made (the scroll view's
// failure is the shared ScrollViewError).
struct WindowError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class MainWindow : public WindowActions {
 public:
  explicit MainWindow(WindowOptions opts);
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Makes the window visible without taking the focus; a minimised window stays minimised.
  void showWindow();
  // Shows the window, restored if it was minimised, and makes it the active foreground window
  // (the tray's click, or the start that asked, lets this process take the foreground).
  void bringToFront();
  // A notification from the tray icon (a balloon, a toast on Windows 10 and later); a click on it
  // brings the window up and runs onClick (when given). False when there is no tray icon to show
  // it.
  bool notify(const std::string& title, const std::string& text, std::function<void()> onClick = {},
              bool warning = false);
  // Runs task on the UI thread later, from any thread.
  void post(std::function<void()> task);
  // Updates the refresh task has applied so far.
  int refreshCount() const { return refreshes_; }
  UINT dpi() const { return dpi_; }

  // Returns true for Yes. Shows a message box owned by this window unless replaced.
  std::function<bool(const Message&)> messageBox;
  // Opens the control page in the default browser unless replaced.
  std::function<void()> openPage;

  HWND hwnd = nullptr;  // the main window
  // The controls, top to bottom (group boxes and the tab control are frames the controls they
  // hold stand on; all are children of the scroll view's content).
  HWND scroll = nullptr, content = nullptr;
  HWND gbConn = nullptr, gbStat = nullptr, gbList = nullptr, gbSet = nullptr;
  HWND lblIP = nullptr, lblDir = nullptr, lblUptime = nullptr;
  // "手机扫码备份": the phone page's addresses, and the control page that shows their QR codes.
  HWND lblPhoneUrl = nullptr, btnPhonePage = nullptr;
  HWND gbSpeed = nullptr, gbFiles = nullptr, gbTotal = nullptr, gbSession = nullptr;
  HWND lblSpeed = nullptr, lblFiles = nullptr, lblTotal = nullptr, lblSession = nullptr;
  HWND lbTrans = nullptr, tw = nullptr;
  HWND gbVerify = nullptr, lblVerify = nullptr, btnVerify = nullptr, btnProblems = nullptr;
  HWND btnUp = nullptr, btnRoot = nullptr, btnRefresh = nullptr, btnDiscover = nullptr;
  // Each list of the send tab has its caption above it (the browse list's stands beside the
  // folder it shows).
  HWND lblBrowseCaption = nullptr, lbBrowsePath = nullptr, lbBrowse = nullptr, tipBrowse = nullptr;
  HWND btnAddSel = nullptr, btnClearSel = nullptr, lblSelectedCaption = nullptr, lbSelected = nullptr;
  HWND lblPeersCaption = nullptr, lbPeers = nullptr;
  HWND btnSend = nullptr, btnCancel = nullptr, pbSend = nullptr, lblSendStatus = nullptr;
  HWND lbRecv = nullptr, tipRecv = nullptr;
  // The save folder: its label, the field, and under them what came of the last switch.
  HWND lblDirKey = nullptr, leDir = nullptr, btnSaveDir = nullptr, btnPick = nullptr, lblDirStatus = nullptr;
  HWND cbAutostart = nullptr;
  bool dirStatusError = false;  // lblDirStatus tells of a refusal (drawn in red)
  HWND btnOpen = nullptr, btnFw = nullptr, btnUpd = nullptr, btnQuit = nullptr;

  // A request's files, opened from the receive list: a window of its own, owned by this one and
  // made the first time it is needed.
  HWND filesWnd = nullptr, lbFiles = nullptr, lblFilesStatus = nullptr, btnMoreFiles = nullptr;

  // The notification-area icon: whether it is in place, its menu and the entries' commands.
  bool trayShown = false;
  HMENU trayMenu = nullptr;
  static constexpr UINT kShowCmd = 40001, kPageCmd = 40004, kOpenCmd = 40002, kQuitCmd = 40003;
  HICON appIcon = nullptr, appIconSmall = nullptr;

  // A tray menu entry chosen, as the menu would choose it.
  void trayCommand(UINT cmd);
  // Which tab page shows: 0 sending, 1 receiving.
  void selectTab(int page);

 protected:
  void showBrowsePath(const std::string& label) override;
  void showBrowseRows(const std::vector<std::string>& rows) override;
  void showSelected(const std::vector<std::string>& rows) override;
  void showPeers(const std::vector<std::string>& rows) override;
  void showSaveDir(const std::string& dir) override;
  void showSaveDirOutcome(const std::string& text, bool error) override;
  void showAutostart(std::optional<bool> on) override;
  bool ask(const Message& m) override;
  std::optional<std::string> folderDialog() override;
  void showRequestFiles(const RequestFiles& files) override;
  bool offerFirewall(const Message& m) override;

 private:
  struct Item;
  // The window procedure of each class: finds the window object in the user data and hands the
  // message to its handler.
  template <LRESULT (MainWindow::*Handler)(UINT, WPARAM, LPARAM)>
  static LRESULT CALLBACK procOf(HWND h, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT onMain(UINT msg, WPARAM wp, LPARAM lp);
  LRESULT onScroll(UINT msg, WPARAM wp, LPARAM lp);
  LRESULT onContent(UINT msg, WPARAM wp, LPARAM lp);
  LRESULT onFiles(UINT msg, WPARAM wp, LPARAM lp);

  void buildControls();
  void buildTray();
  void openTrayMenu();
  void drawIconRow(const DRAWITEMSTRUCT& d);
  void addTrayIcon();
  void applyRefresh(RefreshResult& result);
  void buildFilesWindow();
  void layoutFiles();
  void setFont();
  void layout();
  int place(Item& item, int x, int y, int width, bool apply);
  int preferredWidth(const Item& item);
  void showPage(Item& page, bool shown);
  void scrollTo(int pos);
  // A length in 96-DPI units at this window's DPI.
  int scaled(int v) const { return ::MulDiv(v, static_cast<int>(dpi_), 96); }
  // Runs measure with a device context of the content that has the window's font selected.
  template <class Measure>
  auto withFont(Measure measure) const;
  std::optional<std::string> pickFolderOnUiThread();

  // Helpers that create a control and its layout item.
  Item& column(Item* parent);
  Item& row(Item* parent);
  Item& group(Item* parent, HWND& frame, const char* title, bool vertical);
  HWND label(Item* parent, const std::string& text, bool grow = true, bool wrap = false);
  HWND button(Item* parent, const char* text, std::function<void()> onClick);
  // A check box; onClick gets its new mark.
  HWND checkBox(Item* parent, const char* text, std::function<void(bool)> onClick);
  // A list box; with icons its rows are drawn with the icon of what they name (rowIcons_).
  HWND list(Item* parent, std::function<void(int)> onActivate, bool icons = false);
  HWND control(const wchar_t* cls, const std::string& text, DWORD style, DWORD exStyle = 0);
  void kv(Item* parent, HWND& value, const char* key);
  void valueBox(Item* parent, HWND& frame, HWND& value, const char* title);

  WindowOptions opts_;
  UINT dpi_ = 96;
  HFONT font_ = nullptr;
  int lineHeight_ = 16;
  int scrollPos_ = 0, contentHeight_ = 0;
  int refreshes_ = 0;
  UINT taskbarCreated_ = 0;
  int nextId_ = 1000;
  std::deque<Item> items_;
  Item* root_ = nullptr;
  Item* tabs_ = nullptr;
  std::vector<std::pair<int, std::function<void()>>> clicks_;
  std::vector<std::pair<HWND, std::function<void(int)>>> activations_;
  std::unique_ptr<Refresher> refresher_;
  std::string filesShown_;              // the request whose files lbFiles lists
  HIMAGELIST sysIcons_ = nullptr;       // the system's small icons (not ours to destroy)
  std::vector<int> rowIcons_;           // the icon of each browse row, in sysIcons_
  std::function<void()> balloonClick_;  // what a click on the last balloon does
};

// Sets the process's DPI awareness to per monitor where the system has it (the manifest says
// so too; this covers a program started without it).
void becomeDpiAware();

}  // namespace shell::win32
