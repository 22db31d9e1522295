// The window against a real in-process service and against a stand-in that records requests:
// layout, refresh, browsing, peer search, the actions, the dialogs and the tray.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "desktop_support.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "shell/qt/desktop.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;
using dtest::FakeService;
using dtest::Harness;
using dtest::rows;
using dtest::text;
using shell::json;

namespace {

// Runs act while a watcher answers the next modal dialog of type T with answer(dialog).
template <class T>
void withModal(const std::function<void()>& act, const std::function<void(T*)>& answer) {
  // act normally sits inside the dialog's own event loop until the dialog closes. That loop still
  // fires this timer, so the answer can be given on the same thread while act is waiting. The
  // lambda holds references to locals, which is sound because the timer dies with this function.
  QTimer watcher;
  bool done = false;
  QObject::connect(&watcher, &QTimer::timeout, [&] {
    if (done) return;
    if (auto* d = qobject_cast<T*>(QApplication::activeModalWidget())) {
      // Set before answer runs: if answering spins the event loop, a further tick must not answer
      // a second dialog.
      done = true;
      answer(d);
    }
  });
  watcher.start(10);
  // Returns once the dialog has been closed, so answer has to accept or reject it. If no dialog
  // appears and act returns by itself, the check below reports it.
  act();
  EXPECT_TRUE(done) << "no dialog came up";
}

std::string statsText(int port) { return qstest::Client(port).get("/api/stats").body; }

}  // namespace

