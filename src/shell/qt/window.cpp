/*
 * Builds the Qt main window and its tray icon, connects the controls to the inherited actions and
 * writes the service's figures into them. A click runs a WindowActions method, which calls back
 * into the show overrides here to fill lists and labels. Periodic figures take another way: the
 * refresher's results are queued to the window's thread and applied there by applyRefresh.
 * Construction order matters, since the controls must exist before they are connected, and the
 * connections and tray come before the first listing and settings are loaded. Closing the window
 * only hides it; the tray or a later start of the program brings it back.
 */
#include "shell/qt/window.hpp"

#include <qrencode.h>

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QProgressBar>
#include <QProxyStyle>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QThread>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>
#include <utility>

#include "shell/model/refresher.hpp"
#include "shell/qt/tray_icon.hpp"

namespace shell::qt {
namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

QStringList qRows(const std::vector<std::string>& rows) {
  QStringList out;
  out.reserve(static_cast<qsizetype>(rows.size()));
  for (const auto& r : rows) out << q(r);
  return out;
}

template <class Layout>
Layout* boxLayout(QWidget* owner) {
  auto* l = new Layout(owner);
  l->setContentsMargins(9, 9, 9, 9);
  l->setSpacing(6);
  return l;
}

// The parent must already have a layout, which boxLayout installs; without one this dereferences
// null. Adding to the layout also makes the child belong to the parent.
void addTo(QWidget* parent, QWidget* child) { parent->layout()->addWidget(child); }

// A group box in parent's layout whose children Layout lays out.
template <class Layout>
QGroupBox* newGroup(QWidget* parent, const char* name, const QString& title) {
  auto* g = new QGroupBox(title, parent);
  g->setObjectName(name);
  boxLayout<Layout>(g);
  addTo(parent, g);
  return g;
}

QWidget* newRow(QWidget* parent, const char* name) {
  auto* row = new QWidget(parent);
  row->setObjectName(name);
  boxLayout<QHBoxLayout>(row);
  addTo(parent, row);
  return row;
}

QPushButton* newButton(QWidget* row, const char* name, const QString& text) {
  auto* b = new QPushButton(text, row);
  b->setObjectName(name);
  addTo(row, b);
  return b;
}

QListView* newList(QWidget* parent, const char* name, QStyle* style) {
  auto* lb = new QListView(parent);
  lb->setObjectName(name);
  lb->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // setStyle does not take ownership, so the lists can share one style that somebody else owns.
  lb->setStyle(style);
  // The model is the list's child, which is what setList checks before it deletes a model it
  // replaces.
  lb->setModel(new StringListModel({}, lb));
  addTo(parent, lb);
  return lb;
}

QLabel* newLabel(QWidget* parent, const char* name, const QString& text) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(name);
  addTo(parent, l);
  return l;
}

// Rows are activated by a double click or Enter, whatever the desktop's single-click habit:
// a single click only selects, which the add button relies on.
class ListStyle : public QProxyStyle {
 public:
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* ret) const override {
    if (hint == SH_ItemView_ActivateItemOnSingleClick) return 0;
    return QProxyStyle::styleHint(hint, option, widget, ret);
  }
};

// Gives -1 when nothing is current. The actions reject that in their range checks, so a button
// pressed without a selection does nothing.
int currentRow(QListView* lb) {
  QModelIndex i = lb->currentIndex();
  return i.isValid() ? i.row() : -1;
}

}  // namespace

// Draws text as a black and white QR picture with scale pixels to a module. The result is a null
// image when the text cannot be encoded or scale is below 1.
QImage qrImage(const std::string& text, int scale) {
  // Version 0 lets the library pick the smallest symbol that fits, and the last argument keeps
  // upper and lower case apart. The deleter frees the code on every way out.
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(
      QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), QRcode_free);
  if (!code || scale < 1) return {};
  // Scanners need a light margin of four modules on each side. A symbol 21 modules wide at scale 4
  // therefore becomes (21 + 8) * 4 = 116 pixels wide.
  constexpr int kQuiet = 4;
  const int n = code->width;
  QImage img((n + 2 * kQuiet) * scale, (n + 2 * kQuiet) * scale, QImage::Format_RGB32);
  img.fill(Qt::white);
  // Only the lowest bit of a module's byte tells dark from light; the others describe its role in
  // the symbol. Module (0, 0) at scale 4 fills pixels 16 to 19 in both directions, just inside the
  // margin.
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x)
      if (code->data[y * n + x] & 1)
        for (int dy = 0; dy < scale; ++dy)
          for (int dx = 0; dx < scale; ++dx)
            img.setPixel((x + kQuiet) * scale + dx, (y + kQuiet) * scale + dy, qRgb(0, 0, 0));
  return img;
}

