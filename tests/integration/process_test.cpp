// Start-up behaviours of the built binary: flags, configuration, single instance, exit codes.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <thread>

#include "support/support.hpp"

using namespace std::chrono_literals;
using qstest::Proc;
using qstest::TempDir;

namespace {

// One copy of the program with folders of its own for the executable, the working directory and
// the runtime files. Members are initialised in the order written, so the folders must stay ahead
// of exe and env, which are made from them. Starts from one Install share all of this, which the
// second-copy test builds on.
struct Install {
  TempDir prog, work, runtime;
  std::string exe = qstest::copyBinary(prog.path());
  std::map<std::string, std::string> env{{"XDG_RUNTIME_DIR", runtime.path()}};
  // Puts the executable in front of the arguments as argv[0]. env is read at each call, so a test
  // changes it before starting. Declare the Install ahead of the returned pointer, so that the
  // process object is destroyed before the folders it runs in.
  std::unique_ptr<Proc> start(std::vector<std::string> args) {
    args.insert(args.begin(), exe);
    return std::make_unique<Proc>(args, work.path(), env);
  }
  std::string log() { return qstest::readFile(prog / "server.log"); }
};

}  // namespace

TEST(Process, DefaultsListenOn9420WithSaveDirBesideTheExecutable) {
  // With no flags the port cannot be chosen, and a listener already there would be mistaken for
  // the program by the wait below.
  if (qstest::waitForPort(9420, 10ms)) GTEST_SKIP() << "port 9420 is in use here";
  Install in;
  auto p = in.start({});
  ASSERT_TRUE(qstest::waitForPort(9420, 10s)) << p->stderrText();
  qstest::Client c(9420);
  auto j = c.get("/api/ping").json();
  EXPECT_EQ(j["saveRoot"], in.prog / "PhoneBackup");
  EXPECT_TRUE(std::filesystem::is_directory(in.prog / "PhoneBackup"));
  // The "] " ties the match to the start of the message and the newline to the end of the path, so
  // a longer path would not match.
  EXPECT_NE(in.log().find("] HTTP 服务启动：端口 9420，保存目录 " + in.prog / "PhoneBackup" + "\n"),
            std::string::npos)
      << in.log();
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(10s), 0) << in.log() << p->stderrText();
}

TEST(Process, FlagsOverTheConfigFile) {
  Install in;
  int filePort = qstest::freePort(), flagPort = qstest::freePort();
  qstest::writeFile(in.work / "config.json",
                    R"({"httpPort":)" + std::to_string(filePort) + R"(,"saveDir":"FromFile"})");
  // The flags are given in both spellings: -port=N as one argument, -dir with its value as the
  // next.
  auto p = in.start({"-port=" + std::to_string(flagPort), "-dir", in.work / "Chosen", "-nobrowser"});
  ASSERT_TRUE(qstest::waitForPort(flagPort, 10s)) << p->stderrText();
  EXPECT_EQ(qstest::Client(flagPort).get("/api/ping").json()["saveRoot"], in.work / "Chosen");
  EXPECT_TRUE(std::filesystem::is_directory(in.work / "Chosen"));
  // Asked only after the flag's port has answered, so a closed port here does not just mean that
  // the program is still starting.
  EXPECT_FALSE(qstest::waitForPort(filePort, 10ms));
  p->signal(SIGINT);
  EXPECT_EQ(p->wait(10s), 0) << p->stderrText();
}

TEST(Process, ConfigFileAndRelativeSaveDir) {
  Install in;
  int port = qstest::freePort();
  // The key is in capitals on purpose: the program comes up on this port only if letter case in
  // keys does not count.
  qstest::writeFile(in.work / "my.json",
                    R"({"HTTPPORT":)" + std::to_string(port) + R"(,"saveDir":"Backups"})");
  // The bare name my.json is found because the process is started in the work folder, where the
  // file was just written.
  auto p = in.start({"-cfg", "my.json"});
  ASSERT_TRUE(qstest::waitForPort(port, 10s)) << p->stderrText();
  // A relative save directory lies below the program directory, not the working directory.
  EXPECT_EQ(qstest::Client(port).get("/api/ping").json()["saveRoot"], in.prog / "Backups");
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(10s), 0);
}