// The refresh is off here, so the value labels are seen with their starting texts: a dash for the
// figures and nothing for the connection rows.
TEST(Window, ControlsTextsAndPlaces) {
  FakeService svc;
  Harness h(svc.port());
  auto* w = h.window.get();
  EXPECT_EQ(text(w->windowTitle()), "Velmo局域网传输 · 手机备份 + 电脑互传");
  EXPECT_EQ(w->size(), QSize(820, 700));
  EXPECT_FALSE(w->isVisible());
  EXPECT_EQ(w->scroll->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_NE(w->scroll->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);

  // Each control with its text and the control it sits in, in the order they stand.
  struct Case {
    QWidget* control;
    // Null where only the text is checked and not the place.
    QWidget* inside;
    const char* text;
  } cases[] = {
      {w->gbConn, w->scroll->widget(), "连接信息（手机 / 另一台电脑 连同一 WiFi）"},
      {w->gbStat, w->scroll->widget(), "实时状态（手机备份）"},
      {w->lblSpeed, nullptr, "—"},
      {w->lblFiles, nullptr, "—"},
      {w->lblTotal, nullptr, "—"},
      {w->lblSession, nullptr, "—"},
      {w->gbList, w->scroll->widget(), "正在传输 / 最近接收（手机备份）"},
      {w->lbTrans, w->gbList, ""},
      {w->tw, w->scroll->widget(), ""},
      {w->rowSendBtns, w->tpSend, ""},
      {w->btnUp, w->rowSendBtns, "⬆ 返回上级"},
      {w->btnRoot, w->rowSendBtns, "🏠 根目录"},
      {w->btnRefresh, w->rowSendBtns, "🔄 刷新"},
      {w->btnDiscover, w->rowSendBtns, "🛰 发现电脑"},
      {w->lbBrowsePath, w->tpSend, "(根目录)"},
      {w->lbBrowse, w->tpSend, ""},
      {w->tipBrowse, w->tpSend,
       "发整个文件夹：单击选中该文件夹 → 点「➕ 加入所选」；双击文件夹＝进入查看；双击文件＝直接加入。⬆/🏠 "
       "可退回上级或根目录。"},
      {w->rowSel, w->tpSend, ""},
      {w->btnAddSel, w->rowSel, "➕ 加入所选"},
      {w->btnClearSel, w->rowSel, "🗑 清空所选"},
      {w->lbSelected, w->tpSend, ""},
      {w->lbPeers, w->tpSend, ""},
      {w->rowSendAction, w->tpSend, ""},
      {w->btnSend, w->rowSendAction, "🚀 发送"},
      {w->btnCancel, w->rowSendAction, "取消"},
      {w->pbSend, w->tpSend, ""},
      {w->lblSendStatus, w->tpSend, "空闲"},
      {w->lbRecv, w->tpRecv, ""},
      {w->tipRecv, w->tpRecv, "双击一行可查看这次传输的文件列表。"},
      {w->gbSet, w->scroll->widget(), "设置"},
      {w->rowSetDir, w->gbSet, ""},
      {w->leDir, w->rowSetDir, ""},
      {w->btnSaveDir, w->rowSetDir, "保存并切换"},
      {w->btnPick, w->rowSetDir, "📁 浏览"},
      {w->rowSetAuto, w->gbSet, ""},
      {w->cbAutostart, w->rowSetAuto, "开机启动（登录后自动运行）"},
      {w->rowSetAct, w->gbSet, ""},
      {w->btnOpen, w->rowSetAct, "📂 打开目录"},
      {w->btnFw, w->rowSetAct, "🛡 放行防火墙"},
      {w->btnUpd, w->rowSetAct, "🔔 检查更新"},
      {w->btnQuit, w->rowSetAct, "⏻ 退出服务"},
  };
  // Neighbouring cases with the same parent must have rising layout positions. When the parent
  // changes the comparison starts afresh, so btnUp to btnDiscover are compared with each other but
  // not with lbBrowsePath after them.
  int lastIndex = -1;
  QWidget* lastParent = nullptr;
  for (const auto& c : cases) {
    ASSERT_NE(c.control, nullptr);
    // Stays empty for lists, the tab widget, the progress bar and plain rows, which matches the
    // empty text in their cases.
    QString shown;
    if (auto* g = qobject_cast<QGroupBox*>(c.control)) shown = g->title();
    if (auto* b = qobject_cast<QAbstractButton*>(c.control)) shown = b->text();
    if (auto* l = qobject_cast<QLabel*>(c.control)) shown = l->text();
    if (auto* e = qobject_cast<QLineEdit*>(c.control)) shown = e->text();
    EXPECT_EQ(text(shown), c.text) << text(c.control->objectName());
    // Skipping leaves lastParent and lastIndex alone, so gbList is still compared with gbStat
    // across the four value labels between them.
    if (!c.inside) continue;
    EXPECT_EQ(c.control->parentWidget(), c.inside) << text(c.control->objectName());
    int index = c.inside->layout()->indexOf(c.control);
    if (c.inside == lastParent) {
      EXPECT_GT(index, lastIndex) << text(c.control->objectName());
    }
    lastParent = c.inside;
    lastIndex = index;
  }
  // The value labels of the connection rows, with their keys beside them.
  for (auto [value, key] :
       {std::pair{w->lblIP, "服务器地址："}, {w->lblDir, "保存目录："}, {w->lblUptime, "已运行："}}) {
    EXPECT_EQ(text(value->text()), "");
    auto labels = value->parentWidget()->findChildren<QLabel*>();
    // Two labels exactly, key first and value second, so that labels[0] below is the key.
    ASSERT_EQ(labels.size(), 2);
    EXPECT_EQ(text(labels[0]->text()), key);
    // Two steps up: the value sits in a row widget of its own, and that row sits in the connection
    // group.
    EXPECT_EQ(value->parentWidget()->parentWidget(), w->gbConn);
  }
  ASSERT_EQ(w->tw->count(), 2);
  EXPECT_EQ(text(w->tw->tabText(0)), "电脑互传 · 发送");
  EXPECT_EQ(text(w->tw->tabText(1)), "电脑互传 · 接收中");
  EXPECT_EQ(w->pbSend->minimum(), 0);
  EXPECT_EQ(w->pbSend->maximum(), 100);
  EXPECT_EQ(w->pbSend->value(), 0);
  // The drive list is loaded while the window is built.
  EXPECT_EQ(svc.seen().at(0).target, "/api/browse?path=");
}

TEST(Window, RefreshFollowsARealServiceAndKeepsFiguresWhenItStops) {
  qstest::TestService s;
  qstest::Client c(s.port());
  // Three things for the window to show: a finished file of 1000 bytes, an upload stopped at 512
  // of 2048 bytes, and a PC's request for two files of 10 + 4 = 14 bytes.
  std::string done = qstest::randomBytes(1000, 3), part = qstest::randomBytes(2048, 4);
  ASSERT_EQ(
      c.post(qstest::uploadTarget("DCIM/a.jpg", "Phone", 0, 1000, 1, qstest::md5Hex(done)), done).status,
      200);
  ASSERT_EQ(c.post(qstest::uploadTarget("DCIM/b.jpg", "Phone", 0, 2048, 1), part.substr(0, 512)).status, 200);
  ASSERT_EQ(c.post("/api/pc/request",
                   R"({"from":"PC-A","files":[{"path":"F/a.bin","size":10},{"path":"F/b.bin","size":4}]})")
                .status,
            200);
  // The stored path and the time of arrival are the service's to choose, so the expected rows are
  // built from its own reply.
  json stats = json::parse(statsText(s.port()));
  auto activePath = stats["active"][0]["path"].get<std::string>();
  auto recent = stats["recent"][0];

  Harness h(s.port(), true);
  auto* w = h.window.get();
  ASSERT_TRUE(dtest::waitFor([&] { return w->refreshCount() >= 1; }));
  std::string ips;
  // Rebuilds the address line as the window should show it: each address with the port, two spaces
  // between. A machine without a LAN address has none, and the label then carries a notice
  // instead.
  for (const auto& ip : stats["ips"].is_array() ? stats["ips"] : json::array())
    ips += (ips.empty() ? "" : "  ") + ip.get<std::string>() + ":" + std::to_string(s.port());
  EXPECT_EQ(text(w->lblIP->text()), ips.empty() ? "未检测到局域网 IP" : ips);
  EXPECT_EQ(text(w->lblDir->text()), s.saveDir());
  // Uptime and speed change between the calls, so only their form is checked.
  EXPECT_TRUE(QRegularExpression("^\\d\\d:\\d\\d:\\d\\d$").match(w->lblUptime->text()).hasMatch());
  EXPECT_TRUE(QRegularExpression("^\\d+\\.\\d MB/s$").match(w->lblSpeed->text()).hasMatch());
  // The file count and total cover the finished upload alone, while the session figure below also
  // takes in the 512 bytes of the unfinished one.
  EXPECT_EQ(text(w->lblFiles->text()), "1");
  EXPECT_EQ(text(w->lblTotal->text()), "1000 B");
  EXPECT_EQ(text(w->lblSession->text()), "1 KB");  // 1000 + 512 bytes
  EXPECT_EQ(rows(w->lbTrans), (std::vector<std::string>{"⟳ " + activePath + "  512 B / 2 KB  25%",
                                                        "✓ " + recent["path"].get<std::string>() +
                                                            "  1000 B  " + recent["at"].get<std::string>()}));
  EXPECT_EQ(rows(w->lbRecv), std::vector<std::string>{"来自 PC-A · 2 个文件 · 14 B · 接收中"});
  EXPECT_EQ(text(w->lblSendStatus->text()), "空闲");

  // The service goes away: the cycles go on, the figures stay.
  std::vector<std::string> before;
  for (QLabel* l : {w->lblIP, w->lblDir, w->lblUptime, w->lblSpeed, w->lblFiles, w->lblTotal, w->lblSession})
    before.push_back(text(l->text()));
  auto transBefore = rows(w->lbTrans), recvBefore = rows(w->lbRecv);
  s.srv().stop();
  int at = w->refreshCount();
  // Two cycles and not one: the first may have begun while the service still answered, but the
  // second ran wholly without it.
  ASSERT_TRUE(dtest::waitFor([&] { return w->refreshCount() >= at + 2; }));
  std::vector<std::string> after;
  for (QLabel* l : {w->lblIP, w->lblDir, w->lblUptime, w->lblSpeed, w->lblFiles, w->lblTotal, w->lblSession})
    after.push_back(text(l->text()));
  EXPECT_EQ(after, before);
  EXPECT_EQ(rows(w->lbTrans), transBefore);
  EXPECT_EQ(rows(w->lbRecv), recvBefore);
}

TEST(Window, RepliesThatAreNotObjectsOrNeverComeLeaveTheControlsAlone) {
  FakeService svc;
  svc.reply("/api/stats", R"({"fileCount":7,"ips":["10.1.1.1"],"port":1})");
  svc.reply("/api/send-status", R"({"job":{"progress":30,"status":"uploading"}})");
  // The short limit matters for the silent case, where each request runs until it times out.
  Harness h(svc.port(), true, 300ms);
  auto* w = h.window.get();
  ASSERT_TRUE(dtest::waitFor([&] { return text(w->lblFiles->text()) == "7"; }));
  // Needs no wait of its own: a cycle hands over its views in one result, so the bar has moved by
  // the time the file count has.
  EXPECT_EQ(w->pbSend->value(), 30);

  struct Case {
    const char* name;
    std::function<void()> breakIt;
  } cases[] = {
      {"not JSON", [&] { svc.reply("/api/stats", "<html>"), svc.reply("/api/send-status", "nope"); }},
      {"a list", [&] { svc.reply("/api/stats", "[1,2]"), svc.reply("/api/send-status", "null"); }},
      {"silent", [&] { svc.setSilent(true); }},
  };
  // The cases follow one another on the same window without a good reply in between, so the
  // figures checked each time are still those of the first reply.
  for (const auto& c : cases) {
    c.breakIt();
    // Taken after the break, so two further counts include a full cycle that met the broken
    // replies.
    int at = w->refreshCount();
    // Each of these cycles waited out the time limit where the service was silent.
    ASSERT_TRUE(dtest::waitFor([&] { return w->refreshCount() >= at + 2; })) << c.name;
    EXPECT_EQ(text(w->lblFiles->text()), "7") << c.name;
    EXPECT_EQ(text(w->lblIP->text()), "10.1.1.1:1") << c.name;
    EXPECT_EQ(w->pbSend->value(), 30) << c.name;
  }
  // Lets the held handlers finish before the window and then the service are torn down. Otherwise
  // a handler waits until the service's destructor wakes it.
  svc.setSilent(false);
}

TEST(Window, BrowsingAndChoosingPaths) {
  qstest::TestService s;
  qstest::TempDir t;
  qstest::writeFile(t / "Trip/day1/x.mov", "x");
  qstest::writeFile(t / "Trip/notes.txt", "n");
  std::string trip = t / "Trip";
  Harness h(s.port());
  auto* w = h.window.get();
  EXPECT_EQ(rows(w->lbBrowse), std::vector<std::string>{"📁 /"});
  EXPECT_EQ(text(w->lbBrowsePath->text()), "(根目录)");
  w->btnUp->click();  // nothing above the drive list
  EXPECT_EQ(w->pcCur, "");
  EXPECT_EQ(rows(w->lbBrowse), std::vector<std::string>{"📁 /"});

  dtest::activate(w->lbBrowse, 0);
  EXPECT_EQ(w->pcCur, "/");
  EXPECT_EQ(text(w->lbBrowsePath->text()), "/");
  w->btnUp->click();  // "/" is its own parent: back to the drive list
  EXPECT_EQ(w->pcCur, "");
  EXPECT_EQ(text(w->lbBrowsePath->text()), "(根目录)");

  // Goes straight to the prepared folder instead of walking down from the root.
  w->refreshBrowse(trip);
  EXPECT_EQ(rows(w->lbBrowse), (std::vector<std::string>{"📁 day1", "📄 notes.txt"}));
  dtest::activate(w->lbBrowse, 0);  // a folder is entered
  EXPECT_EQ(w->pcCur, trip + "/day1");
  EXPECT_EQ(rows(w->lbBrowse), std::vector<std::string>{"📄 x.mov"});
  dtest::activate(w->lbBrowse, 0);  // a file is chosen
  dtest::activate(w->lbBrowse, 0);  // and only once
  w->btnUp->click();
  EXPECT_EQ(w->pcCur, trip);
  // Only selects the row. Activating it would enter the folder, so choosing a whole folder needs
  // the button.
  w->lbBrowse->setCurrentIndex(w->lbBrowse->model()->index(0, 0));
  w->btnAddSel->click();  // a folder row is added as it is
  w->lbBrowse->setCurrentIndex(w->lbBrowse->model()->index(1, 0));
  w->btnAddSel->click();
  // The order is that of choosing, not of the names. The file x.mov and the folder that holds it
  // stand side by side: overlapping choices are not merged.
  std::vector<std::string> chosen{trip + "/day1/x.mov", trip + "/day1", trip + "/notes.txt"};
  EXPECT_EQ(w->pcPaths, chosen);
  EXPECT_EQ(rows(w->lbSelected), chosen);

  // Removing the folder day1 must leave day1/x.mov, so paths are compared whole and not by prefix.
  dtest::activate(w->lbSelected, 1);  // removes exactly that path
  EXPECT_EQ(rows(w->lbSelected), (std::vector<std::string>{trip + "/day1/x.mov", trip + "/notes.txt"}));
  w->btnClearSel->click();
  EXPECT_TRUE(w->pcPaths.empty());
  EXPECT_TRUE(rows(w->lbSelected).empty());

  w->btnRoot->click();
  EXPECT_EQ(rows(w->lbBrowse), std::vector<std::string>{"📁 /"});
  w->refreshBrowse(t / "missing");  // refused by the service: an empty list under that path
  EXPECT_TRUE(rows(w->lbBrowse).empty());
  EXPECT_EQ(text(w->lbBrowsePath->text()), t / "missing");

  w->refreshBrowse(trip);
  s.srv().stop();  // no answer: the label moves, the rows stay
  w->btnUp->click();
  // The current folder moves up to Trip's parent before any answer is in, so from here the label
  // and the rows can belong to different folders.
  EXPECT_EQ(w->pcCur, t.path());
  EXPECT_EQ(rows(w->lbBrowse), (std::vector<std::string>{"📁 day1", "📄 notes.txt"}));
  // pcItems holds the entries behind the rows. It has to stay in step with the two rows still
  // shown, as activating a row looks up its entry.
  EXPECT_EQ(w->pcItems.size(), 2u);
}

TEST(Window, PeerSearch) {
  FakeService svc;
  svc.reply("/api/peers", R"({"peers":[
      {"name":"ME","ip":"192.168.1.10","url":"http://192.168.1.10:9420","isSelf":true},
      {"name":"PC-B","ip":"192.168.1.20","url":"http://192.168.1.20:9420","isSelf":false},
      7,
      {"name":"PC-C","ip":"192.168.1.30","url":"http://192.168.1.30:9420","isSelf":"true"}]})");
  Harness h(svc.port());
  auto* w = h.window.get();
  w->btnDiscover->click();
  // Leaves out this PC and the stray 7. PC-C stays because its isSelf is the string "true": only a
  // real boolean marks a peer as this PC.
  EXPECT_EQ(rows(w->lbPeers), (std::vector<std::string>{"PC-B (192.168.1.20)", "PC-C (192.168.1.30)"}));
  EXPECT_EQ(w->pcSelectedPeer, "http://192.168.1.20:9420");  // the first, when none was chosen
  dtest::activate(w->lbPeers, 1);
  EXPECT_EQ(w->pcSelectedPeer, "http://192.168.1.30:9420");

  // Valid JSON without a usable list counts as an answer that found nobody, so the list is
  // emptied. The unreadable reply further down counts as no answer.
  svc.reply("/api/peers", R"({"peers":null})");
  w->btnDiscover->click();
  EXPECT_TRUE(rows(w->lbPeers).empty());
  EXPECT_EQ(w->pcSelectedPeer, "http://192.168.1.30:9420");  // stays chosen
  svc.reply("/api/peers", "garbage");
  // The previous search left the list empty, so an entry is planted to make an unwanted clearing
  // visible.
  w->pcPeers.push_back({"kept", "1.2.3.4", "http://1.2.3.4:9420"});
  w->btnDiscover->click();  // no usable answer: nothing changes
  EXPECT_EQ(w->pcPeers.size(), 1u);
}