QVariant StringListModel::value(int index) const {
  if (index < 0 || index >= itemCount()) return QVariant();
  return items[index];
}

// The list is flat: the rows hang under the invalid root index, and a valid parent, being a row
// itself, has no children.
int StringListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : itemCount(); }

// Text is all the model supplies. For other roles the invalid QVariant lets the view use its
// defaults for font, colour and the like.
QVariant StringListModel::data(const QModelIndex& index, int role) const {
  if (role != Qt::DisplayRole || !index.isValid()) return QVariant();
  return value(index.row());
}

// Replaces the whole model instead of editing it, so the current row and the selection are lost. A
// caller that wants to keep them has to set them again, as applyRefresh does for the receive list.
void setList(QListView* list, const QStringList& rows) {
  QAbstractItemModel* oldModel = list->model();
  // Setting a new model makes the view create a new selection model but does not delete the old
  // one. It is fetched first because the view no longer gives it out afterwards.
  QItemSelectionModel* oldSelection = list->selectionModel();
  list->setModel(new StringListModel(rows, list));
  // Later, not now: this may run inside a signal of the very view whose model goes.
  if (oldSelection) oldSelection->deleteLater();
  // A model with another owner is left alone.
  if (oldModel && oldModel->parent() == list) oldModel->deleteLater();
}

// Adds a "key：value" line and returns only the value label, which stays empty until a refresh
// fills it.
QLabel* newKV(QWidget* parent, const char* name, const QString& key) {
  auto* row = new QWidget(parent);
  boxLayout<QHBoxLayout>(row);
  addTo(row, new QLabel(key + QStringLiteral("："), row));
  auto* value = new QLabel(row);
  value->setObjectName(name);
  value->setTextInteractionFlags(Qt::TextSelectableByMouse);
  addTo(row, value);
  addTo(parent, row);
  return value;
}

// The dash shows until the first figures arrive. The group itself needs no object name, as only
// the label inside is returned.
QLabel* newValueBox(QWidget* parent, const char* name, const QString& title) {
  return newLabel(newGroup<QVBoxLayout>(parent, "", title), name, QStringLiteral("—"));
}

// The base class is initialised before the members, so opts.api and opts.exit are read before opts
// is moved into opts_.
MainWindow::MainWindow(WindowOptions opts) : WindowActions(opts.api, opts.exit), opts_(std::move(opts)) {
  messageBox = [this](const MessageRequest& m) {
    QMessageBox box(m.icon, m.title, m.text, m.yesNo ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok,
                    this);
    // Closing a Yes/No box without an answer counts as No, so confirmQuit and checkUpdate go no
    // further.
    return box.exec() == QMessageBox::Yes;
  };
  setWindowTitle(q(kWindowTitle));
  resize(820, 700);
  appIcon = installTrayIcon();
  if (!appIcon.isNull()) setWindowIcon(appIcon);

  auto* central = new QWidget(this);
  boxLayout<QVBoxLayout>(central);
  setCentralWidget(central);
  QWidget* content = nullptr;
  // Only the making of the scroll area and its content is translated to ScrollViewError; a failure
  // elsewhere in the constructor keeps its own type.
  try {
    scroll = new QScrollArea(central);
    content = new QWidget(scroll);
  } catch (const std::exception& e) {
    throw ScrollViewError(e.what());
  }
  scroll->setObjectName("scroll");
  boxLayout<QVBoxLayout>(content);
  // Lets the content follow the width of the view. With the horizontal bar switched off, anything
  // wider would be cut off out of reach.
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // The content gets its layout before this call, as QScrollArea requires, and belongs to the
  // scroll area after it.
  scroll->setWidget(content);
  addTo(central, scroll);

  buildControls(content);
  connectActions();
  buildTray();
  // The picker may be called on a service thread; pickFolderOnUiThread moves the dialog to the
  // window's thread.
  if (opts_.installPicker) opts_.installPicker([this] { return pickFolderOnUiThread(); });
  if (opts_.refresh) {
    // Queued delivery runs each task from the event loop of the window's thread, the only one that
    // may touch the controls.
    auto post = [this](std::function<void()> task) {
      QMetaObject::invokeMethod(this, std::move(task), Qt::QueuedConnection);
    };
    refresher_ = std::make_unique<Refresher>(opts_.api, post, [this](RefreshResult& r) { applyRefresh(r); });
  }
  // The empty path lists the drives. Both calls write into controls and may show messages, so they
  // come after everything is built.
  refreshBrowse("");
  loadSettings();
}

