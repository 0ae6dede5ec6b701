/*
 * Covers reading a JobRecord straight from text, the failure messages with their positions, and
 * the indented form meant for the disk. The helpers job and sixteen build the object and array
 * forms that the tests extend or cut. Because the text is read directly, a repeated member is
 * refused here, and messages end with a line and column.
 */
#include "base/device_records/job_record.hpp"

#include <gtest/gtest.h>

#include "base/device_records/tests/outcome.hpp"

namespace {

using namespace j8::device_records;
using drt::Case;
using drt::text_outcome;

// Leaves out actions and turns, which job adds, so that a failure case can supply turns alone and
// get the missing actions reported.
constexpr std::string_view kHead =
    R"("id":"0a1b","tool":"claude","account":"claude-system","prompt":"fix it","cwd":"/w",)"
    R"("permission_mode":"acceptEdits","status":"done","started_at":"2026-01-01T00:00:00.000Z")";

std::string job(std::string_view extra) {
  std::string s = "{" + std::string(kHead) + R"(,"actions":3,"turns":2)";
  if (!extra.empty()) s.append(",").append(extra);
  return s + "}";
}

// The shortest accepted array, with sixteen elements. The tail must bring its own leading comma,
// and five more elements (placement, target_device, org and the two fallback lists) complete the
// full 21.
std::string sixteen(std::string_view tail = {}) {
  std::string s = R"(["0a1b","codex","a","p","/w","plan","failed","t",null,null,null,null,1,2,null,null)";
  return s + std::string(tail) + "]";
}

TEST(JobRecord, Reads) {
  JobRecord r = read_job_record(job(""));
  EXPECT_EQ(r.tool, JobTool::claude);
  EXPECT_EQ(r.permission_mode, PermissionMode::accept_edits);
  EXPECT_EQ(r.status, JobStatus::done);
  EXPECT_EQ(r.ended_at, std::nullopt);
  EXPECT_EQ(r.cost_usd, std::nullopt);
  EXPECT_EQ(r.placement, JobPlacement::target);
  EXPECT_EQ(r.target_device, std::nullopt);
  EXPECT_EQ(r.org, std::nullopt);
  EXPECT_TRUE(r.fallback_accounts.empty());
  EXPECT_TRUE(r.fallbacks_used.empty());

  EXPECT_EQ(read_job_record(job(R"("ended_at":null)")), r);
  EXPECT_EQ(read_job_record(job(R"("cost_usd":0)")).cost_usd, 0.0);
  // The lowest 32-bit value must still be accepted; the failure table covers 2147483648, one above
  // the highest.
  EXPECT_EQ(read_job_record(job(R"("cost_usd":0.25,"exit_code":-2147483648)")).exit_code, INT32_MIN);
  EXPECT_EQ(read_job_record(job(R"("target_device":null,"placement":"hub")")).placement, JobPlacement::hub);
  std::string codex = job("");
  // The closing quote in the search keeps it from matching "claude-system", and 8 is the length of
  // "claude" with its quotes. An enum value may also be written as an object with its name as the
  // only key and null inside.
  codex.replace(codex.find(R"("claude")"), 8, R"({"codex":null})");
  EXPECT_EQ(read_job_record(codex).tool, JobTool::codex);
  EXPECT_EQ(read_job_record(job(R"("future":{"a":[1,{"b":[]}]})")), r);

  JobRecord old = read_job_record(sixteen());
  EXPECT_EQ(old.placement, JobPlacement::target);
  EXPECT_TRUE(old.fallback_accounts.empty());
  EXPECT_EQ(read_job_record(sixteen(R"(,"hub","pc",null,["b"],[])")).fallback_accounts,
            std::vector<std::string>{"b"});
}

TEST(JobRecord, Failures) {
  // In the first case the repeated name is reported before its value is looked at, otherwise -1
  // would be the complaint. Columns count from 1: in {"id":"x","id":"y"} the second name ends at
  // column 14. An array that is too short fails before any text after it is noticed, as "[]x"
  // shows, while a 22nd element is reported as trailing characters.
  const Case cases[] = {
      {job(R"("actions":-1)"), "duplicate field `actions` at line 1 column 203"},
      {R"({"id":"x","actions":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 22"},
      {R"({"id":"x","actions":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 23"},
      {R"({"id":"x","turns":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {R"({"id":"x","exit_code":2147483648})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 32"},
      {R"({"id":"x","status":"Done"})",
       "unknown variant `Done`, expected one of `starting`, `running`, `waiting`, `done`, `failed`, `stopped` at "
       "line 1 column 25"},
      {R"({"id":"x","placement":null})", "expected value at line 1 column 23"},
      {R"({"id":"x","fallback_accounts":null})", "invalid type: null, expected a sequence at line 1 column 34"},
      {R"({"id":"x","id":"y"})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":"x"})", "missing field `tool` at line 1 column 10"},
      {"{" + std::string(kHead) + R"(,"turns":1})", "missing field `actions` at line 1 column 182"},
      {sixteen().substr(0, sixteen().rfind(',')) + "]",
       "invalid length 15, expected struct JobRecord with 21 elements at line 1 column 78"},
      {sixteen(R"(,"target",null,null,[],[],1)"), "trailing characters at line 1 column 109"},
      {"[]x", "invalid length 0, expected struct JobRecord with 21 elements at line 1 column 2"},
      {"\"job\"", "invalid type: string \"job\", expected struct JobRecord at line 1 column 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_outcome<JobRecord>(c.text), c.expected) << c.text;
}

TEST(JobRecord, FileWrittenIndentedReadByPythonAndJq) {
  JobRecord r = read_job_record(job(R"("cost_usd":1.5,"exit_code":1,"fallbacks_used":["x"],"error":"boom \"1\"")"));
  // An empty fallback_accounts is left out of the written text, while placement is written even
  // when it holds its default.
  const std::string text = job_record_json(r);
  EXPECT_EQ(text.find("fallback_accounts"), std::string::npos);
  EXPECT_NE(text.find("\n  \"placement\": \"target\",\n"), std::string::npos);
  drt::TempDir dir;
  drt::write_file(dir.path() / "0a1b.json", text);
  // Python and jq each parse the indented text and print it compactly in the order they found.
  // Equality with to_json therefore shows that both layouts hold the same members, order and
  // values, including the escaped quotes in error.
  EXPECT_EQ(drt::python_compact(dir.path() / "0a1b.json"), j8::json::to_json(r));
  EXPECT_EQ(drt::jq_compact(dir.path() / "0a1b.json"), j8::json::to_json(r));
  EXPECT_EQ(read_job_record(drt::read_file(dir.path() / "0a1b.json")), r);
  // Now that the list has entries it has to be written, or the record read back would differ.
  r.fallback_accounts = {"b1", "b2"};
  EXPECT_EQ(read_job_record(job_record_json(r)), r);
}

}  // namespace