TEST(Window, ActionsSendTheirRequests) {
  FakeService svc;
  // Answers the POST alone. A GET of the same path still gets the default empty object.
  svc.reply("POST /api/config", R"({"ok":true,"saveRoot":"/data/备份"})");
  Harness h(svc.port());
  auto* w = h.window.get();
  struct Case {
    const char* name;
    std::function<void()> act;
    // The requests act has to cause, in order; an empty list means that nothing may be sent.
    std::vector<dtest::Seen> want;
  } cases[] = {
      {"cancel", [&] { w->btnCancel->click(); }, {{"POST", "/api/send-cancel", "", "application/json"}}},
      {"open folder", [&] { w->btnOpen->click(); }, {{"POST", "/api/open-folder", "", "application/json"}}},
      {"tray open folder",
       [&] { w->actOpen->trigger(); },
       {{"POST", "/api/open-folder", "", "application/json"}}},
      {"save dir",
       [&] {
         // Spaces, a tab and the full-width space U+3000 around the path must all be gone from the
         // request.
         w->leDir->setText(QStringLiteral(" \t/data/备份 \u3000"));
         w->btnSaveDir->click();
       },
       {{"POST", "/api/config", R"({"saveDir":"/data/备份"})", "application/json"}}},
      {"save dir blank",
       [&] {
         // Nothing is left after trimming, so the click must not reach the service with an empty
         // directory.
         w->leDir->setText("   ");
         w->btnSaveDir->click();
       },
       {}},
      {"send",
       [&] {
         // Fills the fields directly, standing in for the browsing and the peer search that set
         // them in use.
         w->pcPaths = {"/a b/c", "/d"};
         w->pcSelectedPeer = "http://192.168.1.20:9420";
         w->btnSend->click();
       },
       {{"POST", "/api/send", R"({"paths":["/a b/c","/d"],"peer":"http://192.168.1.20:9420"})",
         "application/json"}}},
      {"browse escapes the path",
       [&] { w->refreshBrowse("/a b/c&d=é~_.-"); },
       {{"GET", "/api/browse?path=%2Fa+b%2Fc%26d%3D%C3%A9~_.-", "", ""}}},
      {"refresh browses the current folder",
       [&] { w->btnRefresh->click(); },
       {{"GET", "/api/browse?path=%2Fa+b%2Fc%26d%3D%C3%A9~_.-", "", ""}}},
  };
  // The order matters: the last case refreshes the folder that the case before it opened, so both
  // expect the same target.
  for (const auto& c : cases) {
    // Drops the requests made while the window was built and those of the case before.
    svc.clearSeen();
    c.act();
    // Read at once, without waiting: the request has to have reached the service by the time act
    // returns.
    auto seen = svc.seen();
    ASSERT_EQ(seen.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].method, c.want[i].method) << c.name;
      // Targets are compared as sent, still encoded. In the browse cases a space becomes +, a
      // slash %2F and é its two UTF-8 bytes %C3%A9, while ~ _ . and - stay as they are.
      EXPECT_EQ(seen[i].target, c.want[i].target) << c.name;
      if (!c.want[i].body.empty()) {
        // Parsed before comparing, so the order of the keys and the spacing do not count.
        EXPECT_EQ(json::parse(seen[i].body), json::parse(c.want[i].body)) << c.name;
      } else {
        EXPECT_EQ(seen[i].body, "") << c.name;
      }
      EXPECT_EQ(seen[i].contentType, c.want[i].contentType) << c.name;
    }
  }
  EXPECT_TRUE(h.boxes.empty());
}

