// Route choice, device rows, the home-network path and DEVICE:PATH specs:
// pure decisions over a tailnet status and an account device list.
#include <gtest/gtest.h>

#include "j8/client/device_rows.hpp"
#include "j8/client/home_network.hpp"
#include "j8/client/device_path.hpp"
#include "j8/client/routing.hpp"

namespace j8::client {
namespace {

using device_records::Status;

// Builds one tailnet status and one account device list and checks what the routing code decides
// from them. Name resolution, device rows and route labels draw on these shared fixtures, so a
// peer added here changes the expected lists and error texts of several tests. Peers differ in the
// trait that steers a decision: a private or public direct address, a cloud or peer relay,
// offline, tagged, another user, IPv6 only, or a shared name. The row order, LAN address, home
// network and path spec tests carry their own tables.
Status tailnet() {
  return platform::parse_status(R"({"BackendState":"Running",
    "Self":{"HostName":"PC","DNSName":"pc.tail.ts.net.","OS":"linux","TailscaleIPs":["100.64.0.1","fd7a::1"],"UserID":1},
    "Peer":{
      "a":{"HostName":"mac","DNSName":"mac.tail.ts.net.","OS":"macOS","TailscaleIPs":["100.64.0.2"],"UserID":1,"Online":true,"CurAddr":"192.168.1.20:41641"},
      "b":{"HostName":"Build","DNSName":"build.tail.ts.net.","TailscaleIPs":["100.64.0.3"],"UserID":1,"Online":true,"CurAddr":"203.0.113.7:41641"},
      "c":{"HostName":"relay","DNSName":"relay.tail.ts.net.","TailscaleIPs":["100.64.0.4"],"UserID":1,"Online":true,"Relay":"fra"},
      "d":{"HostName":"peerrelay","DNSName":"peerrelay.tail.ts.net.","TailscaleIPs":["100.64.0.5"],"UserID":1,"Online":true,"PeerRelay":"x","Relay":"fra"},
      "e":{"HostName":"old","DNSName":"old.tail.ts.net.","TailscaleIPs":["100.64.0.6"],"UserID":1,"Online":false,"CurAddr":"10.0.0.2:1"},
      "f":{"HostName":"tagged","DNSName":"tagged.tail.ts.net.","TailscaleIPs":["100.64.0.7"],"UserID":9,"Online":true,"Tags":["tag:srv"]},
      "g":{"HostName":"other","DNSName":"other.tail.ts.net.","TailscaleIPs":["100.64.0.8"],"UserID":2,"Online":true},
      "h":{"HostName":"six","DNSName":"six.tail.ts.net.","TailscaleIPs":["fd7a::6"],"UserID":1,"Online":true},
      "i":{"HostName":"twin","DNSName":"twin.one.ts.net.","TailscaleIPs":["100.64.0.10"],"UserID":1,"Online":true},
      "j":{"HostName":"twin","DNSName":"twin.two.ts.net.","TailscaleIPs":["100.64.0.11"],"UserID":1,"Online":true},
      "k":{"HostName":"infra","DNSName":"infra.tail.ts.net.","TailscaleIPs":["100.64.0.12"],"UserID":7,"Online":true}},
    "User":{"1":{"ID":1,"LoginName":"me@x"},"7":{"ID":7,"LoginName":"tagged-devices"}}})");
}

// The name build also belongs to a tailnet peer, and dup and DUP differ only in case, so both
// provoke ambiguity. Entries with an empty or missing id are dropped and so do not appear among
// the known devices. The spaces around Laptop are kept for display but ignored when matching.
ConnectDevices account() {
  return ConnectDevices::from_value(boost::json::parse(R"({"self":{"id":"SELFID","name":"pc-account"},
    "devices":[{"id":"BUILDID","name":"build","os":"linux"},{"id":"LAPID","name":" Laptop ","os":"windows"},
               {"id":"D1","name":"dup"},{"id":"D2","name":"DUP"},{"id":"","name":"skipped"},{"name":"noid"},
               {"id":"ÉID","name":"Émile"}]})"),
                                    7314);
}

