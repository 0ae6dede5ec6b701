/*
 * Pins down how a Device is read from a parsed JSON value, in object form and in array form. Most
 * tests build their text with dev, which puts optional members behind a fixed required set, then
 * pass it through parse_value to read_device or to drt::value_outcome. The latter turns success
 * and failure alike into one string to compare. Revocation is also checked when written, and
 * requested_from_part is tested on its own.
 */
#include "base/device_records/device.hpp"

#include <gtest/gtest.h>

#include "base/device_records/tests/outcome.hpp"

namespace {

using namespace j8::device_records;
using drt::Case;

// The members without a default, kept without braces so that dev can append to them. The member os
// is left out on purpose, since it falls back to empty text in the object form.
constexpr std::string_view kRequired =
    R"("id":"DEV","name":"laptop","x_pub":"XPUB","x_seq":3,"x_sig":"XSIG","status":"approved")";

// Takes members without a leading comma, such as "online":true, and adds the comma itself. Empty
// input adds none, because a trailing comma would be invalid JSON. A name already in kRequired
// appears twice in the result.
std::string dev(std::string_view extra) {
  std::string s = "{";
  s += kRequired;
  if (!extra.empty()) s.append(",").append(extra);
  return s + "}";
}

TEST(Device, OnlyRequiredMembersTakeDefaults) {
  Device d = read_device(j8::json::parse_value(dev("")));
  EXPECT_EQ(d.id, "DEV");
  EXPECT_EQ(d.os, "");
  EXPECT_EQ(d.x_seq, 3u);
  EXPECT_EQ(d.approver, std::nullopt);
  EXPECT_EQ(d.cert, std::nullopt);
  EXPECT_EQ(d.created, 0);
  EXPECT_EQ(d.last_seen, std::nullopt);
  EXPECT_FALSE(d.online);
  EXPECT_TRUE(d.candidates.empty());
  EXPECT_EQ(d.candidates_ts, std::nullopt);
  EXPECT_EQ(d.candidates_sig, std::nullopt);
  EXPECT_EQ(d.revocation, std::nullopt);
  EXPECT_EQ(d.confirm, std::nullopt);
  EXPECT_EQ(d.enroll, std::nullopt);
}

TEST(Device, FullObject) {
  // The two candidates use different forms, one an object and one an array, to show that both may
  // be mixed in one list. The revocation is given as an array in the order by, ts, sig.
  Device d = read_device(j8::json::parse_value(dev(
      R"("os":"windows","approver":"A","cert":"C","created":-5,"last_seen":7,"online":true,)"
      R"("candidates":[{"kind":"lan","addr":"10.0.0.2:9"},["wan","1.2.3.4:5"]],"candidates_ts":8,)"
      R"("candidates_sig":"CS","revocation":["BY",9,"SIG"],"confirm":{"root":"R","by":"B","mac":"M"},)"
      R"("enroll":{"how":"invite","inner":null,"list":[1,null]})")));
  EXPECT_EQ(d.os, "windows");
  EXPECT_EQ(d.created, -5);
  EXPECT_EQ(d.last_seen, 7);
  EXPECT_TRUE(d.online);
  ASSERT_EQ(d.candidates.size(), 2u);
  EXPECT_EQ(d.candidates[1], (Candidate{"wan", "1.2.3.4:5"}));
  EXPECT_EQ(d.revocation, (Revocation{"BY", 9, "SIG"}));
  EXPECT_EQ(d.confirm, (Confirm{"R", "B", "M"}));
  ASSERT_TRUE(d.enroll.has_value());
  // nulls inside enroll are kept
  EXPECT_EQ(j8::json::write_compact(*d.enroll), R"({"how":"invite","inner":null,"list":[1,null]})");
}

TEST(Device, MemberRules) {
  // The 9 characters replaced are exactly "x_seq":3 with its quotes. The new number, 4294967295,
  // is the largest that fits 32 unsigned bits, and the failure table tries the next one up.
  const std::string x_seq_max = dev("").replace(dev("").find("\"x_seq\":3"), 9, "\"x_seq\":4294967295");
  // The status "weird" is accepted, so the reader takes any text there and callers have to handle
  // values they don't know.
  const Case ok[] = {
      {R"({"id":"DEV","name":"n","x_pub":"X","x_seq":0,"x_sig":"S","status":"weird"})", ""},
      {x_seq_max, ""},
  };
  for (const auto& c : ok) EXPECT_NO_THROW(read_device(j8::json::parse_value(c.text))) << c.text;

  struct Fail {
    std::string text;
    std::string expected;
  };
  // Puts the number in as raw text, so values that no 32-bit variable could hold, such as
  // 4294967296 or -1, reach the reader unchanged.
  auto with_x_seq = [](std::string_view v) {
    return "{" + std::string(R"("id":"DEV","name":"n","x_pub":"X","x_seq":)") + std::string(v) +
           R"(,"x_sig":"S","status":"approved"})";
  };
  // The second text lacks both name and x_sig, and the member declared earlier is the one
  // reported. A whole number written as 1.0 still counts as floating point and is refused. Null is
  // an error for created and candidates, although both may be left out.
  const Fail failures[] = {
      {R"({"id":"DEV","name":"n","x_pub":"X","x_seq":0,"x_sig":"S"})", "missing field `status`"},
      {R"({"id":"DEV","x_pub":"X","x_seq":0,"status":"s"})", "missing field `name`"},
      {with_x_seq("4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {with_x_seq("-1"), "invalid value: integer `-1`, expected u32"},
      {with_x_seq("1.0"), "invalid type: floating point `1.0`, expected u32"},
      {dev(R"("created":null)"), "invalid type: null, expected i64"},
      {dev(R"("candidates":null)"), "invalid type: null, expected a sequence"},
      {dev(R"("candidates":[{"kind":"lan"}])"), "missing field `addr`"},
      {dev(R"("online":1)"), "invalid type: integer `1`, expected a boolean"},
      {dev(R"("online":"true")"), "invalid type: string \"true\", expected a boolean"},
      {dev(R"("revocation":{"by":"B","ts":"9","sig":"S"})"), "invalid type: string \"9\", expected i64"},
      {dev(R"("confirm":"x")"), "invalid type: string \"x\", expected struct Confirm"},
  };
  for (const auto& f : failures) EXPECT_EQ(drt::value_outcome<Device>(f.text), f.expected) << f.text;
}

TEST(Device, NullsReadAsAbsentAndUnknownMembersAreSkipped) {
  // Null equals absence only for the optional members listed here. "Status" with a capital is an
  // unknown name, so its number 5 is skipped instead of failing as a bad status.
  Device d = read_device(j8::json::parse_value(dev(
      R"("last_seen":null,"approver":null,"cert":null,"candidates_ts":null,"candidates_sig":null,)"
      R"("revocation":null,"confirm":null,"enroll":null,"future":{"a":[1,2]},"Status":5)")));
  Device plain = read_device(j8::json::parse_value(dev("")));
  EXPECT_EQ(d, plain);
  EXPECT_EQ(d.candidates, std::vector<Candidate>{});
  EXPECT_TRUE(read_device(j8::json::parse_value(dev(R"("candidates":[])"))).candidates.empty());
}

TEST(Device, EnrollKeepsAnyValue) {
  // Each text is already compact, so writing the value back must give the same bytes. Null is not
  // in the list because a null enroll reads as absent.
  for (std::string_view v : {R"({"a":null})", "[1,2]", R"("text")", "42", "true"}) {
    Device d = read_device(j8::json::parse_value(dev(std::string("\"enroll\":") + std::string(v))));
    ASSERT_TRUE(d.enroll.has_value()) << v;
    EXPECT_EQ(j8::json::write_compact(*d.enroll), v);
  }
}

TEST(Device, ArrayForm) {
  // Positions follow the member order, with os third. The first seven, up to status, must be
  // given, and the other eleven may be cut off at the end, which makes 18 at most. In the last
  // case the missing os shifts everything by one: "X" is taken as os and the number 1 lands where
  // x_pub expects text.
  const Case cases[] = {
      {R"(["DEV","n","","X",1,"S","approved"])", ""},
      {R"(["DEV","n","","X",1,"S","approved",null,null,0,null,false,[],null,null,null,null,{"k":1}])", ""},
      {R"(["DEV","n","","X",1,"S"])", "invalid length 6, expected struct Device with 18 elements"},
      {R"(["DEV","n","","X",1,"S","approved",null,null,0,null,false,[],null,null,null,null,null,1])",
       "invalid length 19, expected fewer elements in array"},
      // os must be given in the array form even though it has a default
      {R"(["DEV","n","X",1,"S","approved"])", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    std::string got = drt::value_outcome<Device>(c.text);
    if (c.expected.empty()) {
      // A successful read comes back as a JSON object, while a failure text starts with a word, so
      // the first character tells them apart.
      EXPECT_EQ(got.front(), '{') << c.text << " -> " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.text;
    }
  }
}

TEST(Device, ListFailsOnFirstBadDevice) {
  // The first device is valid, so the failure belongs to index 1. Path indexes count from zero,
  // which gives [1].candidates[0] for the first candidate of the second device.
  std::string list = "[" + dev("") + "," + dev(R"("candidates":[{"kind":"lan"}])") + "]";
  try {
    j8::json::from_value<std::vector<Device>>(j8::json::parse_value(list));
    FAIL();
  } catch (const j8::json::ReadError& e) {
    EXPECT_EQ(e.message(), "missing field `addr`");
    EXPECT_EQ(e.path(), "[1].candidates[0]");
  }
  EXPECT_EQ(drt::value_outcome<std::vector<Device>>("{}"), "invalid type: map, expected a sequence");
}

TEST(Device, NameGivenTwiceInTextKeepsTheSecond) {
  // kRequired already holds "name":"laptop", so the text has two names. Parsing to a value first
  // keeps the last one, and the reader never sees the duplicate.
  std::string text = dev(R"("name":"second")");
  EXPECT_EQ(read_device(j8::json::parse_value(text)).name, "second");
}

TEST(Revocation, WrittenInOrderAndReadBackInBothForms) {
  Revocation r{"BYKEY", -12, "SIG"};
  EXPECT_EQ(j8::json::to_json(r), R"({"by":"BYKEY","ts":-12,"sig":"SIG"})");
  // Going through a value must keep the same member order as writing the text directly.
  EXPECT_EQ(j8::json::write_compact(j8::json::to_value(r)), R"({"by":"BYKEY","ts":-12,"sig":"SIG"})");
  EXPECT_EQ(j8::json::from_value<Revocation>(j8::json::to_value(r)), r);
  EXPECT_EQ(j8::json::from_value<Revocation>(j8::json::parse_value(R"(["BYKEY",-12,"SIG"])")), r);
}

TEST(Device, RequestedFromParts) {
  auto v = boost::json::parse(R"({"city":"","region":" ","country":"D\u0007E","other":3})");
  const auto* o = &v.get_object();
  EXPECT_EQ(requested_from_part(o, "city"), std::nullopt);
  EXPECT_EQ(requested_from_part(o, "region"), " ");
  EXPECT_EQ(requested_from_part(o, "country"), "D\\u{7}E");
  EXPECT_EQ(requested_from_part(o, "other"), std::nullopt);
  EXPECT_EQ(requested_from_part(o, "missing"), std::nullopt);
  EXPECT_EQ(requested_from_part(nullptr, "city"), std::nullopt);
}

}  // namespace