TEST(Window, MessageBoxesAndTheirAnswers) {
  using Box = Harness::Box;
  struct Case {
    const char* name;
    // Canned bodies by path, as FakeService::reply takes them; other paths get an empty object.
    std::map<std::string, std::string> replies;
    std::function<void(shell::qt::MainWindow*)> act;
    // One answer for each question in turn. Boxes without a question use one up too, but their
    // result is not needed here.
    std::vector<bool> answers;
    std::vector<Box> boxes;
    std::vector<std::string> posts;  // POST targets the case makes
    std::vector<int> exits;
  } cases[] = {
      {"send with nothing chosen",
       {},
       [](auto* w) { w->btnSend->click(); },
       {},
       {{"提示", "请先选择要发送的文件或文件夹", QMessageBox::NoIcon, false}},
       {},
       {}},
      {"send without a target",
       {},
       [](auto* w) {
         // With a path chosen the click gets past the first check, so the missing target is what
         // stops it. Neither of these two cases may post anything.
         w->pcAdd("/x");
         w->btnSend->click();
       },
       {},
       {{"提示", "请先「发现局域网电脑」并双击选择目标", QMessageBox::NoIcon, false}},
       {},
       {}},
      {"firewall opened",
       {{"/api/firewall", R"({"ok":true,"msg":"已添加规则"})"}},
       [](auto* w) { w->btnFw->click(); },
       {},
       {{"防火墙", "已添加规则", QMessageBox::NoIcon, false}},
       {"/api/firewall"},
       {}},
      {"firewall refused",
       {{"/api/firewall", R"({"ok":false,"error":"没有权限"})"}},
       [](auto* w) { w->btnFw->click(); },
       {},
       {{"防火墙", "没有权限", QMessageBox::Warning, false}},
       {"/api/firewall"},
       {}},
      {"firewall garbage",
       {{"/api/firewall", "oops"}},
       [](auto* w) { w->btnFw->click(); },
       {},
       {{"防火墙", "", QMessageBox::Warning, false}},
       {"/api/firewall"},
       {}},
      {"up to date",
       {{"/api/update", R"({"hasUpdate":false,"currentName":"9.0.0"})"}},
       [](auto* w) { w->btnUpd->click(); },
       {},
       {{"更新", "当前已是最新版本 v9.0.0", QMessageBox::NoIcon, false}},
       {},
       {}},
      {"update declined",
       {{"/api/update",
         R"({"hasUpdate":true,"latest":{"versionName":"9.1.0","note":"修复"},"currentName":"9.0.0"})"}},
       [](auto* w) { w->btnUpd->click(); },
       {false},
       {{"发现新版本", "新版本 9.1.0：\n修复\n\n是否立即升级？", QMessageBox::NoIcon, true}},
       {},
       {}},
      {"update accepted",
       {{"/api/update", R"({"hasUpdate":true,"latest":"odd","currentName":"9.0.0"})"}},
       [](auto* w) { w->btnUpd->click(); },
       {true},
       {{"发现新版本", "新版本 ：\n\n\n是否立即升级？", QMessageBox::NoIcon, true},
        {"升级", "正在下载并重启升级…", QMessageBox::NoIcon, false}},
       {"/api/upgrade"},
       {}},
      {"quit declined",
       {},
       [](auto* w) { w->btnQuit->click(); },
       {false},
       {{"退出", "停止服务后手机与电脑互传都将不可用，直到重新运行本程序。确定退出？", QMessageBox::NoIcon,
         true}},
       {},
       {}},
      {"quit confirmed",
       {},
       [](auto* w) { w->btnQuit->click(); },
       {true},
       {{"退出", "停止服务后手机与电脑互传都将不可用，直到重新运行本程序。确定退出？", QMessageBox::NoIcon,
         true}},
       {},
       {0}},
      {"tray quit asks nothing", {}, [](auto* w) { w->actQuit->trigger(); }, {}, {}, {}, {0}},
  };
  // Each case gets its own service and window, so no boxes, answers or exits carry over.
  for (const auto& c : cases) {
    FakeService svc;
    for (const auto& [path, body] : c.replies) svc.reply(path, body);
    Harness h(svc.port());
    // Has to be set before act, since the boxes take their answers while act runs.
    h.answers = c.answers;
    c.act(h.window.get());
    // Stops the test on a mismatch, because the loop below indexes both lists by the expected
    // length.
    ASSERT_EQ(h.boxes.size(), c.boxes.size()) << c.name;
    for (size_t i = 0; i < c.boxes.size(); ++i) {
      EXPECT_EQ(h.boxes[i].title, c.boxes[i].title) << c.name;
      // In the accepted update, latest is a string and not an object, so the version and the note
      // read as empty and the question is still asked.
      EXPECT_EQ(h.boxes[i].text, c.boxes[i].text) << c.name;
      // An unreadable firewall reply is shown like a refusal, with the warning icon and an empty
      // text.
      EXPECT_EQ(h.boxes[i].icon, c.boxes[i].icon) << c.name;
      EXPECT_EQ(h.boxes[i].yesNo, c.boxes[i].yesNo) << c.name;
    }
    // Only POSTs are compared. The folder list loaded at the start and the update check are not
    // among them, which is why declining an update leaves this empty.
    std::vector<std::string> posts;
    for (const auto& s : svc.seen())
      if (s.method == "POST") posts.push_back(s.target);
    EXPECT_EQ(posts, c.posts) << c.name;
    // The exit callback is recorded instead of ending the process. Both ways of quitting pass
    // status 0, but only the button asks first.
    EXPECT_EQ(h.exits, c.exits) << c.name;
  }
}

