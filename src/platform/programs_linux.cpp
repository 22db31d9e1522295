// Other programs on Linux: found on PATH, run with posix_spawn (no shell), the firewall tools.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/files.hpp"
#include "platform/posix_error.hpp"
#include "platform/programs.hpp"

// Child programs are started straight from an argument list, and the firewall and helper launches
// build on the two ways of doing so. One way waits, collecting output and exit status; the other
// returns at once and leaves the child to a waiting thread. Firewall changes are tried with the
// current rights first and through pkexec only after a refusal, while the state query merely
// reads. Nothing is cached between calls: tools are looked up afresh, and autostart counts as on
// while its desktop file exists.
extern char** environ;

namespace platform {

// Tries the PATH folders in order and returns the first match the user may execute; an unset PATH
// falls back to two system folders.
std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t i = 0;
  // The <= gives a trailing empty entry its turn: for "/bin:" the second pass starts at i = 5 =
  // size, yields an empty folder and so searches the current one.
  while (i <= p.size()) {
    size_t j = p.find(':', i);
    if (j == std::string::npos) j = p.size();
    std::string dir = p.substr(i, j - i);
    if (dir.empty()) dir = ".";
    std::string full = dir + "/" + name;
    if (::access(full.c_str(), X_OK) == 0) return full;
    i = j + 1;
  }
  return {};
}

namespace {
// The pointers refer to the caller's strings, so argv must stay alive and unchanged until the
// spawn call has returned. The closing null marks the end of the list.
std::vector<char*> argvOf(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}
}  // namespace

