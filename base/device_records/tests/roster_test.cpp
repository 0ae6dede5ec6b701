#include "base/device_records/roster.hpp"

#include <gtest/gtest.h>

#include "base/device_records/tests/outcome.hpp"

namespace {

using namespace j8::device_records;
using drt::Case;

constexpr std::string_view kDevice =
    R"({"id":"D","name":"n","x_pub":"X","x_seq":1,"x_sig":"S","status":"approved"})";

std::string list(std::string_view members) { return "{" + std::string(members) + "}"; }

TEST(DeviceList, Reads) {
  DeviceList only = read_device_list(j8::json::parse_value(R"({"devices":[]})"));
  EXPECT_EQ(only.account, std::nullopt);
  EXPECT_EQ(only.self, "");
  EXPECT_EQ(only.root, std::nullopt);
  EXPECT_TRUE(only.devices.empty());
  EXPECT_TRUE(only.delegations.empty());

  DeviceList full = read_device_list(j8::json::parse_value(
      list(std::string(R"("account":"ACC","self":"D","root":"ROOT","devices":[)") + std::string(kDevice) +
           R"(],"delegations":[["ACC","DEL","SIG"]],"roster_statement":{"account":"x"})")));
  EXPECT_EQ(full.account, "ACC");
  ASSERT_EQ(full.devices.size(), 1u);
  EXPECT_EQ(full.devices[0].id, "D");
  EXPECT_EQ(full.delegations, (std::vector<Delegation>{{"ACC", "DEL", "SIG"}}));
}

TEST(DeviceList, Failures) {
  const Case cases[] = {
      {R"({"devices":null})", "invalid type: null, expected a sequence"},
      {R"({"self":"D"})", "missing field `devices`"},
      {R"({"devices":[],"delegations":null})", "invalid type: null, expected a sequence"},
      {R"({"devices":[],"delegations":[{"account":"A","delegate":"D"}]})", "missing field `sig`"},
      {R"([null,"",null,[]])", R"({"account":null,"self":"","root":null,"devices":[],"delegations":[]})"},
      {R"([null,"",null,[],[]])", R"({"account":null,"self":"","root":null,"devices":[],"delegations":[]})"},
      {R"([null,"",null])", "invalid length 3, expected struct DeviceList with 5 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct DeviceList"},
  };
  for (const auto& c : cases) EXPECT_EQ(drt::value_outcome<DeviceList>(c.text), c.expected) << c.text;
}

constexpr std::string_view kHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(RosterStatement, ReadsFromValueAndText) {
  const std::string base = std::string(R"("account":"ACC","epoch":2,"list_hash":")") + std::string(kHash) +
                           R"(","ts":5,"sig":"SIG")";
  const std::string no_by = std::string(R"({"account":"ACC","epoch":2,"list_hash":")") + std::string(kHash) +
                            R"(","ts":5,"sig":"SIG"})";
  const std::string with_by = no_by.substr(0, no_by.size() - 1) + R"(,"by":"DEL"})";
  struct C {
    std::string text;
    std::string expected;
  };
  const C cases[] = {
      {"{" + base + "}", no_by},
      {"{" + base + R"(,"by":null})", no_by},
      {"{" + base + R"(,"by":"DEL","extra":[{"deep":[1]}]})", with_by},
      {"{" + base + R"(,"by":"DEL"})", with_by},
      {R"({"account":"A","epoch":-1,"list_hash":"h","ts":0,"sig":"s"})", "invalid value: integer `-1`, expected u64"},
      {R"({"account":"A","epoch":1.5,"list_hash":"h","ts":0,"sig":"s"})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"account":"A","epoch":18446744073709551615,"list_hash":"h","ts":-3,"sig":"s"})",
       R"({"account":"A","epoch":18446744073709551615,"list_hash":"h","ts":-3,"sig":"s"})"},
      {R"({"account":"A","epoch":1,"list_hash":"h","ts":0})", "missing field `sig`"},
      {R"({"epoch":1,"ts":0})", "missing field `account`"},
      {R"(["A",1,"h",0,"s"])", R"({"account":"A","epoch":1,"list_hash":"h","ts":0,"sig":"s"})"},
      {R"(["A",1,"h",0,"s",null])", R"({"account":"A","epoch":1,"list_hash":"h","ts":0,"sig":"s"})"},
      {R"(["A",1,"h",0,"s","B"])", R"({"account":"A","epoch":1,"list_hash":"h","ts":0,"sig":"s","by":"B"})"},
      {R"(["A",1,"h",0])", "invalid length 4, expected struct RosterStatement with 6 elements"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(drt::value_outcome<RosterStatement>(c.text), c.expected) << c.text;
    // the text reader agrees, apart from the position it adds to failures
    std::string text = drt::text_outcome<RosterStatement>(c.text);
    EXPECT_EQ(text.substr(0, c.expected.size()), c.expected) << c.text;
  }
}