TEST(Window, TrayShowsTheWindowAndClosingHidesIt) {
  FakeService svc;
  Harness h(svc.port());
  auto* w = h.window.get();
  ASSERT_NE(w->tray, nullptr);
  EXPECT_EQ(text(w->tray->toolTip()), "Velmo局域网传输 · 运行中");
  auto actions = w->tray->contextMenu()->actions();
  // Ends the test on a different count, before the entries are read by index.
  ASSERT_EQ(actions.size(), 3);
  EXPECT_EQ(text(actions[0]->text()), "显示窗口");
  EXPECT_EQ(text(actions[1]->text()), "打开备份目录");
  EXPECT_EQ(text(actions[2]->text()), "退出");
  EXPECT_FALSE(w->windowIcon().isNull());

  struct Case {
    const char* name;
    std::function<void()> show;
  } cases[] = {
      {"left press", [&] { emit w->tray->activated(QSystemTrayIcon::Trigger); }},
      {"right press", [&] { emit w->tray->activated(QSystemTrayIcon::Context); }},
      {"menu entry", [&] { w->actShow->trigger(); }},
  };
  for (const auto& c : cases) {
    // Also proves that closing in the round before really hid the window, so that show has
    // something to do.
    ASSERT_FALSE(w->isVisible()) << c.name;
    c.show();
    EXPECT_TRUE(w->isVisible()) << c.name;
    EXPECT_FALSE(w->close()) << c.name;  // closing is refused and hides the window
    EXPECT_FALSE(w->isVisible()) << c.name;
  }
  // Closing three times must not have asked the program to exit: the window goes back to the tray
  // and the service runs on.
  EXPECT_TRUE(h.exits.empty());
}

// A later start of the program asks through the single-copy lock's channel: the hidden window
// comes up, a minimised one is restored, either is made the active window.
TEST(Window, ALaterStartBringsTheWindowUp) {
  FakeService svc;
  Harness h(svc.port());
  auto* w = h.window.get();
  qstest::TempDir runtime;
  // Has to come before the window starts listening, so that its channel lies in this temporary
  // folder and not in the one of a copy running on the same machine.
  ASSERT_EQ(::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1), 0);
  shell::qt::bringUpOnLaterStarts(w);
  // Asked from a second thread because the call blocks until it is answered, and the answer needs
  // the event loop of this thread.
  auto ask = [] { return std::async(std::launch::async, [] { return platform::askRunningCopyToShow(2s); }); };
  struct Case {
    const char* name;
    std::function<void()> before;
  } cases[] = {
      {"hidden", [&] { w->close(); }},
      {"minimised", [&] { w->showMinimized(); }},
  };
  for (const auto& c : cases) {
    c.before();
    // Lets the window system apply the change first. Otherwise the check after asking could pass
    // on the state from before.
    ASSERT_TRUE(dtest::waitFor([&] { return !w->isVisible() || w->isMinimized(); })) << c.name;
    auto asked = ask();
    // Polls without blocking, so the event loop keeps running and can serve the request.
    EXPECT_TRUE(dtest::waitFor([&] { return asked.wait_for(0s) == std::future_status::ready; })) << c.name;
    EXPECT_TRUE(asked.get()) << c.name;
    // Waited for separately, because the asking side may have its answer before the window is
    // fully up and active.
    EXPECT_TRUE(dtest::waitFor([&] { return w->isVisible() && !w->isMinimized() && w->isActiveWindow(); }))
        << c.name;
  }
  // Nobody listens in another runtime folder: a start there is not taken for a later one.
  qstest::TempDir elsewhere;
  ASSERT_EQ(::setenv("XDG_RUNTIME_DIR", elsewhere.path().c_str(), 1), 0);
  // The window still listens in the first folder, so the false here comes from the changed folder
  // and not from a closed window.
  EXPECT_FALSE(platform::askRunningCopyToShow(300ms));
}

