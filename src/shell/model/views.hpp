// What the window's controls show, worked out from the service's replies without a toolkit: a
// view only writes these texts and numbers into its controls.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "shell/model/api.hpp"
#include "shell/model/format.hpp"

namespace shell {

// The connection and figure labels and the transfers list, from /api/stats.
struct StatsView {
  std::string ip, dir, uptime, speed, files, total, session;
  std::vector<std::string> phoneUrls;  // the phone page at each LAN address, for "手机扫码备份"
  std::vector<std::string> transfers;  // a placeholder row when nothing is listed
  // Whether the firewall rules are in place: "present", "missing" or "unknown" (a reply
  // without the member says nothing, and is unknown).
  std::string firewall = "unknown";
};

// The receive tab's list, from /api/pc/incoming.
struct ReceiveView {
  std::vector<std::string> rows;  // a placeholder row when nothing is listed
  // The request each row shows, which activating the row lists the files of; none for the
  // placeholder.
  struct Request {
    std::string id, title;
  };
  std::vector<Request> requests;
};

// One request's files as a window lists them, read a page at a time from
// /api/pc/incoming-files: a person asks for them, the once-a-second refresh never does.
struct RequestFiles {
  std::string id, title;
  std::vector<std::string> rows;  // the files read so far
  int64_t total = 0;              // the files the request announced
  std::string status;             // how many are listed, or why none could be read
  bool more = false;              // another page is there to read
  bool problems = false;          // the verify pass's problem files (/api/verify), not a request's
};

// The verify line and its button, from /api/verify.
struct VerifyView {
  std::string line;  // "上次校验：12月17日，12,345 个文件完好，2 个损坏"
  bool running = false;
  std::string button;  // "立即校验", or "停止校验" while a pass runs
};
inline constexpr const char* kProblemsTitle = "校验发现的问题文件";

// The send progress bar (already within 0..100) and the line under it, from /api/send-status.
struct SendView {
  int bar = 0;
  std::string line;
};

// Their rows and status words are led by marks (shell/model/format.hpp).
StatsView statsView(const json& stats, const Marks& marks = kPictureMarks);
ReceiveView receiveView(const json& incoming, const Marks& marks = kPictureMarks);
SendView sendView(const json& sendStatus, const Marks& marks = kPictureMarks);
// Adds a page of /api/pc/incoming-files (a reply that is not one says why it is not).
void addFilesPage(RequestFiles& files, const std::optional<json>& reply);
VerifyView verifyView(const json& verify);
// Adds a page of /api/verify's problem files: path, what was found and the day it was.
void addProblemsPage(RequestFiles& files, const std::optional<json>& reply);

// One entry of a folder listing (/api/browse).
struct BrowseEntry {
  std::string name, path;
  bool isDir = false;
};

// Another PC found on the network (/api/peers).
struct PeerEntry {
  std::string name, ip, url;
};

// The entries of a reply's list; anything that is not an object is skipped, and so is this PC
// among the peers.
std::vector<BrowseEntry> browseEntries(const json& reply);
std::vector<PeerEntry> peerEntries(const json& reply);
// An entry as its list shows it.
std::string browseRow(const BrowseEntry& e, const Marks& marks = kPictureMarks);
std::string peerRow(const PeerEntry& e);

// The folder above path by POSIX rules ("/home/me" gives "/home"); "" (the drive list) for "/",
// which is its own parent, and for a name without a folder.
std::string parentPath(const std::string& path);

}  // namespace shell
