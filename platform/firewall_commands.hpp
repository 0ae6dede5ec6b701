// The nftables tables that keep the daemon to the tailnet and the stream
// host's LAN ports to the devices allowed to stream: pure builders.
#pragma once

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

}  // namespace j8::platform