// The firewall is offered on the window's own initiative, once, through the tray's notification,
// when the status says the rules are missing and a phone or PC needs them now: the window shown
// (never while it waits in the tray), or a peer search that finds only this PC. The offer asks
// nothing of the system; its click does what 放行防火墙 does.
TEST(Window, TheFirewallIsOfferedOnceWhenAPhoneOrPcNeedsIt) {
  struct Case {
    const char* name;
    const char* firewall;
    // Picks the trigger: a search that finds only this PC, or showing the window.
    bool search;  // a peer search that finds nobody, instead of showing the window
    bool offered;
  } cases[] = {
      {"missing, window shown", "missing", false, true},
      {"missing, nobody found", "missing", true, true},
      {"present", "present", false, false},
      {"present, nobody found", "present", true, false},
      {"unknown", "unknown", false, false},
  };
  for (const auto& c : cases) {
    FakeService svc;
    // The doubled braces are fmt's way to write a single one; the lone pair takes the firewall
    // word.
    svc.reply("/api/stats", fmt::format(R"({{"ok":true,"firewall":"{}"}})", c.firewall));
    svc.reply("/api/peers",
              R"({"peers":[{"name":"ME","ip":"192.168.1.10","url":"http://x","isSelf":true}]})");
    svc.reply("/api/firewall", R"({"ok":true,"msg":"已放行 HTTP 与 UDP 入站端口（防火墙规则已添加）"})");
    // Refreshing is on, since the firewall status reaches the window through the stats reply.
    Harness h(svc.port(), true);
    auto* w = h.window.get();
    std::vector<std::pair<std::string, std::string>> shown;
    // Catches the notification, so the test can count the offers without a tray that displays
    // them.
    w->trayMessage = [&](const QString& title, const QString& line) {
      shown.emplace_back(text(title), text(line));
    };
    // In the tray alone (the start at log-on) it waits.
    ASSERT_TRUE(dtest::waitFor([&] { return w->refreshCount() >= 2; })) << c.name;
    EXPECT_TRUE(shown.empty()) << c.name;
    if (c.search)
      w->discoverPeers();
    else
      w->showWindow();
    const int seenAt = w->refreshCount();
    // Two more cycles give an offer that hangs on the next status the time to appear, and also
    // show that the cases without one stay quiet.
    ASSERT_TRUE(dtest::waitFor([&] { return w->refreshCount() >= seenAt + 2; })) << c.name;
    if (!c.offered) {
      EXPECT_TRUE(shown.empty()) << c.name;
      // Nothing was offered, so there is no click to follow up.
      continue;
    }
    ASSERT_EQ(shown.size(), 1u) << c.name;
    EXPECT_EQ(shown[0].first, "防火墙尚未放行本程序");
    EXPECT_EQ(shown[0].second,
              "手机和其他电脑可能连不上本机。点击此通知放行防火墙（需要管理员授权），也可随时在设置里点「放行"
              "防火墙」。");
    // Counts the firewall requests so far; each comparison adds 0 or 1.
    auto asked = [&] {
      int n = 0;
      for (const auto& s : svc.seen()) n += s.target == "/api/firewall";
      return n;
    };
    EXPECT_EQ(asked(), 0) << "nothing before the user's click";
    // Shown again, searched again, refreshed again: once a run.
    w->close();
    w->showWindow();
    w->discoverPeers();
    const int again = w->refreshCount();
    ASSERT_TRUE(dtest::waitFor([&] { return w->refreshCount() >= again + 2; }));
    EXPECT_EQ(shown.size(), 1u) << c.name;
    // The click: the window comes up and the rules are asked for, as the button asks.
    w->close();
    emit w->tray->messageClicked();
    // Checked straight after the signal: the request is sent while the click is being handled.
    EXPECT_EQ(asked(), 1) << c.name;
    EXPECT_TRUE(w->isVisible()) << c.name;
    // The outcome is reported in the same box that the settings button uses.
    ASSERT_EQ(h.boxes.size(), 1u) << c.name;
    EXPECT_EQ(h.boxes[0].title, "防火墙");
    EXPECT_EQ(h.boxes[0].text, "已放行 HTTP 与 UDP 入站端口（防火墙规则已添加）");
    // A click on a later notification (a finished backup) is no firewall request.
    w->notify(QStringLiteral("手机备份完成"), QStringLiteral("本轮收到 1 个文件"));
    // The new notification has replaced the offer, so a click now belongs to it. Clicking twice
    // shows that the firewall request does not come back later either.
    emit w->tray->messageClicked();
    emit w->tray->messageClicked();
    EXPECT_EQ(asked(), 1) << c.name;
  }
}

TEST(Window, FolderPickerForTheButtonAndTheEndpoint) {
  qstest::TestService s;
  qstest::TempDir t;
  // A switch writes config.json into the working directory.
  std::string oldDir = std::filesystem::current_path().string();
  std::filesystem::current_path(t.path());
  // Returns to the old directory on each way out, a failed ASSERT included. It is declared after t
  // and so destroyed before it, which means the process has left the folder by the time it is
  // removed.
  struct Back {
    std::string dir;
    ~Back() { std::filesystem::current_path(dir); }
  } back{oldDir};
  std::string target = t / "Chosen";
  std::filesystem::create_directories(target);
  // Passing the service hooks this window's chooser up to /api/pick-folder, which the second half
  // relies on.
  Harness h(s.port(), false, 5s, &s.srv());
  auto* w = h.window.get();
  auto choose = [&](QFileDialog* d) {
    EXPECT_EQ(text(d->windowTitle()), "选择备份保存文件夹");
    EXPECT_EQ(d->fileMode(), QFileDialog::Directory);
    EXPECT_TRUE(d->testOption(QFileDialog::ShowDirsOnly));
    // With nothing selected in it, accepting the dialog yields the folder it stands in.
    d->setDirectory(QString::fromStdString(target));
    // accept is protected in QFileDialog but public in QDialog. Being virtual, the call through
    // the base still runs the file dialog's own version.
    static_cast<QDialog*>(d)->accept();
  };

  withModal<QFileDialog>([&] { w->btnPick->click(); }, choose);
  EXPECT_EQ(text(w->leDir->text()), target);
  // Choosing is enough: the service already holds the new folder without a click on the save
  // button.
  EXPECT_EQ(qstest::Client(s.port()).get("/api/config").json()["saveRoot"], target);
  EXPECT_TRUE(qstest::exists(t / "config.json"));

  // Cancelling must leave the field with the folder chosen before.
  withModal<QFileDialog>([&] { w->btnPick->click(); }, [](QFileDialog* d) { d->reject(); });
  EXPECT_EQ(text(w->leDir->text()), target);

  // The endpoint's request thread waits for the dialog on the UI thread.
  for (bool pick : {true, false}) {
    // Posted from another thread: the request stays open until the dialog is answered, and the
    // dialog needs this thread to run.
    auto reply =
        std::async(std::launch::async, [&] { return qstest::Client(s.port()).post("/api/pick-folder"); });
    // Here act is only the wait. Its event loop lets the service's request open the dialog, and
    // the watcher then answers it from the same loop.
    withModal<QFileDialog>(
        [&] { ASSERT_TRUE(dtest::waitFor([&] { return reply.wait_for(0s) == std::future_status::ready; })); },
        [&](QFileDialog* d) { pick ? choose(d) : d->reject(); });
    auto r = reply.get();
    if (pick) {
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.json()["path"], target);
    } else {
      // A cancelled dialog comes back to the caller as an error, not as a success with an empty
      // path.
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_EQ(r.json()["error"], "未选择目录: 未选择目录");
    }
  }
}

