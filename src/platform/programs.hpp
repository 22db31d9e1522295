// Other programs: finding, running and starting them (never through a shell), and the firewall.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Full path of a program found on PATH; empty when there is none.
std::string findProgram(const std::string& name);
struct ProcessResult {
  bool started = false;
  int exitCode = -1;   // -1 when it did not start or was killed
  std::string output;  // standard output and standard error together (when captured)
  std::string error;   // why it did not start, or how it ended
};
// Runs a program (no shell) and waits for it.
ProcessResult runProgram(const std::vector<std::string>& argv, bool captureOutput = true);
// Starts a program (no shell) without waiting; false when it could not be started.
bool startDetached(const std::vector<std::string>& argv);
// Opens the service's two ports in the firewall that is present. Returns the collected output
// and an error text (empty on success).
struct FirewallResult {
  std::string output;
  std::string error;
};
FirewallResult addFirewallRules(int64_t httpPort, int64_t udpPort);
// Whether the two rules addFirewallRules makes are in place, as far as a user without
// administrator rights can tell: Windows reads the rules of those names (netsh shows them to
// anyone); Linux asks firewalld, where it runs, whether the two ports are open (ufw answers only
// root). unknown where nothing tells.
enum class FirewallRules { present, missing, unknown };
FirewallRules firewallRulesState(int64_t httpPort, int64_t udpPort);
// What one rule's reading says (exit status and output of the reading program): a reading that
// printed nothing says nothing (wine's netsh stands in without rules, and prints nothing).
FirewallRules firewallRuleRead(const ProcessResult& shown);

// Starting with the user's session: an entry in the desktop's autostart folder
// ($XDG_CONFIG_HOME/autostart/quillsafe.desktop) on Linux, the user's Run key (the installer's
// "VelmoQuillSafe" value) on Windows. Off unless the user turns it on.
bool autostartOn();
// Turns it on (starting exePath, the running program, with args) or off; an error text, empty on
// success.
std::string setAutostart(bool on, const std::string& exePath, const std::vector<std::string>& args = {});

}  // namespace platform
