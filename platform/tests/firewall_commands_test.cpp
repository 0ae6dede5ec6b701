#include "base/process/process.hpp"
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

// The stream host's LAN table, as nft itself reads it (check mode: nothing
// is applied).
TEST(FirewallCommands, StreamLanTableIsValidNftables) {
  std::vector<NftPortRule> rules{{"tcp", "47984,47989,48010"}, {"udp", "47998-48002"}};
  auto script = stream_lan_nft_script("192.168.77.10", {"192.168.77.20", "10.0.0.5"}, rules);
  EXPECT_EQ(script,
            "table inet j8_stream_lan\n"
            "delete table inet j8_stream_lan\n"
            "table inet j8_stream_lan {\n"
            "  chain input {\n"
            "    type filter hook input priority 0; policy accept;\n"
            "    ip daddr 192.168.77.10 tcp dport { 47984, 47989, 48010 } ip saddr { 192.168.77.20, 10.0.0.5 } accept\n"
            "    ip daddr 192.168.77.10 tcp dport { 47984, 47989, 48010 } drop\n"
            "    ip daddr 192.168.77.10 udp dport { 47998-48002 } ip saddr { 192.168.77.20, 10.0.0.5 } accept\n"
            "    ip daddr 192.168.77.10 udp dport { 47998-48002 } drop\n"
            "  }\n"
            "}\n");
  for (const auto& sources : {std::vector<std::string>{"192.168.77.20"}, std::vector<std::string>{"192.168.77.0/24"}}) {
    auto r = j8::process::run_capture({"nft", "-c", "-f", "-"}, {.stdin_data = stream_lan_nft_script("192.168.77.10", sources, rules)});
    EXPECT_EQ(r.status.code.value_or(-1), 0) << r.err;
  }
}

}  // namespace
}  // namespace j8::platform