MainWindow::~MainWindow() {
  refresher_.reset();  // before any control goes: its queued updates write into them
  // The installed picker holds a pointer to this window and must be withdrawn before the window is
  // gone.
  if (opts_.installPicker) opts_.installPicker(nullptr);
}

void MainWindow::buildControls(QWidget* content) {
  auto* listStyle = new ListStyle;
  // The window owns the shared style, since no list takes it over.
  listStyle->setParent(this);

  gbConn =
      newGroup<QVBoxLayout>(content, "gbConn", QStringLiteral("连接信息（手机 / 另一台电脑 连同一 WiFi）"));
  lblIP = newKV(gbConn, "lblIP", QStringLiteral("服务器地址"));
  lblDir = newKV(gbConn, "lblDir", QStringLiteral("保存目录"));
  lblUptime = newKV(gbConn, "lblUptime", QStringLiteral("已运行"));
  rowPhone = newRow(gbConn, "rowPhone");
  lblPhoneQr = newLabel(rowPhone, "lblPhoneQr", QString());
  auto* phoneSide = new QWidget(rowPhone);
  boxLayout<QVBoxLayout>(phoneSide);
  addTo(rowPhone, phoneSide);
  newLabel(phoneSide, "lblPhoneTitle", QStringLiteral("手机扫码备份"));
  cbPhoneUrl = new QComboBox(phoneSide);
  cbPhoneUrl->setObjectName("cbPhoneUrl");
  addTo(phoneSide, cbPhoneUrl);
  lblPhoneUrl = newLabel(phoneSide, "lblPhoneUrl", QString());
  lblPhoneUrl->setTextInteractionFlags(Qt::TextSelectableByMouse);
  newLabel(phoneSide, "lblPhoneHint",
           QStringLiteral("手机连同一 WiFi，用相机扫码，在打开的网页里选照片和视频即可备份，不用装 App。"))
      ->setWordWrap(true);
  // The stretching spacer takes up the spare height beside the QR picture and keeps the labels
  // together at the top.
  phoneSide->layout()->addItem(new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Expanding));
  connect(cbPhoneUrl, &QComboBox::currentIndexChanged, this, [this](int) { showPhoneUrl(); });
  // The phone row stays out of sight until setPhoneUrls has an address to show, and the selector
  // until there are at least two.
  rowPhone->hide();
  cbPhoneUrl->hide();

  gbStat = newGroup<QHBoxLayout>(content, "gbStat", QStringLiteral("实时状态（手机备份）"));
  lblSpeed = newValueBox(gbStat, "lblSpeed", QStringLiteral("当前速度"));
  lblFiles = newValueBox(gbStat, "lblFiles", QStringLiteral("已备份文件"));
  lblTotal = newValueBox(gbStat, "lblTotal", QStringLiteral("已备份总量"));
  lblSession = newValueBox(gbStat, "lblSession", QStringLiteral("本次已接收"));

  gbList = newGroup<QVBoxLayout>(content, "gbList", QStringLiteral("正在传输 / 最近接收（手机备份）"));
  lbTrans = newList(gbList, "lbTrans", listStyle);

  gbVerify = newGroup<QVBoxLayout>(content, "gbVerify", QStringLiteral("备份校验（重新读取已备份的文件）"));
  lblVerify = newLabel(gbVerify, "lblVerify", QStringLiteral("—"));
  lblVerify->setWordWrap(true);
  rowVerify = newRow(gbVerify, "rowVerify");
  btnVerify = newButton(rowVerify, "btnVerify", QStringLiteral("立即校验"));
  btnProblems = newButton(rowVerify, "btnProblems", QStringLiteral("查看问题文件"));

  tw = new QTabWidget(content);
  tw->setObjectName("tw");
  addTo(content, tw);
  tpSend = new QWidget(tw);
  tpSend->setObjectName("tpSend");
  boxLayout<QVBoxLayout>(tpSend);
  tpRecv = new QWidget(tw);
  tpRecv->setObjectName("tpRecv");
  boxLayout<QVBoxLayout>(tpRecv);
  tw->addTab(tpSend, QStringLiteral("电脑互传 · 发送"));
  tw->addTab(tpRecv, QStringLiteral("电脑互传 · 接收中"));

  rowSendBtns = newRow(tpSend, "rowSendBtns");
  btnUp = newButton(rowSendBtns, "btnUp", QStringLiteral("⬆ 返回上级"));
  btnRoot = newButton(rowSendBtns, "btnRoot", QStringLiteral("🏠 根目录"));
  btnRefresh = newButton(rowSendBtns, "btnRefresh", QStringLiteral("🔄 刷新"));
  btnDiscover = newButton(rowSendBtns, "btnDiscover", QStringLiteral("🛰 发现电脑"));
  lbBrowsePath = newLabel(tpSend, "lbBrowsePath", q(kRootLabel));
  lbBrowse = newList(tpSend, "lbBrowse", listStyle);
  tipBrowse =
      newLabel(tpSend, "tipBrowse",
               QStringLiteral("发整个文件夹：单击选中该文件夹 → 点「➕ 加入所选」；双击文件夹＝进入查看；"
                              "双击文件＝直接加入。⬆/🏠 可退回上级或根目录。"));
  tipBrowse->setWordWrap(true);  // the scroll view has no horizontal bar to reach a long line
  rowSel = newRow(tpSend, "rowSel");
  btnAddSel = newButton(rowSel, "btnAddSel", QStringLiteral("➕ 加入所选"));
  btnClearSel = newButton(rowSel, "btnClearSel", QStringLiteral("🗑 清空所选"));
  lbSelected = newList(tpSend, "lbSelected", listStyle);
  lbPeers = newList(tpSend, "lbPeers", listStyle);
  rowSendAction = newRow(tpSend, "rowSendAction");
  btnSend = newButton(rowSendAction, "btnSend", QStringLiteral("🚀 发送"));
  btnCancel = newButton(rowSendAction, "btnCancel", QStringLiteral("取消"));
  pbSend = new QProgressBar(tpSend);
  pbSend->setObjectName("pbSend");
  pbSend->setRange(0, 100);
  pbSend->setValue(0);
  addTo(tpSend, pbSend);
  lblSendStatus = newLabel(tpSend, "lblSendStatus", QStringLiteral("空闲"));
  lbRecv = newList(tpRecv, "lbRecv", listStyle);
  tipRecv = newLabel(tpRecv, "tipRecv", QStringLiteral("双击一行可查看这次传输的文件列表。"));

  // One dialog serves both the files of a request and the problem files of a verify pass. It is
  // made here once, stays hidden, and is refilled by showRequestFiles.
  dlgFiles = new QDialog(this);
  dlgFiles->setObjectName("dlgFiles");
  dlgFiles->resize(560, 460);
  boxLayout<QVBoxLayout>(dlgFiles);
  lbFiles = newList(dlgFiles, "lbFiles", listStyle);
  auto* filesRow = newRow(dlgFiles, "rowFilesMore");
  lblFilesStatus = newLabel(filesRow, "lblFilesStatus", QString());
  btnMoreFiles = newButton(filesRow, "btnMoreFiles", QStringLiteral("更多"));
  // The cast holds because newRow installs a QHBoxLayout. Stretching item 0, the status label,
  // pushes the button to the right edge.
  static_cast<QBoxLayout*>(filesRow->layout())->setStretch(0, 1);

  gbSet = newGroup<QVBoxLayout>(content, "gbSet", QStringLiteral("设置"));
  rowSetDir = newRow(gbSet, "rowSetDir");
  leDir = new QLineEdit(rowSetDir);
  leDir->setObjectName("leDir");
  addTo(rowSetDir, leDir);
  btnSaveDir = newButton(rowSetDir, "btnSaveDir", QStringLiteral("保存并切换"));
  btnPick = newButton(rowSetDir, "btnPick", QStringLiteral("📁 浏览"));
  rowSetAuto = newRow(gbSet, "rowSetAuto");
  cbAutostart = new QCheckBox(QStringLiteral("开机启动（登录后自动运行）"), rowSetAuto);
  cbAutostart->setObjectName("cbAutostart");
  // Disabled until loadAutostart has learned the real state from the service.
  cbAutostart->setEnabled(false);
  addTo(rowSetAuto, cbAutostart);
  rowSetAct = newRow(gbSet, "rowSetAct");
  btnOpen = newButton(rowSetAct, "btnOpen", QStringLiteral("📂 打开目录"));
  btnFw = newButton(rowSetAct, "btnFw", QStringLiteral("🛡 放行防火墙"));
  btnUpd = newButton(rowSetAct, "btnUpd", QStringLiteral("🔔 检查更新"));
  btnQuit = newButton(rowSetAct, "btnQuit", QStringLiteral("⏻ 退出服务"));
}

