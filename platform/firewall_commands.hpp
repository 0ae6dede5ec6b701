// The Windows firewall's command lines (`netsh advfirewall`) for the
// daemon's tailnet-only rule: pure builders, kept beside the nftables table
// that stands in for the rule on Linux, so that both forms read the same.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace j8::platform {

// The nftables table that `j8 service install` adds as root on Linux.
inline constexpr std::string_view kNftTable = "j8d_tailnet_only";

// The stream host's LAN rules as one nftables table: for each protocol and
// its local ports ("47984,47989,48010", "47998-48002"), traffic to
// `local_address` is accepted from `sources` (addresses or CIDR blocks) and
// dropped from everyone else. The script replaces any earlier table of the
// name in one transaction (`nft -f -`).
inline constexpr std::string_view kStreamLanNftTable = "j8_stream_lan";
struct NftPortRule {
  std::string protocol;  // "tcp" or "udp"
  std::string ports;     // nftables port list or range, "," separated
};
std::string stream_lan_nft_script(std::string_view local_address, const std::vector<std::string>& sources,
                                  const std::vector<NftPortRule>& rules);

// The eleven arguments that add an inbound rule letting `program` be
// reached from the tailnet (100.64.0.0/10) only.
std::vector<std::string> firewall_add_rule_args(std::string_view rule_name, const std::filesystem::path& program);
// The arguments that delete every rule of that name.
std::vector<std::string> firewall_delete_rule_args(std::string_view rule_name);
// "netsh" and the arguments, joined by single spaces, each one that holds a
// space or a backslash in double quotes: what a person pastes into an
// administrator prompt.
std::string netsh_command_line(const std::vector<std::string>& args);

}  // namespace j8::platform
