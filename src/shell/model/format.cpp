/*
 * Turns byte counts, seconds and status words into short display texts. The results depend on the
 * arguments alone, so the refresh thread and the UI thread can both call in.
 */
#include "shell/model/format.hpp"

#include <fmt/format.h>

#include <utility>

namespace shell {

// Units are powers of 1024, tried from the largest down: 1572864 gives "1.5 MB", 1536 gives "1
// KB".
std::string fmtSize(int64_t n) {
  if (n >= (int64_t{1} << 30)) return fmt::format("{:.2f} GB", static_cast<double>(n) / 1073741824.0);
  if (n >= (int64_t{1} << 20)) return fmt::format("{:.1f} MB", static_cast<double>(n) / 1048576.0);
  if (n < 1024) return fmt::format("{} B", n);
  return fmt::format("{} KB", n / 1024);
}

std::string fmtDuration(int64_t sec) {
  // Hours do not roll over into days: 90061 seconds gives 25:01:01.
  return fmt::format("{:02}:{:02}:{:02}", sec / 3600, (sec % 3600) / 60, sec % 60);
}

std::string fmtSpeed(int64_t bytesPerSecond) {
  return fmt::format("{:.1f} MB/s", static_cast<double>(bytesPerSecond) / 1048576.0);
}

std::string statusCN(const std::string& status, const Marks& marks) {
  if (status == "done") return std::string(marks.finished) + "完成";
  if (status == "failed") return std::string(marks.failed) + "失败";
  static const std::pair<const char*, const char*> table[] = {
      {"waiting", "等待对方接收"}, {"uploading", "发送中"}, {"cancelled", "已取消"},
      {"rejected", "对方拒绝"},    {"approved", "接收中"},  {"pending", "等待确认"},
  };
  for (const auto& [word, text] : table)
    if (status == word) return text;
  return status;
}

}  // namespace shell