// The window is the context object of each connection, so the handlers run on its thread and are
// disconnected when it is destroyed.
void MainWindow::connectActions() {
  connect(btnUp, &QPushButton::clicked, this, [this] { goUp(); });
  connect(btnRoot, &QPushButton::clicked, this, [this] { refreshBrowse(""); });
  connect(btnRefresh, &QPushButton::clicked, this, [this] { refreshBrowse(pcCur); });
  connect(btnDiscover, &QPushButton::clicked, this, [this] { discoverPeers(); });
  connect(lbBrowse, &QListView::activated, this, [this] { browseActivated(currentRow(lbBrowse)); });
  connect(btnAddSel, &QPushButton::clicked, this, [this] { addSelected(currentRow(lbBrowse)); });
  connect(btnClearSel, &QPushButton::clicked, this, [this] {
    // Clears the chosen paths only; the target peer stays selected.
    pcPaths.clear();
    refreshSelected();
  });
  connect(lbSelected, &QListView::activated, this, [this] { removeSelected(currentRow(lbSelected)); });
  connect(lbPeers, &QListView::activated, this, [this] { choosePeer(currentRow(lbPeers)); });
  // The row that was activated, even when a refresh has replaced the list's model since.
  connect(lbRecv, &QListView::activated, this,
          [this](const QModelIndex& i) { receiveActivated(i.isValid() ? i.row() : -1); });
  connect(btnMoreFiles, &QPushButton::clicked, this, [this] { moreRequestFiles(); });
  connect(btnVerify, &QPushButton::clicked, this, [this] {
    verifyClicked();
    // Read after verifyClicked returns: a refused request leaves verifyRunning as it was, and a
    // refresh may change it while the refusal's message box is open.
    btnVerify->setText(verifyRunning ? QStringLiteral("停止校验") : QStringLiteral("立即校验"));
  });
  connect(btnProblems, &QPushButton::clicked, this, [this] { showProblems(); });
  connect(btnSend, &QPushButton::clicked, this, [this] { sendPaths(); });
  connect(btnCancel, &QPushButton::clicked, this, [this] { cancelSend(); });
  connect(btnSaveDir, &QPushButton::clicked, this, [this] { saveDir(leDir->text().toStdString()); });
  connect(btnPick, &QPushButton::clicked, this, [this] { pickDir(); });  // a click comes on the UI thread
  // Only the user's clicks: the box set from the service's answer emits nothing here.
  connect(cbAutostart, &QCheckBox::clicked, this, [this](bool on) { autostartClicked(on); });
  connect(btnOpen, &QPushButton::clicked, this, [this] { openFolder(); });
  connect(btnFw, &QPushButton::clicked, this, [this] { openFirewall(); });
  connect(btnUpd, &QPushButton::clicked, this, [this] { checkUpdate(); });
  connect(btnQuit, &QPushButton::clicked, this, [this] { confirmQuit(); });
}

