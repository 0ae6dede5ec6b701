#include "base/device_records/tailnet_status.hpp"

#include <gtest/gtest.h>

#include "base/device_records/tests/outcome.hpp"

namespace {

using namespace j8::device_records;

template <class F>
std::string outcome(F&& read) {
  try {
    return j8::json::to_json(read());
  } catch (const j8::json::ReadError& e) {
    return e.what();
  }
}

std::string status(std::string_view text) {
  return outcome([&] { return Status::from_json(text); });
}

constexpr std::string_view kEmpty = R"({"BackendState":"","Self":null,"Peer":{},"User":{}})";

TEST(TailnetStatus, DefaultsAndNulls) {
  const drt::Case cases[] = {
      {"{}", std::string(kEmpty)},
      {R"({"BackendState":null,"Self":null,"Peer":null,"User":null})", std::string(kEmpty)},
      {R"(["Running"])", R"({"BackendState":"Running","Self":null,"Peer":{},"User":{}})"},
      {"[]", std::string(kEmpty)},
      {R"({"backendstate":"Running","self":{}})", std::string(kEmpty)},
      {R"({"Version":"1.2","Health":[{"x":[1]}],"MagicDNSSuffix":"ts.net","CurrentTailnet":{"Name":"a"}})",
       std::string(kEmpty)},
  };
  for (const auto& c : cases) EXPECT_EQ(status(c.text), c.expected) << c.text;
}

TEST(TailnetStatus, PeerNullMembersTakeDefaults) {
  Status s = Status::from_json(
      R"({"Peer":{"nodekey:1":{"HostName":"box","TailscaleIPs":null,"Tags":null,"UserID":null,"Online":null}}})");
  ASSERT_EQ(s.Peer.size(), 1u);
  const PeerStatus& p = s.Peer.at("nodekey:1");
  EXPECT_EQ(p.HostName, "box");
  EXPECT_TRUE(p.TailscaleIPs.empty());
  EXPECT_TRUE(p.Tags.empty());
  EXPECT_EQ(p.UserID, 0);
  EXPECT_FALSE(p.Online);
}

TEST(TailnetStatus, Failures) {
  const drt::Case cases[] = {
      {R"({"Self":{"TailscaleIPs":["100.64.0.1",null]}})",
       "invalid type: null, expected a string at line 1 column 42"},
      {R"({"Peer":{"k":null}})", "invalid type: null, expected struct PeerStatus at line 1 column 17"},
      {R"({"Self":{"UserID":12.0}})", "invalid type: floating point `12.0`, expected i64 at line 1 column 22"},
      {R"({"Self":{"UserID":1e3}})", "invalid type: floating point `1000.0`, expected i64 at line 1 column 21"},
      {R"({"Self":{"Online":"true"}})", "invalid type: string \"true\", expected a boolean at line 1 column 24"},
      {R"({"Self":{},"Self":{}})", "duplicate field `Self` at line 1 column 17"},
      {R"({"Peer":[]})", "invalid type: sequence, expected a map at line 1 column 8"},
      {R"({"Peer":{"k":"x"}})", "invalid type: string \"x\", expected struct PeerStatus at line 1 column 16"},
      {R"({} {})", "trailing characters at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"null", "invalid type: null, expected struct Status at line 1 column 4"},
      {R"(["a",null,{},{},1])", "trailing characters at line 1 column 17"},
  };
  for (const auto& c : cases) EXPECT_EQ(status(c.text), c.expected) << c.text;
}

TEST(TailnetStatus, RealAnswerShape) {
  Status s = Status::from_json(R"({
  "Version": "1.76.1",
  "BackendState": "Running",
  "TailscaleIPs": ["100.101.102.103", "fd7a:115c:a1e0::1"],
  "Self": {
    "ID": "n1", "HostName": "work-pc", "DNSName": "work-pc.tail1234.ts.net.", "OS": "linux",
    "UserID": 12345, "TailscaleIPs": ["fd7a:115c:a1e0::1", "100.101.102.103"], "Online": true,
    "Relay": "fra", "CurAddr": "", "PeerRelay": "", "Capabilities": ["a"]
  },
  "Peer": {
    "nodekey:aa": {"HostName": "laptop", "DNSName": "..", "UserID": -5, "Online": false,
                   "CurAddr": "192.168.1.4:41641", "Tags": ["tag:server"]},
    "nodekey:aa": {"HostName": "laptop2", "DNSName": "laptop.tail1234.ts.net."}
  },
  "User": {"12345": {"ID": 12345, "LoginName": "a@example.com", "DisplayName": "A", "ProfilePicURL": ""}}
})");
  ASSERT_TRUE(s.Self.has_value());
  EXPECT_EQ(s.BackendState, "Running");
  EXPECT_EQ(s.Self->short_name(), "work-pc");
  EXPECT_EQ(s.Self->ipv4(), "100.101.102.103");
  ASSERT_NE(s.owner(*s.Self), nullptr);
  EXPECT_EQ(s.owner(*s.Self)->LoginName, "a@example.com");
  // a key given twice keeps the later entry
  ASSERT_EQ(s.Peer.size(), 1u);
  const PeerStatus& p = s.Peer.at("nodekey:aa");
  EXPECT_EQ(p.HostName, "laptop2");
  EXPECT_EQ(p.short_name(), "laptop");
  EXPECT_EQ(p.ipv4(), std::nullopt);
  EXPECT_EQ(s.owner(p), nullptr);
}

TEST(TailnetStatus, ShortName) {
  struct C {
    std::string dns, host, expected;
  };
  const C cases[] = {
      {"a.b.c.", "h", "a"}, {"a...", "h", "a"}, {"", "h", "h"}, {".", "h", "h"}, {".x.", "h", "h"}, {"solo", "h", "solo"},
  };
  for (const auto& c : cases) {
    PeerStatus p;
    p.DNSName = c.dns;
    p.HostName = c.host;
    EXPECT_EQ(p.short_name(), c.expected) << c.dns;
  }
}

TEST(TailnetStatus, FirstIpv4) {
  struct C {
    std::vector<std::string> ips;
    std::optional<std::string> expected;
  };
  const C cases[] = {
      {{"fd7a::1", "100.64.0.1x", "100.64.0.2"}, "100.64.0.2"},
      {{"100.64.0.3", "100.64.0.2"}, "100.64.0.3"},
      {{"fd7a::1", "::ffff:100.64.0.4"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    PeerStatus p;
    p.TailscaleIPs = c.ips;
    EXPECT_EQ(p.ipv4(), c.expected) << ::testing::PrintToString(c.ips);
  }
}

TEST(TailnetStatus, NegativeUserId) {
  EXPECT_EQ(PeerStatus::from_json(R"({"UserID":-5})").UserID, -5);
}

std::string whois(std::string_view text) {
  return outcome([&] { return Whois::from_json(text); });
}

TEST(Whois, TextAndValueReadersAgree) {
  const drt::Case cases[] = {
      {R"({"Node":null})", R"({"Node":null,"UserProfile":null})"},
      {R"({"Node":{"Name":"pc.ts.net.","ComputedName":"pc","Tags":null,"StableID":"local-loopback","Key":"x"},)"
       R"("UserProfile":{"ID":7,"LoginName":"tagged-devices"},"CapMap":{}})",
       R"({"Node":{"Name":"pc.ts.net.","ComputedName":"pc","Tags":[],"StableID":"local-loopback"},)"
       R"("UserProfile":{"ID":7,"LoginName":"tagged-devices","DisplayName":""}})"},
      {R"([{"Name":"n"}])", R"({"Node":{"Name":"n","ComputedName":"","Tags":[],"StableID":""},"UserProfile":null})"},
      {R"({"Node":{"Tags":[1]}})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    std::string text = whois(c.text);
    EXPECT_EQ(text.substr(0, c.expected.size()), c.expected) << c.text;
    std::string value = outcome([&] { return Whois::from_value(j8::json::parse_value(c.text)); });
    EXPECT_EQ(value, c.expected) << c.text;
  }
  // an array form longer than the record fails both ways
  EXPECT_EQ(whois("[null,null,null]"), "trailing characters at line 1 column 12");
  EXPECT_EQ(outcome([&] { return Whois::from_value(j8::json::parse_value("[null,null,null]")); }),
            "invalid length 3, expected fewer elements in array");
  // the value reader sees the later of two equal members
  EXPECT_EQ(Whois::from_value(j8::json::parse_value(R"({"Node":{},"Node":{"Name":"b"}})")).Node->Name, "b");
  EXPECT_EQ(whois(R"({"Node":{},"Node":{"Name":"b"}})"), "duplicate field `Node` at line 1 column 17");
}

TEST(Whois, NestedReaders) {
  EXPECT_EQ(UserProfile::from_value(j8::json::parse_value(R"([3,"l"])")), (UserProfile{3, "l", ""}));
  EXPECT_EQ(UserProfile::from_json(R"({"DisplayName":null})"), UserProfile{});
  EXPECT_EQ(WhoisNode::from_json(R"({"Tags":["tag:a"]})").Tags, std::vector<std::string>{"tag:a"});
  EXPECT_EQ(WhoisNode::from_value(j8::json::parse_value(R"({"StableID":"s"})")).StableID, "s");
}

TEST(Whois, NameLoginAndStableId) {
  struct C {
    std::string text, node_name, login, stable_id;
  };
  const C cases[] = {
      {R"({"Node":{"Name":"desk.tail.ts.net.","ComputedName":"","StableID":"n1"},"UserProfile":{"LoginName":"a@x"}})",
       "desk.tail.ts.net", "a@x", "n1"},
      {R"({"Node":{"Name":"desk.tail.ts.net.","ComputedName":"Desk"}})", "Desk", "", ""},
      {R"({"Node":{"Name":"desk..."}})", "desk", "", ""},
      {R"({"UserProfile":{"LoginName":"a@x"}})", "", "a@x", ""},
      {R"({})", "", "", ""},
  };
  for (const auto& c : cases) {
    Whois w = Whois::from_json(c.text);
    EXPECT_EQ(w.node_name(), c.node_name) << c.text;
    EXPECT_EQ(w.login(), c.login) << c.text;
    EXPECT_EQ(w.stable_id(), c.stable_id) << c.text;
  }
}

}  // namespace
