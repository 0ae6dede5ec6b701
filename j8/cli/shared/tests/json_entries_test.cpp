#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "j8/cli/shared/json_entries.hpp"

namespace j8::cli {
namespace {

boost::json::value J(std::string_view s) { return boost::json::parse(s); }

TEST(JsonEntries, DoctorChecks) {
  auto report = J(R"({"checks":[
      {"id":"a","label":"A","status":"ok"},
      {"id":"b","label":"B","status":"OK","detail":"d","fix":"f"},
      {"id":"c","label":"C","status":1},
      {"id":"d","status":"warn"},
      {"id":"e","label":null,"status":"warn"},
      "text", 7,
      {"id":"f","label":"F","status":"fail","detail":5},
      {"id":"g","label":"G","status":"unknown"},
      {"id":"h","label":"H","status":"warn"}]})");
  auto checks = doctor_checks_from_json(report);
  ASSERT_EQ(checks.size(), 5u);
  EXPECT_EQ(checks[0].id, "a");
  EXPECT_EQ(checks[0].status, records::CheckStatus::ok);
  EXPECT_EQ(checks[0].detail, "");
  EXPECT_EQ(checks[1].status, records::CheckStatus::unknown);  // case-sensitive
  EXPECT_EQ(checks[1].detail, "d");
  EXPECT_EQ(checks[1].fix, "f");
  EXPECT_EQ(checks[2].id, "f");
  EXPECT_EQ(checks[2].status, records::CheckStatus::fail);
  EXPECT_EQ(checks[2].detail, "");
  EXPECT_EQ(checks[3].status, records::CheckStatus::unknown);
  EXPECT_EQ(checks[4].status, records::CheckStatus::warn);
  EXPECT_TRUE(doctor_checks_from_json(J(R"({"checks":{"id":"a"}})")).empty());
  EXPECT_TRUE(doctor_checks_from_json(J(R"({})")).empty());
  EXPECT_TRUE(doctor_checks_from_json(J(R"([])")).empty());
}

TEST(JsonEntries, StreamHostClients) {
  struct Case {
    const char* json;
    std::optional<records::StreamClient> want;
  };
  const Case cases[] = {
      {R"({"uuid":"u","name":"n","enabled":false})", records::StreamClient{"n", "u", false}},
      {R"({"uuid":"u","enabled":null})", records::StreamClient{"", "u", true}},
      {R"({"uuid":"u","enabled":"false"})", records::StreamClient{"", "u", true}},
      {R"({"uuid":"u"})", records::StreamClient{"", "u", true}},
      {R"({"name":"n"})", std::nullopt},
      {R"({"uuid":3})", std::nullopt},
      {R"("u")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = stream_client_from_json(J(c.json));
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->uuid, c.want->uuid);
    EXPECT_EQ(got->name, c.want->name);
    EXPECT_EQ(got->enabled, c.want->enabled);
  }
}

}  // namespace
}  // namespace j8::cli