// Flattens the variant or the exception into one string, so that a table can hold successes and
// errors alike. A nullopt for s or l stands for a source that is not available.
std::string outcome(std::string_view name, const std::optional<Status>& s, const std::optional<ConnectDevices>& l) {
  try {
    auto t = resolve_device_name(name, s, l);
    if (auto* x = std::get_if<TargetTailnet>(&t)) return "tailnet " + x->name + " " + x->address + (x->is_self ? " self" : "");
    if (auto* x = std::get_if<TargetThisMachine>(&t)) return "this " + x->id + " " + x->name;
    // std::get throws on any other alternative, and the catch below would turn that into an error
    // string that fails the comparison.
    auto& x = std::get<TargetAccountDevice>(t);
    return "account " + x.id + " " + x.name;
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

TEST(ResolveDeviceName, Table) {
  const auto s = tailnet();
  const auto l = account();
  // A tailnet device is found by short name, full DNS name or address, ignoring ASCII case and a
  // trailing dot: "MAC.tail.ts.net." and "100.64.0.2." both give mac. A short name that fits
  // several devices (build, dup, twin) is refused, and the DNS name or account id must be used.
  // Case is folded for ASCII only, so émile does not find Émile. The known devices leave out
  // tagged and infra but include other, although resolving other is refused.
  struct Case {
    std::string name, want;
  } cases[] = {
      {"mac", "tailnet mac 100.64.0.2"},
      {"MAC.tail.ts.net.", "tailnet mac 100.64.0.2"},
      {"100.64.0.2.", "tailnet mac 100.64.0.2"},
      {"pc", "tailnet pc 100.64.0.1 self"},
      {"BUILDID", "account BUILDID build"},
      {"laptop", "account LAPID  Laptop "},
      {"émile", "error: unknown device émile; known devices: pc, build, mac, old, other, peerrelay, relay, six, twin, twin, "
                "build (account, id BUILDID),  Laptop  (account, id LAPID), dup (account, id D1), DUP (account, id D2), "
                "Émile (account, id ÉID)"},
      {"build", "error: build is the name of a device on your tailnet (build.tail.ts.net) and also of a device in your "
                "J8 account (BUILDID). J8 does not assume they are the same machine. Use build.tail.ts.net for the "
                "tailnet one or the account device id for the account one"},
      {"build.tail.ts.net", "tailnet build 100.64.0.3"},
      {"dup", "error: several devices in your J8 account are named dup: dup (D1), DUP (D2); use the device id"},
      {"SELFID", "this SELFID pc-account"},
      {"twin", "error: unknown device twin; known devices: pc, build, mac, old, other, peerrelay, relay, six, twin, twin, "
               "build (account, id BUILDID),  Laptop  (account, id LAPID), dup (account, id D1), DUP (account, id D2), "
               "Émile (account, id ÉID)"},
      {"twin.two.ts.net", "tailnet twin 100.64.0.11"},
      {"old", "error: device old is offline on the tailnet"},
      {"tagged", "error: device tagged (tagged.tail.ts.net) is not one of your own devices (it is tag-owned or belongs "
                 "to another tailnet user); J8 only talks to your own devices"},
      {"infra", "error: device infra (infra.tail.ts.net) is not one of your own devices (it is tag-owned or belongs to "
                "another tailnet user); J8 only talks to your own devices"},
      {"other", "error: device other (other.tail.ts.net) is not one of your own devices (it is tag-owned or belongs to "
                "another tailnet user); J8 only talks to your own devices"},
      {"six", "error: device six has no tailnet IPv4 address"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.name, s, l), c.want) << c.name;
  // The account name of this machine leads to itself, as its account id does.
  EXPECT_EQ(outcome("pc-account", s, l), "this SELFID pc-account");
  // With neither source there are no known devices to list, so the error names the two sources
  // instead.
  EXPECT_EQ(outcome("x", std::nullopt, std::nullopt),
            "error: unknown device x: neither Tailscale nor R8 Aririre is available on this machine (is Tailscale "
            "running, or is this machine signed in to an J8 account? see `j8 connect`)");
  // This machine's account name against another tailnet node of that name.
  auto l2 = l;
  // The clash is reported even though the account name is that of this machine; it gets no
  // preference over the tailnet peer.
  l2.self->name = "mac";
  EXPECT_TRUE(outcome("mac", s, l2).starts_with("error: mac is the name of a device on your tailnet (mac.tail.ts.net)"));
  Status no_self = s;
  // Ownership is judged against Self. Without it no peer can be shown to belong to the same user,
  // so even mac, which has UserID 1, is refused.
  no_self.Self.reset();
  EXPECT_TRUE(outcome("mac", no_self, std::nullopt).find("is not one of your own devices") != std::string::npos);
}

TEST(TailnetDevices, OrderConnectionsAndLabels) {
  const auto s = tailnet();
  // The flag false leaves out the tag-owned peers. The fixture has this machine and 11 peers, 12
  // in all; without tagged and infra 10 rows remain, this machine first and the rest sorted by
  // name.
  auto rows = tailnet_devices(s, false);
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r.name + ":" + std::string(platform::connection_name(r.connection)));
  EXPECT_EQ(names, (std::vector<std::string>{"pc:local", "build:direct", "mac:direct", "old:offline", "other:unknown",
                                             "peerrelay:peer-relay", "relay:relay", "six:unknown", "twin:unknown",
                                             "twin:unknown"}));
  // With true, tagged and infra come back, which makes 12.
  EXPECT_EQ(tailnet_devices(s, true).size(), rows.size() + 2);
  struct Case {
    std::string name, route;
    bool bulk;
  } cases[] = {{"pc", "local", true},          {"mac", "lan", true},
               {"build", "tailnet-direct", true}, {"relay", "tailnet-relayed", false},
               {"peerrelay", "tailnet-relayed", true}, {"old", "offline", false},
               {"six", "tailnet", true},       {"nobody", "tailnet", true}};
  for (const auto& c : cases) EXPECT_EQ(tailnet_route_label(s, c.name), std::make_pair(c.route, c.bulk)) << c.name;
}

TEST(TailnetDevices, RowOrder) {
  // The field before means strictly before: names that are equal once lowered give false in both
  // directions, as a comparator for std::sort must.
  struct Case {
    std::string a, b;
    bool before;
  };
  for (const auto& c : std::vector<Case>{{"alpha", "Beta", true},
                                         {"Beta", "alpha", false},
                                         {"mac", "macbook", true},      // a prefix first
                                         {"ÉCOLE", "école", false},     // equal once lowered
                                         {"école", "ÉCOLE", false},
                                         {"zed", "Ärger", true},        // bytes: 'z' below 0xC3
                                         {"ΣΟΦΙΑ", "σοφια", false}}) {
    TailnetDevice a, b;
    a.name = c.a;
    b.name = c.b;
    EXPECT_EQ(tailnet_row_order(a, b), c.before) << c.a << " " << c.b;
  }
}

TEST(LanAddress, Ranges) {
  for (std::string a : {"192.168.1.20:41641", "10.1.2.3:1", "172.31.0.1:1", "127.0.0.1:5", "169.254.1.1:2", "[::1]:3",
                        "[fd00::1]:4", "[fe80::1]:5"})
    EXPECT_TRUE(is_lan_socket_address(a)) << a;
  for (std::string a : {"203.0.113.7:41641", "172.32.0.1:1", "192.168.1.20", "", "[2001:db8::1]:1", "x:1"})
    EXPECT_FALSE(is_lan_socket_address(a)) << a;
}

TEST(DeviceRows, TailnetAndAccount) {
  auto rows = build_device_rows(tailnet(), account());
  // The source is part of the search because build has a row from each one. The result points into
  // rows, or is null when nothing matches.
  auto find = [&](std::string_view source, std::string_view name) -> const DeviceRow* {
    for (const auto& r : rows)
      if (r.source == source && r.name == name) return &r;
    return nullptr;
  };
  // ASSERT, since the next line dereferences the result.
  ASSERT_TRUE(find("tailnet", "build"));
  // The device field is the text to type for this row. It is the plain name when that is unique,
  // as for Émile, and otherwise something that cannot be confused: the DNS name for a tailnet row,
  // the id for an account row.
  EXPECT_EQ(find("tailnet", "build")->device, "build.tail.ts.net");
  EXPECT_EQ(find("j8-account", "build")->device, "BUILDID");
  EXPECT_TRUE(find("j8-account", "build")->note->starts_with("another device has this name"));
  // The note appears for the cloud relay only; peerrelay, which may carry bulk files, has none.
  EXPECT_EQ(find("tailnet", "relay")->note, "only a cloud relay is open right now; files over 1 MB are refused until a direct path opens");
  EXPECT_FALSE(find("tailnet", "peerrelay")->note);
  // The row says "unreachable" where tailnet_route_label says "offline" for the same device.
  EXPECT_EQ(find("tailnet", "old")->route, "unreachable");
  EXPECT_FALSE(find("tailnet", "tagged"));
  EXPECT_EQ(find("j8-account", " Laptop ")->device, " Laptop ");
  EXPECT_EQ(find("j8-account", "dup")->device, "D1");  // dup and DUP are one name
  EXPECT_EQ(find("j8-account", "Émile")->device, "Émile");
  EXPECT_FALSE(find("j8-account", "pc-account"));  // the tailnet Self row stands for this machine
  // Compares the whole text, so the order of the fields counts as well. The x delimiter is needed
  // because the text contains )" after "control only", which would end a plain raw string.
  EXPECT_EQ(boost::json::serialize(device_row_json(*find("j8-account", "dup"))),
            R"x({"device":"D1","name":"dup","os":"","online":null,"route":"j8-connect (control only)","bulk_files":false,)x"
            R"x("is_self":false,"source":"j8-account","device_id":"D1","note":"another device has this name; J8 does not )x"
            R"x(assume they are one machine. Use the `device` value (the device id). Reached through the J8 account relay: )x"
            R"x(control only, files over 1 MB need a direct connection (same network or Tailscale). Online state is only )x"
            R"x(known by trying"})x");

  // Without a tailnet status the account's own entry supplies the row for this machine, and it
  // comes first.
  auto alone = build_device_rows(std::nullopt, account());
  ASSERT_FALSE(alone.empty());
  EXPECT_EQ(alone[0].note, "this machine (no tailnet address)");
  EXPECT_EQ(alone[0].route, "local");
  EXPECT_TRUE(build_device_rows(std::nullopt, std::nullopt).empty());
}

