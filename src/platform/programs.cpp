// What reading other programs means on every system.
#include "platform/programs.hpp"

#include <algorithm>
#include <cctype>

namespace platform {

FirewallRules firewallRuleRead(const ProcessResult& shown) {
  const bool saidSomething =
      std::any_of(shown.output.begin(), shown.output.end(), [](unsigned char c) { return !std::isspace(c); });
  if (!shown.started || !saidSomething) return FirewallRules::unknown;
  // 0: there it is; 1: the reading found none (netsh's "No rules match", firewalld's "no");
  // anything else is the reader's own trouble.
  if (shown.exitCode == 0) return FirewallRules::present;
  if (shown.exitCode == 1) return FirewallRules::missing;
  return FirewallRules::unknown;
}

}  // namespace platform
