/*
 * Turns local control requests into calls on Control or Updater and writes the outcome back as
 * JSON. The handlers keep no state of their own, so what a reply reports comes from the object
 * passed in. A refusal leaves through writeJSONErr with a status and a text, and the handler
 * returns at once; successful replies carry "ok" set to true. Settings changes are checked before
 * the first one is applied, and slow update work is handed to the Updater, whose results a later
 * request reads.
 */
#include "control/handlers.hpp"

#include <optional>

#include "core/config.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/state.hpp"
#include "core/text.hpp"

namespace control {
namespace {

// The assignment order is the field order of the record, since ordered_json keeps insertion order;
// moving a line here changes the reply's text.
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

core::ordered_json infoJSON(const UpdateInfo& u) {
  core::ordered_json j;
  j["version"] = u.version;
  j["versionName"] = u.versionName;
  j["url"] = u.url;
  j["note"] = u.note;
  j["size"] = u.size;
  return j;
}

// The unknown case leaves the switch and shares the final return, which also covers a value
// outside the enumerators. Without a default label, compilers that check enum switches can point
// at an enumerator added later.
const char* firewallWord(platform::FirewallRules r) {
  switch (r) {
    case platform::FirewallRules::present:
      return "present";
    case platform::FirewallRules::missing:
      return "missing";
    case platform::FirewallRules::unknown:
      break;
  }
  return "unknown";
}

}  // namespace

void handleStats(Control& control, http::Request&, http::Response& w) {
  const StatusFigures f = control.status();
  core::Table j;
  // Starts as an explicit array so that no transfers gives [] here, unlike "ips" and "recent"
  // below, which become null when empty.
  core::ordered_json active = core::ordered_json::array();
  for (const auto& a : f.live.active) {
    core::ordered_json r;
    r["path"] = a.path;
    r["sent"] = a.sent;
    r["total"] = a.total;
    r["Updated"] = core::rfc3339Local(a.updated);
    active.push_back(std::move(r));
  }
  j["active"] = std::move(active);
  j["fileCount"] = f.totals.count;
  j["firewall"] = firewallWord(control.firewallRules());
  if (f.ips.empty()) {
    // An empty list is sent as null rather than [], so a reader of the reply has to accept both
    // null and an array.
    j["ips"] = nullptr;
  } else {
    j["ips"] = f.ips;
  }
  j["name"] = f.name;
  j["ok"] = true;
  j["port"] = f.port;
  if (f.live.recent.empty()) {
    j["recent"] = nullptr;
  } else {
    core::ordered_json recent = core::ordered_json::array();
    for (const auto& file : f.live.recent) {
      core::ordered_json r;
      r["path"] = file.path;
      r["size"] = file.size;
      r["at"] = file.at;
      recent.push_back(std::move(r));
    }
    j["recent"] = std::move(recent);
  }
  j["logPath"] = f.logPath;
  j["saveRoot"] = f.saveRoot;
  j["sessionBytes"] = f.sessionBytes;
  j["speedBps"] = f.live.speedBps;
  j["totalSize"] = f.totals.bytes;
  j["totalSizeTxt"] = core::humanSize(f.totals.bytes);
  j["uptimeSec"] = f.uptimeSec;
  j["version"] = core::kVersion;
  http::writeJSON(w, j);
}

void handleConfig(Control& control, http::Request& r, http::Response& w) {
  // Only GET reads the settings; any other method goes on to the body and is treated as a change.
  if (r.method == "GET") {
    core::json j;
    j["ok"] = true;
    j["saveRoot"] = control.saveDir();
    j["autostart"] = control.autostart();
    return http::writeJSON(w, j);
  }
  std::string body, err;
  if (r.readBody(body, 1 << 20, err) != http::Request::BodyStatus::ok)
    return http::writeJSONErr(w, 400, "参数错误");
  core::json j = core::parseWhole(body);
  std::string dir;
  // Optionals separate "not given" from real values: autostart false and a verify rate of 0 are
  // both valid requests, which plain variables could not tell from absence.
  std::optional<bool> autostart;
  std::optional<int64_t> verifyRate, verifyEvery;
  if (j.is_object()) {
    // A member of the wrong type is passed over, not refused by itself. {"autostart":"yes"}
    // therefore sets nothing and ends in the 400 below, as does an empty saveDir.
    const auto* m = core::member(j, "saveDir");
    if (m && m->is_string()) dir = m->get<std::string>();
    if (const auto* a = core::member(j, "autostart"); a && a->is_boolean()) autostart = a->get<bool>();
    int64_t n = 0;
    if (const auto* v = core::member(j, "verifyRateMiB"); v && core::asInt64(*v, n)) verifyRate = n;
    if (const auto* v = core::member(j, "verifyEveryDays"); v && core::asInt64(*v, n)) verifyEvery = n;
  }
  // Any of the settings alone, or several.
  if (dir.empty() && !autostart && !verifyRate && !verifyEvery) return http::writeJSONErr(w, 400, "参数错误");
  // An absent value is never out of range, and both ends are allowed: 0 and 36500 days pass, -1
  // and 36501 do not. This runs before the setters, so a number out of range leaves the folder and
  // autostart unchanged too.
  const auto outOf = [](const std::optional<int64_t>& v, int64_t most) { return v && (*v < 0 || *v > most); };
  if (outOf(verifyRate, core::kMaxVerifyRateMiB) || outOf(verifyEvery, core::kMaxVerifyEveryDays))
    return http::writeJSONErr(w, 400, "参数错误");
  core::json ok;
  if (!dir.empty()) {
    // The reply takes the folder from the switch's result, not from the request, because the text
    // typed in may differ from the folder in force.
    const SwitchResult res = control.switchSaveDir(dir);
    if (!res.error.empty()) return http::writeJSONErr(w, 400, res.error);
    ok["saveRoot"] = res.saveRoot;
  }
  if (autostart) {
    // An empty string means success; otherwise it is the reason, which is added to the 500 reply.
    // The state is then read back from control instead of echoing the request.
    if (std::string why = control.setAutostart(*autostart); !why.empty())
      return http::writeJSONErr(w, 500, "开机启动设置失败：" + why);
    ok["autostart"] = control.autostart();
  }
  if (verifyRate || verifyEvery) {
    (void)control.setVerifySettings(verifyRate, verifyEvery);  // in range: checked above
    if (verifyRate) ok["verifyRateMiB"] = *verifyRate;
    if (verifyEvery) ok["verifyEveryDays"] = *verifyEvery;
  }
  ok["ok"] = true;
  http::writeJSON(w, ok);
}

void handleBrowse(Control& control, http::Request& r, http::Response& w) {
  const std::string path = r.query.get("path");
  const Listing listing = control.browse(path);
  if (!listing.error.empty()) return http::writeJSONErr(w, 400, listing.error);
  core::ordered_json items = core::ordered_json::array();
  for (const auto& b : listing.items) items.push_back(itemJSON(b));
  core::Table j;
  j["items"] = std::move(items);
  j["ok"] = true;
  // An empty path has no parent, so the key is left out altogether rather than sent empty.
  if (!path.empty()) j["parent"] = core::parentOf(path);
  j["path"] = path;
  http::writeJSON(w, j);
}

void handlePickFolder(Control& control, http::Request&, http::Response& w) {
  auto chosen = control.pickFolder();
  // No value and an empty path are answered alike, so a reply with "ok" has a path that is not
  // empty.
  if (!chosen || chosen->empty()) return http::writeJSONErr(w, 400, "未选择目录: 未选择目录");
  core::json j;
  j["ok"] = true;
  j["path"] = *chosen;
  http::writeJSON(w, j);
}

void handleOpenFolder(Control& control, http::Request&, http::Response& w) {
  control.openSaveFolder();
  http::writeJSON(w, core::json{{"ok", true}});
}

void handleQuit(Control& control, http::Request&, http::Response& w) {
  // The reply is written before the quit is requested; the other order could let shutdown begin
  // with no answer prepared.
  http::writeJSON(w, core::json{{"ok", true}});
  control.quitSoon();
}

void handleFirewall(Control& control, http::Request&, http::Response& w) {
  const auto res = control.allowThroughFirewall();
  if (!res.error.empty()) return http::writeJSONErr(w, 500, res.output);
  core::json j;
  j["ok"] = true;
  j["msg"] = res.output;
  http::writeJSON(w, j);
}

void handleUpdate(Updater& updater, http::Request& r, http::Response& w) {
  // check=1 only asks for a check and answers without waiting for it. The caller learns the result
  // from a later request without that parameter.
  if (r.query.get("check") == "1") {
    updater.requestCheck();
    return http::writeJSON(w, core::json{{"ok", true}});
  }
  auto info = updater.latest();
  core::Table j;
  j["current"] = core::kVersionCode;
  j["currentName"] = std::to_string(core::kVersionCode);
  // Before a manifest has been stored info is null, giving false here and null for "latest". An
  // equal version is not an update: the manifest's number must be strictly greater.
  j["hasUpdate"] = info && info->version > core::kVersionCode;
  j["latest"] = info ? infoJSON(*info) : core::ordered_json(nullptr);
  j["ok"] = true;
  http::writeJSON(w, j);
}

void handleUpgrade(Updater& updater, http::Request&, http::Response& w) {
  const Updater::Outcome out = updater.upgrade();
  // Updater picks both the status and the text of a refusal, so new refusal cases there need no
  // change here.
  if (out.status != 200) return http::writeJSONErr(w, out.status, out.error);
  core::json ok;
  ok["ok"] = true;
  ok["size"] = out.size;
  http::writeJSON(w, ok);
}

}  // namespace control