TEST(HomeNetwork, Modes) {
  auto devices = boost::json::parse(R"({"devices":[{"id":"A","lan_address":"192.168.1.20"},{"id":"B"},
     {"id":"C","lan_address":"100.101.1.2"},{"id":"D","lan_address":"172.31.255.255"},{"id":"E","lan_address":"172.32.0.1"},
     {"id":"A","lan_address":"10.0.0.1"}]})");
  auto mode = [](const char* m) { return boost::json::value{{"mode", m}}; };
  // For a listed device the mode sets the two flags: both gives true and true, direct only the
  // first, cloud only the second. A missing address, as for B, does not change that. An address
  // that is not private clears both flags but is still returned, and an unknown id such as Z gives
  // false, false and an empty address.
  struct Case {
    const char* mode;
    std::string id;
    HomeNetworkPath want;
  } cases[] = {
      {"both", "A", {true, true, "192.168.1.20"}}, {"direct", "B", {true, false, ""}},
      {"both", "C", {false, false, "100.101.1.2"}}, {"cloud", "A", {false, true, "192.168.1.20"}},
      {"both", "D", {true, true, "172.31.255.255"}}, {"both", "E", {false, false, "172.32.0.1"}},
      {"both", "Z", {false, false, ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(home_network_path_of(mode(c.mode), devices, c.id), c.want) << c.mode << c.id;
}

TEST(RemoteSpec, Table) {
  struct Case {
    std::string arg;
    RemoteSpec want;
  } cases[] = {
      {"mac:~/Downloads/", DevicePath{"mac", "~/Downloads/"}}, {"mac:", DevicePath{"mac", "~"}},
      {"mac:/tmp/x", DevicePath{"mac", "/tmp/x"}},           {"mac:notes.txt", DevicePath{"mac", "~/notes.txt"}},
      {"mac:~x", DevicePath{"mac", "~/~x"}},                  {"mac:\\share", DevicePath{"mac", "\\share"}},
      {"pc:C:\\dir", DevicePath{"pc", "~/C:\\dir"}},          {"C:\\Users\\me", LocalPath{"C:\\Users\\me"}},
      {"./a:b", LocalPath{"./a:b"}},                          {"~/a:b", LocalPath{"~/a:b"}},
      {"dir/x:y", LocalPath{"dir/x:y"}},                      {"x:y", LocalPath{"x:y"}},
      {"ab:y", DevicePath{"ab", "~/y"}},                      {"plain", LocalPath{"plain"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_remote_spec(c.arg), c.want) << c.arg;
}

}  // namespace
}  // namespace j8::client
