// What a reading of one firewall rule says, whichever program read it (netsh on Windows,
// firewalld on Linux).
#include <gtest/gtest.h>

#include "platform/programs.hpp"

using platform::FirewallRules;
using platform::ProcessResult;

// Exit code 0 reads as present and 1 as missing, but only if the program ran and printed
// something. Any other code, such as 252 or -1, gives unknown even when there is output.
TEST(Firewall, OneRulesReading) {
  struct Case {
    const char* what;
    ProcessResult shown;
    FirewallRules want;
  } cases[] = {
      {"netsh lists the rule",
       {true, 0, "\r\nRule Name: 手机备份HTTP\r\nEnabled: Yes\r\n", ""},
       FirewallRules::present},
      {"netsh finds none",
       {true, 1, "No rules match the specified criteria.\r\n", ""},
       FirewallRules::missing},
      {"firewalld: open", {true, 0, "yes\n", ""}, FirewallRules::present},
      {"firewalld: closed", {true, 1, "no\n", ""}, FirewallRules::missing},
      {"a stand-in that prints nothing (wine's netsh)", {true, 0, "", ""}, FirewallRules::unknown},
      {"only blanks", {true, 1, " \r\n\t", ""}, FirewallRules::unknown},
      {"not started", {false, -1, "", "not found"}, FirewallRules::unknown},
      {"the reader's own trouble (firewalld not running, access denied)",
       {true, 252, "not running\n", ""},
       FirewallRules::unknown},
      {"killed", {true, -1, "partial", ""}, FirewallRules::unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::firewallRuleRead(c.shown), c.want) << c.what;
}