TEST(Window, AutostartBoxFollowsTheService) {
  qstest::TempDir config;
  // Points the autostart entry at a temporary folder, so the test does not touch the user's own
  // log-on settings.
  ASSERT_EQ(setenv("XDG_CONFIG_HOME", config.path().c_str(), 1), 0);
  // Clears the variable on each way out from here, so later tests do not inherit a folder that is
  // gone.
  struct Unset {
    ~Unset() { unsetenv("XDG_CONFIG_HOME"); }
  } unset;
  const std::string entry = config / "autostart/quillsafe.desktop";
  qstest::TestService s;
  Harness h(s.port(), false, 5s, &s.srv());
  auto* box = h.window->cbAutostart;
  EXPECT_TRUE(box->isEnabled());
  EXPECT_FALSE(box->isChecked());  // off until the user turns it on
  // On first and then off, so the second round checks that the entry file is removed again.
  for (bool on : {true, false}) {
    box->click();
    EXPECT_EQ(box->isChecked(), on);
    EXPECT_TRUE(box->isEnabled());
    // Asked over a separate client, so that the box, the service and the file on disk are each
    // checked on their own.
    EXPECT_EQ(qstest::Client(s.port()).get("/api/config").json()["autostart"], on);
    EXPECT_EQ(qstest::exists(entry), on);
  }
  EXPECT_TRUE(h.boxes.empty());

  // A refusal is shown and the box goes back to what the service holds; a service that cannot
  // tell leaves the box greyed.
  FakeService svc;
  svc.reply("/api/config", R"({"ok":true,"autostart":true})");
  Harness f(svc.port());
  EXPECT_TRUE(f.window->cbAutostart->isChecked());
  // The entry with the method wins over the plain path, so the POST is refused while the GET goes
  // on saying that autostart is on. That is the state the box must return to.
  svc.reply("POST /api/config", R"({"ok":false,"error":"开机启动设置失败：拒绝访问"})");
  f.window->cbAutostart->click();
  ASSERT_EQ(f.boxes.size(), 1u);
  EXPECT_EQ(f.boxes[0].title, "开机启动");
  EXPECT_EQ(f.boxes[0].text, "开机启动设置失败：拒绝访问");
  EXPECT_EQ(f.boxes[0].icon, QMessageBox::Warning);
  EXPECT_TRUE(f.window->cbAutostart->isChecked());
  EXPECT_TRUE(f.window->cbAutostart->isEnabled());
  EXPECT_EQ(svc.seen().back().target, "/api/config");
  // A list in place of an object tells nothing about autostart. A new window is built because the
  // box is read at that point.
  svc.reply("GET /api/config", "[]");
  Harness g(svc.port());
  EXPECT_FALSE(g.window->cbAutostart->isEnabled());
  EXPECT_FALSE(g.window->cbAutostart->isChecked());
}

TEST(Window, FatalMessageBox) {
  std::string title, shown;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  // The texts are copied inside the answer, while the box is still open; accepting it is what lets
  // showFatalBox return.
  withModal<QMessageBox>([] { shell::qt::showFatalBox("端口 9420 已被其他程序占用"); },
                         [&](QMessageBox* b) {
                           title = text(b->windowTitle());
                           shown = text(b->text());
                           icon = b->icon();
                           b->accept();
                         });
  EXPECT_EQ(title, "Velmo局域网传输");
  EXPECT_EQ(shown, "端口 9420 已被其他程序占用");
  EXPECT_EQ(icon, QMessageBox::Critical);
}

TEST(Window, SendingToASecondServiceShowsTheJob) {
  // The window belongs to a, which sends; b only receives.
  qstest::TestService a, b;
  qstest::TempDir src;
  qstest::writeFile(src / "Trip/a.bin", qstest::randomBytes(3000, 5));
  qstest::writeFile(src / "Trip/b.bin", qstest::randomBytes(2000, 6));
  // Refreshing is on because the bar and the status line follow the job through the polled
  // replies.
  Harness h(a.port(), true);
  auto* w = h.window.get();
  ASSERT_TRUE(dtest::waitFor([&] { return w->refreshCount() >= 1; }));
  EXPECT_EQ(text(w->lblSendStatus->text()), "空闲");
  w->pcAdd(src / "Trip");
  w->pcSelectedPeer = "http://127.0.0.1:" + std::to_string(b.port());
  w->btnSend->click();
  ASSERT_TRUE(dtest::waitFor([&] { return w->lblSendStatus->text().startsWith(QStringLiteral("✅ 完成")); }))
      << text(w->lblSendStatus->text());
  EXPECT_EQ(w->pbSend->value(), 100);
  // 3000 + 2000 = 5000 bytes, cut to 4 KB on both sides. Only the speed is left open.
  EXPECT_TRUE(QRegularExpression("^✅ 完成 · 4 KB / 4 KB · 100% · \\d+\\.\\d MB/s$")
                  .match(w->lblSendStatus->text())
                  .hasMatch())
      << text(w->lblSendStatus->text());
  EXPECT_EQ(w->pcPaths, std::vector<std::string>{src / "Trip"});  // kept for another send
  EXPECT_TRUE(h.boxes.empty());
}

// A receive row opens a window listing its request's files, read a page at a time with 更多 from
// the real service; the list keeps its request while the refresh goes on.
TEST(Window, AReceiveRowListsItsRequestsFiles) {
  qstest::TestService s;
  qstest::Client c(s.port());
  json files = json::array();
  // Zero-padded names sort the same by text as by number, so a row's position gives its file name.
  for (int i = 0; i < 450; ++i)
    files.push_back({{"path", fmt::format("Trip/{:03}.jpg", i)}, {"size", 2048}, {"mtimeMs", 1}});
  ASSERT_EQ(c.post("/api/pc/request", json{{"from", "PC-A"}, {"files", files}}.dump()).status, 200);
  const std::string data(2048, 'x');
  // Uploads the second file under the path, size and time announced in the request, so that one
  // row reads as received.
  ASSERT_EQ(
      c.post(qstest::uploadTarget("Trip/001.jpg", "PC-A", 0, 2048, 1, qstest::md5Hex(data), "src=pc"), data)
          .status,
      200);
  Harness h(s.port(), true);
  auto* w = h.window.get();
  // Waits for the requests behind the rows, since a placeholder row would have no files to open.
  ASSERT_TRUE(dtest::waitFor([&] { return !w->recvRequests.empty(); }));
  EXPECT_FALSE(w->dlgFiles->isVisible());
  dtest::activate(w->lbRecv, 0);
  ASSERT_TRUE(w->dlgFiles->isVisible());
  EXPECT_EQ(text(w->dlgFiles->windowTitle()), "来自 PC-A 的 450 个文件");
  auto listed = rows(w->lbFiles);
  // A page brings 200 rows, so 450 files take three: 200, 400, then 450.
  ASSERT_EQ(listed.size(), 200u);
  EXPECT_EQ(listed[0], "Trip/000.jpg  2 KB  未收到");
  EXPECT_EQ(listed[1], "Trip/001.jpg  2 KB  已收到");
  EXPECT_EQ(text(w->lblFilesStatus->text()), "已列出 200 / 450 个文件");
  EXPECT_FALSE(w->btnMoreFiles->isHidden());
  const int at = w->refreshCount();
  // Lets a refresh rebuild the receive list while the files window is open; the next page must
  // still come from the same request.
  ASSERT_TRUE(dtest::waitFor([&] { return w->refreshCount() >= at + 1; }));
  w->btnMoreFiles->click();
  EXPECT_EQ(rows(w->lbFiles).size(), 400u);
  // The second page goes on exactly where the first ended, with no row missing or repeated.
  EXPECT_EQ(rows(w->lbFiles)[200], "Trip/200.jpg  2 KB  未收到");
  w->btnMoreFiles->click();
  EXPECT_EQ(rows(w->lbFiles).size(), 450u);
  EXPECT_EQ(text(w->lblFilesStatus->text()), "已列出 450 / 450 个文件");
  EXPECT_TRUE(w->btnMoreFiles->isHidden());
  std::filesystem::create_directories(QS_SCREENSHOTS);
  EXPECT_TRUE(w->dlgFiles->grab().save(
      QString::fromStdString(std::string(QS_SCREENSHOTS) + "/qt-request-files.png")));
  EXPECT_TRUE(h.boxes.empty());
}

