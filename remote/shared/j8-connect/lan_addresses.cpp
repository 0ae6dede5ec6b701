/*
 * Turns the system's interface list into the few IPv4 addresses that count as this machine's own
 * on the home network. list_lan_ipv4 collects the candidates and the default-route address, then
 * leaves the choice to choose_lan_ipv4, which makes no system call and so can be run on made-up
 * input. lan_ipv4_addresses reduces that choice to bare numbers. Addresses are in host order once
 * they leave the two system helpers, and a failed system call shows up as an empty list or an
 * absent route, not as an error.
 */
#include "remote/shared/j8-connect/lan_addresses.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <string_view>

#include "base/text/ascii.hpp"

namespace j8::connect {

namespace {

bool named_in(const std::vector<std::string>& named, std::string_view name) {
  return std::any_of(named.begin(), named.end(), [&](const std::string& n) { return text::ascii_iequals(n, name); });
}

// IPv4 addresses of interfaces that are up, outside 127.0.0.0/8, in
// enumeration order: an interface set down keeps its address but reaches
// nobody.
std::vector<LanInterfaceAddress> enumerate() {
  std::vector<LanInterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (auto* i = list; i; i = i->ifa_next) {
    // getifaddrs may give an entry without an address, and the family has to be checked before the
    // casts to sockaddr_in below.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_netmask || !(i->ifa_flags & IFF_UP)) continue;
    const auto addr = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    const auto mask = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
    if ((addr >> 24) == 127) continue;
    out.push_back({i->ifa_name, addr, static_cast<std::uint8_t>(std::popcount(mask))});
  }
  ::freeifaddrs(list);
  return out;
}

// The address a datagram towards a documentation address would leave
// from; connecting a UDP socket sends nothing.
std::optional<std::uint32_t> default_route_address() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::uint32_t> out;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in probe{};
  probe.sin_family = AF_INET;
  probe.sin_port = htons(9);
  probe.sin_addr.s_addr = htonl(0xC0000201);  // 192.0.2.1
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // Binding to the wildcard address leaves the source open; connect then makes the kernel pick a
  // route and getsockname reads the source address that goes with it. Without a route connect
  // fails and the result stays empty.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&probe), sizeof probe) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET &&
      local.sin_addr.s_addr != 0) {
    out = ntohl(local.sin_addr.s_addr);
  }
  ::close(fd);
  return out;
}

}  // namespace

bool is_private_ipv4(std::uint32_t a) { return (a >> 24) == 10 || (a >> 20) == 0xac1 || (a >> 16) == 0xc0a8; }

bool is_virtual_interface_name(std::string_view name) {
  std::string n(name);
  for (auto& c : n) c = text::ascii_lower(c);
  for (std::string_view p : {"docker", "br-", "veth", "virbr", "vmnet", "vboxnet", "utun", "awdl", "llw", "bridge",
                             "tailscale", "tun", "tap", "lo"}) {
    if (n.starts_with(p)) return true;
  }
  return n.find("vethernet") != std::string::npos || n.find("loopback") != std::string::npos;
}

bool is_lan_interface(const LanInterfaceAddress& a) {
  if (!is_private_ipv4(a.address) || a.prefix < 16) return false;
  std::string name = a.name;
  for (auto& c : name) c = text::ascii_lower(c);
  for (std::string_view p : {"docker", "br-", "virbr", "veth", "tun", "utun", "wg", "tailscale", "vmnet", "vboxnet"}) {
    if (name.starts_with(p)) return false;
  }
  return true;
}

std::vector<LanInterfaceAddress> choose_lan_ipv4(const std::vector<LanInterfaceAddress>& candidates,
                                                 std::optional<std::uint32_t> default_route,
                                                 const std::vector<std::string>& named) {
  // The route narrows the choice only if a LAN interface carries it. When it leads through a
  // tunnel, no candidate matches and every LAN interface stays eligible.
  const bool route_preferred =
      default_route && std::any_of(candidates.begin(), candidates.end(), [&](const LanInterfaceAddress& c) {
        return is_lan_interface(c) && c.address == *default_route;
      });
  std::vector<LanInterfaceAddress> out;
  for (const auto& c : candidates) {
    if (!is_private_ipv4(c.address) || c.prefix < 16) continue;
    const bool is_named = named_in(named, c.name);
    // With eth0 carrying the route and wlan0 beside it, only eth0 is taken unless wlan0 is named.
    // An interface such as docker0 is taken only by name, and even then it has to pass the private
    // and /16 check above.
    const bool taken = is_lan_interface(c) ? !route_preferred || c.address == *default_route || is_named : is_named;
    if (!taken) continue;
    if (std::none_of(out.begin(), out.end(), [&](const LanInterfaceAddress& o) { return o.address == c.address; })) {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<LanInterfaceAddress> list_lan_ipv4(const std::vector<std::string>& named) {
  auto candidates = enumerate();
  return choose_lan_ipv4(candidates, default_route_address(), named);
}

std::vector<std::uint32_t> lan_ipv4_addresses(const std::vector<std::string>& named) {
  std::vector<std::uint32_t> out;
  for (const auto& a : list_lan_ipv4(named)) out.push_back(a.address);
  // Sorting makes the result independent of the enumeration order.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace j8::connect
