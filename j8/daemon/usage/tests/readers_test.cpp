/*
 * Checks how session logs of Claude and Codex are turned into usage records. A line reader appends
 * what it finds to the caller's vector and returns true when the line is malformed. The Claude
 * reader judges a line by itself, whereas the Codex reader carries a state from line to line, so
 * model, session and earlier totals depend on the order of the lines. The last test puts the
 * Claude reader behind a file scan that returns a cursor, which the next scan needs in order to go
 * on where the last one stopped.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "base/fs/tests/temp_dir.hpp"
#include "j8/daemon/usage/readers.hpp"

namespace j8::daemon::usage {
namespace {

// The extra and message arguments are raw JSON members and must end with a comma, because more
// members follow them. An extra member may repeat one that is already there, and the duplicate
// version case below relies on that.
std::string claude_line(std::string usage, std::string extra = R"("requestId":"req_1",)",
                        std::string message = R"("id":"msg_1","model":"claude-sonnet-4-5",)") {
  return R"({"timestamp":"2026-07-01T10:00:00Z","sessionId":"s1","version":"2.0.14",)" + extra + R"("message":{)" +
         message + R"("usage":)" + usage + "}}";
}

TEST(ClaudeUsageLine, Table) {
  struct Case {
    std::string line;
    std::size_t records;
    bool malformed;
    std::uint64_t cwrite;
    std::uint8_t speed;
  };
  // No tokens means no record, unless the line states a cost. The two cache creation figures are
  // added, 100 + 20 = 120, when the total is 0; a total of 50 wins over its parts. Speed is
  // matched by exact case. A version such as "v2", "2.x" or "2" skips the line without calling it
  // malformed, while a token count given as text is malformed. A missing model still gives a
  // record, <synthetic> does not.
  const Case cases[] = {
      {claude_line(R"({"input_tokens":10,"output_tokens":2})"), 1, false, 0, 0},
      {claude_line(R"({"input_tokens":0})"), 0, false, 0, 0},
      {claude_line(R"({"input_tokens":0})", R"("costUSD":0.5,)"), 1, false, 0, 0},
      {claude_line(R"({"cache_creation_input_tokens":0,"cache_creation":{"ephemeral_5m_input_tokens":100,"ephemeral_1h_input_tokens":20}})"), 1, false, 120, 0},
      {claude_line(R"({"cache_creation_input_tokens":50,"cache_creation":{"ephemeral_5m_input_tokens":100}})"), 1, false, 50, 0},
      {claude_line(R"({"output_tokens":1,"speed":"fast"})"), 1, false, 0, 1},
      {claude_line(R"({"output_tokens":1,"speed":"FAST"})"), 1, false, 0, 0},
      {claude_line(R"({"output_tokens":1})", "", R"("id":"msg_1","model":"<synthetic>",)"), 0, false, 0, 0},
      {claude_line(R"({"output_tokens":1})", "", R"("id":"msg_1",)"), 1, false, 0, 0},
      {R"({"timestamp":"2026-07-01T10:00:00Z","version":"v2","message":{"usage":{"output_tokens":1}}})", 0, false, 0, 0},
      {R"({"timestamp":"2026-07-01T10:00:00Z","version":"2.x","message":{"usage":{"output_tokens":1}}})", 0, false, 0, 0},
      // A member twice is no record.
      {claude_line(R"({"output_tokens":1})", R"("version":"2.1.0",)"), 0, true, 0, 0},
      {R"({"timestamp":"2026-07-01T10:00:00Z","version":"2","message":{"usage":{"output_tokens":1}}})", 0, false, 0, 0},
      {R"({"timestamp":"2026-07-01T10:00:00Z","message":{"usage":{"output_tokens":"many"}}})", 0, true, 0, 0},
      {R"({"type":"user","message":{"content":"hi"}})", 0, false, 0, 0},
      // An advisor entry is a record of its own.
      {claude_line(R"({"output_tokens":1,"iterations":[{"type":"message"},{"type":"advisor_message","model":"claude-opus-4-6","input_tokens":5}]})"), 2, false, 0, 0},
  };
  for (const auto& c : cases) {
    std::vector<UsageRecord> out;
    EXPECT_EQ(read_claude_usage_line(c.line, "file-session", 1, 100, out), c.malformed) << c.line;
    ASSERT_EQ(out.size(), c.records) << c.line;
    if (!out.empty()) {
      EXPECT_EQ(out[0].cwrite, c.cwrite) << c.line;
      EXPECT_EQ(out[0].speed, c.speed) << c.line;
      // 2026-07-01T10:00:00Z in milliseconds; the lines that give records all share this
      // timestamp.
      EXPECT_EQ(out[0].ts, 1'782'900'000'000) << c.line;
    }
  }
}

TEST(ClaudeUsageLine, OneAnswerInTwoFilesHasOneKey) {
  std::vector<UsageRecord> a, b;
  // The two reads below differ in session, path and position, and still must give the same key. So
  // the key rests on the ids inside the line, and an answer copied into a second file is not
  // counted twice.
  const auto line = claude_line(R"({"output_tokens":1})");
  read_claude_usage_line(line, "x", usage_path_hash("/p/a.jsonl"), 10, a);
  read_claude_usage_line(line, "y", usage_path_hash("/p/b.jsonl"), 999, b);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a[0].key, b[0].key);
  // Without a message id every line is its own.
  const auto anon = claude_line(R"({"output_tokens":1})", "", R"("model":"m",)");
  std::vector<UsageRecord> c, d;
  read_claude_usage_line(anon, "x", usage_path_hash("/p/a.jsonl"), 10, c);
  read_claude_usage_line(anon, "x", usage_path_hash("/p/a.jsonl"), 11, d);
  // Just the position, 10 or 11, differs between these reads. With no message id the key has to
  // come from the place of the line, and it equals rkey.
  EXPECT_NE(c[0].key, d[0].key);
  EXPECT_EQ(c[0].key, c[0].rkey);
}

TEST(ClaudeUsageLine, SessionIdOfAFile) {
  // A subagent's file belongs to the session whose directory holds it, not to a session named
  // agent-1.
  EXPECT_EQ(claude_usage_session_id("/h/projects/P/S/subagents/agent-1.jsonl"), "S");
  EXPECT_EQ(claude_usage_session_id("/h/projects/P/S.jsonl"), "S");
  // A name that starts with a dot has no extension to remove, so it is kept whole.
  EXPECT_EQ(claude_usage_session_id("/h/projects/P/.hidden"), ".hidden");
}

std::string codex(std::string type, std::string payload, std::string ts = "2026-07-01T10:00:00Z") {
  return R"({"type":")" + type + R"(","timestamp":")" + ts + R"(","payload":)" + payload + "}";
}
// The default time is five seconds after that of the other Codex lines.
std::string token(std::string info, std::string ts = "2026-07-01T10:00:05Z") {
  return codex("event_msg", R"({"type":"token_count","info":)" + info + "}", ts);
}

TEST(CodexUsageLine, EventsAndState) {
  agentkit::CodexState st;
  std::vector<UsageRecord> out;
  // Before any model: nothing, and no running total either.
  read_codex_usage_line(token(R"({"total_token_usage":{"input_tokens":60}})"), st, out);
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(st.prev_total);
  read_codex_usage_line(codex("session_meta", R"({"id":"th1","cwd":"/w"})"), st, out);
  // The model comes from this line, but its cwd does not replace the /w of the session_meta line,
  // as the record below shows.
  read_codex_usage_line(codex("turn_context", R"({"model":"gpt-5","cwd":"/other"})"), st, out);
  read_codex_usage_line(codex("event_msg", R"({"type":"thread_settings_applied","thread_settings":{"service_tier":"priority"}})"), st, out);
  read_codex_usage_line(token(R"({"total_token_usage":{"input_tokens":60,"cached_input_tokens":10}})"), st, out);
  ASSERT_EQ(out.size(), 1u);
  // Codex counts cached tokens within the input, so 60 with 10 cached is stored as 50 and 10. With
  // no earlier total known, the whole total counts as new.
  EXPECT_EQ(out[0].input, 50u);
  EXPECT_EQ(out[0].cached, 10u);
  // The service tier "priority" set one line earlier is stored as the fast speed.
  EXPECT_EQ(out[0].speed, 1);
  EXPECT_EQ(out[0].cwd, "/w");
  EXPECT_EQ(out[0].session, "th1");
  // The total alone: what grew since the last total.
  read_codex_usage_line(token(R"({"total_token_usage":{"input_tokens":100,"cached_input_tokens":10}})"), st, out);
  ASSERT_EQ(out.size(), 2u);
  // 100 - 60 = 40 new input tokens; the cached part stayed at 10, so nothing is taken off for it.
  EXPECT_EQ(out[1].input, 40u);
  // The same usage again is one record.
  read_codex_usage_line(token(R"({"last_token_usage":{"input_tokens":7,"output_tokens":3,"reasoning_output_tokens":9}})"), st, out);
  read_codex_usage_line(token(R"({"last_token_usage":{"input_tokens":7,"output_tokens":3,"reasoning_output_tokens":9}})"), st, out);
  ASSERT_EQ(out.size(), 3u);
  // Reasoning is part of the output, so the reported 9 is held to the 3 output tokens.
  EXPECT_EQ(out[2].reasoning, 3u);
  // Cached above input: no negative input.
  read_codex_usage_line(token(R"({"last_token_usage":{"input_tokens":5,"cached_input_tokens":9}})"), st, out);
  // 5 - 9 in unsigned arithmetic would wrap to a huge count, so the difference stops at zero.
  EXPECT_EQ(out.back().input, 0u);
  // The line is cut off in the middle of its JSON, which is reported as malformed.
  EXPECT_TRUE(read_codex_usage_line(R"({"type":"event_msg","payload":{"type":"token_count"},)", st, out));
}

TEST(CodexUsageLine, AForksCopiedHistoryIsNotCounted) {
  agentkit::CodexState st;
  std::vector<UsageRecord> out;
  // forked_from_id marks a session that starts with a copy of its parent's history. Counts stamped
  // 0.5 s and 1.2 s after the start are taken for that copy and dropped; the one at 2.2 s counts.
  // As 1.2 s is dropped too, the cut is not simply one second after the start.
  read_codex_usage_line(codex("session_meta", R"({"id":"fork","forked_from_id":"parent"})", "2026-07-01T10:00:00Z"), st, out);
  read_codex_usage_line(codex("turn_context", R"({"model":"gpt-5"})"), st, out);
  read_codex_usage_line(token(R"({"last_token_usage":{"input_tokens":1}})", "2026-07-01T10:00:00.500Z"), st, out);
  read_codex_usage_line(token(R"({"last_token_usage":{"input_tokens":2}})", "2026-07-01T10:00:01.200Z"), st, out);
  EXPECT_TRUE(out.empty());
  read_codex_usage_line(token(R"({"last_token_usage":{"input_tokens":3}})", "2026-07-01T10:00:02.200Z"), st, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].input, 3u);
}

TEST(UsageFiles, ReadOnFromTheCursor) {
  fs::test::TempDir dir;
  const auto file = dir.path() / "s.jsonl";
  // Each number gets its own request id and output count, so a record tells which line it came
  // from.
  const auto line = [](int n) {
    return claude_line(R"({"output_tokens":)" + std::to_string(n) + "}", R"("requestId":"r)" + std::to_string(n) + R"(",)") + "\n";
  };
  // The third line is cut after 20 characters and has no newline, as if the writer were still
  // busy. The temporary stream closes at the end of the statement, so the text is on disk before
  // the scan.
  std::ofstream(file) << line(1) << line(2) << line(3).substr(0, 20);
  auto env = agentkit::build_agent_env_from({{"HOME", dir.path().string()}}, "box");
  auto first = scan_claude_usage_file(env, file, std::nullopt);
  // Status 2 means the file was read from the start, 1 that reading went on from the cursor, and 0
  // that nothing changed.
  EXPECT_EQ(first.status, 2);
  EXPECT_EQ(first.records.size(), 2u);
  // Unchanged: nothing to store.
  EXPECT_EQ(scan_claude_usage_file(env, file, first.cursor).status, 0);
  // The half line completed and one more: only they are read.
  std::ofstream(file, std::ios::app) << line(3).substr(20) << line(4);
  auto second = scan_claude_usage_file(env, file, first.cursor);
  EXPECT_EQ(second.status, 1);
  ASSERT_EQ(second.records.size(), 2u);
  // The completed line comes back as a full record, so the cursor must have stayed at the start of
  // the half line. Moving it to the end of the file would have lost that line.
  EXPECT_EQ(second.records[0].output, 3u);
  // Shorter than the cursor: read from the start again.
  std::ofstream(file, std::ios::trunc) << line(9);
  auto third = scan_claude_usage_file(env, file, second.cursor);
  // The file is now shorter than the cursor's position, so its old records no longer hold and
  // status 2 is reported again.
  EXPECT_EQ(third.status, 2);
  ASSERT_EQ(third.records.size(), 1u);
  EXPECT_EQ(third.records[0].output, 9u);
}

}  // namespace
}  // namespace j8::daemon::usage
