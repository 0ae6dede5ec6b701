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
