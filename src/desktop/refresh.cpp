/*
 * Polls three service endpoints from a worker thread and turns their JSON into display text and
 * widget updates. Each cycle fills a fresh result and queues it to the thread of the context
 * object, where the given callback receives it. The apply functions read their fields through the
 * JSON helpers and write straight into the controls, so they must run on the UI thread. Stopping
 * ends the polling, but a result queued earlier can still be delivered.
 */
#include "desktop/refresh.hpp"

#include <fmt/format.h>

#include <QLabel>
#include <QListView>
#include <QMetaObject>
#include <QProgressBar>
#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "desktop/window.hpp"

namespace desktop {
namespace {

// Gives null both for a missing field and for one of another type, so callers can loop over the
// result without checking the type again.
const json* listField(const json& obj, std::string_view name) {
  const json* v = field(obj, name);
  return v && v->is_array() ? v : nullptr;
}

QString q(const std::string& s) { return QString::fromStdString(s); }

std::string mbPerSecond(int64_t bytesPerSecond) {
  return fmt::format("{:.1f} MB/s", static_cast<double>(bytesPerSecond) / 1048576.0);
}

}  // namespace

std::string fmtSize(int64_t n) {
  // Gigabytes get two decimals and megabytes one, while kilobytes use integer division and round
  // down: 1535 gives "1 KB".
  if (n >= (int64_t{1} << 30)) return fmt::format("{:.2f} GB", static_cast<double>(n) / 1073741824.0);
  if (n >= (int64_t{1} << 20)) return fmt::format("{:.1f} MB", static_cast<double>(n) / 1048576.0);
  if (n < 1024) return fmt::format("{} B", n);
  return fmt::format("{} KB", n / 1024);
}

std::string fmtDuration(int64_t sec) {
  // Hours are not wrapped into days: 90061 s gives 25:01:01.
  return fmt::format("{:02}:{:02}:{:02}", sec / 3600, (sec % 3600) / 60, sec % 60);
}

std::string statusCN(const std::string& status) {
  static const std::pair<const char*, const char*> table[] = {
      {"waiting", "等待对方接收"}, {"uploading", "发送中"},  {"done", "✅ 完成"},     {"failed", "❌ 失败"},
      {"cancelled", "已取消"},     {"rejected", "对方拒绝"}, {"approved", "接收中"}, {"pending", "等待确认"},
  };
  for (const auto& [word, text] : table)
    if (status == word) return text;
  return status;
}

void applyStats(const json& stats, QLabel* lblIP, QLabel* lblDir, QLabel* lblUptime, QLabel* lblSpeed,
                QLabel* lblFiles, QLabel* lblTotal, QLabel* lblSession, QListView* lbTrans) {
  int64_t port = toInt64(field(stats, "port"));
  std::string ips;
  if (const json* list = listField(stats, "ips")) {
    for (const auto& ip : *list) {
      if (!ips.empty()) ips += "  ";
      ips += toStr(&ip) + ":" + std::to_string(port);
    }
  }
  lblIP->setText(ips.empty() ? QStringLiteral("未检测到局域网 IP") : q(ips));
  lblDir->setText(q(toStr(field(stats, "saveRoot"))));
  lblUptime->setText(q(fmtDuration(toInt64(field(stats, "uptimeSec")))));
  lblSpeed->setText(q(mbPerSecond(toInt64(field(stats, "speedBps")))));
  lblFiles->setText(QString::number(toInt64(field(stats, "fileCount"))));
  lblTotal->setText(q(fmtSize(toInt64(field(stats, "totalSize")))));
  lblSession->setText(q(fmtSize(toInt64(field(stats, "sessionBytes")))));

  // Running transfers come first, then the finished ones. Entries that are not objects are
  // skipped, and the placeholder row appears only if neither list gave a row.
  QStringList rows;
  if (const json* active = listField(stats, "active")) {
    for (const auto& a : *active) {
      if (!a.is_object()) continue;
      int64_t sent = toInt64(field(a, "sent")), total = toInt64(field(a, "total"));
      // Wide enough that no sent count from the wire can overflow the multiplication.
      auto percent = total > 0 ? static_cast<int64_t>(static_cast<__int128>(sent) * 100 / total) : 0;
      rows << q(
          fmt::format("⟳ {}  {} / {}  {}%", toStr(field(a, "path")), fmtSize(sent), fmtSize(total), percent));
    }
  }
  if (const json* recent = listField(stats, "recent")) {
    for (const auto& r : *recent) {
      if (!r.is_object()) continue;
      rows << q(fmt::format("✓ {}  {}  {}", toStr(field(r, "path")), fmtSize(toInt64(field(r, "size"))),
                            toStr(field(r, "at"))));
    }
  }
  if (rows.isEmpty()) rows << QStringLiteral("（暂无传输记录）");
  setList(lbTrans, rows);
}

void applyRecv(const json& incoming, QListView* lbRecv) {
  QStringList rows;
  if (const json* requests = listField(incoming, "requests")) {
    for (const auto& r : *requests) {
      if (!r.is_object()) continue;
      rows << q(fmt::format("来自 {} · {} 个文件 · {} · {}", toStr(field(r, "from")),
                            toInt64(field(r, "fileCount")), fmtSize(toInt64(field(r, "totalBytes"))),
                            statusCN(toStr(field(r, "status")))));
    }
  }
  if (rows.isEmpty()) rows << QStringLiteral("（当前没有接收任务）");
  setList(lbRecv, rows);
}

void applySend(const json& sendStatus, QProgressBar* pbSend, QLabel* lblSendStatus) {
  const json* job = field(sendStatus, "job");
  // Without a job object the bar and the line are reset, so the figures of an earlier job do not
  // linger.
  if (!job || !job->is_object()) {
    pbSend->setValue(0);
    lblSendStatus->setText(QStringLiteral("空闲"));
    return;
  }
  // Kept as 64 bits until after the clamp, so a huge value is limited to 100 before it is narrowed
  // to int. A progress of 130 fills the bar and still reads 130% in the line.
  int64_t percent = toInt64(field(*job, "progress"));
  // The bar ignores positions outside its range; the line still shows the figure as sent.
  pbSend->setValue(static_cast<int>(std::clamp<int64_t>(percent, 0, 100)));
  lblSendStatus->setText(
      q(fmt::format("{} · {} / {} · {}% · {}", statusCN(toStr(field(*job, "status"))),
                    fmtSize(toInt64(field(*job, "sentBytes"))), fmtSize(toInt64(field(*job, "totalBytes"))),
                    percent, mbPerSecond(toInt64(field(*job, "speedBps"))))));
}

Refresher::Refresher(Api api, QObject* context, std::function<void(RefreshResult&)> apply) {
  // The thread holds its own copies of api and apply, but context is a bare pointer and must stay
  // alive until stop() has joined the thread.
  thread_ = std::jthread([api, context, apply = std::move(apply)](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    while (!stop.stop_requested()) {
      // Shared ownership lets the queued call outlive this iteration, and a new object each cycle
      // means the worker never writes to a result the UI thread may be reading.
      auto result = std::make_shared<RefreshResult>();
      result->stats = apiGet(api, "/api/stats");
      result->incoming = apiGet(api, "/api/pc/incoming");
      result->send = apiGet(api, "/api/send-status");
      // A stop may arrive during the requests; checking again here avoids queueing a result after
      // the owner asked to stop.
      if (stop.stop_requested()) break;
      // Queued, never waited for: a busy UI thread delays the update, not the next cycle.
      QMetaObject::invokeMethod(
          context, [apply, result] { apply(*result); }, Qt::QueuedConnection);
      std::unique_lock lk(mu);
      // The predicate is always false and nothing notifies cv, so the wait ends after one second
      // or as soon as a stop is requested.
      cv.wait_for(lk, stop, std::chrono::seconds(1), [] { return false; });
    }
  });
}

Refresher::~Refresher() { stop(); }

void Refresher::stop() {
  // Makes a second call harmless, such as the destructor's after an explicit stop(). The join does
  // not deadlock on the UI thread, because the worker queues its results without waiting for
  // delivery.
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

}  // namespace desktop