void MainWindow::buildTray() {
  tray = new QSystemTrayIcon(this);
  if (!appIcon.isNull()) tray->setIcon(appIcon);
  tray->setToolTip(q(kTrayTip));
  // The button is not looked at: a right press shows the window and then the menu opens.
  connect(tray, &QSystemTrayIcon::activated, this, [this] { showWindow(); });
  // setContextMenu does not take ownership, so the menu is made a child of the window.
  auto* menu = new QMenu(this);
  actShow = menu->addAction(QStringLiteral("显示窗口"));
  actOpen = menu->addAction(QStringLiteral("打开备份目录"));
  actQuit = menu->addAction(QStringLiteral("退出"));
  connect(tray, &QSystemTrayIcon::messageClicked, this, [this] {
    // The handler is taken out before it runs, so one message acts at most once, and a handler may
    // itself set up a new one.
    if (auto click = std::exchange(trayClick_, nullptr)) click();
  });
  connect(actShow, &QAction::triggered, this, [this] { showWindow(); });
  connect(actOpen, &QAction::triggered, this, [this] { openFolder(); });
  connect(actQuit, &QAction::triggered, this, [this] { quit(); });
  tray->setContextMenu(menu);
  tray->show();
}

// Shows the window without asking for the keyboard focus, unlike bringToFront.
void MainWindow::showWindow() {
  setAttribute(Qt::WA_ShowWithoutActivating, true);
  show();
}

