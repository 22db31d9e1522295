/*
 * Carries out the window's actions through the service's /api paths and reports back through the
 * virtual calls a view implements. A typical action checks the row or the state it was given,
 * sends a request, keeps what the reply says in the members and then shows it. The rows handed to
 * a view are built in the order of the list behind them, so a row number is enough to find the
 * entry again. The firewall offer waits for a status of "missing" and for either the window having
 * been shown or a peer search that found nobody.
 */
#include "shell/model/window_actions.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "http/query.hpp"

namespace shell {

using core::member;

namespace {

// Text without the blanks around it: ASCII white space and the ideographic space of a Chinese
// input method.
std::string trimmed(std::string s) {
  // The ideographic space is several bytes long in UTF-8, so blanks are compared as whole strings
  // rather than as single chars.
  static constexpr std::string_view kBlanks[] = {" ", "\t", "\n", "\v", "\f", "\r", "\u3000"};
  // Kinds of blanks can be mixed, so rounds repeat until one removes nothing. For space, U+3000,
  // space, "a", the first round drops the space and U+3000, the second the inner space, and the
  // third ends the loop.
  for (bool again = true; again;) {
    again = false;
    for (auto b : kBlanks) {
      for (; s.starts_with(b); again = true) s.erase(0, b.size());
      for (; s.ends_with(b); again = true) s.erase(s.size() - b.size());
    }
  }
  return s;
}

}  // namespace

// pcCur moves before the request is made, so after a failed one the refresh button asks for this
// same folder again.
void WindowActions::refreshBrowse(const std::string& path) {
  pcCur = path;
  showBrowsePath(path.empty() ? kRootLabel : path);
  auto reply = apiGet(api_, "/api/browse?path=" + http::queryEscape(path));
  if (!reply) return;  // the list stays as it was
  pcItems = browseEntries(*reply);
  std::vector<std::string> rows;
  for (const auto& e : pcItems) rows.push_back(browseRow(e, marks_));
  showBrowseRows(rows);
}

void WindowActions::refreshSelected() { showSelected(pcPaths); }

// Keeps pcPaths free of duplicates; a path already chosen changes nothing and redraws nothing.
void WindowActions::pcAdd(const std::string& path) {
  if (std::find(pcPaths.begin(), pcPaths.end(), path) != pcPaths.end()) return;
  pcPaths.push_back(path);
  refreshSelected();
}

// Climbs "/home/me", "/home", "/" and then "", the drive list, where it stops. A path that comes
// back as its own parent also leads to the drive list.
void WindowActions::goUp() {
  if (pcCur.empty()) return;
  std::string parent = parentPath(pcCur);
  if (parent == pcCur) parent.clear();
  refreshBrowse(parent);
}

void WindowActions::browseActivated(int row) {
  if (row < 0 || row >= static_cast<int>(pcItems.size())) return;
  // A copy, because refreshBrowse replaces pcItems while it still holds a reference to the path.
  BrowseEntry e = pcItems[static_cast<size_t>(row)];
  if (e.isDir)
    refreshBrowse(e.path);
  else
    pcAdd(e.path);
}

void WindowActions::addSelected(int row) {
  if (row < 0 || row >= static_cast<int>(pcItems.size())) return;
  pcAdd(pcItems[static_cast<size_t>(row)].path);
}

void WindowActions::removeSelected(int row) {
  if (row < 0 || row >= static_cast<int>(pcPaths.size())) return;
  pcPaths.erase(pcPaths.begin() + row);
  refreshSelected();
}

void WindowActions::choosePeer(int row) {
  if (row < 0 || row >= static_cast<int>(pcPeers.size())) return;
  // The url is kept rather than the row, so the target outlives a later search that replaces
  // pcPeers.
  pcSelectedPeer = pcPeers[static_cast<size_t>(row)].url;
}

void WindowActions::discoverPeers() {
  auto reply = apiGet(api_, "/api/peers");
  // A request that failed says nothing about the network, so it neither clears the list nor leads
  // to the firewall offer.
  if (!reply) return;
  pcPeers = peerEntries(*reply);
  std::vector<std::string> rows;
  for (const auto& e : pcPeers) rows.push_back(peerRow(e));
  showPeers(rows);
  // The first peer is only a default: a target already set stays, even when this search does not
  // list it.
  if (pcSelectedPeer.empty() && !pcPeers.empty()) pcSelectedPeer = pcPeers.front().url;
  // Nobody answered: this PC's firewall may be what keeps the answers out.
  if (pcPeers.empty()) offerFirewallOnce();
}

void WindowActions::sendPaths() {
  if (pcPaths.empty()) {
    ask({"提示", "请先选择要发送的文件或文件夹"});
    return;
  }
  if (pcSelectedPeer.empty()) {
    ask({"提示", "请先「发现局域网电脑」并双击选择目标"});
    return;
  }
  apiPost(api_, "/api/send", json{{"peer", pcSelectedPeer}, {"paths", pcPaths}});
}

void WindowActions::cancelSend() { apiPost(api_, "/api/send-cancel"); }

void WindowActions::saveDir(const std::string& typed) {
  const std::string dir = trimmed(typed);
  if (dir.empty()) return;
  switchSaveDir(dir);
}

void WindowActions::pickDir() {
  auto dir = folderDialog();
  if (!dir || dir->empty()) return;
  showSaveDir(*dir);
  switchSaveDir(*dir);
}

// Three outcomes: no reply, a refusal with the service's reason or a general one, and success. The
// field is rewritten only on success, and only when the reply names a folder.
void WindowActions::switchSaveDir(const std::string& dir) {
  auto reply = apiPost(api_, "/api/config", json{{"saveDir", dir}});
  if (!reply) {
    showSaveDirOutcome("切换失败：本机服务没有应答", true);
    return;
  }
  if (!isTrue(member(*reply, "ok"))) {
    const std::string why = toStr(member(*reply, "error"));
    showSaveDirOutcome("切换失败：" + (why.empty() ? std::string("服务拒绝了这个目录") : why), true);
    return;
  }
  const std::string now = toStr(member(*reply, "saveRoot"));
  if (!now.empty()) showSaveDir(now);
  showSaveDirOutcome("已切换，新文件保存到：" + (now.empty() ? dir : now), false);
}

void WindowActions::loadSettings() {
  auto reply = apiGet(api_, "/api/config");
  if (reply && isTrue(member(*reply, "ok")))
    if (const std::string dir = toStr(member(*reply, "saveRoot")); !dir.empty()) showSaveDir(dir);
  // Makes its own request for the same settings, since autostartClicked needs it alone as well.
  loadAutostart();
}

void WindowActions::loadAutostart() {
  auto reply = apiGet(api_, "/api/config");
  const json* on = reply && isTrue(member(*reply, "ok")) ? member(*reply, "autostart") : nullptr;
  if (on && on->is_boolean())
    showAutostart(on->get<bool>());
  else
    showAutostart(std::nullopt);
}

void WindowActions::autostartClicked(bool on) {
  showAutostart(std::nullopt);  // no second click while this one is under way
  auto reply = apiPost(api_, "/api/config", json{{"autostart", on}});
  // Only a refusal raises a message. Without any reply the box simply shows what the reading below
  // finds.
  if (reply && !isTrue(member(*reply, "ok"))) {
    const std::string why = toStr(member(*reply, "error"));
    ask({"开机启动", why.empty() ? "开机启动设置失败" : why, MessageIcon::warning});
  }
  loadAutostart();
}

void WindowActions::openFolder() { apiPost(api_, "/api/open-folder"); }

void WindowActions::openFirewall() {
  auto reply = apiPost(api_, "/api/firewall");
  if (!reply) return;
  if (isTrue(member(*reply, "ok")))
    ask({"防火墙", toStr(member(*reply, "msg"))});
  else
    ask({"防火墙", toStr(member(*reply, "error")), MessageIcon::warning});
}

void WindowActions::firewallStatus(const std::string& state) {
  firewall_ = state;
  if (windowSeen_) offerFirewallOnce();
}

void WindowActions::windowShown() {
  windowSeen_ = true;
  offerFirewallOnce();
}

void WindowActions::offerFirewallOnce() {
  if (firewallOffered_ || firewall_ != "missing") return;
  // The flag takes the view's answer: an offer that could not be shown leaves it false, and the
  // next status or search tries again.
  firewallOffered_ = offerFirewall({kFirewallOfferTitle, kFirewallOfferText, MessageIcon::warning});
}

void WindowActions::checkUpdate() {
  (void)apiGet(api_, "/api/update?check=1");  // only starts a fresh check in the service
  auto reply = apiGet(api_, "/api/update");
  if (!reply) return;
  if (!isTrue(member(*reply, "hasUpdate"))) {
    ask({"更新", "当前已是最新版本 v" + toStr(member(*reply, "currentName"))});
    return;
  }
  const json* latest = member(*reply, "latest");
  // An empty object stands in for a missing or malformed "latest", so the lookups below have an
  // object to search.
  json info = latest && latest->is_object() ? *latest : json::object();
  std::string text = fmt::format("新版本 {}：\n{}\n\n是否立即升级？", toStr(member(info, "versionName")),
                                 toStr(member(info, "note")));
  if (!ask({"发现新版本", text, MessageIcon::none, true})) return;
  apiPost(api_, "/api/upgrade");
  ask({"升级", "正在下载并重启升级…"});
}

namespace {

// Files read per page: a screenful or so, and far from what a request may announce.
constexpr int kFilesPage = 200;

}  // namespace

void WindowActions::receiveActivated(int row) {
  if (row < 0 || row >= static_cast<int>(recvRequests.size())) return;
  const ReceiveView::Request& req = recvRequests[static_cast<size_t>(row)];
  if (req.id.empty()) return;
  // Starting with no rows makes the first page begin at offset 0 and drops the pages of the
  // request opened before.
  recvFiles = RequestFiles{req.id, req.title};
  moreRequestFiles();
}

// The rows already held give the offset: with 200 rows read, the next request asks for offset=200
// and limit=200. Problem files page the same way but come from another path.
void WindowActions::moreRequestFiles() {
  if (!recvFiles) return;
  RequestFiles& f = *recvFiles;
  if (f.problems) {
    addProblemsPage(f,
                    apiGet(api_, fmt::format("/api/verify?offset={}&limit={}", f.rows.size(), kFilesPage)));
    return showRequestFiles(f);
  }
  addFilesPage(f, apiGet(api_, fmt::format("/api/pc/incoming-files?id={}&offset={}&limit={}",
                                           http::queryEscape(f.id), f.rows.size(), kFilesPage)));
  showRequestFiles(f);
}

void WindowActions::verifyClicked() {
  const auto reply = apiPost(api_, "/api/verify", json{{"action", verifyRunning ? "stop" : "start"}});
  if (!reply || !isTrue(core::member(*reply, "ok")))
    ask({"备份校验", reply ? toStr(core::member(*reply, "error")) : "服务无响应", MessageIcon::warning});
  else
    verifyRunning = !verifyRunning;
}

void WindowActions::showProblems() {
  recvFiles = RequestFiles{};
  recvFiles->title = kProblemsTitle;
  recvFiles->problems = true;
  moreRequestFiles();
}

void WindowActions::confirmQuit() {
  if (ask({"退出", "停止服务后手机与电脑互传都将不可用，直到重新运行本程序。确定退出？", MessageIcon::none,
           true}))
    exit_(0);
}

void WindowActions::quit() { exit_(0); }

}  // namespace shell
