#include "base/process/process.hpp"
#include "platform/firewall_commands.hpp"

#include <gtest/gtest.h>

namespace j8::platform {
namespace {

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