void MainWindow::bringToFront() {
  // The attribute outlasts the call that set it, so an earlier showWindow would otherwise still
  // keep the window from being activated.
  setAttribute(Qt::WA_ShowWithoutActivating, false);
  // Clears only the minimized bit, so a maximized window comes back maximized.
  setWindowState(windowState() & ~Qt::WindowMinimized);
  show();
  raise();
  activateWindow();
}

void MainWindow::setPhoneUrls(const std::vector<std::string>& urls) {
  QStringList list = qRows(urls);
  QStringList now;
  for (int i = 0; i < cbPhoneUrl->count(); ++i) now << cbPhoneUrl->itemText(i);
  // Runs with each refresh that carries stats. Stopping here when nothing changed avoids redrawing
  // the QR code and disturbing an open drop-down list.
  if (list == now) return;
  const QString chosen = cbPhoneUrl->currentText();
  {
    // Clearing and refilling would emit currentIndexChanged for passing states and draw codes
    // nobody sees. With the signals blocked, showPhoneUrl has to be called by hand at the end.
    QSignalBlocker quiet(cbPhoneUrl);
    cbPhoneUrl->clear();
    cbPhoneUrl->addItems(list);
    // Keeps the chosen address across the change. If B was chosen and the list becomes B, C, index
    // 0 selects B again; if B has gone, indexOf gives -1 and max turns it into 0, the first
    // address.
    cbPhoneUrl->setCurrentIndex(std::max(0, static_cast<int>(list.indexOf(chosen))));
  }
  cbPhoneUrl->setVisible(list.size() > 1);
  rowPhone->setVisible(!list.isEmpty());
  showPhoneUrl();
}

void MainWindow::showPhoneUrl() {
  const QString url = cbPhoneUrl->currentText();
  lblPhoneUrl->setText(url);
  // With no address the empty pixmap removes the previous code, so a stale one cannot be scanned.
  lblPhoneQr->setPixmap(url.isEmpty() ? QPixmap() : QPixmap::fromImage(qrImage(url.toStdString(), 4)));
}

// Ignoring the event keeps the window and its refresher alive. The program ends through
// confirmQuit or quit instead.
void MainWindow::closeEvent(QCloseEvent* event) {
  event->ignore();
  hide();
}

// Comes again after each hide and show. Repeated windowShown calls are harmless because the
// firewall offer remembers that it was made.
void MainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  windowShown();
}

bool MainWindow::notify(const QString& title, const QString& text, std::function<void()> onClick) {
  // A trayMessage function, when set, takes the place of the system's notification, including the
  // checks whether one can be shown.
  if (trayMessage) {
    trayClick_ = std::move(onClick);
    trayMessage(title, text);
    return true;
  }
  // False tells the caller that nothing was shown, and the handler of the previous message stays
  // in place. offerFirewallOnce relies on this answer to try again later.
  if (!tray || !tray->isVisible() || !QSystemTrayIcon::supportsMessages()) return false;
  // A click on this message does what it offers; one on a message before it no more.
  trayClick_ = std::move(onClick);
  tray->showMessage(title, text);
  return true;
}

bool MainWindow::offerFirewall(const Message& m) {
  return notify(q(m.title), q(m.text), [this] {
    // The window comes up first so that the message box openFirewall may raise has a visible
    // parent.
    bringToFront();
    openFirewall();
  });
}

