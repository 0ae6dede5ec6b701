#include "base/device_records/scan_state.hpp"

#include <gtest/gtest.h>

#include "base/device_records/tests/outcome.hpp"

namespace {

using namespace j8::device_records;
using drt::Case;
using drt::text_outcome;

// Stand-ins for the usage tracker's accumulators: each store kind reads its
// own accum type only.
struct ClaudeFacts {
  std::string session_id;
  std::uint64_t records = 0;
  bool operator==(const ClaudeFacts&) const = default;
};
struct CodexFacts {
  std::string id;
  bool operator==(const CodexFacts&) const = default;
};

}  // namespace

template <>
struct j8::json::Record<ClaudeFacts> {
  static constexpr std::string_view name = "ClaudeFacts";
  static constexpr auto members =
      std::make_tuple(field("session_id", &ClaudeFacts::session_id), field("records", &ClaudeFacts::records));
};
template <>
struct j8::json::Record<CodexFacts> {
  static constexpr std::string_view name = "CodexFacts";
  static constexpr auto members = std::make_tuple(field("id", &CodexFacts::id));
};

namespace {

using Cursor = FileCursor<ClaudeFacts>;
using Store = CursorStore<ClaudeFacts>;
using Scan = ScanState<ClaudeFacts, CodexFacts>;

constexpr std::string_view kIdentity = R"({"dev":1,"ino":2,"size":30,"mtime_ns":1700000000123456789})";

std::string cursor(std::string_view members) { return "{" + std::string(members) + "}"; }

TEST(FileCursor, Reads) {
  const std::string id = std::string(kIdentity);
  const Case cases[] = {
      {cursor(R"("identity":)" + id + R"(,"offset":0,"accum":{"session_id":"s","records":1})"),
       R"({"identity":{"dev":1,"ino":2,"size":30,"mtime_ns":1700000000123456789},"offset":0,)"
       R"("accum":{"session_id":"s","records":1}})"},
      {"[" + id + R"(,7,["s",2]])",
       R"({"identity":{"dev":1,"ino":2,"size":30,"mtime_ns":1700000000123456789},"offset":7,)"
       R"("accum":{"session_id":"s","records":2}})"},
      {"[" + id + ",7]", "invalid length 2, expected struct FileCursor with 3 elements at line 1 column 62"},
      {"[" + id + R"(,7,["s",2],1])", "trailing characters at line 1 column 71"},
      {cursor(R"("identity":)" + id), "missing field `offset` at line 1 column 71"},
      {cursor(R"("identity":)" + id + R"(,"offset":-1,"accum":["s",1])"),
       "invalid value: integer `-1`, expected u64 at line 1 column 82"},
      {cursor(R"("identity":)" + id + R"(,"offset":1.5,"accum":["s",1])"),
       "invalid type: floating point `1.5`, expected u64 at line 1 column 83"},
      {cursor(R"("identity":)" + id + R"(,"offset":"1","accum":["s",1])"),
       "invalid type: string \"1\", expected u64 at line 1 column 83"},
      {cursor(R"("offset":1,"offset":2)"), "duplicate field `offset` at line 1 column 20"},
      {cursor(R"("identity":{"dev":1},"offset":1,"accum":["s",1])"), "missing field `ino` at line 1 column 21"},
      // the accumulator's own reader decides
      {cursor(R"("identity":)" + id + R"(,"offset":1,"accum":{"id":"x"})"),
       "missing field `session_id` at line 1 column 100"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_outcome<Cursor>(c.text), c.expected) << c.text;
}

TEST(CursorStore, Reads) {
  const std::string id = std::string(kIdentity);
  const std::string a = R"({"identity":)" + id + R"(,"offset":1,"accum":["a",1]})";
  const std::string b = R"({"identity":)" + id + R"(,"offset":2,"accum":["b",2]})";
  const Case cases[] = {
      {R"({"files":{}})", R"({"files":{}})"},
      {"[{}]", R"({"files":{}})"},
      {R"({"files":{},"version":[1,{"x":2}]})", R"({"files":{}})"},
      {"{}", "missing field `files` at line 1 column 2"},
      {"[]", "invalid length 0, expected struct CursorStore with 1 element at line 1 column 2"},
      {"[{},{}]", "trailing characters at line 1 column 5"},
      {R"({"files":null})", "invalid type: null, expected a map at line 1 column 13"},
      {R"({"files":[]})", "invalid type: sequence, expected a map at line 1 column 9"},
      {R"({"files":{},"files":{}})", "duplicate field `files` at line 1 column 19"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_outcome<Store>(c.text), c.expected) << c.text;

  Store s = j8::json::from_json<Store>(R"({"files":{"/p/x.jsonl":)" + a + R"(,"/p/x.jsonl":)" + b + "}}");
  ASSERT_EQ(s.files.size(), 1u);
  EXPECT_EQ(s.files.at("/p/x.jsonl").offset, 2u);
}

TEST(ScanState, Reads) {
  const Case cases[] = {
      {R"({"claude":{},"codex":{}})", R"({"claude":{},"codex":{}})"},
      {R"([{},{}])", R"({"claude":{},"codex":{}})"},
      {R"({"claude":{},"codex":{},"gemini":{"x":1}})", R"({"claude":{},"codex":{}})"},
      {R"({"claude":{}})", "missing field `codex` at line 1 column 13"},
      {"{}", "missing field `claude` at line 1 column 2"},
      {"[{}]", "invalid length 1, expected struct ScanState with 2 elements at line 1 column 4"},
      {R"({"claude":[],"codex":{}})", "invalid type: sequence, expected a map at line 1 column 10"},
      {R"({"claude":null,"codex":{}})", "invalid type: null, expected a map at line 1 column 14"},
      {R"({"claude":{},"codex":{},"codex":{}})", "duplicate field `codex` at line 1 column 31"},
      // keys come out in byte order; a key given twice keeps its second value
      {R"({"claude":{"z":{"files":{}},"a":{"files":{}},"z":[{}]},"codex":{"m":[{}]}})",
       R"({"claude":{"a":{"files":{}},"z":{"files":{}}},"codex":{"m":{"files":{}}}})"},
      // a failing store fails the whole state
      {R"({"claude":{"a":{}},"codex":{}})", "missing field `files` at line 1 column 17"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_outcome<Scan>(c.text), c.expected) << c.text;
}

TEST(ScanState, CompactRoundTripKeepsBothKinds) {
  Scan s;
  s.claude["home"].files["/h/a.jsonl"] = Cursor{{1, 2, 3, -((__int128)1 << 100)}, 3, {"sess", 9}};
  s.codex["home"].files["/h/b.jsonl"] = FileCursor<CodexFacts>{{4, 5, 6, 7}, 6, {"thread"}};
  const std::string text = scan_state_json(s);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_NE(text.find(R"("mtime_ns":-1267650600228229401496703205376)"), std::string::npos);
  EXPECT_EQ((read_scan_state<ClaudeFacts, CodexFacts>(text)), s);
}

TEST(CursorPlan, FollowsTheFileIdentity) {
  const FileIdentity stored{1, 2, 100, 5000};
  struct C {
    FileIdentity now;
    std::uint64_t offset;
    CursorPlan expected;
  };
  const C cases[] = {
      {{1, 2, 100, 5000}, 100, CursorPlan::unchanged},
      {{1, 2, 150, 6000}, 100, CursorPlan::resume},    // appended to
      {{1, 2, 100, 6000}, 100, CursorPlan::resume},    // touched, same length
      {{1, 2, 90, 6000}, 80, CursorPlan::restart},     // shorter than before
      {{1, 2, 120, 6000}, 130, CursorPlan::restart},   // shorter than the offset
      {{1, 3, 150, 6000}, 100, CursorPlan::restart},   // another file at that path
      {{9, 2, 150, 6000}, 100, CursorPlan::restart},   // another device
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plan_cursor(&stored, c.offset, c.now), c.expected) << c.now.size << " " << c.offset;
  }
  EXPECT_EQ(plan_cursor<ClaudeFacts>(nullptr, stored), CursorPlan::restart);
  Cursor cur{stored, 100, {}};
  EXPECT_EQ(plan_cursor(&cur, FileIdentity{1, 2, 200, 1}), CursorPlan::resume);
}

TEST(KillSwitch, Reads) {
  const Case cases[] = {
      {"{}", R"({"kill_switch":false,"changed_at":"","changed_by":""})"},
      {"[]", R"({"kill_switch":false,"changed_at":"","changed_by":""})"},
      {"[true]", R"({"kill_switch":true,"changed_at":"","changed_by":""})"},
      {R"({"kill_switch":true})", R"({"kill_switch":true,"changed_at":"","changed_by":""})"},
      {R"({"kill_switch":true,"changed_at":"2026-01-01T00:00:00Z","changed_by":"admin","integrity":"x"})",
       R"({"kill_switch":true,"changed_at":"2026-01-01T00:00:00Z","changed_by":"admin"})"},
      {R"({"kill_switch":null})", "invalid type: null, expected a boolean at line 1 column 19"},
      {R"({"kill_switch":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 21"},
      {R"({"kill_switch":1})", "invalid type: integer `1`, expected a boolean at line 1 column 16"},
      {R"({"changed_at":null})", "invalid type: null, expected a string at line 1 column 18"},
      {R"({"changed_by":5})", "invalid type: integer `5`, expected a string at line 1 column 15"},
      {R"({"changed_by":"a","changed_by":"b"})", "duplicate field `changed_by` at line 1 column 30"},
      {R"([true,"a","b",1])", "trailing characters at line 1 column 15"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_outcome<KillSwitchState>(c.text), c.expected) << c.text;
}

TEST(KillSwitch, FileReadByPythonAndJq) {
  drt::TempDir dir;
  const KillSwitchState s{true, "2026-01-02T03:04:05.678Z", "connect:ab12 \"admin\""};
  drt::write_file(dir.path() / "state.json", j8::json::to_json_pretty(s));
  EXPECT_EQ(drt::python_compact(dir.path() / "state.json"), j8::json::to_json(s));
  EXPECT_EQ(drt::jq_compact(dir.path() / "state.json"), j8::json::to_json(s));
  drt::write_file(dir.path() / "py.json", drt::python_indented(dir.path() / "state.json"));
  EXPECT_EQ(j8::json::from_json<KillSwitchState>(drt::read_file(dir.path() / "py.json")), s);
}

}  // namespace
