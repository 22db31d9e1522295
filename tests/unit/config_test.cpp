/*
 * Checks how settings come together: defaults, then the JSON settings file, then the command line,
 * and where an installed or portable copy keeps its files. Most tests walk a table of cases whose
 * name or text is printed on failure. Those that need real files write them into temporary folders
 * and read the outcome back through loadConfig, while the layout rules are checked on made-up
 * paths without touching the disk.
 */
#include "core/config.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/support.hpp"

namespace {

// Runs the same two steps for each case: parse the arguments, then load the file they are laid
// over. The arguments hold no program name, so element 0 is already a flag. The path is set after
// parsing, which means a -cfg among the arguments would be overridden here.
core::Config load(const std::string& text, std::vector<const char*> args = {}) {
  qstest::TempDir d;
  qstest::writeFile(d / "config.json", text);
  core::Flags f;
  std::string err;
  std::vector<const char*> argv = args;
  // No value means parsing succeeded and the program may go on; a value is the exit code to stop
  // with.
  EXPECT_FALSE(core::parseFlags(static_cast<int>(argv.size()), argv.data(), f, err).has_value()) << err;
  f.cfg = d / "config.json";
  return core::loadConfig(f);
}

}  // namespace

// An empty or zero setting counts as not given, in the file as on the command line. The two kinds
// of bad file differ: a syntax error discards the whole file, so httpPort 9000 falls back to 9420,
// while a wrong type keeps what was decoded before it. There httpPort stays 9001, udpPort remains
// 9421 and the later saveDir "/z" is never reached.
TEST(Config, DecodingAndRules) {
  struct Case {
    const char* name;
    std::string file;
    std::vector<const char*> args;
    int64_t http, udp;
    std::string dir, naming;
  } cases[] = {
      {"no file content", "", {}, 9420, 9421, "PhoneBackup", "phone"},
      {"zero port and empty naming", R"({"httpPort":0,"naming":""})", {}, 9420, 9421, "PhoneBackup", "phone"},
      {"keys ignoring case, unknown ignored",
       R"({"HTTPPORT":9000,"UdpPort":9500,"SAVEDIR":"/b","x":1})",
       {},
       9000,
       9500,
       "/b",
       "phone"},
      {"flag over the file", R"({"httpPort":9000})", {"-port", "8080"}, 8080, 9421, "PhoneBackup", "phone"},
      {"-port=", R"({"httpPort":9000})", {"-port=8081", "-dir", "D"}, 8081, 9421, "D", "phone"},
      {"empty -dir keeps the file's", R"({"saveDir":"Backups"})", {"-dir="}, 9420, 9421, "Backups", "phone"},
      {"broken file keeps defaults", R"({"httpPort":9000,)", {}, 9420, 9421, "PhoneBackup", "phone"},
      {"wrong type stops decoding",
       R"({"httpPort":9001,"udpPort":"x","saveDir":"/z"})",
       {},
       9001,
       9421,
       "PhoneBackup",
       "phone"},
      {"naming kept", R"({"naming":"time"})", {"-nobrowser"}, 9420, 9421, "PhoneBackup", "time"},
  };
  for (const auto& c : cases) {
    core::Config cfg = load(c.file, c.args);
    EXPECT_EQ(cfg.httpPort, c.http) << c.name;
    EXPECT_EQ(cfg.udpPort, c.udp) << c.name;
    EXPECT_EQ(cfg.saveDir, c.dir) << c.name;
    EXPECT_EQ(cfg.naming, c.naming) << c.name;
  }
}

TEST(Config, EncodeKeepsFieldOrderAndOneSpaceIndent) {
  core::Config c;
  c.httpPort = 8080;
  c.saveDir = "/data/<b>";
  EXPECT_EQ(core::encodeConfig(c),
            "{\n \"httpPort\": 8080,\n \"udpPort\": 9421,\n \"saveDir\": \"/data/\\u003cb\\u003e\",\n "
            "\"naming\": \"phone\"\n}");
}

TEST(Config, ResolveSaveDir) {
#ifdef _WIN32
  // An absolute folder comes back as written, forward slashes included, whereas the joined paths
  // below use backslashes.
  EXPECT_EQ(core::resolveSaveDir("D:/abs/dir", "C:\\app"), "D:/abs/dir");
  EXPECT_EQ(core::resolveSaveDir("", "C:\\app"), "C:\\app\\PhoneBackup");
  EXPECT_EQ(core::resolveSaveDir("Backups/../B2/", "C:\\app"), "C:\\app\\B2");
#else
  EXPECT_EQ(core::resolveSaveDir("/abs/dir", "/opt/app"), "/abs/dir");
  EXPECT_EQ(core::resolveSaveDir("", "/opt/app"), "/opt/app/PhoneBackup");
  // The relative path is joined to the base and then tidied: ".." cancels "Backups" and the
  // trailing slash goes, leaving /opt/app/B2.
  EXPECT_EQ(core::resolveSaveDir("Backups/../B2/", "/opt/app"), "/opt/app/B2");
#endif
}