// An empty argv comes back as not started, with no error text.
ProcessResult runProgram(const std::vector<std::string>& argv, bool captureOutput) {
  ProcessResult r;
  if (argv.empty()) return r;
  int fds[2] = {-1, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (captureOutput) {
    // Close-on-exec keeps both pipe ends out of children other threads spawn meanwhile; one
    // holding the write end would delay the end of output. The dup2 copies on 1 and 2 lack the
    // flag and survive into this child.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      r.error = lastError().message();
      return r;
    }
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  }
  // A program that asks for input reads end of file instead of waiting on our own standard input.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  auto args = argvOf(argv);
  int rc = ::posix_spawnp(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // While our copy of the write end stayed open, the read loop below would never see the end of
  // the output.
  if (captureOutput) ::close(fds[1]);
  if (rc != 0) {
    if (captureOutput) ::close(fds[0]);
    r.error = std::error_code(rc, std::generic_category()).message();
    return r;
  }
  r.started = true;
  if (captureOutput) {
    char buf[4096];
    // Output is drained before waitpid: a child that filled the pipe would block in its write and
    // never exit.
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      r.output.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(st)) {
    r.exitCode = WEXITSTATUS(st);
    if (r.exitCode != 0) r.error = "exit status " + std::to_string(r.exitCode);
  } else {
    // exitCode keeps its -1 here, so a program killed by signal 9 gives -1 and "signal: 9".
    r.error = "signal: " + std::to_string(WTERMSIG(st));
  }
  return r;
}

bool startDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own detaches the child from our terminal, so Ctrl+C there does not reach it.
  // The empty mask set below undoes any signal blocking it would inherit from the calling thread.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  pid_t pid = -1;
  auto args = argvOf(argv);
  int rc = ::posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;
  // Reap it whenever it ends, so no zombie is left behind.
  std::thread([pid] {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

// ufw is preferred when both tools are found. Rules are applied one by one and the first that
// fails both ways ends the call, leaving an earlier one in place.
FirewallResult addFirewallRules(int64_t httpPort, int64_t udpPort) {
  FirewallResult res;
  std::vector<std::vector<std::string>> rules;
  if (!findProgram("ufw").empty()) {
    rules.push_back({"ufw", "allow", std::to_string(httpPort) + "/tcp", "comment", "手机备份HTTP"});
    rules.push_back({"ufw", "allow", std::to_string(udpPort) + "/udp", "comment", "手机备份UDP"});
  } else if (!findProgram("firewall-cmd").empty()) {
    rules.push_back({"firewall-cmd", "--add-port=" + std::to_string(httpPort) + "/tcp"});
    rules.push_back({"firewall-cmd", "--add-port=" + std::to_string(udpPort) + "/udp"});
  } else {
    res.output = "未找到可用的防火墙工具（ufw 或 firewall-cmd）";
    res.error = "需要管理员权限放行防火墙：" + res.output;
    return res;
  }
  for (const auto& rule : rules) {
    ProcessResult first = runProgram(rule);
    if (first.started && first.exitCode == 0) continue;
    // Refused: ask for elevation through the desktop's polkit agent.
    std::vector<std::string> elevated{"pkexec"};
    elevated.insert(elevated.end(), rule.begin(), rule.end());
    // Run without capture, so the error reported below comes from the first, unelevated attempt.
    ProcessResult second = runProgram(elevated, false);
    if (second.started && second.exitCode == 0) continue;
    res.output = first.output;
    res.error =
        "需要管理员权限放行防火墙：" + (first.error.empty() ? std::string("exit status") : first.error);
    return res;
  }
  res.output = "已放行 HTTP 与 UDP 入站端口（防火墙规则已添加）";
  return res;
}

FirewallRules firewallRulesState(int64_t httpPort, int64_t udpPort) {
  if (findProgram("firewall-cmd").empty()) return FirewallRules::unknown;
  // Not running: no firewalld rules stand in anyone's way, and another firewall may.
  const ProcessResult state = runProgram({"firewall-cmd", "--state"});
  if (!state.started || state.exitCode != 0) return FirewallRules::unknown;
  FirewallRules all = FirewallRules::present;
  for (const std::string& port : {std::to_string(httpPort) + "/tcp", std::to_string(udpPort) + "/udp"}) {
    const FirewallRules one = firewallRuleRead(runProgram({"firewall-cmd", "--query-port=" + port}));
    if (one == FirewallRules::unknown) return one;
    // A missing port does not end the loop, since unknown outranks it: TCP missing and UDP unknown
    // gives unknown.
    if (one == FirewallRules::missing) all = one;
  }
  return all;
}

// The shell gets the helper's path as a script to read, so the file needs no execute permission.
bool launchSelfReplacement(const SelfReplacement& r) { return startDetached({"/bin/sh", r.helperPath}); }

namespace {

std::string autostartPath() {
  const std::string base = userFolders().configHome();
  return base.empty() ? std::string() : base + "/autostart/quillsafe.desktop";
}

// A desktop entry's Exec argument: quoted, with the characters the format reserves escaped.
std::string execArgument(const std::string& path) {
  // Quoting keeps a path with spaces as one argument: /opt/My App 50% becomes "/opt/My App 50%%".
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';  // a literal percent sign is doubled
    out += c;
  }
  return out + "\"";
}

}  // namespace

bool autostartOn() {
  const std::string p = autostartPath();
  return !p.empty() && statPath(p).exists;
}

std::string setAutostart(bool on, const std::string& exePath, const std::vector<std::string>& args) {
  const std::string p = autostartPath();
  if (p.empty()) return "找不到用户目录";
  if (!on) {
    std::error_code ec;
    // Removing a file that is not there sets no error, so turning autostart off twice succeeds.
    std::filesystem::remove(p, ec);
    return ec ? ec.message() : std::string();
  }
  if (exePath.empty()) return "找不到程序路径";
  // The autostart folder may not exist yet. The path always contains a slash here, as
  // autostartPath appends a fixed folder and file name.
  if (auto ec = makeDirs(p.substr(0, p.rfind('/')))) return ec.message();
  std::string exec = execArgument(exePath);
  for (const auto& a : args) exec += " " + execArgument(a);
  const std::string entry =
      "[Desktop Entry]\nType=Application\nName=Velmo局域网传输\nComment=手机备份 + 电脑互传\nExec=" + exec +
      "\nIcon=quillsafe\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  if (auto ec = writeFileDurable(p, entry)) return ec.message();
  return {};
}

}  // namespace platform
