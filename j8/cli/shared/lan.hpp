// This machine's interface addresses and default routes as the `ip` tool
// reports them, and whether remembered machines share a LAN subnet.
// Pure functions: the caller runs `ip` and hands over its output.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/device_records/machine.hpp"

namespace j8::cli {

struct InterfaceAddress {
  std::string iface;
  std::uint32_t addr = 0;  // host order
  std::uint8_t prefix = 0;
  bool operator==(const InterfaceAddress&) const = default;
};

struct DefaultRoute {
  std::string dev;
  std::uint32_t metric = 0;
  bool operator==(const DefaultRoute&) const = default;
};

// Dotted-decimal IPv4: four parts 0..255 without leading zeros, at most 15
// characters, nothing around it. Host order.
std::optional<std::uint32_t> parse_ipv4(std::string_view text);

// One line of `ip -4 -o addr` ("2: eth0 inet 192.168.1.20/24 brd ... scope
// global eth0"). Loopback and host-scope addresses yield nothing.
std::optional<InterfaceAddress> parse_ip_addr_line(std::string_view line);
// One line of `ip -4 route show default`.
std::optional<DefaultRoute> parse_default_route_line(std::string_view line);

// True when some entry of `a` and some entry of `b` have readable IPv4
// addresses, equal masks (prefix absent = 24, above 32 = 32) and the same
// network. Different prefix lengths never match.
bool shares_lan_subnet(const std::vector<device_records::LanEntry>& a,
                       const std::vector<device_records::LanEntry>& b);

// A remembered IPv4 address with its optional prefix length.
struct RememberedAddress {
  std::string ip;
  std::optional<std::uint8_t> prefix;
};
bool same_subnet(const RememberedAddress& a, const RememberedAddress& b);
// The other machines (in name order) that share a subnet with `name`.
std::vector<std::string> machines_sharing_subnet(const std::map<std::string, std::vector<RememberedAddress>>& machines,
                                                 std::string_view name);

}  // namespace j8::cli