TEST(Flags, Errors) {
  struct Case {
    std::vector<const char*> args;
    // 2 for a usage error, 0 when help was asked for; both stop the program, so both come back as
    // a value.
    int code;
    const char* text;
  } cases[] = {
      {{"-x"}, 2, "flag provided but not defined: -x"},
      {{"-port", "abc"}, 2, "invalid value \"abc\" for flag -port"},
      {{"-port"}, 2, "flag needs an argument: -port"},
      {{"-h"}, 0, "-cfg string"},
      {{"--help"}, 0, "HTTP 端口（优先于配置文件）"},
  };
  for (const auto& c : cases) {
    core::Flags f;
    std::string err;
    auto code = core::parseFlags(static_cast<int>(c.args.size()), c.args.data(), f, err);
    // Must be an assertion, since the next line dereferences the optional.
    ASSERT_TRUE(code.has_value()) << c.text;
    EXPECT_EQ(*code, c.code) << c.text;
    EXPECT_NE(err.find(c.text), std::string::npos) << err;
    // None of the cases passes -nobrowser, so finding it shows that the list of flags was printed
    // and not merely the argument echoed.
    EXPECT_NE(err.find("-nobrowser"), std::string::npos) << "the flag list follows";
  }
}

// A boolean flag stands alone or takes its value after "=", and does not consume the next
// argument. Any other word after "=" is an error with exit code 2.
TEST(Flags, NoGuiIsABooleanFlag) {
  struct Case {
    std::vector<const char*> args;
    bool nogui, tray;
  } cases[] = {{{}, false, false},
               {{"-nogui"}, true, false},
               {{"--nogui=true", "-port", "1"}, true, false},
               {{"-nogui=false"}, false, false},
               {{"-tray"}, false, true},  // the start at logon: the tray icon alone
               {{"-tray=false", "-nogui"}, true, false}};
  for (const auto& c : cases) {
    core::Flags f;
    std::string err;
    EXPECT_FALSE(core::parseFlags(static_cast<int>(c.args.size()), c.args.data(), f, err).has_value()) << err;
    EXPECT_EQ(f.nogui, c.nogui) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(f.tray, c.tray) << (c.args.empty() ? "" : c.args[0]);
  }
  core::Flags f;
  std::string err;
  const char* bad[] = {"-nogui=maybe"};
  EXPECT_EQ(core::parseFlags(1, bad, f, err), 2);
  EXPECT_NE(err.find("invalid boolean value \"maybe\" for -nogui"), std::string::npos) << err;
}

// A copy in the program folders of the system keeps its files in the user's folders; an unpacked
// one beside itself (its settings in the working directory where the system keeps them there);
// -cfg names the settings file in both.
TEST(Config, LayoutByWhereTheProgramRuns) {
  // The fields are home, settings, state and pictures folder, in that order. An empty one means
  // the system named none, and the layout falls back to a folder under home, or to home itself for
  // pictures.
  const platform::UserFolders xdg{"/home/u", "/home/u/cfg", "/home/u/state", ""};
  const platform::UserFolders bare{"/home/u", "", "", ""};
  const platform::UserFolders win{"/home/u", "/home/u/Roaming", "/home/u/Local", "/home/u/Pictures"};
  core::Flags plain, cfg;
  cfg.cfg = "/etc/mine.json";
  // Set by hand because these flags do not pass through parseFlags.
  cfg.cfgGiven = true;
  struct Case {
    const char* what;
    const core::Flags& flags;
    // beside asks for settings next to the program and matters only to a portable copy: the
    // installed case with a pictures folder sets it too and still gets the user's settings folder.
    bool installed, beside;
    platform::UserFolders dirs;
    core::Layout want;
  } cases[] = {
      {"portable", plain, false, false, xdg, {false, "config.json", "/opt/qs/server.log", "/opt/qs", ""}},
      {"portable, -cfg",
       cfg,
       false,
       false,
       xdg,
       {false, "/etc/mine.json", "/opt/qs/server.log", "/opt/qs", ""}},
      {"portable, settings beside",
       plain,
       false,
       true,
       win,
       {false, "/opt/qs/config.json", "/opt/qs/server.log", "/opt/qs", "/opt/qs"}},
      {"portable, settings beside, -cfg",
       cfg,
       false,
       true,
       win,
       {false, "/etc/mine.json", "/opt/qs/server.log", "/opt/qs", "/opt/qs"}},
      {"installed",
       plain,
       true,
       false,
       xdg,
       {true, "/home/u/cfg/quillsafe/config.json", "/home/u/state/quillsafe/server.log", "/home/u",
        "/home/u"}},
      {"installed, no XDG variables",
       plain,
       true,
       false,
       bare,
       {true, "/home/u/.config/quillsafe/config.json", "/home/u/.local/state/quillsafe/server.log", "/home/u",
        "/home/u"}},
      {"installed, -cfg",
       cfg,
       true,
       false,
       bare,
       {true, "/etc/mine.json", "/home/u/.local/state/quillsafe/server.log", "/home/u", "/home/u"}},
      {"installed, with a pictures folder",
       plain,
       true,
       true,
       win,
       {true, "/home/u/Roaming/quillsafe/config.json", "/home/u/Local/quillsafe/server.log",
        "/home/u/Pictures", "/home/u"}},
      {"installed without a home",
       plain,
       true,
       false,
       {},
       {false, "config.json", "/opt/qs/server.log", "/opt/qs", ""}},
  };
  for (const auto& c : cases) {
    // The returned installed flag can differ from the one passed in: without a home folder there
    // is nowhere to put the user's files, so the copy is laid out as portable.
    const core::Layout l = core::chooseLayout(c.flags, "/opt/qs", c.installed, c.beside, c.dirs);
    EXPECT_EQ(l.installed, c.want.installed) << c.what;
    EXPECT_EQ(l.configPath, c.want.configPath) << c.what;
    EXPECT_EQ(l.logPath, c.want.logPath) << c.what;
    EXPECT_EQ(l.saveBase, c.want.saveBase) << c.what;
    EXPECT_EQ(l.workBase, c.want.workBase) << c.what;
  }
}

