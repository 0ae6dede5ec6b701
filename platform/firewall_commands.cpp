#include "platform/firewall_commands.hpp"

namespace j8::platform {

std::vector<std::string> firewall_add_rule_args(std::string_view rule_name, const std::filesystem::path& program) {
  return {"advfirewall",  "firewall",      "add",          "rule",        "name=" + std::string(rule_name), "dir=in",
          "action=allow", "program=" + program.string(), "remoteip=100.64.0.0/10", "profile=any", "enable=yes"};
}

std::vector<std::string> firewall_delete_rule_args(std::string_view rule_name) {
  return {"advfirewall", "firewall", "delete", "rule", "name=" + std::string(rule_name)};
}

std::string stream_lan_nft_script(std::string_view local_address, const std::vector<std::string>& sources,
                                  const std::vector<NftPortRule>& rules) {
  auto set = [](std::string_view csv) {
    std::string out = "{ ";
    bool first = true;
    while (true) {
      auto comma = csv.find(',');
      if (!first) out += ", ";
      out += csv.substr(0, comma);
      first = false;
      if (comma == std::string_view::npos) break;
      csv.remove_prefix(comma + 1);
    }
    return out + " }";
  };
  std::string from;
  for (const auto& s : sources) from += (from.empty() ? "" : ",") + s;
  std::string t(kStreamLanNftTable);
  std::string out = "table inet " + t + "\ndelete table inet " + t + "\ntable inet " + t + " {\n";
  out += "  chain input {\n    type filter hook input priority 0; policy accept;\n";
  for (const auto& r : rules) {
    std::string match = "ip daddr " + std::string(local_address) + " " + r.protocol + " dport " + set(r.ports);
    if (!from.empty()) out += "    " + match + " ip saddr " + set(from) + " accept\n";
    out += "    " + match + " drop\n";
  }
  return out + "  }\n}\n";
}

std::string netsh_command_line(const std::vector<std::string>& args) {
  std::string out = "netsh";
  for (const auto& a : args) {
    out += ' ';
    if (a.find_first_of(" \\") != std::string::npos) {
      out += '"' + a + '"';
    } else {
      out += a;
    }
  }
  return out;
}

}  // namespace j8::platform