// Each part of the result is optional. One that is absent leaves its controls with their last
// values instead of blanking them.
void MainWindow::applyRefresh(RefreshResult& r) {
  if (r.stats) {
    const StatsView& v = *r.stats;
    lblIP->setText(q(v.ip));
    setPhoneUrls(v.phoneUrls);
    lblDir->setText(q(v.dir));
    lblUptime->setText(q(v.uptime));
    lblSpeed->setText(q(v.speed));
    lblFiles->setText(q(v.files));
    lblTotal->setText(q(v.total));
    lblSession->setText(q(v.session));
    setList(lbTrans, qRows(v.transfers));
    firewallStatus(v.firewall);
  }
  if (r.incoming) {
    // The chosen row stays chosen while the figures in it change.
    const int chosen = currentRow(lbRecv);
    setList(lbRecv, qRows(r.incoming->rows));
    // The row is restored by position. With row 3 chosen, a new list of four rows keeps it, while
    // one of three rows ends up with none chosen.
    if (chosen >= 0 && chosen < lbRecv->model()->rowCount())
      lbRecv->setCurrentIndex(lbRecv->model()->index(chosen, 0));
    // Replaced together with the rows, so that row i of the list opens request i.
    recvRequests = r.incoming->requests;
  }
  if (r.send) {
    pbSend->setValue(r.send->bar);
    lblSendStatus->setText(q(r.send->line));
  }
  if (r.verify) {
    lblVerify->setText(q(r.verify->line));
    btnVerify->setText(q(r.verify->button));
    // The service's word replaces the state verifyClicked assumed, and decides whether the next
    // click starts or stops a pass.
    verifyRunning = r.verify->running;
  }
  ++refreshes_;
}

void MainWindow::showBrowsePath(const std::string& label) { lbBrowsePath->setText(q(label)); }

void MainWindow::showBrowseRows(const std::vector<std::string>& rows) { setList(lbBrowse, qRows(rows)); }

void MainWindow::showSelected(const std::vector<std::string>& rows) { setList(lbSelected, qRows(rows)); }

void MainWindow::showPeers(const std::vector<std::string>& rows) { setList(lbPeers, qRows(rows)); }

void MainWindow::showSaveDir(const std::string& dir) { leDir->setText(q(dir)); }

void MainWindow::showAutostart(std::optional<bool> on) {
  // An unknown state leaves the tick as it was and only greys the box.
  if (on) cbAutostart->setChecked(*on);
  cbAutostart->setEnabled(on.has_value());
}

void MainWindow::showRequestFiles(const RequestFiles& f) {
  // Another page of the same request shows from its first new row; a request opened (again) from
  // its top.
  const int before = filesShown_ == f.id ? lbFiles->model()->rowCount() : 0;
  filesShown_ = f.id;
  dlgFiles->setWindowTitle(q(f.title));
  setList(lbFiles, qRows(f.rows));
  // After a page of 200 rows the next makes 400, and the list scrolls to index 200. Reopening the
  // request takes the count from 400 back to 200, the test fails, and the new model shows from its
  // top.
  if (before > 0 && before < lbFiles->model()->rowCount())
    lbFiles->scrollTo(lbFiles->model()->index(before, 0), QAbstractItemView::PositionAtTop);
  lblFilesStatus->setText(q(f.status));
  btnMoreFiles->setVisible(f.more);
  // Opened with show rather than exec, so the main window stays usable while the files are listed.
  dlgFiles->show();
  dlgFiles->raise();
}

bool MainWindow::ask(const Message& m) {
  const QMessageBox::Icon icon = m.icon == MessageIcon::warning    ? QMessageBox::Warning
                                 : m.icon == MessageIcon::critical ? QMessageBox::Critical
                                                                   : QMessageBox::NoIcon;
  // Blocks the calling action until the box is answered. The default box runs its own event loop
  // meanwhile, so queued refreshes can still change the members.
  return messageBox(MessageRequest{q(m.title), q(m.text), icon, m.yesNo});
}

std::optional<std::string> MainWindow::pickFolderOnUiThread() {
  // A blocking queued call to the thread it is made from would deadlock, so the dialog is opened
  // directly here.
  if (QThread::currentThread() == thread()) return folderDialog();
  // A request thread of /api/pick-folder waits here until the user has chosen.
  std::optional<std::string> chosen;
  // The lambda may write to the local by reference because this thread stays blocked until it has
  // run.
  QMetaObject::invokeMethod(
      this, [&] { chosen = folderDialog(); }, Qt::BlockingQueuedConnection);
  return chosen;
}

// Must run on the window's thread. Cancelling or an empty selection gives nullopt, which pickDir
// takes as no change.
std::optional<std::string> MainWindow::folderDialog() {
  QFileDialog dialog(this, QStringLiteral("选择备份保存文件夹"));
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly, true);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty()) return std::nullopt;
  return chosen.front().toStdString();
}

}  // namespace shell::qt
