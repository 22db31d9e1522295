// What the window's buttons, lists and menu entries do, without a toolkit: the state behind the
// send tab and every action's requests and questions. A view derives from WindowActions, wires
// its controls to these calls and supplies the few things only it can do (fill a list, ask a
// question, show the folder chooser).
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "shell/model/api.hpp"
#include "shell/model/format.hpp"
#include "shell/model/views.hpp"

namespace shell {

enum class MessageIcon { none, warning, critical };

// One modal question or notice.
struct Message {
  std::string title, text;
  MessageIcon icon = MessageIcon::none;
  bool yesNo = false;  // Yes/No instead of OK
};

// Raised while building a window when its scroll view cannot be made, so that start-up can tell
// that failure from one of the window itself.
struct ScrollViewError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The window's texts that are not the service's.
inline constexpr const char* kWindowTitle = "Velmo局域网传输 · 手机备份 + 电脑互传";
inline constexpr const char* kTrayTip = "Velmo局域网传输 · 运行中";
inline constexpr const char* kRootLabel = "(根目录)";
// The offer of the firewall rules that the window makes on its own.
inline constexpr const char* kFirewallOfferTitle = "防火墙尚未放行本程序";
inline constexpr const char* kFirewallOfferText =
    "手机和其他电脑可能连不上本机。点击此通知放行防火墙（需要管理员授权），"
    "也可随时在设置里点「放行防火墙」。";

class WindowActions {
 public:
  WindowActions(Api api, std::function<void(int)> exit) : api_(api), exit_(std::move(exit)) {}
  virtual ~WindowActions() = default;
  WindowActions(const WindowActions&) = delete;
  WindowActions& operator=(const WindowActions&) = delete;

  // Lists the folder at path ("" the drive list) in the browse list.
  void refreshBrowse(const std::string& path);
  // Shows the chosen paths again.
  void refreshSelected();
  // Adds a path to those chosen, once.
  void pcAdd(const std::string& path);
  void goUp();
  // A browse row activated: a folder is entered, a file chosen.
  void browseActivated(int row);
  // The add button: the browse row picked, whether folder or file.
  void addSelected(int row);
  // A chosen row activated: it leaves the choice.
  void removeSelected(int row);
  // A peer row activated: the target of the next send.
  void choosePeer(int row);
  void discoverPeers();
  void sendPaths();
  void cancelSend();
  // The save folder typed into the field (blanks around it dropped; nothing when empty). The
  // field then shows the folder the service took, or the line under it the service's refusal.
  void saveDir(const std::string& typed);
  // The folder chooser, then the chosen folder saved.
  void pickDir();
  // The settings as the service holds them: the save folder into its field, and 开机启动.
  void loadSettings();
  // 开机启动: the box shows what the service says (greyed while it cannot be asked); a click asks
  // for the new state, and the box shows what came of it.
  void loadAutostart();
  void autostartClicked(bool on);
  void openFolder();
  void openFirewall();
  // The firewall is offered on the window's own initiative, once a run, where the status says
  // its rules are missing and a phone or another PC needs them now: once the window has been
  // shown (the addresses and the QR code it shows are what a phone is pointed at), or when a peer
  // search finds nobody. Its click does what 放行防火墙 does; nothing is asked of the system
  // before it. These two calls feed it: the firewall member of each refreshed status, and the
  // window coming up on the screen.
  void firewallStatus(const std::string& state);
  void windowShown();
  void checkUpdate();
  // A receive row activated: its request's files, the first page of them.
  void receiveActivated(int row);
  // The next page of the files shown.
  void moreRequestFiles();
  // "立即校验" starts a verify pass, or ends the one running (as the last refresh showed it).
  void verifyClicked();
  // The verify pass's problem files, the first page of them, in the list a request's files use.
  void showProblems();
  // What the last refresh said of the verify pass.
  bool verifyRunning = false;
  // The window's quit button asks first; the tray's entry does not.
  void confirmQuit();
  void quit();

  // The state of the send tab; the UI thread alone touches it.
  std::string pcCur;
  std::vector<BrowseEntry> pcItems;
  std::vector<std::string> pcPaths;
  std::vector<PeerEntry> pcPeers;
  std::string pcSelectedPeer;
  // The requests the receive list shows (the view sets them with its rows), and the files of
  // the one last opened.
  std::vector<ReceiveView::Request> recvRequests;
  std::optional<RequestFiles> recvFiles;

 protected:
  // What a view does for these actions.
  virtual void showBrowsePath(const std::string& label) = 0;
  virtual void showBrowseRows(const std::vector<std::string>& rows) = 0;
  virtual void showSelected(const std::vector<std::string>& rows) = 0;
  virtual void showPeers(const std::vector<std::string>& rows) = 0;
  virtual void showSaveDir(const std::string& dir) = 0;
  // What came of a switch of the save folder: the folder now in use, or why it was refused
  // (error). A view without a place for it shows a refusal as a message box.
  virtual void showSaveDirOutcome(const std::string& text, bool error) {
    if (error) ask({"保存目录", text, MessageIcon::warning});
  }
  // nullopt: unknown, the box cannot be used.
  virtual void showAutostart(std::optional<bool> on) = 0;
  // True for Yes (or OK).
  virtual bool ask(const Message& m) = 0;
  virtual std::optional<std::string> folderDialog() = 0;
  // Shows (or brings up to date) the list of a request's files.
  virtual void showRequestFiles(const RequestFiles& files) = 0;
  // Shows the firewall's offer the view's way (the tray's notification), whose click calls
  // openFirewall; false when it could not be shown.
  virtual bool offerFirewall(const Message& m) = 0;

  // Asks the service to take dir as the save folder and shows what came of it.
  void switchSaveDir(const std::string& dir);

  Api api_;
  std::function<void(int)> exit_;
  Marks marks_ = kPictureMarks;  // what leads the rows this view's lists show

 private:
  void offerFirewallOnce();

  std::string firewall_ = "unknown";  // as the status last said
  bool windowSeen_ = false, firewallOffered_ = false;
};

}  // namespace shell
