/*
 * Pins the JSON forms of import settings and status, window and input records, and agent provider
 * records. Most tests are tables that read a text as a type and compare the record written back,
 * or the error message, with an exact string. Some inputs also go through a parsed value tree,
 * because the two ways of reading differ on repeated keys and in some messages. Member order, null
 * against absent, and the wording of errors are thus all part of what must not change.
 */
#include <gtest/gtest.h>

#include "base/records/agent_provider.hpp"
#include "base/records/import_settings.hpp"
#include "base/records/tests/helpers.hpp"
#include "base/records/window_input.hpp"

namespace j8::records {
namespace {

using testing::outcome;
using testing::tree_outcome;

// in can be a view because the inputs are string literals. out owns its text, since some expected
// messages are put together at run time.
struct WindowCase {
  std::string_view in;
  std::string out;
};

const std::string kDefaults =
    R"({"sources":{"claudeCli":true,"claudeDesktop":true,"codex":true,"muse":true,"acp":true},"acpAgents":{},"hiddenProjects":[],"keepPreviews":true,"editors":true,"claudeHistory":true})";

TEST(ImportSettings, ReadTable) {
  // An empty array is accepted like an empty object and gives the defaults. A snake_case name is
  // an unknown member and is ignored, but a repeated known member is an error. Agent names come
  // back in byte order, so "Gemini" stands before "amp" and "zed".
  const WindowCase cases[] = {
      {"{}", kDefaults},
      {"[]", kDefaults},
      {R"({"sources":{"codex":false}})",
       R"({"sources":{"claudeCli":true,"claudeDesktop":true,"codex":false,"muse":true,"acp":true},"acpAgents":{},"hiddenProjects":[],"keepPreviews":true,"editors":true,"claudeHistory":true})"},
      {R"({"keep_previews":false})", kDefaults},
      {R"({"keepPreviews":false,"keepPreviews":true})", "error: duplicate field `keepPreviews`"},
      {R"({"acpAgents":{"zed":true,"Gemini":false,"amp":true}})",
       R"({"sources":{"claudeCli":true,"claudeDesktop":true,"codex":true,"muse":true,"acp":true},"acpAgents":{"Gemini":false,"amp":true,"zed":true},"hiddenProjects":[],"keepPreviews":true,"editors":true,"claudeHistory":true})"},
      {R"({"acpAgents":{"zed":1}})", "error: invalid type: integer `1`, expected a boolean"},
      {R"({"acpAgents":[]})", "error: invalid type: sequence, expected a map"},
      {R"({"hiddenProjects":"/x"})", "error: invalid type: string \"/x\", expected a sequence"},
      {R"({"hiddenProjects":[1]})", "error: invalid type: integer `1`, expected a string"},
      {R"({"editors":"yes"})", "error: invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<ImportSettings>(c.in), c.out) << c.in;
  // From a parsed value, a repeated agent name keeps its last value.
  EXPECT_NE(tree_outcome<ImportSettings>(R"({"acpAgents":{"zed":true,"zed":false}})").find(R"("acpAgents":{"zed":false})"),
            std::string::npos);
  // The array form fills members by position. There are six, so a seventh element makes the whole
  // read fail.
  EXPECT_EQ(tree_outcome<ImportSettings>(R"([{},{},[],true,true,true,1])"),
            "error: invalid length 7, expected fewer elements in array");
}

TEST(ImportSettings, ReplyAndSummaryMemberAgree) {
  ImportSettings s;
  s.acp_agents = {{"zed", false}};
  s.hidden_projects = {"/home/u/secret"};
  // The record can be written directly or through a value tree, and both must give the same bytes,
  // including member order.
  EXPECT_EQ(json::to_json(s), json::write_compact(json::to_value(s)));
}

TEST(ImportStatus, WritesEveryMember) {
  // Only four members are set. The others must still appear, as zero, false or null, so a client
  // can rely on each one being there.
  ImportSourceStatus st;
  st.source = "codex";
  st.instance_key = "codex:/home/u/.codex";
  st.enabled = true;
  st.threads = 12;
  EXPECT_EQ(json::to_json(st),
            R"({"source":"codex","instanceKey":"codex:/home/u/.codex","enabled":true,"threads":12,"subagentThreads":0,"duplicates":0,"millis":0,"lastScanAt":null,"truncated":false,"error":null,"stats":{"filesSeen":0,"filesRead":0,"filesUnchanged":0,"filesIncremental":0,"bytesRead":0,"records":0,"badLines":0,"oversizeLines":0,"refused":0,"changedDuringRead":0,"truncated":false}})");
  EXPECT_EQ(json::to_json(ImportProgress{3, 10}), R"({"filesDone":3,"filesTotal":10})");
  // The last count is the largest unsigned 64-bit value, which must not turn negative or lose
  // digits.
  EXPECT_EQ(json::to_json(ImportCounts{1, 2, 3, 4, 5, 6, 18446744073709551615ull}),
            R"({"conversations":1,"threads":2,"subagents":3,"duplicates":4,"sdk":5,"projects":6,"live":18446744073709551615})");
  EXPECT_EQ(json::to_json(TitleSource::first_prompt), R"("first_prompt")");
}

TEST(WindowRecords, Writers) {
  // The negative x must keep its sign, as for a window left of the origin.
  WindowInfo w{7, "Terminal", "bash", 4242, -1920, 0, 800, 600, true};
  EXPECT_EQ(json::to_json(w),
            R"({"id":7,"app":"Terminal","title":"bash","pid":4242,"x":-1920,"y":0,"w":800,"h":600,"focused":true})");
  AxWindow a{7, 4242, "Terminal", "bash", 1, 2, 3, 4};
  EXPECT_EQ(json::to_json(a), R"({"id":7,"pid":4242,"app":"Terminal","title":"bash","x":1,"y":2,"w":3,"h":4})");
  // The unset value is left out of the text between "label" and "x".
  AxElement e{1, "button", "OK", std::nullopt, 10, 20, 30, 40, {"press"}, true, 2};
  EXPECT_EQ(json::to_json(e),
            R"({"n":1,"role":"button","label":"OK","x":10,"y":20,"w":30,"h":40,"actions":["press"],"enabled":true,"depth":2})");
  // An empty string is still a value and is written, so a reader can tell an empty field from an
  // element with none. An empty action list likewise stays as [].
  e.value = "";
  e.actions.clear();
  EXPECT_EQ(json::to_json(e),
            R"({"n":1,"role":"button","label":"OK","value":"","x":10,"y":20,"w":30,"h":40,"actions":[],"enabled":true,"depth":2})");
}

// The tail shared by the unknown-variant messages. It lists the names in a fixed order, so a new
// or moved action changes this text too.
constexpr std::string_view kActions =
    "expected one of `click`, `double_click`, `right_click`, `move`, `scroll`, `drag`, `type`, `key`";

TEST(InputAction, ReadTable) {
  // A variant may come as a string or as an object whose single key is the name and whose value is
  // null. Either way it is written back as a string. Names must match exactly, in case and
  // underscore.
  const WindowCase cases[] = {
      {R"("double_click")", R"("double_click")"},
      {R"({"key":null})", R"("key")"},
      {R"("Double_Click")", "error: unknown variant `Double_Click`, " + std::string(kActions)},
      {R"("doubleclick")", "error: unknown variant `doubleclick`, " + std::string(kActions)},
      {R"({"key":1})", "error: invalid type: integer `1`, expected unit"},
      {"null", "error: expected value"},
      {"3", "error: expected value"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<InputAction>(c.in), c.out) << c.in;
  EXPECT_EQ(json::parse_enum<InputAction>("double_click"), InputAction::double_click);
}

TEST(InputAction, KeyNames) {
  struct KeyCase {
    std::vector<std::string> names;
    bool ok;
  };
  // A name of 32 characters passes and one of 33 fails, as does an empty one. Control characters
  // are refused wherever they stand, including DEL and U+0085, which takes two bytes in UTF-8.
  // Other non-ASCII letters are fine, and an empty list passes because no name in it breaks a
  // rule.
  const KeyCase cases[] = {
      {{"ctrl", "a"}, true},
      {{std::string(32, 'k')}, true},
      {{std::string(33, 'k')}, false},
      {{""}, false},
      {{"a\tb"}, false},
      {{"a\u0085b"}, false},
      {{"\x7f"}, false},
      {{"\u00e9"}, true},
      {{"ctrl", "x\ny"}, false},
      {{}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(key_names_ok(c.names), c.ok) << ::testing::PrintToString(c.names);
}

TEST(AgentProvider, WritersKeepNulls) {
  // Here an unset member is written as null, not left out as an element's value is above.
  EXPECT_EQ(json::to_json(ProviderTooOld{"2.0.0", std::nullopt}), R"({"minVersion":"2.0.0","updateCommand":null})");
  AcpLocal local{"gemini", {"--experimental-acp"}, false, true, std::nullopt, std::nullopt};
  EXPECT_EQ(json::to_json(local),
            R"({"registryId":"gemini","args":["--experimental-acp"],"adapter":false,"usable":true,"registryVersion":null,"knownCapabilities":null})");
  // Setting the capabilities turns the null into a nested object, which keeps its own unset member
  // as null and its empty list as [].
  local.known_capabilities = AcpCapabilities{"1.2", true, true, false, false, true, false, std::nullopt, {}};
  EXPECT_NE(json::to_json(local).find(
                R"("knownCapabilities":{"verifiedVersion":"1.2","loadSession":true,"list":true,"resume":false,"fork":false,"close":true,"delete":false,"listWorksSignedOut":null,"authMethods":[]})"),
            std::string::npos);
}

TEST(PermissionMode, ReadTable) {
  constexpr std::string_view kModes = "expected one of `plan`, `default`, `acceptEdits`, `bypass`";
  // An object with two keys is refused even though both are valid names, and a text that ends
  // early gives an error naming what was being read.
  const WindowCase cases[] = {
      {R"("acceptEdits")", R"("acceptEdits")"},
      {R"( {"bypass": null} )", R"("bypass")"},
      {R"("acceptedits")", "error: unknown variant `acceptedits`, " + std::string(kModes)},
      {R"({"bypass":1})", "error: invalid type: integer `1`, expected unit"},
      {R"({"plan":null,"default":null})", "error: expected value"},
      {R"({"plan":null)", "error: EOF while parsing an object"},
      {"null", "error: expected value"},
      {"", "error: EOF while parsing a value"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<PermissionMode>(c.in), c.out) << c.in;
  // The number is checked as well as the name: acceptEdits is third in the list, so it is 2.
  // Reordering the enumerators would break this.
  EXPECT_EQ(static_cast<int>(json::from_json<PermissionMode>(R"("acceptEdits")")), 2);
  // Reading from a parsed tree words these failures differently from reading text, so they have a
  // table of their own.
  const WindowCase tree_cases[] = {
      {"{}", "error: invalid value: map, expected map with a single key"},
      {"[1]", "error: invalid type: sequence, expected string or map"},
  };
  for (const auto& c : tree_cases) EXPECT_EQ(tree_outcome<PermissionMode>(c.in), c.out) << c.in;
  EXPECT_EQ(outcome<JobStatus>(R"("paused")"),
            "error: unknown variant `paused`, expected one of `starting`, `running`, `waiting`, `done`, `failed`, `stopped`");
}

}  // namespace
}  // namespace j8::records
