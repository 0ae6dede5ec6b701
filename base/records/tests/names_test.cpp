/*
 * Checks how enum names are read from JSON and written back. A case goes through a helper that
 * gives either the rewritten JSON or an "error: " text, so one string comparison covers both
 * results. One helper works on the raw text, the other on a parsed tree, and some cases run
 * through both because the two must agree. The rest pins the order of map keys and the members of
 * a pending approval.
 */
#include <gtest/gtest.h>

#include "base/records/account_names.hpp"
#include "base/records/policy_names.hpp"
#include "base/records/tests/helpers.hpp"

namespace j8::records {
namespace {

using testing::outcome;
using testing::tree_outcome;

// The input is a view of a literal; the expected text owns its storage because some cases build it
// by concatenation.
struct NamesCase {
  std::string_view in;
  std::string out;
};

TEST(PolicyNames, ScopeAndMode) {
  // Names in the refusal must match this list in both spelling and order.
  constexpr std::string_view kModes = "expected one of `allow`, `ask`, `deny`, `local-only`";
  const NamesCase cases[] = {
      {R"("local-only")", R"("local-only")"},
      {R"({"deny":null})", R"("deny")"},
      {R"("Allow")", "error: unknown variant `Allow`, " + std::string(kModes)},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<Mode>(c.in), c.out) << c.in;
  // The map form needs exactly one key with a null value. Zero keys and two keys give the same
  // refusal, while `{"deny":1}` gets past the key and fails on its value.
  const NamesCase tree_cases[] = {
      {R"({"deny":null})", R"("deny")"},
      {R"({"deny":1})", "error: invalid type: integer `1`, expected unit"},
      {"{}", "error: invalid value: map, expected map with a single key"},
      {R"({"allow":null,"deny":null})", "error: invalid value: map, expected map with a single key"},
      {"3", "error: invalid type: integer `3`, expected string or map"},
  };
  for (const auto& c : tree_cases) EXPECT_EQ(tree_outcome<Mode>(c.in), c.out) << c.in;
  // Diagnostic names are a separate spelling from the JSON ones: `local-only` is LocalOnly here
  // and `files_write` is FilesWrite.
  const std::pair<std::string_view, std::string_view> diagnostic_cases[] = {
      {diagnostic_name(Scope::view), "View"},          {diagnostic_name(Scope::files_write), "FilesWrite"},
      {diagnostic_name(Scope::admin), "Admin"},        {diagnostic_name(Mode::allow), "Allow"},
      {diagnostic_name(Mode::local_only), "LocalOnly"},
  };
  for (const auto& [got, want] : diagnostic_cases) EXPECT_EQ(got, want);
}

// Scope maps are written in Scope order, whatever the insertion order;
// caller maps in byte order of the names.
TEST(PolicyNames, ScopeMaps) {
  using ScopeMap = std::map<Scope, Mode>;
  // Inserted out of order on purpose. std::map sorts by enumerator value, so moving an enumerator
  // of Scope would change the written bytes.
  ScopeMap defaults{{Scope::admin, Mode::deny}, {Scope::view, Mode::allow}, {Scope::files_write, Mode::ask}};
  EXPECT_EQ(json::to_json(defaults), R"({"view":"allow","files_write":"ask","admin":"deny"})");
  EXPECT_EQ(json::write_compact(json::to_value(defaults)), R"({"view":"allow","files_write":"ask","admin":"deny"})");
  // "Desk" comes first because capital D (0x44) sorts below small l (0x6C).
  std::map<std::string, ScopeMap> callers{{"laptop", {{Scope::run, Mode::ask}}}, {"Desk", {{Scope::files, Mode::local_only}}}};
  EXPECT_EQ(json::to_json(callers), R"({"Desk":{"files":"local-only"},"laptop":{"run":"ask"}})");
  EXPECT_EQ(json::to_json(std::map<std::string, ScopeMap>{}), "{}");
  EXPECT_EQ(tree_outcome<ScopeMap>(R"({"nope":"allow"})"),
            "error: unknown variant `nope`, expected one of `view`, `observe`, `files`, `files_write`, `run`, "
            "`control`, `agents`, `admin`");
  // With a repeated name the later value wins in a tree, so deny gives way to ask. The map form of
  // a mode also works as a map value.
  EXPECT_EQ(tree_outcome<ScopeMap>(R"({"run":"deny","run":{"ask":null}})"), R"({"run":"ask"})");
}

TEST(PolicyNames, PendingApproval) {
  // The requester device is unset, so its member is left out entirely instead of being written as
  // null. Once set, it must appear between the requester kind and the scope.
  PendingApproval a{"6f1c", "laptop (ana)", "node:laptop", "device", std::nullopt, Scope::files_write,
                    "/v1/files/put", "write a file", "path=/tmp/x", "2024-05-01T12:00:00.000Z",
                    "2024-05-01T12:01:00.000Z"};
  EXPECT_EQ(json::to_json(a),
            R"~({"id":"6f1c","caller":"laptop (ana)","caller_key":"node:laptop","requester_kind":"device","scope":"files_write","endpoint":"/v1/files/put","summary":"write a file","detail":"path=/tmp/x","created_at":"2024-05-01T12:00:00.000Z","expires_at":"2024-05-01T12:01:00.000Z"})~");
  a.requester_device = "phone";
  EXPECT_NE(json::to_json(a).find(R"("requester_kind":"device","requester_device":"phone","scope")"),
            std::string::npos);
}

TEST(AccountNames, Spellings) {
  // `subscription` is accepted on reading only; the written form is `subscription_login`, so
  // reading and rewriting changes the text.
  const NamesCase auth_cases[] = {
      {R"("subscription")", R"("subscription_login")"},
      {R"("subscription_login")", R"("subscription_login")"},
      {R"({"subscription":null})", R"("subscription_login")"},
      {R"("oauth")",
       "error: unknown variant `oauth`, expected one of `subscription`, `subscription_login`, `api_key`, `cloud_profile`"},
  };
  for (const auto& c : auth_cases) {
    EXPECT_EQ(outcome<Auth>(c.in), c.out) << c.in;
    EXPECT_EQ(tree_outcome<Auth>(c.in), c.out) << c.in;
  }
  const NamesCase provider_cases[] = {
      {R"("aws-bedrock")", R"("aws-bedrock")"},
      {R"("gcp_vertex")",
       "error: unknown variant `gcp_vertex`, expected one of `anthropic`, `openai`, `google`, `openrouter`, "
       "`aws-bedrock`, `gcp-vertex`, `custom`"},
  };
  for (const auto& c : provider_cases) EXPECT_EQ(outcome<Provider>(c.in), c.out) << c.in;
  const NamesCase tool_cases[] = {
      {R"("Claude")", "error: unknown variant `Claude`, expected one of `claude`, `codex`, `gemini`, `any`"},
      {R"({"any":null})", R"("any")"},
      {R"({"any":true})", "error: invalid type: boolean `true`, expected unit"},
  };
  for (const auto& c : tool_cases) EXPECT_EQ(tree_outcome<AcctTool>(c.in), c.out) << c.in;
  EXPECT_EQ(json::to_json_pretty(std::vector<Auth>{Auth::subscription_login}), "[\n  \"subscription_login\"\n]");
}

}  // namespace
}  // namespace j8::records
