#include "base/device_records/policy.hpp"
#include "base/device_records/import_settings.hpp"

#include <gtest/gtest.h>

#include "base/device_records/tests/outcome.hpp"

namespace {

using namespace j8::device_records;
using drt::Case;
using drt::value_outcome;

TEST(ImportSettings, Reads) {
  constexpr std::string_view all_on =
      R"({"sources":{"claudeCli":true,"claudeDesktop":true,"codex":true,"muse":true,"acp":true},"acpAgents":{},)"
      R"("hiddenProjects":[],"keepPreviews":true,"editors":true,"claudeHistory":true})";
  const Case cases[] = {
      {"{}", std::string(all_on)},
      {"[]", std::string(all_on)},
      {R"({"sources":{"codex":false}})",
       R"({"sources":{"claudeCli":true,"claudeDesktop":true,"codex":false,"muse":true,"acp":true},"acpAgents":{},)"
       R"("hiddenProjects":[],"keepPreviews":true,"editors":true,"claudeHistory":true})"},
      {R"({"acpAgents":{"zed":false,"goose":true},"hiddenProjects":["/tmp"],"keepPreviews":false})",
       R"({"sources":{"claudeCli":true,"claudeDesktop":true,"codex":true,"muse":true,"acp":true},)"
       R"("acpAgents":{"goose":true,"zed":false},"hiddenProjects":["/tmp"],"keepPreviews":false,"editors":true,)"
       R"("claudeHistory":true})"},
      {R"({"sources":null})", "invalid type: null, expected struct SourceSwitches"},
      {R"({"hiddenProjects":null})", "invalid type: null, expected a sequence"},
      {R"({"acpAgents":{"zed":"yes"}})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"sources":{"muse":null}})", "invalid type: null, expected a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_outcome<ImportSettings>(c.text), c.expected) << c.text;
  EXPECT_FALSE(read_source_switches(j8::json::parse_value("[false]")).claude_cli);
  EXPECT_TRUE(read_import_settings(j8::json::parse_value(R"({"editors":true})")).editors);
}

TEST(Policy, Reads) {
  const Case cases[] = {
      {"{}", R"({"version":1,"default":{},"callers":{},"approval_timeout_s":120})"},
      {R"({"default":{"admin":"ask","files":{"deny":null}},"integrity":"tag"})",
       R"({"version":1,"default":{"files":"deny","admin":"ask"},"callers":{},"approval_timeout_s":120})"},
      {R"({"default":{"root":"allow"}})",
       "unknown variant `root`, expected one of `view`, `observe`, `files`, `files_write`, `run`, `control`, "
       "`agents`, `admin`"},
      {R"({"default":{"view":"maybe"}})",
       "unknown variant `maybe`, expected one of `allow`, `ask`, `deny`, `local-only`"},
      {R"({"default":null})", "invalid type: null, expected a map"},
      {R"({"callers":{"x":null}})", "invalid type: null, expected a map"},
      {R"({"version":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"approval_timeout_s":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"([2,{"view":"local-only"}])",
       R"({"version":2,"default":{"view":"local-only"},"callers":{},"approval_timeout_s":120})"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_outcome<Policy>(c.text), c.expected) << c.text;
}

TEST(PolicyUpdate, Reads) {
  const Case cases[] = {
      {"{}", R"({"default":null,"callers":null,"approval_timeout_s":null})"},
      {"[null,null,null]", R"({"default":null,"callers":null,"approval_timeout_s":null})"},
      {"[null,null]", "invalid length 2, expected struct PolicyUpdate with 3 elements"},
      {"[null,null,null,null]", "invalid length 4, expected fewer elements in array"},
      {R"({"approval_timeout_s":-5})", "invalid value: integer `-5`, expected u64"},
      {R"({"approval_timeout_s":12.5})", "invalid type: floating point `12.5`, expected u64"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_outcome<PolicyUpdate>(c.text), c.expected) << c.text;
}

const std::string kKey(64, 'a');

std::string apply_text(const Policy& p, std::string_view update_text, Policy* out = nullptr) {
  try {
    Policy next = apply_update(p, PolicyUpdate::from_value(j8::json::parse_value(update_text)), nullptr);
    if (out) *out = next;
    return "ok";
  } catch (const j8::Error& e) {
    return e.what();
  }
}

TEST(PolicyUpdate, Applies) {
  Policy current;
  current.default_ = {{Scope::view, Mode::allow}, {Scope::files, Mode::ask}, {Scope::admin, Mode::deny}};
  current.callers = {{"connect:" + kKey, {{Scope::run, Mode::deny}}}};
  const Policy before = current;

  Policy next;
  EXPECT_EQ(apply_text(current, "{}", &next), "ok");
  EXPECT_EQ(next, current);
  EXPECT_EQ(apply_text(current, "[null,null,null]", &next), "ok");
  EXPECT_EQ(next, current);

  EXPECT_EQ(apply_text(current, R"({"default":{"files":"deny"}})", &next), "ok");
  EXPECT_EQ(next.default_, (ScopeMap{{Scope::view, Mode::allow}, {Scope::files, Mode::deny}, {Scope::admin, Mode::deny}}));
  EXPECT_EQ(next.callers, current.callers);

  EXPECT_EQ(apply_text(current, R"({"callers":{}})", &next), "ok");
  EXPECT_TRUE(next.callers.empty());

  EXPECT_EQ(apply_text(current, R"({"approval_timeout_s":900})", &next), "ok");
  EXPECT_EQ(next.approval_timeout_s, 900u);
  EXPECT_EQ(apply_text(current, R"({"approval_timeout_s":901})"), "approval_timeout_s must be 1..=900");
  EXPECT_EQ(apply_text(current, R"({"approval_timeout_s":0})"), "approval_timeout_s must be 1..=900");
  EXPECT_EQ(current, before);
}

TEST(PolicyUpdate, ConnectCallerNames) {
  const std::string msg_tail =
      " is not an R8 Aririre policy key: Connect devices are keyed by their device key (`connect:` and 64 hex "
      "characters, shown by `j8 connect devices`), not by name";
  std::string upper = "connect:" + std::string(63, 'a') + "A";
  std::string short_key = "connect:" + std::string(63, 'a');
  struct C {
    std::string name;
    std::string expected;
  };
  const C cases[] = {
      {"connect:" + kKey, "ok"},
      {"connect:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", "ok"},
      {"laptop", "ok"},
      {upper, upper + msg_tail},
      {short_key, short_key + msg_tail},
      {"connect:laptop", "connect:laptop" + msg_tail},
  };
  for (const auto& c : cases) {
    std::string update = R"({"callers":{")" + c.name + R"(":{"view":"allow"}}})";
    EXPECT_EQ(apply_text(Policy{}, update), c.expected) << c.name;
  }
  // an override kept from before is checked too
  Policy old;
  old.callers["connect:x"] = {};
  EXPECT_EQ(apply_text(old, "{}"), "connect:x" + msg_tail);
}

TEST(PolicyUpdate, ValidationRunsAfterTheTimeoutCheck) {
  auto no_ask_for_admin = [](const Policy& p) -> std::optional<std::string> {
    auto it = p.default_.find(Scope::admin);
    if (it != p.default_.end() && it->second == Mode::ask) return "admin cannot be ask";
    return std::nullopt;
  };
  auto run = [&](std::string_view text) {
    try {
      apply_update(Policy{}, PolicyUpdate::from_value(j8::json::parse_value(text)), no_ask_for_admin);
      return std::string("ok");
    } catch (const j8::Error& e) {
      return std::string(e.what());
    }
  };
  EXPECT_EQ(run(R"({"default":{"admin":"ask"}})"), "admin cannot be ask");
  EXPECT_EQ(run(R"({"default":{"admin":"ask"},"approval_timeout_s":0})"), "approval_timeout_s must be 1..=900");
  EXPECT_EQ(run(R"({"default":{"admin":"ask"},"callers":{"connect:x":{}}})"), "admin cannot be ask");
}

TEST(Policy, FileReadByPython) {
  Policy p;
  p.default_ = {{Scope::admin, Mode::deny}, {Scope::view, Mode::local_only}};
  p.callers = {{"connect:" + kKey, {{Scope::files_write, Mode::allow}}}};
  drt::TempDir dir;
  drt::write_file(dir.path() / "policy.json", policy_json(p));
  EXPECT_EQ(drt::python_compact(dir.path() / "policy.json"), j8::json::to_json(p));
  EXPECT_EQ(Policy::from_value(j8::json::parse_value(drt::python_indented(dir.path() / "policy.json"))), p);
}

}  // namespace