TEST(RosterStatement, TextReaderRefusesAMemberGivenTwice) {
  constexpr std::string_view text = R"({"account":"A","epoch":1,"account":"B","list_hash":"h","ts":0,"sig":"s"})";
  EXPECT_EQ(drt::text_outcome<RosterStatement>(text), "duplicate field `account` at line 1 column 34");
  EXPECT_EQ(read_roster_statement(j8::json::parse_value(text)).account, "B");
  const Case failures[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  7", "invalid type: integer `7`, expected struct RosterStatement at line 1 column 3"},
      {R"(["A",1,"h",0,"s",null,1])", "trailing characters at line 1 column 23"},
      {R"({"account":"A")", "EOF while parsing an object at line 1 column 14"},
  };
  for (const auto& c : failures) EXPECT_EQ(drt::text_outcome<RosterStatement>(c.text), c.expected) << c.text;
}

TEST(RosterStatement, WriterLeavesByOutWhenAbsent) {
  RosterStatement s{"ACC", 18446744073709551615ull, std::string(kHash), -1, "SIG", std::nullopt};
  std::string text = j8::json::to_json(s);
  EXPECT_EQ(text, std::string(R"({"account":"ACC","epoch":18446744073709551615,"list_hash":")") +
                      std::string(kHash) + R"(","ts":-1,"sig":"SIG"})");
  EXPECT_EQ(roster_statement_value(s).as_object().size(), 5u);
  EXPECT_EQ(read_roster_statement(std::string_view(text)), s);
  EXPECT_EQ(read_roster_statement(roster_statement_value(s)), s);

  s.by = "DEL";
  auto v = roster_statement_value(s);
  ASSERT_EQ(v.as_object().size(), 6u);
  EXPECT_EQ((v.as_object().end() - 1)->key(), "by");
  EXPECT_TRUE(v.as_object().at("epoch").is_uint64());
  EXPECT_TRUE(v.as_object().at("ts").is_int64());
  EXPECT_EQ(read_roster_statement(std::string_view(j8::json::to_json(s))), s);
  EXPECT_EQ(read_roster_statement(v), s);
}

TEST(RosterHash, Inputs) {
  DeviceList l = read_device_list(j8::json::parse_value(
      R"({"devices":[{"id":"B","name":"n","x_pub":"X","x_seq":1,"x_sig":"S","status":"revoked"},)"
      R"(["A","n","","X",1,"S","approved"]]})"));
  EXPECT_EQ(roster_hash_inputs(l), (std::vector<std::pair<std::string, std::string>>{{"B", "revoked"}, {"A", "approved"}}));
}

TEST(CloudKeys, Reads) {
  const Case cases[] = {
      {R"({"ed_pub":"E","x_pub":"X","x_seq":1,"x_sig":"S","name":"V8 Edizu"})",
       R"({"ed_pub":"E","x_pub":"X","x_seq":1,"x_sig":"S","name":"V8 Edizu","os":""})"},
      {R"({"ed_pub":"E","x_pub":"X","x_seq":1,"x_sig":"S"})", "missing field `name`"},
      {R"({"ed_pub":"E","x_pub":"X","x_seq":4294967296,"x_sig":"S","name":"n"})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"(["E","X",1,"S","n"])", R"({"ed_pub":"E","x_pub":"X","x_seq":1,"x_sig":"S","name":"n","os":""})"},
      {R"(["E","X",1,"S","n","linux"])", R"({"ed_pub":"E","x_pub":"X","x_seq":1,"x_sig":"S","name":"n","os":"linux"})"},
      {R"(["E","X",1,"S"])", "invalid length 4, expected struct CloudKeys with 6 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(drt::value_outcome<CloudKeys>(c.text), c.expected) << c.text;
}

}  // namespace
