#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "j8/cli/shared/lan.hpp"

namespace j8::cli {
namespace {

std::uint32_t ip(const char* s) { return *parse_ipv4(s); }

TEST(Lan, AddressLines) {
  struct Case {
    const char* line;
    std::optional<InterfaceAddress> want;
  };
  const Case cases[] = {
      {"2: eth0 inet 192.168.1.20/24 brd 192.168.1.255 scope global eth0",
       InterfaceAddress{"eth0", ip("192.168.1.20"), 24}},
      {"1: lo inet 127.0.0.1/8 scope host lo", std::nullopt},
      {"3: wg0 inet 10.8.0.2/32 scope host wg0", std::nullopt},
      {"2: eth0 inet 192.168.1.20 brd 192.168.1.255", std::nullopt},
      {"2: eth0 inet 192.168.1.20/33", std::nullopt},
      {"2: eth0 inet 192.168.1.20/+24", InterfaceAddress{"eth0", ip("192.168.1.20"), 24}},
      {"2: eth0 inet 192.168.01.20/24", std::nullopt},
      {"2: eth0 inet6 fe80::1/64 scope link", std::nullopt},
      {"eth0 inet 192.168.1.20/24", std::nullopt},
      {"5: veth1@if7 inet 10.0.0.1/16 scope global veth1", InterfaceAddress{"veth1", ip("10.0.0.1"), 16}},
      {"  2:\teth0   inet 0.0.0.0/0  ", InterfaceAddress{"eth0", 0, 0}},
      {"2: eth0 inet 1.2.3.4/24/8", std::nullopt},
      {"2: eth0 inet 256.1.1.1/24", std::nullopt},
      {"2: eth0 inet 1.2.3.4/", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_ip_addr_line(c.line), c.want);
  }
}

TEST(Lan, DefaultRouteLines) {
  struct Case {
    const char* line;
    std::optional<DefaultRoute> want;
  };
  const Case cases[] = {
      {"default via 192.168.1.1 dev wlan0 proto dhcp metric 600", DefaultRoute{"wlan0", 600}},
      {"default via 10.0.0.1 dev eth0", DefaultRoute{"eth0", 0}},
      {"default via 10.0.0.1 dev", std::nullopt},
      {"default dev eth0 metric x", DefaultRoute{"eth0", 0}},
      {"default dev eth0 metric +7", DefaultRoute{"eth0", 7}},
      {"default dev eth0 metric 4294967296", DefaultRoute{"eth0", 0}},
      {"10.0.0.0/8 via 10.0.0.1 dev eth0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_default_route_line(c.line), c.want);
  }
}

std::string run(const char* cmd) {
  std::string out;
  FILE* p = popen(cmd, "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The line parsers agree with the JSON form of this machine's real `ip`,
// read by Python's json module.
TEST(Lan, RealIpOutputAgrees) {
  std::string lines = run("ip -4 -o addr 2>/dev/null");
  if (lines.empty()) GTEST_SKIP() << "no ip tool";
  std::string from_json = run(
      "ip -j -4 addr | /usr/bin/python3 -c 'import json,sys\n"
      "for l in json.load(sys.stdin):\n"
      " for a in l.get(\"addr_info\", []):\n"
      "  if l[\"ifname\"] != \"lo\" and a.get(\"family\") == \"inet\" and a.get(\"scope\") != \"host\":\n"
      "   print(l[\"ifname\"], a[\"local\"], a[\"prefixlen\"])'");
  std::string from_lines;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);)
    if (auto a = parse_ip_addr_line(line))
      from_lines += a->iface + " " + std::to_string(a->addr >> 24) + "." + std::to_string((a->addr >> 16) & 255) + "." +
                    std::to_string((a->addr >> 8) & 255) + "." + std::to_string(a->addr & 255) + " " +
                    std::to_string(a->prefix) + "\n";
  EXPECT_EQ(from_lines, from_json);

  std::string routes;
  std::istringstream rin(run("ip -4 route show default 2>/dev/null"));
  for (std::string line; std::getline(rin, line);)
    if (auto r = parse_default_route_line(line)) routes += r->dev + " " + std::to_string(r->metric) + "\n";
  EXPECT_EQ(routes, run("ip -j -4 route show default | /usr/bin/python3 -c 'import json,sys\n"
                        "for r in json.load(sys.stdin):\n"
                        " if r.get(\"dst\") == \"default\": print(r[\"dev\"], r.get(\"metric\", 0))'"));
}

TEST(Lan, SharedSubnets) {
  auto e = [](const char* ip, std::optional<std::uint8_t> p) { return device_records::LanEntry{ip, std::nullopt, "", p}; };
  EXPECT_TRUE(shares_lan_subnet({e("192.168.1.20", 24)}, {e("192.168.1.77", std::nullopt)}));
  EXPECT_FALSE(shares_lan_subnet({e("192.168.1.20", 24)}, {e("192.168.1.77", 16)}));
  EXPECT_TRUE(shares_lan_subnet({e("10.0.0.1", 0)}, {e("192.168.1.77", 0)}));
  EXPECT_FALSE(shares_lan_subnet({}, {e("192.168.1.77", 24)}));
  EXPECT_FALSE(shares_lan_subnet({e("192.168.1.20", 24)}, {}));
  EXPECT_FALSE(shares_lan_subnet({e("fe80::1", 24)}, {e("fe80::1", 24)}));
  EXPECT_TRUE(shares_lan_subnet({e("10.1.1.1", 8), e("192.168.1.20", 24)}, {e("192.168.1.77", 24)}));
  EXPECT_TRUE(shares_lan_subnet({e("1.2.3.4", 40)}, {e("1.2.3.4", 32)}));

  using R = RememberedAddress;
  EXPECT_TRUE(same_subnet(R{"192.168.1.10", {}}, R{"192.168.1.200", {}}));
  EXPECT_FALSE(same_subnet(R{"192.168.1.10", 24}, R{"192.168.1.200", 16}));
  EXPECT_FALSE(same_subnet(R{"192.168.1.10", 40}, R{"192.168.1.11", 32}));
  EXPECT_TRUE(same_subnet(R{"192.168.1.10", 40}, R{"192.168.1.10", 32}));
  EXPECT_FALSE(same_subnet(R{"host.lan", {}}, R{"host.lan", {}}));

  std::map<std::string, std::vector<R>> m = {
      {"a", {R{"192.168.1.2", {}}}}, {"b", {R{"10.0.0.1", {}}, R{"192.168.1.3", {}}}},
      {"c", {}},                      {"d", {R{"192.168.1.9", 24}}},
  };
  EXPECT_EQ(machines_sharing_subnet(m, "a"), (std::vector<std::string>{"b", "d"}));
  EXPECT_TRUE(machines_sharing_subnet(m, "c").empty());
  EXPECT_TRUE(machines_sharing_subnet(m, "zz").empty());
}

}  // namespace
}  // namespace j8::cli
