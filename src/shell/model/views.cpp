/*
 * Turns the service's decoded JSON replies into plain structs and finished row texts, without
 * network calls or toolkit code. Members are looked up one by one and read through the tolerant
 * readers, so a missing or mistyped one shows as zero or empty text and does not fail the whole
 * view. List entries that should be objects are skipped when they are not. The status views are
 * built afresh from each reply, whereas the two page functions append to a RequestFiles that the
 * caller keeps between calls.
 */
#include "shell/model/views.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/paths.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "shell/model/format.hpp"

namespace shell {
namespace {

using core::member;

// An absent member and one of the wrong type look the same to callers, which then fall back to
// their text for an empty list.
const json* listMember(const json& obj, std::string_view name) {
  const json* v = member(obj, name);
  return v && v->is_array() ? v : nullptr;
}

std::string addresses(const json& stats) {
  int64_t port = toInt64(member(stats, "port"));
  std::string ips;
  if (const json* list = listMember(stats, "ips")) {
    for (const auto& ip : *list) {
      if (!ips.empty()) ips += "  ";
      ips += toStr(&ip) + ":" + std::to_string(port);
    }
  }
  return ips.empty() ? "未检测到局域网 IP" : ips;
}

// sent * 100 / total truncated toward zero (total > 0), exact for any counts the wire may claim:
// with sent = q * total + r it is q * 100 plus r * 100 / total, the latter worked out bit by bit
// so that nothing passes 64 bits. A figure beyond the int64 range wraps.
int64_t percentOf(int64_t sent, int64_t total) {
  int64_t q = sent / total, r = sent % total;  // r has sent's sign and |r| < total
  uint64_t a = r < 0 ? 0 - static_cast<uint64_t>(r) : static_cast<uint64_t>(r);
  uint64_t b = static_cast<uint64_t>(total);
  // part = a * 100 / b, rem = a * 100 % b over the bits of 100. rem stays below b, so doubling
  // it or adding a (below b too) fits.
  uint64_t part = 0, rem = 0;
  // One subtraction per call is enough: rem was below b, so after doubling or adding a it is still
  // below 2b.
  auto reduce = [&] {
    if (rem >= b) {
      rem -= b;
      ++part;
    }
  };
  // Takes the bits of 100 (1100100) from the top, doubling at each and adding a where the bit is
  // set. With a = 1 and b = 3, part runs 0, 1, 2, 4, 8, 16, 33 and rem ends at 1, so the answer is
  // 33.
  for (int bit = 6; bit >= 0; --bit) {
    part *= 2;
    rem *= 2;
    reduce();
    if ((100 >> bit) & 1) {
      rem += a;
      reduce();
    }
  }
  // part is a magnitude, so a negative remainder subtracts it: -1 of 3 gives -33. The sum is
  // unsigned because signed overflow would be undefined.
  return static_cast<int64_t>(static_cast<uint64_t>(q) * 100 + (r < 0 ? 0 - part : part));
}

std::vector<std::string> transferRows(const json& stats, const Marks& marks) {
  std::vector<std::string> rows;
  if (const json* active = listMember(stats, "active")) {
    for (const auto& a : *active) {
      if (!a.is_object()) continue;
      int64_t sent = toInt64(member(a, "sent")), total = toInt64(member(a, "total"));
      // percentOf divides by total, so a zero or negative total must not reach it and shows as 0%.
      int64_t percent = total > 0 ? percentOf(sent, total) : 0;
      rows.push_back(fmt::format("{}{}  {} / {}  {}%", marks.arriving, toStr(member(a, "path")),
                                 fmtSize(sent), fmtSize(total), percent));
    }
  }
  if (const json* recent = listMember(stats, "recent")) {
    for (const auto& r : *recent) {
      if (!r.is_object()) continue;
      rows.push_back(fmt::format("{}{}  {}  {}", marks.done, toStr(member(r, "path")),
                                 fmtSize(toInt64(member(r, "size"))), toStr(member(r, "at"))));
    }
  }
  // Added only when both lists gave no row, so the result is never empty.
  if (rows.empty()) rows.push_back("（暂无传输记录）");
  return rows;
}

}  // namespace

std::vector<std::string> phoneUrls(const json& stats) {
  std::vector<std::string> out;
  const int64_t port = toInt64(member(stats, "port"));
  // Stricter than the address line, which prints whatever port and entries came: a link needs a
  // usable port and a non-empty string as its host.
  if (const json* list = listMember(stats, "ips"); list && port > 0 && port < 65536)
    for (const auto& ip : *list)
      if (ip.is_string() && !toStr(&ip).empty())
        out.push_back("http://" + toStr(&ip) + ":" + std::to_string(port) + "/phone");
  return out;
}

StatsView statsView(const json& stats, const Marks& marks) {
  StatsView v;
  v.ip = addresses(stats);
  v.phoneUrls = phoneUrls(stats);
  v.dir = toStr(member(stats, "saveRoot"));
  v.uptime = fmtDuration(toInt64(member(stats, "uptimeSec")));
  v.speed = fmtSpeed(toInt64(member(stats, "speedBps")));
  v.files = std::to_string(toInt64(member(stats, "fileCount")));
  v.total = fmtSize(toInt64(member(stats, "totalSize")));
  v.session = fmtSize(toInt64(member(stats, "sessionBytes")));
  v.transfers = transferRows(stats, marks);
  // Assigned only from a string; with an absent, null or other value the field stays as StatsView
  // initialises it.
  if (const json* fw = member(stats, "firewall"); fw && fw->is_string()) v.firewall = fw->get<std::string>();
  return v;
}

ReceiveView receiveView(const json& incoming, const Marks& marks) {
  ReceiveView v;
  if (const json* requests = listMember(incoming, "requests")) {
    for (const auto& r : *requests) {
      if (!r.is_object()) continue;
      const std::string from = toStr(member(r, "from"));
      const int64_t count = toInt64(member(r, "fileCount"));
      v.rows.push_back(fmt::format("来自 {} · {} 个文件 · {} · {}", from, count,
                                   fmtSize(toInt64(member(r, "totalBytes"))),
                                   statusCN(toStr(member(r, "status")), marks)));
      // Pushed together with its row, so the same index in rows and requests means the same
      // request.
      v.requests.push_back({toStr(member(r, "id")), fmt::format("来自 {} 的 {} 个文件", from, count)});
    }
  }
  // This placeholder has no partner in requests: an index into rows must be checked against the
  // size of requests before it is used there.
  if (v.rows.empty()) v.rows.push_back("（当前没有接收任务）");
  return v;
}

// Appends one page to what files already holds. When the reply is absent, is not ok or has no
// list, only the status text changes; the rows, total and more flag of earlier pages stay.
void addFilesPage(RequestFiles& files, const std::optional<json>& reply) {
  const json* list = reply && isTrue(member(*reply, "ok")) ? listMember(*reply, "files") : nullptr;
  if (!list) {
    const std::string why = reply ? toStr(member(*reply, "error")) : "";
    files.status = why.empty() ? "读取失败" : why;
    return;
  }
  for (const auto& f : *list) {
    if (!f.is_object()) continue;
    files.rows.push_back(fmt::format("{}  {}  {}", toStr(member(f, "path")),
                                     fmtSize(toInt64(member(f, "size"))),
                                     isTrue(member(f, "arrived")) ? "已收到" : "未收到"));
  }
  // A non-null list implies that reply holds a value, so the dereference is valid here.
  files.total = toInt64(member(*reply, "fileCount"));
  // An empty page ends the paging even if the total claims more, otherwise a caller that loads
  // while more is set would never finish. With 200 rows of 450 and a non-empty page, more is true.
  files.more = !list->empty() && static_cast<int64_t>(files.rows.size()) < files.total;
  files.status = fmt::format("已列出 {} / {} 个文件", files.rows.size(), files.total);
}

VerifyView verifyView(const json& verify) {
  VerifyView v;
  v.line = toStr(member(verify, "line"));
  v.running = isTrue(member(verify, "running"));
  // The button names what a press would do, not the current state.
  v.button = v.running ? "停止校验" : "立即校验";
  return v;
}

namespace {
std::string outcomeText(const std::string& outcome) {
  if (outcome == "missing") return "缺失";
  if (outcome == "changed") return "已改动";
  if (outcome == "damaged") return "损坏";
  if (outcome == "unreadable") return "无法读取";
  return outcome;
}
}  // namespace

// Pages work as in addFilesPage, with the problem list and its own count.
void addProblemsPage(RequestFiles& files, const std::optional<json>& reply) {
  const json* list = reply && isTrue(member(*reply, "ok")) ? listMember(*reply, "problems") : nullptr;
  if (!list) {
    const std::string why = reply ? toStr(member(*reply, "error")) : "";
    files.status = why.empty() ? "读取失败" : why;
    return;
  }
  for (const auto& q : *list) {
    if (!q.is_object()) continue;
    // The division by 1000 takes found from milliseconds to the seconds that time_t counts here.
    const std::tm tm = platform::localTime(static_cast<std::time_t>(toInt64(member(q, "found")) / 1000));
    // tm_mon counts from 0, hence the + 1; tm_mday already starts at 1.
    files.rows.push_back(fmt::format("{}  {}  {}月{}日", toStr(member(q, "path")),
                                     outcomeText(toStr(member(q, "outcome"))), tm.tm_mon + 1, tm.tm_mday));
  }
  files.total = toInt64(member(*reply, "problemCount"));
  files.more = !list->empty() && static_cast<int64_t>(files.rows.size()) < files.total;
  // The total decides the wording, not the rows: a total of 0 reads as no problems found.
  files.status = files.total > 0 ? fmt::format("已列出 {} / {} 个问题文件", files.rows.size(), files.total)
                                 : "没有发现问题文件";
}

SendView sendView(const json& sendStatus, const Marks& marks) {
  const json* job = member(sendStatus, "job");
  // An absent or null job is the idle state, not an error.
  if (!job || !job->is_object()) return SendView{0, "空闲"};
  int64_t percent = toInt64(member(*job, "progress"));
  SendView v;
  // A bar ignores positions outside its range; the line still shows the figure as sent.
  v.bar = static_cast<int>(std::clamp<int64_t>(percent, 0, 100));
  v.line =
      fmt::format("{} · {} / {} · {}% · {}", statusCN(toStr(member(*job, "status")), marks),
                  fmtSize(toInt64(member(*job, "sentBytes"))), fmtSize(toInt64(member(*job, "totalBytes"))),
                  percent, fmtSpeed(toInt64(member(*job, "speedBps"))));
  // Files the peer held already were not sent again.
  if (int64_t skipped = toInt64(member(*job, "skippedFiles")); skipped > 0)
    v.line += fmt::format(" · 已存在 {} 个", skipped);
  return v;
}

std::vector<BrowseEntry> browseEntries(const json& reply) {
  std::vector<BrowseEntry> out;
  if (const json* items = listMember(reply, "items")) {
    for (const auto& it : *items) {
      if (!it.is_object()) continue;
      out.push_back({toStr(member(it, "name")), toStr(member(it, "path")), isTrue(member(it, "isDir"))});
    }
  }
  return out;
}

std::vector<PeerEntry> peerEntries(const json& reply) {
  std::vector<PeerEntry> out;
  if (const json* peers = listMember(reply, "peers")) {
    for (const auto& p : *peers) {
      // This machine's own entry is left out. An entry without isSelf is kept, since isTrue reads
      // an absent member as false.
      if (!p.is_object() || isTrue(member(p, "isSelf"))) continue;
      out.push_back({toStr(member(p, "name")), toStr(member(p, "ip")), toStr(member(p, "url"))});
    }
  }
  return out;
}

std::string browseRow(const BrowseEntry& e, const Marks& marks) {
  // The parentheses are needed: + binds tighter than ?:, so without them a folder would yield its
  // mark without the name.
  return (e.isDir ? marks.folder : marks.file) + e.name;
}

std::string peerRow(const PeerEntry& e) { return fmt::format("{} ({})", e.name, e.ip); }

std::string parentPath(const std::string& path) {
  // The tests and the result all use the trimmed form, so a trailing separator does not count as a
  // level of its own.
  const std::string p = core::trimTrailingSeparators(path);
  // A top of the file system, or a bare name: nothing above it to go to.
  if (platform::rootLength(p) == p.size() || core::baseName(p) == p) return "";
  return core::parentOf(p);
}

}  // namespace shell
