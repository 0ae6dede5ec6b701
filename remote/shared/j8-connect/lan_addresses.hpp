// This machine's home-network IPv4 addresses: the one rule of which
// interface addresses count, for discovery and the home-network listeners.
// Private addresses with a prefix of /16 or longer on interfaces that are
// not virtual adapters; of several, the one carrying the default route;
// configured interface names always count. Nothing is cached: every call
// enumerates the interfaces and probes the default route again. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace j8::connect {

struct LanInterfaceAddress {
  std::string name;
  std::uint32_t address = 0;  // host order
  std::uint8_t prefix = 0;    // bits set in the netmask
  bool operator==(const LanInterfaceAddress&) const = default;
};

// 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16.
bool is_private_ipv4(std::uint32_t address);

// A virtual adapter's name (containers, bridges, tunnels, VPNs, loopback),
// in any case: such an interface is no path of this machine's own.
bool is_virtual_interface_name(std::string_view name);

// Private, /16 or longer, and a name that is no virtual adapter's.
bool is_lan_interface(const LanInterfaceAddress& a);

// The rule itself over what the system listed (IPv4, loopback left out, in
// enumeration order): what list_lan_ipv4 gives for these interfaces, this
// default-route address and these configured names.
std::vector<LanInterfaceAddress> choose_lan_ipv4(const std::vector<LanInterfaceAddress>& candidates,
                                                 std::optional<std::uint32_t> default_route,
                                                 const std::vector<std::string>& named);

// This machine's LAN addresses in enumeration order, one entry per address;
// `named` are the configured interface names (connect.json's
// `direct_interfaces`), which the caller's run hands down.
std::vector<LanInterfaceAddress> list_lan_ipv4(const std::vector<std::string>& named);
// Their addresses, sorted by value, no duplicates.
std::vector<std::uint32_t> lan_ipv4_addresses(const std::vector<std::string>& named);

}  // namespace j8::connect
