#include "control/control.hpp"

#include <algorithm>
#include <filesystem>
#include <locale>
#include <thread>

#include "core/exit.hpp"
#include "core/paths.hpp"
#include "discovery/discovery.hpp"
#include "platform/desktop.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/programs.hpp"

namespace control {
namespace {

core::ordered_json itemJSON(const BrowseItem& b) {
  core::ordered_json j;
  j["name"] = b.name;
  j["path"] = b.path;
  j["isDir"] = b.isDir;
  j["size"] = b.size;
  j["mtime"] = b.mtime;
  j["parent"] = b.parent;
  return j;
}

// Lower-cases UTF-8 text by the Unicode case mapping of the C.UTF-8 locale.
std::string lowerUTF8(const std::string& s) {
  static const std::locale loc = [] {
    try {
      return std::locale("C.UTF-8");
    } catch (...) {
      return std::locale::classic();
    }
  }();
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + static_cast<size_t>(len) > s.size()) {
      out += s[i++];  // not UTF-8: kept as it is
      continue;
    }
    char32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (int k = 1; k < len; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<size_t>(k)]) & 0x3F);
    cp = static_cast<char32_t>(std::tolower(static_cast<wchar_t>(cp), loc));
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    i += static_cast<size_t>(len);
  }
  return out;
}

}  // namespace

void Control::setPickFolder(PickFolderFn fn) {
  std::lock_guard lk(pickMu);
  pickFn_ = std::move(fn);
}

std::optional<std::string> Control::pickFolder() {
  PickFolderFn fn;
  {
    std::lock_guard lk(pickMu);
    fn = pickFn_;
  }
  if (fn) return fn();
  return platform::pickFolderDialog("选择备份保存文件夹");
}

std::vector<BrowseItem> listRoots() {
  std::vector<BrowseItem> out;
  for (const auto& r : platform::listRoots()) {
    BrowseItem b;
    b.name = r;
    b.path = r;
    b.isDir = true;
    out.push_back(std::move(b));
  }
  return out;
}

void Control::handleStats(http::Request&, http::Response& w) {
  std::string name = platform::hostName();
  auto totals = manifest_.totals();
  auto live = stats_.snapshot();
  auto ips = discovery::localIPs();
  int64_t uptime = std::chrono::duration_cast<std::chrono::seconds>(time_.now() - session_.startTime).count();

  core::Table j;
  core::ordered_json active = core::ordered_json::array();
  for (const auto& a : live.active) {
    core::ordered_json r;
    r["path"] = a.path;
    r["sent"] = a.sent;
    r["total"] = a.total;
    r["Updated"] = core::rfc3339Local(a.updated);
    active.push_back(std::move(r));
  }
  j["active"] = std::move(active);
  j["fileCount"] = totals.count;
  if (ips.empty()) {
    j["ips"] = nullptr;
  } else {
    j["ips"] = ips;
  }
  j["name"] = name;
  j["ok"] = true;
  j["port"] = session_.listenPort.load();
  if (live.recent.empty()) {
    j["recent"] = nullptr;
  } else {
    core::ordered_json recent = core::ordered_json::array();
    for (const auto& f : live.recent) {
      core::ordered_json r;
      r["path"] = f.path;
      r["size"] = f.size;
      r["at"] = f.at;
      recent.push_back(std::move(r));
    }
    j["recent"] = std::move(recent);
  }
  j["saveRoot"] = save_.paths()->saveDir;
  j["sessionBytes"] = session_.bytes.load();
  j["speedBps"] = live.speedBps;
  j["totalSize"] = totals.bytes;
  j["totalSizeTxt"] = core::humanSize(totals.bytes);
  j["uptimeSec"] = uptime;
  j["version"] = core::kVersion;
  http::writeJSON(w, j);
}

