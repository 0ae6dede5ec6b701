/*
 * Builds the nft script as text and runs nothing: one input chain that accepts by default, with an
 * accept and a drop line per port rule.
 */
#include "platform/firewall_commands.hpp"

namespace j8::platform {

std::string stream_lan_nft_script(std::string_view local_address, const std::vector<std::string>& sources,
                                  const std::vector<NftPortRule>& rules) {
  // Turns "47984,47989" into "{ 47984, 47989 }"; a range such as "47998-48002" passes through
  // whole.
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
  // The first line creates the table if it is absent, so the delete after it also works on a first
  // run.
  std::string out = "table inet " + t + "\ndelete table inet " + t + "\ntable inet " + t + " {\n";
  out += "  chain input {\n    type filter hook input priority 0; policy accept;\n";
  for (const auto& r : rules) {
    std::string match = "ip daddr " + std::string(local_address) + " " + r.protocol + " dport " + set(r.ports);
    // Must precede the drop, as the first verdict wins. Without sources only the drop is written.
    if (!from.empty()) out += "    " + match + " ip saddr " + set(from) + " accept\n";
    out += "    " + match + " drop\n";
  }
  return out + "  }\n}\n";
}

}  // namespace j8::platform
