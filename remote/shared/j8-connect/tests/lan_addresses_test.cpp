// Which interface addresses are this machine's home-network addresses.
#include <gtest/gtest.h>

#include "remote/shared/j8-connect/lan_addresses.hpp"

namespace j8::connect {
namespace {

constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

TEST(LanAddresses, WhichInterfaceAddressesCount) {
  struct Case {
    std::string name;
    std::vector<LanInterfaceAddress> interfaces;
    std::optional<std::uint32_t> default_route;
    // Compared whole but without regard to case: "ENP3S0" selects enp3s0, while "docker" does not
    // select docker0.
    std::vector<std::string> named;
    // Order matters, since vectors compare element by element: results are expected in the order
    // of the interfaces.
    std::vector<std::uint32_t> want;
  };
  // The last field is the prefix length, which alone can rule an address out: corp0 is private,
  // but its /8 is refused.
  const LanInterfaceAddress eth0{"eth0", v4(192, 168, 1, 20), 24}, docker0{"docker0", v4(172, 17, 0, 1), 16},
      corp0{"corp0", v4(10, 1, 2, 3), 8}, lan32{"lan32", v4(192, 168, 9, 5), 32},
      wired{"enp3s0", v4(192, 168, 50, 2), 24}, vswitch{"vEthernet (WSL)", v4(172, 20, 16, 1), 20};
  const std::vector<Case> cases = {
      {"the default route's address alone; docker skipped, a /8 never counts, a /32 not preferred",
       {eth0, docker0, corp0, lan32}, eth0.address, {}, {eth0.address}},
      {"without a default route every home-network address counts",
       {eth0, docker0, corp0, lan32}, std::nullopt, {}, {eth0.address, lan32.address}},
      {"a default route outside the home network prefers none", {eth0, lan32}, v4(100, 64, 0, 7), {},
       {eth0.address, lan32.address}},
      {"a named interface counts beside the default route", {eth0, wired, vswitch}, eth0.address, {"ENP3S0"},
       {eth0.address, wired.address}},
      {"a virtual switch counts only when named", {vswitch, wired}, std::nullopt, {}, {wired.address}},
      {"a named virtual adapter counts", {eth0, docker0}, eth0.address, {"Docker0"}, {eth0.address, docker0.address}},
      {"a name must match whole", {eth0, docker0}, eth0.address, {"docker"}, {eth0.address}},
      {"a /8 never counts, even named", {corp0}, std::nullopt, {"corp0"}, {}},
      {"a public address never counts", {{"eth1", v4(8, 8, 8, 8), 24}}, std::nullopt, {"eth1"}, {}},
      {"one entry per address, the first interface's", {eth0, {"eth0:1", eth0.address, 24}}, std::nullopt, {},
       {eth0.address}},
      {"tunnels and VPN adapters", {{"wg0", v4(10, 8, 0, 2), 24}, {"tailscale0", v4(192, 168, 7, 1), 24},
                                     {"tun0", v4(172, 16, 5, 5), 16}}, std::nullopt, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint32_t> got;
    // Keeps the addresses only, so the table cannot tell which of two interfaces sharing one was
    // chosen.
    for (const auto& a : choose_lan_ipv4(c.interfaces, c.default_route, c.named)) got.push_back(a.address);
    EXPECT_EQ(got, c.want);
  }
  // Checks the surviving name; at() throws on an empty result, which fails the test instead of
  // reading past the end.
  EXPECT_EQ(choose_lan_ipv4({eth0, {"eth0:1", eth0.address, 24}}, std::nullopt, {}).at(0).name, "eth0");
}

}  // namespace
}  // namespace j8::connect
