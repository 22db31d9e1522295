// The desktop window: connection details, live backup figures, PC-to-PC sending and receiving,
// and the settings actions, all driven through the service's JSON endpoints over loopback.
#pragma once

#include <QAbstractListModel>
#include <QIcon>
#include <QMainWindow>
#include <QMessageBox>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/model/api.hpp"
#include "shell/model/views.hpp"
#include "shell/model/window_actions.hpp"

class QCheckBox;
class QComboBox;
class QDialog;
class QGroupBox;
class QImage;
class QLabel;
class QLineEdit;
class QListView;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QSystemTrayIcon;
class QTabWidget;
class QAction;

namespace shell {
class Refresher;
struct RefreshResult;
}  // namespace shell

namespace shell::qt {

// text as a QR code (error correction M), black on white with the standard quiet zone of four
// modules, each module scale pixels wide; a null image when it cannot be encoded.
QImage qrImage(const std::string& text, int scale);

// The model behind every list of the window. Lists are never edited in place: each change
// hands the view a new model (setList).
class StringListModel : public QAbstractListModel {
  Q_OBJECT
 public:
  explicit StringListModel(QStringList items, QObject* parent = nullptr)
      : QAbstractListModel(parent), items(std::move(items)) {}
  int itemCount() const { return static_cast<int>(items.size()); }
  // The text at index; a null QVariant outside the list.
  QVariant value(int index) const;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

  QStringList items;
};

// Gives the list a new model over rows; its current row and scroll position start afresh.
void setList(QListView* list, const QStringList& rows);
// Adds to parent's layout a row "key：" with an empty value label named name, and returns it.
QLabel* newKV(QWidget* parent, const char* name, const QString& key);
// Adds to parent's layout a group box titled title holding one label "—" named name, and
// returns the label.
QLabel* newValueBox(QWidget* parent, const char* name, const QString& title);

// One modal question or notice. The window asks through MainWindow::messageBox, which tests
// replace to answer without a person.
struct MessageRequest {
  QString title, text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  bool yesNo = false;  // Yes/No instead of OK
};

struct WindowOptions {
  Api api;
  std::function<void(int)> exit;      // ends the process
  InstallFolderPicker installPicker;  // offers /api/pick-folder the window's chooser (may be empty)
  bool refresh = true;                // run the once-a-second refresh task
};

class MainWindow : public QMainWindow, public WindowActions {
  Q_OBJECT
 public:
  explicit MainWindow(WindowOptions opts);
  ~MainWindow() override;

  // Makes the window visible without taking the focus; a minimised window stays minimised.
  void showWindow();
  // Shows the window, restored if it was minimised, above the others and active (a later start
  // of the program asks for it).
  void bringToFront();
  // Updates the refresh task has applied so far.
  int refreshCount() const { return refreshes_; }

  // Returns true for Yes. Shows a QMessageBox modal to this window unless replaced.
  std::function<bool(const MessageRequest&)> messageBox;
  // A notification from the tray icon; a click on it runs onClick (when given). False where the
  // desktop shows none.
  bool notify(const QString& title, const QString& text, std::function<void()> onClick = {});
  // Shows the tray's notifications in place of the tray when set (tests).
  std::function<void(const QString& title, const QString& text)> trayMessage;

  // The controls, top to bottom.
  QScrollArea* scroll = nullptr;
  QGroupBox *gbConn = nullptr, *gbStat = nullptr, *gbList = nullptr, *gbSet = nullptr;
  QLabel *lblIP = nullptr, *lblDir = nullptr, *lblUptime = nullptr;
  // "手机扫码备份": the phone page's address as a QR code and as text, a choice of addresses
  // when the PC has several.
  QWidget* rowPhone = nullptr;
  QLabel *lblPhoneQr = nullptr, *lblPhoneUrl = nullptr;
  QComboBox* cbPhoneUrl = nullptr;
  QLabel *lblSpeed = nullptr, *lblFiles = nullptr, *lblTotal = nullptr, *lblSession = nullptr;
  QListView* lbTrans = nullptr;
  // The verify line, "立即校验" and the problem files (shown in the files window).
  QGroupBox* gbVerify = nullptr;
  QLabel* lblVerify = nullptr;
  QWidget* rowVerify = nullptr;
  QPushButton *btnVerify = nullptr, *btnProblems = nullptr;
  QTabWidget* tw = nullptr;
  QWidget *tpSend = nullptr, *tpRecv = nullptr;
  QWidget *rowSendBtns = nullptr, *rowSel = nullptr, *rowSendAction = nullptr, *rowSetDir = nullptr,
          *rowSetAuto = nullptr, *rowSetAct = nullptr;
  QPushButton *btnUp = nullptr, *btnRoot = nullptr, *btnRefresh = nullptr, *btnDiscover = nullptr;
  QLabel *lbBrowsePath = nullptr, *tipBrowse = nullptr;
  QListView *lbBrowse = nullptr, *lbSelected = nullptr, *lbPeers = nullptr, *lbRecv = nullptr;
  QLabel* tipRecv = nullptr;
  // A request's files, opened from the receive list: a window of its own over this one.
  QDialog* dlgFiles = nullptr;
  QListView* lbFiles = nullptr;
  QLabel* lblFilesStatus = nullptr;
  QPushButton* btnMoreFiles = nullptr;
  QPushButton *btnAddSel = nullptr, *btnClearSel = nullptr, *btnSend = nullptr, *btnCancel = nullptr;
  QProgressBar* pbSend = nullptr;
  QLabel* lblSendStatus = nullptr;
  QLineEdit* leDir = nullptr;
  QPushButton *btnSaveDir = nullptr, *btnPick = nullptr;
  QCheckBox* cbAutostart = nullptr;
  QPushButton *btnOpen = nullptr, *btnFw = nullptr, *btnUpd = nullptr, *btnQuit = nullptr;

  // The notification-area icon and its menu entries.
  QIcon appIcon;
  QSystemTrayIcon* tray = nullptr;
  QAction *actShow = nullptr, *actOpen = nullptr, *actQuit = nullptr;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

  void showBrowsePath(const std::string& label) override;
  void showBrowseRows(const std::vector<std::string>& rows) override;
  void showSelected(const std::vector<std::string>& rows) override;
  void showPeers(const std::vector<std::string>& rows) override;
  void showSaveDir(const std::string& dir) override;
  void showAutostart(std::optional<bool> on) override;
  bool ask(const Message& m) override;
  std::optional<std::string> folderDialog() override;
  void showRequestFiles(const RequestFiles& files) override;
  bool offerFirewall(const Message& m) override;

 private:
  void buildControls(QWidget* content);
  void connectActions();
  void buildTray();
  void applyRefresh(RefreshResult& result);
  void setPhoneUrls(const std::vector<std::string>& urls);
  void showPhoneUrl();
  // The folder chooser, on the UI thread whichever thread asks.
  std::optional<std::string> pickFolderOnUiThread();

  WindowOptions opts_;
  int refreshes_ = 0;
  std::string filesShown_;  // the request whose files lbFiles lists
  std::unique_ptr<Refresher> refresher_;
  std::function<void()> trayClick_;  // what a click on the last notification does
};

}  // namespace shell::qt
