/*
 * Exercises the records about machines: LAN entries, peers, joined machines and the machine's own
 * configuration. Strict readers refuse a wrong type or range with an exact message, while
 * peer_from_info and lan_entry_from_json take another device's answer and drop or adjust what
 * doesn't fit. The peer map is followed from text to map and back, and put_peer decides whether a
 * change is stored. Helpers ending in _or_empty and _or_default turn unreadable input into a
 * usable value.
 */
#include "base/device_records/machine.hpp"

#include <gtest/gtest.h>

#include "base/device_records/tests/outcome.hpp"

namespace {

using namespace j8::device_records;
using drt::Case;
using drt::text_outcome;

TEST(LanEntry, Reads) {
  // A missing mac or prefix is written back as null, not left out. The prefix must fit 8 unsigned
  // bits, so 256 is refused here, though nothing limits it to 32. In the array form only the last
  // element may be dropped: with two elements "eth0" takes the place of mac and iface is missing.
  const Case cases[] = {
      {R"({"ip":"10.0.0.2","iface":"eth0"})", R"({"ip":"10.0.0.2","mac":null,"iface":"eth0","prefix":null})"},
      {R"({"ip":"10.0.0.2","mac":"AA:BB:CC:DD:EE:FF","iface":"eth0","prefix":24})",
       R"({"ip":"10.0.0.2","mac":"AA:BB:CC:DD:EE:FF","iface":"eth0","prefix":24})"},
      {R"({"ip":"i","iface":"e","prefix":256})", "invalid value: integer `256`, expected u8 at line 1 column 34"},
      {R"({"ip":"i","iface":"e","prefix":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 33"},
      {R"(["10.0.0.2",null,"eth0"])", R"({"ip":"10.0.0.2","mac":null,"iface":"eth0","prefix":null})"},
      {R"(["10.0.0.2","eth0"])", "invalid length 2, expected struct LanEntry with 4 elements at line 1 column 19"},
      {R"({"ip":"i","mac":"m"})", "missing field `iface` at line 1 column 20"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_outcome<LanEntry>(c.text), c.expected) << c.text;
}

TEST(Peer, Reads) {
  // An empty lan is fine, but a missing one is an error. The unknown seen_by is dropped when the
  // record is written back, and the array form works at both levels, for the peer and for the
  // entries in its lan.
  const Case cases[] = {
      {R"({"os":"linux","tailnet_ip":"100.1.2.3","updated_at":"2026-01-02T03:04:05Z"})",
       "missing field `lan` at line 1 column 75"},
      {R"({"os":null,"tailnet_ip":"","lan":[],"updated_at":""})",
       "invalid type: null, expected a string at line 1 column 10"},
      {R"({"os":"w","tailnet_ip":"","lan":{},"updated_at":""})",
       "invalid type: map, expected a sequence at line 1 column 32"},
      {R"({"os":"w","tailnet_ip":"","lan":[],"updated_at":"","seen_by":"x"})",
       R"({"os":"w","tailnet_ip":"","lan":[],"updated_at":""})"},
      {R"(["w","t",[["i",null,"e"]],"u"])",
       R"({"os":"w","tailnet_ip":"t","lan":[{"ip":"i","mac":null,"iface":"e","prefix":null}],"updated_at":"u"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_outcome<Peer>(c.text), c.expected) << c.text;
}

TEST(Peers, FileReadsSortedAndLaterNameWins) {
  // A repeated key in a map replaces the earlier entry, unlike a repeated member of a record. So
  // "zeta" ends with os "c", and "alpha" comes first although the text has it second.
  PeerMap m = read_peers(R"({
    "zeta": {"os":"a","tailnet_ip":"","lan":[],"updated_at":"1"},
    "alpha": {"os":"b","tailnet_ip":"","lan":[],"updated_at":"2"},
    "zeta": {"os":"c","tailnet_ip":"","lan":[],"updated_at":"3"}
  })");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.begin()->first, "alpha");
  EXPECT_EQ(m.at("zeta").os, "c");
  EXPECT_EQ(text_outcome<PeerMap>("[]"), "invalid type: sequence, expected a map at line 1 column 0");
  EXPECT_EQ(text_outcome<PeerMap>("null"), "invalid type: null, expected a map at line 1 column 4");
  // The same text that the strict reader has just refused becomes an empty map here, as does
  // having no text.
  EXPECT_TRUE(peers_or_empty(std::string("null")).empty());
  EXPECT_TRUE(peers_or_empty(std::nullopt).empty());
}

TEST(Peers, WrittenIndentedAndReadByPythonAndJq) {
  PeerMap m;
  m["work pc"] = Peer{"windows", "100.64.0.7",
                      {{"192.168.1.4", std::string("AA:BB:CC:00:11:22"), "Ethernet 2", std::uint8_t{24}},
                       {"10.0.0.9", std::nullopt, "wlan0", std::nullopt}},
                      "2026-01-02T03:04:05Z"};
  m["b"] = Peer{"linux", "", {}, "2026-01-01T00:00:00Z"};
  const std::string text = peers_json(m);
  // The 77 characters end inside "updated_at". They show that "b" is written before "work pc",
  // although it was added later, and that an empty lan stays on one line.
  EXPECT_EQ(text.substr(0, 77),
            "{\n  \"b\": {\n    \"os\": \"linux\",\n    \"tailnet_ip\": \"\",\n    \"lan\": [],\n    \"updat");
  drt::TempDir dir;
  drt::write_file(dir.path() / "peers.json", text);
  EXPECT_EQ(drt::python_compact(dir.path() / "peers.json"), j8::json::to_json(m));
  EXPECT_EQ(drt::jq_compact(dir.path() / "peers.json"), j8::json::to_json(m));
  // Python indents by four spaces where peers_json uses two, so reading its output shows that the
  // reader doesn't depend on our own layout.
  drt::write_file(dir.path() / "py.json", drt::python_indented(dir.path() / "peers.json"));
  EXPECT_EQ(read_peers(drt::read_file(dir.path() / "py.json")), m);
}

boost::json::value lan_entry(int i) {
  return boost::json::object{{"ip", "10.0.0." + std::to_string(i)}, {"mac", nullptr}, {"iface", "eth0"}};
}

TEST(Peers, PeerFromInfoReply) {
  boost::json::array lan;
  lan.push_back(boost::json::object{{"ip", 7}});  // no text ip: counted, not kept
  lan.push_back(boost::json::object{{"ip", "bad"}});  // no iface: kept with an empty one
  // With the two odd entries before them these make 22, more than the limit allows.
  for (int i = 0; i < 20; ++i) lan.push_back(lan_entry(i));
  boost::json::value reply = boost::json::object{{"os", "linux"}, {"tailnet_ip", 5}, {"lan", lan}};
  auto peer = peer_from_info(reply, "2026-01-02T03:04:05Z");
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(peer->os, "linux");
  EXPECT_EQ(peer->tailnet_ip, "");
  ASSERT_EQ(peer->lan.size(), kMaxPeerLanEntries - 1);
  EXPECT_EQ(peer->lan.front().ip, "bad");
  EXPECT_EQ(peer->lan.front().iface, "");
  EXPECT_EQ(peer->lan.back().ip, "10.0.0.13");
  EXPECT_EQ(peer->updated_at, "2026-01-02T03:04:05Z");

  // A reply without a lan array gives no peer at all, whereas the wrongly typed tailnet_ip above
  // only became empty text.
  EXPECT_EQ(peer_from_info(boost::json::object{{"os", "linux"}}, "t"), std::nullopt);
  EXPECT_EQ(peer_from_info(boost::json::object{{"lan", boost::json::object{}}}, "t"), std::nullopt);
  EXPECT_EQ(peer_from_info(boost::json::array{}, "t"), std::nullopt);
}

TEST(LanEntry, LenientReadingOfAnotherDevicesAnswer) {
  struct Case {
    const char* json;
    bool present;
    std::optional<std::uint8_t> prefix;
    std::optional<std::string> mac;
  };
  // A prefix above 32 is lowered to 32, even at the largest 64-bit value, which must not wrap on
  // its way into 8 bits. Negative, fractional or quoted numbers are dropped but the entry stays.
  // The number 2.4e1 equals 24, yet its exponent makes the parser store it as a double, so it is
  // dropped too. Only a text ip is essential.
  const Case cases[] = {
      {R"({"ip":"192.168.1.2","iface":"eth0","prefix":24,"mac":"aa"})", true, 24, "aa"},
      {R"({"ip":"x","prefix":33})", true, 32, std::nullopt},
      {R"({"ip":"x","prefix":-1})", true, std::nullopt, std::nullopt},
      {R"({"ip":"x","prefix":24.5})", true, std::nullopt, std::nullopt},
      {R"({"ip":"x","prefix":2.4e1})", true, std::nullopt, std::nullopt},
      {R"({"ip":"x","prefix":"24"})", true, std::nullopt, std::nullopt},
      {R"({"ip":"x","prefix":0})", true, 0, std::nullopt},
      {R"({"ip":"x","prefix":18446744073709551615})", true, 32, std::nullopt},
      {R"({"ip":"x","mac":5})", true, std::nullopt, std::nullopt},
      {R"({"mac":"aa"})", false, std::nullopt, std::nullopt},
      {R"(12)", false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = lan_entry_from_json(boost::json::parse(c.json));
    ASSERT_EQ(got.has_value(), c.present);
    if (!got) continue;
    EXPECT_EQ(got->prefix, c.prefix);
    EXPECT_EQ(got->mac, c.mac);
  }
  EXPECT_EQ(lan_entry_from_json(boost::json::parse(R"({"ip":"1.2.3.4"})"))->iface, "");
}

TEST(Peers, PutPeer) {
  PeerMap m;
  Peer p{"linux", "100.64.0.1", {}, "t1"};
  EXPECT_TRUE(put_peer(m, "a", p));
  Peer same = p;
  same.updated_at = "t2";
  // A peer that differs only in updated_at counts as unchanged: the call returns false and the old
  // time "t1" stays. The stored time therefore tells when the content last changed, not when the
  // peer was last heard from.
  EXPECT_FALSE(put_peer(m, "a", same));
  EXPECT_EQ(m.at("a").updated_at, "t1");
  Peer moved = p;
  moved.tailnet_ip = "100.64.0.2";
  moved.updated_at = "t3";
  EXPECT_TRUE(put_peer(m, "a", moved));
  EXPECT_EQ(m.at("a").updated_at, "t3");

  PeerMap full;
  // Fills the map to its limit. A new name is then refused without pushing out an old one, but a
  // name already present, such as "d7", can still be updated because the size stays the same.
  for (std::size_t i = 0; i < kMaxPeers; ++i) full["d" + std::to_string(i)] = p;
  EXPECT_FALSE(put_peer(full, "new", p));
  EXPECT_EQ(full.size(), kMaxPeers);
  EXPECT_EQ(full.count("new"), 0u);
  Peer changed = p;
  changed.lan.push_back({"10.0.0.1", std::nullopt, "eth0", std::nullopt});
  changed.updated_at = "t9";
  EXPECT_TRUE(put_peer(full, "d7", changed));
  EXPECT_EQ(full.at("d7").updated_at, "t9");
}

TEST(Joined, Reads) {
  // These go through a parsed value, so the failure texts carry no line or column. Trust names are
  // matched by exact case, and a repeated machine name keeps its last entry.
  const Case cases[] = {
      {R"({"pc":{"stable_id":"s","approver_fingerprint":"f","trust":"full"}})",
       R"({"pc":{"stable_id":"s","approver_fingerprint":"f","trust":"full"}})"},
      {R"({"pc":{"stable_id":"s","approver_fingerprint":"f","trust":{"ask":null}}})",
       R"({"pc":{"stable_id":"s","approver_fingerprint":"f","trust":"ask"}})"},
      {R"({"pc":{"stable_id":"s","approver_fingerprint":"f","trust":"Full"}})",
       "unknown variant `Full`, expected `full` or `ask`"},
      {R"({"pc":{"stable_id":"1","approver_fingerprint":"f","trust":"ask"},)"
       R"("pc":{"stable_id":"2","approver_fingerprint":"f","trust":"ask"}})",
       R"({"pc":{"stable_id":"2","approver_fingerprint":"f","trust":"ask"}})"},
      {R"({"b":["s","f","ask"],"a":["s","f","full"]})",
       R"({"a":{"stable_id":"s","approver_fingerprint":"f","trust":"full"},)"
       R"("b":{"stable_id":"s","approver_fingerprint":"f","trust":"ask"}})"},
      {"[]", "invalid type: sequence, expected a map"},
      {"null", "invalid type: null, expected a map"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      // Written with joined_json instead of the shared outcome helper, so this also checks that
      // writer, including the sorted names.
      got = joined_json(j8::json::from_value<JoinedMap>(j8::json::parse_value(c.text)));
    } catch (const j8::json::ReadError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

TEST(MachineConfig, ReadsAndWrites) {
  // All members have defaults, so an empty array is as good as an empty object. An absent
  // cursor_color and a false connect_only are left out when written, while auto_update is written
  // even at its default. Null is accepted for cursor_color but not for auto_update.
  const Case cases[] = {
      {"{}", R"({"auto_update":true})"},
      {"[]", R"({"auto_update":true})"},
      {"[false]", R"({"auto_update":false})"},
      {R"([true,"#ff0000",true])", R"({"auto_update":true,"cursor_color":"#ff0000","connect_only":true})"},
      {R"({"cursor_color":null,"connect_only":false,"other":1})", R"({"auto_update":true})"},
      {R"({"auto_update":"false"})", "invalid type: string \"false\", expected a boolean at line 1 column 22"},
      {R"({"auto_update":null})", "invalid type: null, expected a boolean at line 1 column 19"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_outcome<MachineConfig>(c.text), c.expected) << c.text;
  // an unreadable file keeps automatic updates on
  EXPECT_TRUE(machine_config_or_default(std::string(R"({"auto_update":"false"})")).auto_update);
  // A file that reads correctly and says false must still switch updates off; the fallback applies
  // only when reading fails.
  EXPECT_FALSE(machine_config_or_default(std::string(R"({"auto_update":false})")).auto_update);
  EXPECT_EQ(machine_config_or_default(std::nullopt), MachineConfig{});
  EXPECT_EQ(machine_config_json(MachineConfig{false, "blue", true}),
            "{\n  \"auto_update\": false,\n  \"cursor_color\": \"blue\",\n  \"connect_only\": true\n}");
}

}  // namespace
