// The settings record, its file config.json, the command-line flags and the save-directory rule.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.hpp"

namespace core {

struct Config {
  int64_t httpPort = 9420;
  int64_t udpPort = 9421;
  std::string saveDir = "PhoneBackup";
  std::string naming = "phone";
  // The verify pass: its read rate in MiB/s (0: unbounded), and the age in days of the last full
  // pass that starts a new one (0: only on request). Written to the file only when not these.
  int64_t verifyRateMiB = 50;
  int64_t verifyEveryDays = 30;
};
inline constexpr int64_t kMaxVerifyRateMiB = 1 << 20;
inline constexpr int64_t kMaxVerifyEveryDays = 36500;

// Decodes config.json text over the values already in c. Members are matched by name (exact,
// else ignoring case); unknown members are ignored; decoding stops silently at the first fault,
// keeping what was decoded before it.
void decodeConfig(std::string_view text, Config& c);
// The file form: the four keys in field order (then the verify settings where they are not the
// defaults), one-space indent.
std::string encodeConfig(const Config& c);

struct Flags {
  std::string cfg = "config.json";
  bool cfgGiven = false;  // -cfg was on the command line
  std::string dir;
  int64_t port = 0;
  bool nobrowser = false;
  bool nogui = false;  // no window and no tray icon, as where no desktop answers
  bool tray = false;   // the tray icon only at start, the window not shown (the start at logon)
};

// Parses the command line (arguments after the program name). Returns the exit status when the
// process must end now (2 for a malformed line, 0 for -h/-help), with the text for standard error.
std::optional<int> parseFlags(int argc, const char* const* argv, Flags& f, std::string& errText);

// The settings in force: the defaults, then the file named by -cfg, the empty-naming rule, the
// flag overrides, then the zero-port rules.
Config loadConfig(const Flags& f);

// An absolute raw path is kept; empty becomes "PhoneBackup"; a relative one is joined below base
// (the program's folder, or the home folder of an installed copy).
std::string resolveSaveDir(const std::string& raw, const std::string& base);

// Where the program keeps its files. A portable copy (an unpacked folder) keeps them beside it;
// its settings in the working directory where settingsBeside is false (Linux, a copy run from a
// terminal). An installed one keeps them in the user's folders: settings in the settings folder,
// the log in the state folder, backups below the pictures folder (else home). -cfg names the
// settings file in both.
struct Layout {
  bool installed = false;
  std::string configPath;  // read at start, written again when the settings change
  std::string logPath;
  std::string saveBase;  // what a relative save directory is taken from
  std::string workBase;  // what a directory typed in the page is taken from (empty: the working directory)
};
Layout chooseLayout(const Flags& f, const std::string& exeDir, bool installed, bool settingsBeside,
                    const platform::UserFolders& dirs);
// An installed copy whose settings file is not there yet takes over the settings an earlier
// copy kept in its program folder oldDir (its config.json, or, without one, its default save
// folder there when that holds backups), its save directory made absolute so that the backups
// stay where they are; the new settings file is written at once. Returns the line for the log,
// or nullopt when there was nothing to take over.
std::optional<std::string> takeOverSettings(const Layout& l, const std::string& oldDir);
// Two lines for -h and the README's words: which layout and where each file is.
std::string describeLayout(const Layout& l, const std::string& saveDir);

}  // namespace core
