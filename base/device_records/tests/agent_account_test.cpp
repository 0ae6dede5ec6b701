/*
 * Checks how agent accounts, usage readings and the accounts file are read from JSON and written
 * back. Most tests are tables: each input goes through value_outcome, and the result must equal
 * either the record's rewritten compact JSON or the exact error text. Small helpers build the
 * inputs and the full written form, so a case spells out only what it varies. The last test writes
 * a sample file and compares it with what Python and jq make of it.
 */
#include "base/device_records/agent_account.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "base/device_records/tests/outcome.hpp"

namespace {

using namespace j8::device_records;
using drt::Case;
using drt::value_outcome;

// The thirteen members after label as an account writes them when none was given, with the
// object's closing brace. It must follow the member order, since cases compare whole strings.
constexpr std::string_view kAll =
    R"("org":null,"workspace":null,"project":null,"base_url":null,"cloud":null,"key_env":null,)"
    R"("base_url_env":null,"config_dir":null,"created_at":"","usage":null,"shared_to":[],"shared_from":null,)"
    R"("adopted":false})";

// Builds an account object from the five members that have to be given; extra is raw member text
// without a leading comma, and empty text adds nothing.
std::string account(std::string_view extra) {
  std::string s = R"({"id":"a1","tool":"claude","provider":"anthropic","auth":"api_key","label":"Work")";
  if (!extra.empty()) s.append(",").append(extra);
  return s + "}";
}

// The head must be an object still open after its last member: the comma is added here and the
// closing brace comes from kAll.
std::string written(std::string_view head) { return std::string(head) + "," + std::string(kAll); }

TEST(Account, Reads) {
  const std::string head = R"({"id":"a1","tool":"claude","provider":"anthropic","auth":"api_key","label":"Work")";
  // The cases fix several rules at once. An unknown member such as kind is skipped, "subscription"
  // is read but written back as "subscription_login", and a variant may also be given as a map
  // with a single key. Null is refused for created_at, shared_to and adopted, although each may be
  // absent. In array form five elements are enough, since the other thirteen take defaults; four
  // are too few and nineteen are one too many. The replace call swaps the ten characters of
  // "org":null for an empty label.
  const Case cases[] = {
      {account(""), written(head)},
      {account(R"("kind":"api_key","created_at":"2026-01-01T00:00:00Z","shared_to":["d1"],"adopted":true)"),
       head + R"(,"org":null,"workspace":null,"project":null,"base_url":null,"cloud":null,"key_env":null,)"
              R"("base_url_env":null,"config_dir":null,"created_at":"2026-01-01T00:00:00Z","usage":null,)"
              R"("shared_to":["d1"],"shared_from":null,"adopted":true})"},
      {R"({"id":"a","tool":"codex","auth":"api_key","label":"l"})", "missing field `provider`"},
      {R"({"id":"a","tool":"codex","provider":"custom","auth":"api_key","label":"l"})",
       written(R"({"id":"a","tool":"codex","provider":"custom","auth":"api_key","label":"l")")},
      {R"({"id":"a","tool":"codex","provider":"azure","auth":"api_key","label":"l"})",
       "unknown variant `azure`, expected one of `anthropic`, `openai`, `google`, `openrouter`, `aws-bedrock`, "
       "`gcp-vertex`, `custom`"},
      {R"({"id":"a","tool":"claude","provider":"anthropic","auth":"subscription","label":"l"})",
       written(R"({"id":"a","tool":"claude","provider":"anthropic","auth":"subscription_login","label":"l")")},
      {R"({"id":"a","tool":{"codex":null},"provider":"openai","auth":"api_key","label":"l"})",
       written(R"({"id":"a","tool":"codex","provider":"openai","auth":"api_key","label":"l")")},
      {R"({"id":"a","tool":{"codex":null,"claude":null},"provider":"openai","auth":"api_key","label":"l"})",
       "invalid value: map, expected map with a single key"},
      {account(R"("created_at":null)"), "invalid type: null, expected a string"},
      {account(R"("shared_to":null)"), "invalid type: null, expected a sequence"},
      {account(R"("shared_to":["d1",2])"), "invalid type: integer `2`, expected a string"},
      {account(R"("adopted":null)"), "invalid type: null, expected a boolean"},
      {account(R"("org":"Acme")"), "invalid type: string \"Acme\", expected struct Label"},
      {account(R"("org":{})"),
       written(head).replace(written(head).find(R"("org":null)"), 10, R"("org":{"label":null,"id":null})")},
      {R"(["a1","claude","anthropic","api_key","Work"])", written(head)},
      {R"(["a1","claude","anthropic","api_key"])", "invalid length 4, expected struct Account with 18 elements"},
      {R"(["a1","claude","anthropic","api_key","Work",null,null,null,null,null,null,null,null,"",null,[],null,false,1])",
       "invalid length 19, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct Account"},
  };
  // Errors are compared as text too, so rewording a reader's message fails here. The input is
  // printed to tell which case failed.
  for (const auto& c : cases) EXPECT_EQ(value_outcome<Account>(c.text), c.expected) << c.text;
}

TEST(UsageObs, Reads) {
  // A window is a pair of a floating-point number and an integer: 80 comes back as 80.0, while 2.5
  // in second place is refused. An absent window reads as null in the object form, but the array
  // form needs all three elements, so ["t"] fails.
  const Case cases[] = {
      {R"({"observed_at":"t"})", R"({"observed_at":"t","five_hour":null,"seven_day":null})"},
      {R"({"observed_at":"t","five_hour":null,"seven_day":[12.5,1700000000]})",
       R"({"observed_at":"t","five_hour":null,"seven_day":[12.5,1700000000]})"},
      {R"({"observed_at":"t","five_hour":[80,-3]})", R"({"observed_at":"t","five_hour":[80.0,-3],"seven_day":null})"},
      {R"({"five_hour":[1,2]})", "missing field `observed_at`"},
      {R"({"observed_at":"t","five_hour":[1]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"observed_at":"t","five_hour":[1,2,3]})", "invalid length 3, expected fewer elements in array"},
      {R"({"observed_at":"t","five_hour":[1,2.5]})", "invalid type: floating point `2.5`, expected i64"},
      {R"({"observed_at":"t","five_hour":{"a":1,"b":2}})", "invalid type: map, expected a tuple of size 2"},
      {R"(["t",null,null])", R"({"observed_at":"t","five_hour":null,"seven_day":null})"},
      {R"(["t"])", "invalid length 1, expected struct UsageObs with 3 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_outcome<UsageObs>(c.text), c.expected) << c.text;
  // JSON has no NaN, so the writer must put null in its place; the pair keeps its second element
  // and the text stays valid JSON.
  UsageObs nan{"t", WindowReading{std::numeric_limits<double>::quiet_NaN(), 1}, std::nullopt};
  EXPECT_EQ(j8::json::to_json(nan), R"({"observed_at":"t","five_hour":[null,1],"seven_day":null})");
}

TEST(Account, AccountAccountsAndLabelsFromValues) {
  // A usage object holding only observed_at still counts as present, with both windows empty,
  // whereas a null usage below reads as none.
  Account a = Account::from_value(j8::json::parse_value(account(R"("usage":{"observed_at":"t"})")));
  ASSERT_TRUE(a.usage.has_value());
  EXPECT_EQ(a.usage->five_hour, std::nullopt);
  EXPECT_EQ(Account::from_value(j8::json::parse_value(account(R"("usage":null)"))).usage, std::nullopt);
  // An empty array is a whole Label, because both of its members may be left out.
  EXPECT_EQ(read_label(j8::json::parse_value("[]")), Label{});
  EXPECT_EQ(read_label(j8::json::parse_value(R"({"label":"Acme","id":"org_1"})")), (Label{"Acme", "org_1"}));
  EXPECT_EQ(read_cloud_profile(j8::json::parse_value(R"(["p","eu-west-1"])")),
            (CloudProfile{"p", "eu-west-1", std::nullopt}));
  // One bad element fails the entire vector. The message names tool, the first required member
  // after id, and not the element's position.
  EXPECT_EQ(value_outcome<std::vector<Account>>("[" + account("") + R"(,{"id":"x"}])"), "missing field `tool`");
}

TEST(Data, Reads) {
  // Every member has a default, so {} and [] read alike, but null does not stand for a default.
  // The version must be an integer from 0 to 4294967295: one more, a negative number or 2.0 is
  // refused. The defaults come back in key order, claude before codex, whatever the input's order.
  const Case cases[] = {
      {"{}", R"({"version":0,"accounts":[],"defaults":{}})"},
      {"[]", R"({"version":0,"accounts":[],"defaults":{}})"},
      {R"({"version":2,"defaults":{"codex":"c1","claude":"a1"}})",
       R"({"version":2,"accounts":[],"defaults":{"claude":"a1","codex":"c1"}})"},
      {R"({"version":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"version":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"version":2.0})", "invalid type: floating point `2.0`, expected u32"},
      {R"({"accounts":null})", "invalid type: null, expected a sequence"},
      {R"({"defaults":null})", "invalid type: null, expected a map"},
      {R"({"defaults":{"claude":5}})", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_outcome<Data>(c.text), c.expected) << c.text;
}

// One account stays mostly at its defaults and the other fills many optional members, including a
// quoted label that needs escaping and a fractional reading. The defaults are listed out of key
// order on purpose of comparison with the written order.
Data sample() {
  Data d;
  d.version = 2;
  Account a;
  a.id = "claude-system";
  a.label = "This machine";
  a.created_at = "2026-01-01T00:00:00.000Z";
  Account b;
  b.id = "b2";
  b.tool = AcctTool::codex;
  b.provider = Provider::aws_bedrock;
  b.auth = Auth::cloud_profile;
  b.label = "Bedrock \"eu\"";
  b.org = Label{"Acme", std::nullopt};
  b.cloud = CloudProfile{"prof", "eu-central-1", std::nullopt};
  b.usage = UsageObs{"2026-01-01T00:00:00.123Z", WindowReading{0.5, 1767225600}, std::nullopt};
  b.shared_to = {"dev1", "dev2"};
  b.adopted = true;
  d.accounts = {a, b};
  d.defaults = {{"codex", "b2"}, {"claude", "claude-system"}};
  return d;
}

TEST(Data, FileWrittenIndentedReadByPythonAndJq) {
  const Data d = sample();
  const std::string text = data_json(d);
  // These forty characters fix the two-space indent and that version comes before accounts.
  EXPECT_EQ(text.substr(0, 40), "{\n  \"version\": 2,\n  \"accounts\": [\n    {\n");
  drt::TempDir dir;
  const auto path = dir.path() / "accounts.json";
  drt::write_file(path, text);
  const std::string compact = j8::json::to_json(d);
  // Both tools keep the member order they read, so equality shows that the indented file holds the
  // same members, order and values as the compact writer's text.
  EXPECT_EQ(drt::python_compact(path), compact);
  EXPECT_EQ(drt::jq_compact(path), compact);
  // Writing by way of a JSON value must give the same bytes as writing the record directly.
  EXPECT_EQ(j8::json::write_compact(j8::json::to_value(d)), compact);
  drt::write_file(dir.path() / "py.json", drt::python_indented(path));
  // The file goes out through Python's own indenting and back through the reader, so loading can't
  // depend on this writer's whitespace.
  EXPECT_EQ(Data::from_value(j8::json::parse_value(drt::read_file(dir.path() / "py.json"))), d);
  EXPECT_EQ(Account::from_value(j8::json::to_value(d.accounts[1])), d.accounts[1]);
}

}  // namespace