// A portable copy on Linux reads its settings from the folder it was started in; the start at
// log-in comes up elsewhere (the home folder), so the entry 开机启动 writes names the settings file
// in use. Started the way the session starts it, it keeps the chosen save folder and writes a
// switch where it read.
TEST(Process, AStartAtLogInFindsThePortableCopysSettings) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows keeps a portable copy's settings beside it (a desktop test)";
#else
  Install in;
  TempDir home;
  // Both variables point into a temporary folder, so the autostart entry is written there and not
  // among the settings of whoever runs the tests.
  in.env["XDG_CONFIG_HOME"] = home / "config";
  in.env["HOME"] = home.path();
  const int port = qstest::freePort();
  qstest::writeFile(in.work / "config.json", R"({"httpPort":)" + std::to_string(port) + R"(,"saveDir":")" +
                                                 (in.work / "Chosen") + "\"}");
  // Waits for the exit as well as the reply: the next start takes the same port from the same
  // file, and needs it free.
  auto quit = [&](std::unique_ptr<Proc>& p) {
    EXPECT_EQ(qstest::Client(port).post("/api/quit").status, 200);
    EXPECT_EQ(p->wait(10s), 0) << p->stderrText();
  };
  auto p = in.start({"-nobrowser"});
  ASSERT_TRUE(qstest::waitForPort(port, 10s)) << p->stderrText();
  ASSERT_EQ(qstest::Client(port).post("/api/config", R"({"autostart":true})").status, 200);
  quit(p);

  // The entry's Exec line, its quoted arguments taken apart as the session does.
  const std::string entry = qstest::readFile(home / "config/autostart/quillsafe.desktop");
  const size_t at = entry.find("\nExec=");
  ASSERT_NE(at, std::string::npos) << entry;
  // at is the newline before "Exec=", and 6 is the length of the two together. With at = 10 and
  // the next newline at 40, the value starts at 16 and is 40 - 10 - 6 = 24 characters long.
  const std::string exec = entry.substr(at + 6, entry.find('\n', at + 1) - at - 6);
  std::vector<std::string> argv;
  // Collects only what stands between double quotes; a backslash inside them makes the next
  // character literal. So "/a b" "-cfg" gives two arguments, the first with its blank kept. The
  // inner loop stops on the closing quote, and the outer ++i steps past it.
  for (size_t i = 0; i < exec.size(); ++i) {
    if (exec[i] != '"') continue;
    std::string arg;
    for (++i; i < exec.size() && exec[i] != '"'; ++i) arg += exec[i] == '\\' ? exec[++i] : exec[i];
    argv.push_back(arg);
  }
  ASSERT_FALSE(argv.empty()) << exec;
  EXPECT_EQ(argv[0], in.exe);
  // Started in the home folder, which holds no config.json, with nothing but the entry's
  // arguments: the chosen save folder can be known only through the settings file they name.
  auto atLogIn = std::make_unique<Proc>(argv, home.path(), in.env);
  ASSERT_TRUE(qstest::waitForPort(port, 10s)) << exec << "\n" << atLogIn->stderrText();
  qstest::Client c(port);
  EXPECT_EQ(c.get("/api/ping").json()["saveRoot"], in.work / "Chosen");
  ASSERT_EQ(c.post("/api/config", R"({"saveDir":")" + (in.work / "Next") + "\"}").status, 200);
  EXPECT_NE(qstest::readFile(in.work / "config.json").find(in.work / "Next"), std::string::npos);
  EXPECT_FALSE(qstest::exists(home / "config.json"));
  quit(atLogIn);
#endif
}

TEST(Process, MalformedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* text;
  } cases[] = {
      {{"-bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"-port", "80a"}, 2, "invalid value"},
      {{"-h"}, 0, "-port int"},
      {{"-help"}, 0, "-dir string"},
  };
  for (const auto& c : cases) {
    // A new Install for each row, so a save folder made by one row cannot show up in the check of
    // another.
    Install in;
    auto p = in.start(c.args);
    EXPECT_EQ(p->wait(10s), c.code) << c.text;
    EXPECT_NE(p->stderrText().find(c.text), std::string::npos) << p->stderrText();
    // The list of flags is printed in every row, after an error as well as for help, and
    // -nobrowser stands for it here.
    EXPECT_NE(p->stderrText().find("-nobrowser"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(in.prog / "PhoneBackup"));
  }
}

TEST(Process, SecondCopyLeavesEverythingAlone) {
  Install in;
  int port = qstest::freePort();
  auto first = in.start({"-port", std::to_string(port), "-dir", in.work / "one"});
  ASSERT_TRUE(qstest::waitForPort(port, 10s)) << first->stderrText();
  // The port takes connections a moment before the start-up lines are written (the last of
  // them, where no desktop takes windows, a while later): wait until the log stays the same.
  for (int i = 0; i < 250 && in.log().find("HTTP 服务启动") == std::string::npos; ++i)
    std::this_thread::sleep_for(20ms);
  std::string logBefore = in.log();
  // still counts equal readings in a row and falls back to 0 at each change, so the loop ends
  // after 25 x 20 ms, half a second of quiet, or after 500 rounds.
  for (int still = 0, i = 0; still < 25 && i < 500; ++i) {
    std::this_thread::sleep_for(20ms);
    std::string now = in.log();
    still = now == logBefore ? still + 1 : 0;
    logBefore = std::move(now);
  }
  // Its port is free and its save folder is its own, so neither can be what stops it, and a folder
  // "two" could only come from this start.
  auto second = in.start({"-port", std::to_string(qstest::freePort()), "-dir", in.work / "two"});
  EXPECT_EQ(second->wait(10s), 0);
  EXPECT_NE(second->stderrText().find("程序已经在运行中。"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(in.work / "two"));
  // Both copies run the same executable and so share one server.log, where any line from the
  // second would show.
  EXPECT_EQ(in.log(), logBefore);
  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(10s), 0);
}

TEST(Process, PortTakenIsLoggedAndExitsOne) {
  // Another program listens on the port (without address reuse, as most do).
  boost::asio::io_context ioc;
  // Port 0 lets the system pick a free port, read back below. holder has to outlive the program's
  // run, since its destructor gives the port up.
  boost::asio::ip::tcp::acceptor holder(ioc, {boost::asio::ip::tcp::v4(), 0}, false);
  const int port = holder.local_endpoint().port();
  Install in;
  auto p = in.start({"-port", std::to_string(port), "-dir", in.work / "b"});
  EXPECT_EQ(p->wait(10s), 1);
  EXPECT_NE(in.log().find("HTTP 端口 " + std::to_string(port) + " 被占用："), std::string::npos) << in.log();
  EXPECT_NE(p->stderrText().find("已被其他程序占用"), std::string::npos);
}

TEST(Process, SaveDirThatCannotBeCreated) {
  Install in;
  // A plain file stands where the parent folder would have to be, so creating "file/sub" fails
  // whatever rights the test runs with.
  qstest::writeFile(in.work / "file", "x");
  auto p = in.start({"-port", std::to_string(qstest::freePort()), "-dir", in.work / "file/sub"});
  EXPECT_EQ(p->wait(10s), 1);
  EXPECT_NE(p->stderrText().find("无法创建保存目录：\n"), std::string::npos) << p->stderrText();
}
