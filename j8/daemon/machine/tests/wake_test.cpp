#include <gtest/gtest.h>

#include "base/error/error.hpp"
#include "j8/daemon/machine/wake.hpp"

namespace j8::daemon::machine {
namespace {

using device_records::LanEntry;

TEST(Wake, MacShapes) {
  for (std::string_view ok : {" AA:BB:CC:DD:EE:FF ", "aabbccddeeff", "aabb.ccdd.eeff", "aa-bb-cc-dd-ee-ff",
                              "aa:bb-cc:dd-ee:ff"}) {
    auto m = parse_mac(ok);
    ASSERT_TRUE(std::holds_alternative<MacBytes>(m)) << ok;
    EXPECT_EQ(std::get<MacBytes>(m), (MacBytes{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}));
  }
  for (std::string_view bad : {"aa:bb:cc:dd:ee", "aa.bb.cc.dd.ee.ff", "aabb:ccdd:eeff", "gg:bb:cc:dd:ee:ff", ""}) {
    auto m = parse_mac(bad);
    ASSERT_TRUE(std::holds_alternative<std::string>(m)) << bad;
    EXPECT_EQ(std::get<std::string>(m),
              "\"" + std::string(bad) + "\" is not a MAC address (expected 6 hex bytes like aa:bb:cc:dd:ee:ff)");
  }
  for (std::string_view none : {"00:00:00:00:00:00", "ff:ff:ff:ff:ff:ff"}) {
    EXPECT_EQ(std::get<std::string>(parse_mac(none)), "that MAC address (all zeros or all ones) cannot be woken");
  }
}

TEST(Wake, BroadcastIsCheckedBeforeAnyInterface) {
  struct Case {
    std::string broadcast;
    std::string error;
  };
  const std::string not_private = "broadcast must be a private-range address or 255.255.255.255";
  for (const auto& c : std::vector<Case>{{"172.32.0.255", not_private},
                                         {"8.8.8.8", not_private},
                                         {"100.64.0.255", not_private},
                                         {"::1", "broadcast must be an IPv4 address (got \"::1\")"},
                                         {"", "broadcast must be an IPv4 address (got \"\")"}}) {
    try {
      send_wake_on_lan("aa:bb:cc:dd:ee:ff", c.broadcast, {});
      ADD_FAILURE() << c.broadcast;
    } catch (const ApiError& e) {
      EXPECT_EQ(e.display(), c.error);
    }
  }
  for (std::string ok : {"192.168.1.255", "10.0.0.255", "172.31.255.255", "255.255.255.255"}) {
    try {
      send_wake_on_lan("aa:bb:cc:dd:ee:ff", ok, {});
      ADD_FAILURE() << ok;
    } catch (const ApiError& e) {
      EXPECT_EQ(e.display(), "this machine has no LAN interface to send a Wake-on-LAN packet from") << ok;
      EXPECT_EQ(e.status(), 503u);
    }
  }
}

TEST(Wake, TargetsSkipVirtualAndSpecialAddressesAndStopAtSixteen) {
  std::vector<LanEntry> list = {
      {"192.168.1.20", std::nullopt, "eth0", 24},  {"192.168.1.20", std::nullopt, "eth0", 24},
      {"10.1.2.3", std::nullopt, "vEthernet (WSL)", 20}, {"10.1.2.4", std::nullopt, "Loopback Pseudo-Interface 1", 8},
      {"10.1.2.5", std::nullopt, "Tailscale", 32}, {"172.17.0.1", std::nullopt, "docker0", 16},
      {"169.254.3.4", std::nullopt, "eth1", 16},   {"100.64.1.2", std::nullopt, "eth2", 10},
      {"fe80::1", std::nullopt, "eth3", 64},
  };
  auto t = wake_targets(list, std::nullopt);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].broadcast, 0xC0A801FFu);
  EXPECT_EQ(wake_targets(list, 0xFFFFFFFF)[0].broadcast, 0xFFFFFFFFu);
  std::vector<LanEntry> many;
  for (int i = 0; i < 20; ++i) many.push_back({"192.168.9." + std::to_string(i + 1), std::nullopt, "eth0", 24});
  EXPECT_EQ(wake_targets(many, std::nullopt).size(), 16u);
}

TEST(Wake, EveryInterfaceFailingIsInternalAndTheAnswerReads) {
  // 127.0.0.1 sends; an address this machine does not have cannot be bound.
  std::vector<LanEntry> list = {{"192.0.2.77", std::nullopt, "eth9", 24}};
  try {
    send_wake_on_lan("aa:bb:cc:dd:ee:ff", std::nullopt, list);
    ADD_FAILURE();
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status(), 500u);
    EXPECT_TRUE(std::string(e.display()).starts_with("could not send the Wake-on-LAN packet: ")) << e.display();
  }
  WakeAnswer a;
  a.mac = "aa:bb:cc:dd:ee:ff";
  a.sent.push_back({"eth0", "192.168.1.20", "192.168.1.255"});
  EXPECT_EQ(wake_note(a), "wol aa:bb:cc:dd:ee:ff via 1 interface(s)");
  EXPECT_EQ(json::to_json(a),
            R"({"ok":true,"mac":"aa:bb:cc:dd:ee:ff","sent":[{"iface":"eth0","from":"192.168.1.20","to":"192.168.1.255"}],"failed":[]})");
}

}  // namespace
}  // namespace j8::daemon::machine
