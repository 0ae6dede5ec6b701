#include "platform/firewall_commands.hpp"

#include <gtest/gtest.h>

namespace j8::platform {
namespace {

TEST(FirewallCommands, TheTailnetRuleAndItsCommandLine) {
  const auto add = firewall_add_rule_args("J8 Daemon (tailnet only)", "C:\\Users\\me\\bin\\j8.exe");
  EXPECT_EQ(add, (std::vector<std::string>{"advfirewall", "firewall", "add", "rule", "name=J8 Daemon (tailnet only)",
                                           "dir=in", "action=allow", "program=C:\\Users\\me\\bin\\j8.exe",
                                           "remoteip=100.64.0.0/10", "profile=any", "enable=yes"}));
  EXPECT_EQ(firewall_delete_rule_args("J8 Daemon (tailnet only)"),
            (std::vector<std::string>{"advfirewall", "firewall", "delete", "rule", "name=J8 Daemon (tailnet only)"}));
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {add,
       "netsh advfirewall firewall add rule \"name=J8 Daemon (tailnet only)\" dir=in action=allow "
       "\"program=C:\\Users\\me\\bin\\j8.exe\" remoteip=100.64.0.0/10 profile=any enable=yes"},
      {firewall_delete_rule_args("plain"), "netsh advfirewall firewall delete rule name=plain"},
      {{}, "netsh"},
      {{"a\\b", "c d", "e\"f"}, "netsh \"a\\b\" \"c d\" e\"f"},
  };
  for (const auto& c : cases) EXPECT_EQ(netsh_command_line(c.args), c.line);
}

}  // namespace
}  // namespace j8::platform
