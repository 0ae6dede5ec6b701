#include "platform/firewall_commands.hpp"

namespace j8::platform {

std::vector<std::string> firewall_add_rule_args(std::string_view rule_name, const std::filesystem::path& program) {
  return {"advfirewall",  "firewall",      "add",          "rule",        "name=" + std::string(rule_name), "dir=in",
          "action=allow", "program=" + program.string(), "remoteip=100.64.0.0/10", "profile=any", "enable=yes"};
}

std::vector<std::string> firewall_delete_rule_args(std::string_view rule_name) {
  return {"advfirewall", "firewall", "delete", "rule", "name=" + std::string(rule_name)};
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
