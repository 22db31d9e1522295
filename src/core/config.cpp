/*
 * Builds the settings in force from defaults, config.json and flags, and decides where the
 * program's files live. Decoding overlays a Config that already holds defaults, and loadConfig
 * applies the flags after it, so the command line wins. chooseLayout picks the paths, and
 * takeOverSettings uses the same decoding and folder rule to carry an older copy's settings into
 * an installed layout.
 */
#include "core/config.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "core/json.hpp"
#include "core/paths.hpp"
#include "platform/files.hpp"

namespace core {

void decodeConfig(std::string_view text, Config& c) {
  json j = parseWhole(text);
  // Text that is not a JSON object leaves c exactly as it was, so an unreadable file gives the
  // defaults.
  if (j.is_discarded() || !j.is_object()) return;
  // Decoding stops at the first member of the wrong type, keeping what came before.
  (void)(readInt(j, "httpPort", c.httpPort) && readInt(j, "udpPort", c.udpPort) &&
         readString(j, "saveDir", c.saveDir) && readString(j, "naming", c.naming) &&
         readInt(j, "verifyRateMiB", c.verifyRateMiB) && readInt(j, "verifyEveryDays", c.verifyEveryDays));
  // Out of range counts as not given.
  if (c.verifyRateMiB < 0 || c.verifyRateMiB > kMaxVerifyRateMiB) c.verifyRateMiB = Config{}.verifyRateMiB;
  // Both ends are valid: 0 and 36500 stay, while 36501 goes back to 30.
  if (c.verifyEveryDays < 0 || c.verifyEveryDays > kMaxVerifyEveryDays)
    c.verifyEveryDays = Config{}.verifyEveryDays;
}

std::string encodeConfig(const Config& c) {
  ordered_json j;
  j["httpPort"] = c.httpPort;
  j["udpPort"] = c.udpPort;
  j["saveDir"] = c.saveDir;
  j["naming"] = c.naming;
  // Compared with a fresh Config, so the test follows the defaults if they change.
  if (c.verifyRateMiB != Config{}.verifyRateMiB) j["verifyRateMiB"] = c.verifyRateMiB;
  if (c.verifyEveryDays != Config{}.verifyEveryDays) j["verifyEveryDays"] = c.verifyEveryDays;
  return encodeIndented(j);
}

Config loadConfig(const Flags& f) {
  Config c;
  if (auto text = platform::readFile(f.cfg)) decodeConfig(*text, c);
  if (c.naming.empty()) c.naming = "phone";
  if (!f.dir.empty()) c.saveDir = f.dir;
  // A flag value of 0 means "not given". The zero checks must come after this: a file with port 0
  // and no flag ends at 9420, while a flag of 8000 stands.
  if (f.port != 0) c.httpPort = f.port;
  if (c.httpPort == 0) c.httpPort = 9420;
  if (c.udpPort == 0) c.udpPort = 9421;
  return c;
}

std::string resolveSaveDir(const std::string& raw, const std::string& baseDir) {
  // Recurses once only, since the substituted name is not empty. With base "/opt/app" the result
  // is "/opt/app/PhoneBackup".
  if (raw.empty()) return resolveSaveDir("PhoneBackup", baseDir);
  const std::filesystem::path p = fsPath(raw);
  if (p.is_absolute()) return raw;
  const std::filesystem::path base = fsPath(baseDir.empty() ? "." : baseDir);
  return normalPath(utf8Of(base / p));
}

Layout chooseLayout(const Flags& f, const std::string& exeDir, bool installed, bool settingsBeside,
                    const platform::UserFolders& dirs) {
  Layout l;
  const std::string dir = exeDir.empty() ? "." : exeDir;
  // Without a home folder there is nowhere of the user's to go: the program's own layout.
  l.installed = installed && !dirs.home.empty();
  if (!l.installed) {
    // An explicit -cfg wins; without it f.cfg still holds its default, a relative name that is
    // looked up in the working directory.
    l.configPath = f.cfgGiven || !settingsBeside ? f.cfg : dir + "/config.json";
    l.logPath = dir + "/server.log";
    l.saveBase = dir;
    if (settingsBeside) l.workBase = dir;
    return l;
  }
  l.configPath = f.cfgGiven ? f.cfg : dirs.configHome() + "/quillsafe/config.json";
  l.logPath = dirs.stateHome() + "/quillsafe/server.log";
  l.saveBase = dirs.pictures.empty() ? dirs.home : dirs.pictures;
  l.workBase = dirs.home;
  return l;
}

std::optional<std::string> takeOverSettings(const Layout& l, const std::string& oldDir) {
  // An existing settings file is never overwritten, so the takeover happens at most until the
  // first successful write.
  if (!l.installed || oldDir.empty() || platform::statPath(l.configPath).exists) return std::nullopt;
  Config c;
  const std::string oldFile = oldDir + "/config.json";
  const std::string oldDefault = resolveSaveDir("", oldDir);
  std::string from;
  if (auto text = platform::readFile(oldFile)) {
    decodeConfig(*text, c);
    from = oldFile;
  } else if (platform::statPath(oldDefault + "/manifest.json").exists) {
    // No settings file was found, so c keeps its defaults, and its default saveDir resolves below
    // to this same folder.
    from = oldDefault;
  } else {
    return std::nullopt;
  }
  // A relative save directory was taken from the program's folder there.
  c.saveDir = resolveSaveDir(c.saveDir, oldDir);
  if (c.naming.empty()) c.naming = "phone";
  (void)platform::makeDirs(parentOf(l.configPath));
  // Both outcomes return a line for the log, so a returned value does not by itself mean that the
  // settings were saved.
  if (auto ec = platform::writeFileDurable(l.configPath, encodeConfig(c)))
    return fmt::format("未能沿用旧版本的设置（{}）：{}", from, ec.message());
  return fmt::format("已沿用旧版本的设置（{}），保存目录仍是 {}", from, c.saveDir);
}

// Within the portable layout, an empty workBase is what tells the working-directory variant from
// the one that keeps its files beside the program.
std::string describeLayout(const Layout& l, const std::string& saveDir) {
  return fmt::format(
      "{}\n  配置文件：{}\n  日志文件：{}\n  保存目录：{}\n",
      l.installed          ? "安装布局（程序装在系统目录、不可写的目录或安装程序记下的目录中，文件放在用户目录下）"
      : l.workBase.empty() ? "便携布局（文件放在程序目录和工作目录下）"
                           : "便携布局（文件放在程序目录下）",
      l.configPath, l.logPath, saveDir);
}

}  // namespace core
