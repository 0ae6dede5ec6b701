/*
 * Tests the import settings, the access policy and the partial update of that policy. Each table
 * reads a parsed value with drt::value_outcome and compares the record written back, so defaults
 * that were filled in show up in the expected text. The last test writes a policy to disk and has
 * Python read it as an independent check.
 */
#include "base/device_records/policy.hpp"
#include "base/device_records/import_settings.hpp"

#include <gtest/gtest.h>

#include "base/device_records/tests/outcome.hpp"

namespace {

using namespace j8::device_records;
using drt::Case;
using drt::value_outcome;

TEST(ImportSettings, Reads) {
  // What empty input must give: each switch on, no agents and no hidden projects. Any new member
  // with a default has to be added here and in the longer expectations below.
  constexpr std::string_view all_on =
      R"({"sources":{"claudeCli":true,"claudeDesktop":true,"codex":true,"muse":true,"acp":true},"acpAgents":{},)"
      R"("hiddenProjects":[],"keepPreviews":true,"editors":true,"claudeHistory":true})";
  // Setting one source to false leaves the other four on, because defaults fill in member by
  // member. Agents come back sorted by name, so "goose" precedes "zed". Leaving a member out is
  // fine, but null is refused for sources, a single switch or a list.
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
  // In the array form the first position is claude_cli, and the positions not given keep their
  // defaults.
  EXPECT_FALSE(j8::json::from_value<SourceSwitches>(j8::json::parse_value("[false]")).claude_cli);
  EXPECT_TRUE(read_import_settings(j8::json::parse_value(R"({"editors":true})")).editors);
}

TEST(Policy, Reads) {
  // Scopes are written in their declared order, as listed in the unknown variant message, so files
  // comes before admin although the input has them reversed. The unknown member integrity is
  // dropped. The array form may stop early: with two elements, callers and the timeout take their
  // defaults.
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
  // Here null means that nothing was given, and it is written back as null instead of being
  // replaced by a default such as 120. The object form may leave out any member, but the array
  // form needs exactly three elements, even if all are null.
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

TEST(Policy, FileReadByPython) {
  Policy p;
  // Uses local_only and files_write, whose written names differ in style: "local-only" has a
  // hyphen and "files_write" an underscore.
  p.default_ = {{Scope::admin, Mode::deny}, {Scope::view, Mode::local_only}};
  p.callers = {{"connect:" + std::string(64, 'a'), {{Scope::files_write, Mode::allow}}}};
  drt::TempDir dir;
  drt::write_file(dir.path() / "policy.json", j8::json::to_json_pretty(p));
  EXPECT_EQ(drt::python_compact(dir.path() / "policy.json"), j8::json::to_json(p));
  // Reads the policy back from Python's four-space layout, so a lost scope, mode or caller would
  // show as a difference from p.
  EXPECT_EQ(Policy::from_value(j8::json::parse_value(drt::python_indented(dir.path() / "policy.json"))), p);
}

}  // namespace