// An installed copy takes over what an earlier version kept in its program folder, with the save
// directory that version used, once; never over settings of its own, and never for a portable copy.
TEST(Config, TakingOverTheSettingsOfAnEarlierInstall) {
  struct Case {
    const char* what;
    bool installed;
    std::string oldConfig;  // empty: none
    bool oldBackups;        // a manifest in the old default save folder
    bool haveNew;           // the new settings file is there already
    std::string wantDir;    // the new file's saveDir, relative to the old folder; empty: no new file
  } cases[] = {
      {"default folder", true, R"({"httpPort": 9500})", false, false, "PhoneBackup"},
      {"relative folder", true, R"({"saveDir": "Mine"})", false, false, "Mine"},
      {"no settings, backups", true, "", true, false, "PhoneBackup"},
      {"nothing there", true, "", false, false, ""},
      {"new settings already", true, R"({"saveDir": "Mine"})", true, true, ""},
      {"portable", false, R"({"saveDir": "Mine"})", false, false, ""},
  };
  for (const auto& c : cases) {
    qstest::TempDir old, user;
    if (!c.oldConfig.empty()) qstest::writeFile(old / "config.json", c.oldConfig);
    if (c.oldBackups) {
      std::filesystem::create_directories(core::fsPath(old / "PhoneBackup"));
      qstest::writeFile(old / "PhoneBackup/manifest.json", "{}");
    }
    core::Layout l;
    l.installed = c.installed;
    l.configPath = user / "cfg/quillsafe/config.json";
    if (c.haveNew) {
      std::filesystem::create_directories(core::fsPath(user / "cfg/quillsafe"));
      qstest::writeFile(l.configPath, "{}");
    }
    // The returned line doubles as the sign that settings were taken over, so it must be there
    // exactly when a new file is expected.
    const auto line = core::takeOverSettings(l, old.path());
    EXPECT_EQ(line.has_value(), !c.wantDir.empty()) << c.what;
    if (c.wantDir.empty()) {
      // With haveNew the file was put there by the test itself, so its absence can be checked only
      // in the other cases.
      if (!c.haveNew) {
        EXPECT_FALSE(qstest::exists(l.configPath)) << c.what;
      }
      continue;
    }
    core::Flags f;
    f.cfg = l.configPath;
    const core::Config got = core::loadConfig(f);
    // The folder is stored as a full path into the old program folder: "Mine" becomes old/Mine.
    // Kept relative, it would no longer name the place where the earlier backups lie.
    EXPECT_EQ(got.saveDir, old / c.wantDir) << c.what;
    // Only the first case sets a port; it shows that settings other than the folder are carried
    // over as well.
    if (c.oldConfig.find("9500") != std::string::npos) {
      EXPECT_EQ(got.httpPort, 9500) << c.what;
    }
    // The earlier version's file stays (its uninstaller leaves settings alone, too).
    if (!c.oldConfig.empty()) {
      EXPECT_EQ(qstest::readFile(old / "config.json"), c.oldConfig) << c.what;
    }
  }
}

#ifndef _WIN32
// The accepted folders need not exist, and neither a leading root such as /tmp/root nor a trailing
// slash changes the answer.
TEST(Config, InstalledProgramFolders) {
  EXPECT_TRUE(platform::installedProgramFolder("/usr/bin"));
  EXPECT_TRUE(platform::installedProgramFolder("/tmp/root/usr/bin/"));  // a package's tree, unpacked
  EXPECT_TRUE(platform::installedProgramFolder("/usr/local/bin"));
  qstest::TempDir d;
  EXPECT_FALSE(platform::installedProgramFolder(d.path()));
}
#endif