void Control::handleConfig(http::Request& r, http::Response& w) {
  if (r.method == "GET") {
    core::json j;
    j["ok"] = true;
    j["saveRoot"] = save_.paths()->saveDir;
    return http::writeJSON(w, j);
  }
  std::string body, err;
  if (r.readBody(body, 1 << 20, err) != http::Request::BodyStatus::ok)
    return http::writeJSONErr(w, 400, "参数错误");
  core::json j = core::parseWhole(body);
  std::string dir;
  if (j.is_object()) {
    const auto* m = core::member(j, "saveDir");
    if (m && m->is_string()) dir = m->get<std::string>();
    if (m && !m->is_string() && !m->is_null()) dir.clear();
  }
  if (dir.empty()) return http::writeJSONErr(w, 400, "参数错误");

  std::filesystem::path p(dir);
  if (p.is_relative()) {
    std::string cwd = platform::currentDir();
    if (cwd.empty()) return http::writeJSONErr(w, 400, "路径无效");
    p = std::filesystem::path(cwd) / p;
  }
  std::string abs = core::normalPath(p.string());
  if (abs.empty()) return http::writeJSONErr(w, 400, "路径无效");
  if (auto ec = platform::makeDirs(abs)) return http::writeJSONErr(w, 400, "目录无法创建: " + ec.message());

  std::lock_guard lk(switchMu);
  manifest_.switchTo(abs);
  (void)platform::writeFileDurable("config.json", core::encodeConfig(currentConfig()));
  log_.logf("保存目录已切换为：{}", abs);
  core::json ok;
  ok["ok"] = true;
  ok["saveRoot"] = abs;
  http::writeJSON(w, ok);
}

core::Config Control::currentConfig() const {
  core::Config c = cfg_;
  c.saveDir = save_.paths()->saveDir;
  return c;
}

void Control::handleBrowse(http::Request& r, http::Response& w) {
  std::string path = r.query.get("path");
  core::ordered_json items = core::ordered_json::array();
  core::Table j;
  if (path.empty()) {
    for (const auto& b : listRoots()) items.push_back(itemJSON(b));
    j["items"] = std::move(items);
    j["ok"] = true;
    j["path"] = "";
    return http::writeJSON(w, j);
  }
  std::error_code ec;
  auto entries = platform::listDir(path, ec);
  if (ec) return http::writeJSONErr(w, 400, "无法打开目录: " + ec.message());
  std::vector<std::pair<std::string, BrowseItem>> rows;
  rows.reserve(entries.size());
  for (auto& e : entries) {
    BrowseItem b;
    b.name = e.name;
    b.path = core::joinPath(path, e.name);
    b.isDir = e.isDir;
    b.size = e.isDir ? 0 : e.size;
    b.mtime = e.mtimeMs;
    rows.emplace_back(lowerUTF8(e.name), std::move(b));
  }
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    if (a.second.isDir != b.second.isDir) return a.second.isDir;
    return a.first < b.first;
  });
  for (const auto& row : rows) items.push_back(itemJSON(row.second));
  j["items"] = std::move(items);
  j["ok"] = true;
  j["parent"] = core::parentOf(path);
  j["path"] = path;
  http::writeJSON(w, j);
}

void Control::handlePickFolder(http::Request&, http::Response& w) {
  auto chosen = pickFolder();
  if (!chosen || chosen->empty()) return http::writeJSONErr(w, 400, "未选择目录: 未选择目录");
  core::json j;
  j["ok"] = true;
  j["path"] = *chosen;
  http::writeJSON(w, j);
}

void Control::handleOpenFolder(http::Request&, http::Response& w) {
  std::string dir = save_.paths()->saveDir;
  tasks_.start([dir](std::stop_token) { platform::openFolder(dir); });
  http::writeJSON(w, core::json{{"ok", true}});
}

void Control::handleQuit(http::Request&, http::Response& w) {
  http::writeJSON(w, core::json{{"ok", true}});
  auto exit = exitFn_ ? exitFn_ : [](int status) { core::exitProcess(status); };
  tasks_.start([this, exit](std::stop_token) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // lets the answer reach the page
    log_.line("通过网页退出");
    exit(0);
  });
}

void Control::handleFirewall(http::Request&, http::Response& w) {
  auto res = platform::addFirewallRules(cfg_.httpPort, cfg_.udpPort);
  if (!res.error.empty()) {
    log_.logf("防火墙放行失败：{}", res.error);
    return http::writeJSONErr(w, 500, res.output);
  }
  log_.logf("防火墙规则已添加：{}", res.output);
  core::json j;
  j["ok"] = true;
  j["msg"] = res.output;
  http::writeJSON(w, j);
}

}  // namespace control