// The verify line follows the service, "立即校验" runs a pass, and the problem files it found open
// in the files window.
TEST(Window, VerifyLineRunsAPassAndListsTheProblemFiles) {
  qstest::TestService s;
  qstest::Client c(s.port());
  for (const char* name : {"DCIM/a.jpg", "DCIM/b.jpg"}) {
    // Character 5 is the letter after the slash, so the two files get different seeds and
    // different contents.
    const std::string data = qstest::randomBytes(4000, static_cast<unsigned>(name[5]));
    ASSERT_EQ(c.post(qstest::uploadTarget(name, "Phone", 0, 4000, 1700000000000, qstest::md5Hex(data)), data)
                  .status,
              200);
  }
  // Takes the names under which the service stored the files, since these need not equal the
  // uploaded ones.
  const auto stored = s.srv().manifest().entriesAfter("", 10);
  ASSERT_EQ(stored.size(), 2u);
  const std::string damaged = stored[1].first;
  {
    const std::string path = s.saveDir() + "/" + damaged;
    // Remembered so it can be put back below. With size and time unchanged, only reading the
    // content can tell that the file was altered.
    const auto t = std::filesystem::last_write_time(path);
    std::error_code ec;
    auto f = platform::File::openExisting(path, ec);
    const char b = '!';
    // Overwrites a single byte in place; a true result would be an error.
    ASSERT_FALSE(f.pwriteAll(&b, 1, 10));
    f.close();
    // Only after closing, so the write itself cannot move the time again.
    std::filesystem::last_write_time(path, t);
  }
  Harness h(s.port(), true);
  auto* w = h.window.get();
  ASSERT_TRUE(dtest::waitFor([&] { return text(w->lblVerify->text()) == "尚未校验"; }));
  EXPECT_EQ(text(w->btnVerify->text()), "立即校验");
  w->btnVerify->click();
  // The date is today's in local time, and of the two files one is intact and one is the file
  // altered above.
  const std::string want = fmt::format("上次校验：{}月{}日，1 个文件完好，1 个损坏",
                                       platform::localTime(std::time(nullptr)).tm_mon + 1,
                                       platform::localTime(std::time(nullptr)).tm_mday);
  ASSERT_TRUE(dtest::waitFor([&] { return text(w->lblVerify->text()) == want; }, 20s))
      << text(w->lblVerify->text());
  EXPECT_EQ(text(w->btnVerify->text()), "立即校验");
  // Opens the same window that the receive rows use, with the title and the wording for problems.
  w->btnProblems->click();
  ASSERT_TRUE(w->dlgFiles->isVisible());
  EXPECT_EQ(text(w->dlgFiles->windowTitle()), "校验发现的问题文件");
  const auto listed = rows(w->lbFiles);
  ASSERT_EQ(listed.size(), 1u);
  // rfind from position 0 is a test of the beginning, so the date after it is left open.
  EXPECT_EQ(listed[0].rfind(damaged + "  损坏  ", 0), 0u) << listed[0];
  EXPECT_EQ(text(w->lblFilesStatus->text()), "已列出 1 / 1 个问题文件");
  EXPECT_TRUE(w->btnMoreFiles->isHidden());
  std::filesystem::create_directories(QS_SCREENSHOTS);
  EXPECT_TRUE(
      w->gbVerify->grab().save(QString::fromStdString(std::string(QS_SCREENSHOTS) + "/qt-verify.png")));
  EXPECT_TRUE(w->dlgFiles->grab().save(
      QString::fromStdString(std::string(QS_SCREENSHOTS) + "/qt-verify-problems.png")));
  EXPECT_TRUE(h.boxes.empty());
}

// "手机扫码备份": the phone page of each LAN address, as text and as a QR code that a phone's
// camera reads (decoded here by the same library the browser tests use).
TEST(Window, PhonePageQrCodeForEachAddress) {
  FakeService svc;
  svc.reply("/api/stats", R"({"ips":["192.168.1.10","10.0.0.5"],"port":9420})");
  Harness h(svc.port(), true, 300ms);
  auto* w = h.window.get();
  // The first address is chosen without any action of the user.
  ASSERT_TRUE(
      dtest::waitFor([&] { return text(w->lblPhoneUrl->text()) == "http://192.168.1.10:9420/phone"; }));
  EXPECT_FALSE(w->rowPhone->isHidden());
  ASSERT_EQ(w->cbPhoneUrl->count(), 2);
  EXPECT_FALSE(w->cbPhoneUrl->isHidden());
  // Saves the shown code as a picture, has the node script read it and returns what the script
  // prints. If the command cannot be started the result is empty, and the comparison fails.
  auto decoded = [&] {
    const std::string file = std::string(QS_SCREENSHOTS) + "/qt-phone-qr.png";
    std::filesystem::create_directories(QS_SCREENSHOTS);
    EXPECT_TRUE(w->lblPhoneQr->pixmap().save(QString::fromStdString(file)));
    const std::string cmd =
        "node " + std::string(QS_SOURCE_DIR) + "/tests/desktop/decode-qr.mjs '" + file + "'";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[256];
      // Reads until the script closes its output. The text is compared exactly, so even a trailing
      // newline would count.
      for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
      pclose(p);
    }
    return out;
  };
  EXPECT_EQ(decoded(), "http://192.168.1.10:9420/phone");
  // A change of the selection has to redraw the code too, not just the text, so it is decoded
  // again.
  w->cbPhoneUrl->setCurrentIndex(1);
  EXPECT_EQ(text(w->lblPhoneUrl->text()), "http://10.0.0.5:9420/phone");
  EXPECT_EQ(decoded(), "http://10.0.0.5:9420/phone");
  // The choice stays while the addresses stay; with one address there is nothing to choose.
  const int at = w->refreshCount();
  ASSERT_TRUE(dtest::waitFor([&] { return w->refreshCount() >= at + 2; }));
  EXPECT_EQ(text(w->lblPhoneUrl->text()), "http://10.0.0.5:9420/phone");
  // The chosen address moves from position 1 to 0 here, and it has to stay the one shown.
  svc.reply("/api/stats", R"({"ips":["10.0.0.5"],"port":9420})");
  ASSERT_TRUE(dtest::waitFor([&] { return w->cbPhoneUrl->count() == 1; }));
  EXPECT_TRUE(w->cbPhoneUrl->isHidden());
  EXPECT_EQ(text(w->lblPhoneUrl->text()), "http://10.0.0.5:9420/phone");
  svc.reply("/api/stats", R"({"ips":[],"port":9420})");
  // Without any address there is no page to point a phone at, so the whole row goes, not only the
  // chooser.
  ASSERT_TRUE(dtest::waitFor([&] { return w->rowPhone->isHidden(); }));
}
