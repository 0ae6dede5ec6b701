// Listed conversations as imported threads (Codex's thread/list entries,
// ACP and Muse sessions), and a Claude Code transcript's summary as one.
#include "remote/shared/j8-agentkit/src/readers/listed_threads.hpp"

#include <functional>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "remote/shared/j8-agentkit/src/readers/claude_cli.hpp"

namespace j8::agentkit {
namespace {

namespace bj = boost::json;
using records::TitleSource;

// The key holds colons of its own and goes whole into the thread ids, so the id for "t1" reads
// "imp:dev:codex:codex:home:/h/.codex:t1".
const std::string kCodexKey = "codex:home:/h/.codex";

// Fixes the "dev" argument and the key so that a case supplies just the entry. An entry that is
// not valid JSON makes bj::parse throw, which fails the test rather than counting as a dropped
// entry.
std::optional<ImportedThread> codex(std::string_view entry, bool previews = true) {
  return codex_listed_thread("dev", previews, kCodexKey, bj::parse(entry));
}

// An entry needs a string id and must not be marked ephemeral. The number 1 is no id, and null or
// an array is no entry at all.
TEST(CodexListedThread, DroppedEntries) {
  for (std::string_view e : {R"({"id":1})", R"({"ephemeral":false})", R"({"id":"a","ephemeral":true})", "null", "[]"}) {
    EXPECT_FALSE(codex(e)) << e;
  }
  // Ephemeral drops an entry when it is the boolean true. The text "true" is another type and
  // leaves the entry in.
  for (std::string_view e : {R"({"id":"a","ephemeral":false})", R"({"id":"a","ephemeral":"true"})"}) {
    EXPECT_TRUE(codex(e)) << e;
  }
}

// Each row sets the few members its check reads. Rules seen in the rows alone: three turns count
// as six messages, two for each turn; the mere presence of _j8Archived archives the thread, even
// when it is null; and a blank parentThreadId counts as absent, so forkedFromId supplies the
// parent.
TEST(CodexListedThread, Members) {
  struct Case {
    std::string_view entry;
    std::function<void(const ImportedThread&)> check;
  } cases[] = {
      {R"({"id":"t1"})",
       [](const ImportedThread& t) {
         EXPECT_EQ(t.id, "imp:dev:codex:" + kCodexKey + ":t1");
         // Without a path the reference names the listing call itself, its first member is true
         // and its numbers stay zero. The row with a path further down shows the other form.
         EXPECT_EQ(t.source_ref, (SourceRef{true, "thread/list", 0, 0, 0, 0}));
         EXPECT_EQ(t.title_source, TitleSource::none);
         EXPECT_EQ(t.message_count, 0u);
         EXPECT_FALSE(t.archived);
         EXPECT_EQ(t.origin, ThreadOrigin::unknown);
         // Resuming takes the agent's own id, not the long imported one.
         EXPECT_EQ(t.resume, (ResumeHandle{ResumeKind::codex_thread, "t1"}));
       }},
      {R"({"id":"t","name":"  ","preview":"\n  \nFix the tests now\nmore"})",
       [](const ImportedThread& t) {
         // A name of blanks counts as no name, so the title falls back to the first line of the
         // preview that has text. The preview loses its leading blank lines but keeps the lines
         // after the first.
         EXPECT_EQ(t.title, "Fix the tests now");
         EXPECT_EQ(t.title_source, TitleSource::first_prompt);
         EXPECT_EQ(t.preview, "Fix the tests now\nmore");
       }},
      {R"({"id":"t","name":" Named ","preview":"prompt"})",
       [](const ImportedThread& t) {
         EXPECT_EQ(t.title, "Named");
         EXPECT_EQ(t.title_source, TitleSource::agent);
       }},
      {R"({"id":"t","recencyAt":1700000000})",
       [](const ImportedThread& t) { EXPECT_EQ(t.updated_at, 1700000000000); }},
      {R"({"id":"t","updatedAt":"2026-01-02T10:00:00Z","recencyAt":5,"createdAt":1767348000123})",
       [](const ImportedThread& t) {
         // updatedAt wins over recencyAt, which is used in the row above because updatedAt is
         // missing there. The ISO text becomes milliseconds, as does a number in seconds:
         // 1700000000 turns into 1700000000000.
         EXPECT_EQ(t.updated_at, 1767348000000);
         // This number is already in milliseconds and must not be multiplied again.
         EXPECT_EQ(t.created_at, 1767348000123);
       }},
      {R"({"id":"t","turns":[1,2,3]})", [](const ImportedThread& t) { EXPECT_EQ(t.message_count, 6u); }},
      {R"({"id":"t","source":{"vscode":{"x":1}}})", [](const ImportedThread& t) { EXPECT_EQ(t.origin, ThreadOrigin::ide); }},
      {R"({"id":"t","source":{},"originator":"codex_cli_rs"})",
       [](const ImportedThread& t) { EXPECT_EQ(t.origin, ThreadOrigin::terminal); }},
      {R"({"id":"t","source":"exec"})", [](const ImportedThread& t) { EXPECT_EQ(t.origin, ThreadOrigin::sdk); }},
      {R"({"id":"t","_j8Archived":null})", [](const ImportedThread& t) { EXPECT_TRUE(t.archived); }},
      {R"({"id":"t","gitInfo":{"branch":" main "},"cwd":" /w ","model":"","cliVersion":"0.177.3"})",
       [](const ImportedThread& t) {
         // The branch keeps its blanks while cwd is trimmed, and an empty model becomes no value
         // instead of an empty text.
         EXPECT_EQ(t.git_branch, " main ");
         EXPECT_EQ(t.cwd, "/w");
         EXPECT_EQ(t.model, std::nullopt);
         EXPECT_EQ(t.cli_version, "0.177.3");
       }},
      {R"({"id":"t","parentThreadId":" ","forkedFromId":"p"})",
       [](const ImportedThread& t) { EXPECT_EQ(t.parent_id, "imp:dev:codex:" + kCodexKey + ":p"); }},
      {R"({"id":"t","path":" /h/.codex/sessions/r.jsonl ","updatedAt":1700000000})",
       [](const ImportedThread& t) {
         // With a path the first member is false, the path is trimmed, and the fourth member
         // carries updatedAt in milliseconds.
         EXPECT_EQ(t.source_ref, (SourceRef{false, "/h/.codex/sessions/r.jsonl", 0, 1700000000000, 0, 0}));
       }},
      {R"({"id":"t","status":{"type":"active"}})", [](const ImportedThread& t) { EXPECT_EQ(t.live_pid, 0u); }},
      {R"({"id":"t","status":{"type":"notLoaded"}})",
       [](const ImportedThread& t) { EXPECT_EQ(t.live_pid, std::nullopt); }},
  };
  for (const auto& c : cases) {
    auto t = codex(c.entry);
    // Stops here on a dropped entry, since the check below dereferences the optional.
    ASSERT_TRUE(t) << c.entry;
    SCOPED_TRACE(c.entry);
    c.check(*t);
  }
  // With previews off the text is withheld although the entry has one.
  EXPECT_EQ(codex(R"({"id":"t","preview":"p"})", false)->preview, std::nullopt);
}

// The resume handle depends on what the agent said it can do at initialization, not on the session
// entry.
TEST(AcpListedSession, MembersAndResume) {
  AcpInitializeInfo load, resume, neither;
  // This agent can do both, so the acp_load handle expected below shows that loading is preferred
  // to resuming.
  load.load_session = true;
  load.resume = true;
  resume.resume = true;
  const std::string key = "acp:opencode:default";
  EXPECT_FALSE(acp_listed_session("dev", "opencode", key, load, bj::parse(R"({"sessionId":3})")));
  auto t = acp_listed_session("dev", "opencode", key, load,
                              bj::parse(R"({"sessionId":"s1","cwd":"","title":" Plan ","updatedAt":1700000000})"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->id, "imp:dev:acp:opencode:" + key + ":s1");
  // An empty cwd stays an empty text here, while the title is trimmed.
  EXPECT_EQ(t->cwd, "");
  EXPECT_EQ(t->title, "Plan");
  EXPECT_EQ(t->title_source, TitleSource::agent);
  EXPECT_EQ(t->updated_at, 1700000000000);
  EXPECT_EQ(t->created_at, std::nullopt);
  EXPECT_EQ(t->resume, (ResumeHandle{ResumeKind::acp_load, "s1"}));
  EXPECT_EQ(acp_listed_session("dev", "x", key, resume, bj::parse(R"({"sessionId":"s"})"))->resume,
            (ResumeHandle{ResumeKind::acp_resume, "s"}));
  // With neither ability the handle's text gives the reason instead of a session id.
  EXPECT_EQ(acp_listed_session("dev", "x", key, neither, bj::parse(R"({"sessionId":"s"})"))->resume,
            (ResumeHandle{ResumeKind::none, "the agent cannot load or resume sessions"}));
}

TEST(MuseSessionThread, Members) {
  const std::string key = "muse:home:/u/.muse";
  auto muse = [&](std::string_view e, bool previews = true) {
    return muse_session_thread("dev", previews, key, bj::parse(e));
  };
  // The id must come as a string under sessionId. An "id" member or a number drops the entry, but
  // an empty string is accepted as it stands.
  EXPECT_FALSE(muse(R"({"id":"x"})"));
  EXPECT_FALSE(muse(R"({"sessionId":5})"));
  EXPECT_EQ(muse(R"({"sessionId":""})")->native_session_id, "");
  // Turns are doubled into messages, so 7 gives 14. A negative, fractional or text count gives 0,
  // and the largest 64-bit count stays at UINT64_MAX instead of wrapping round when doubled.
  struct Turns {
    std::string_view entry;
    std::uint64_t count;
  } turns[] = {{R"({"sessionId":"s","turnCount":7})", 14},
               {R"({"sessionId":"s","turnCount":-1})", 0},
               {R"({"sessionId":"s","turnCount":2.5})", 0},
               {R"({"sessionId":"s","turnCount":"3"})", 0},
               {R"({"sessionId":"s","turnCount":18446744073709551615})", UINT64_MAX}};
  for (const auto& c : turns) EXPECT_EQ(muse(c.entry)->message_count, c.count) << c.entry;

  auto t = muse(R"({"sessionId":"s","workspaceRoot":" /w ","modelId":"m","branch":"b","createdAt":1700000000,)"
                R"("updatedAt":1700000001,"firstUserPrompt":"\n \nThird line\nfourth","generatedName":"Gen"})");
  EXPECT_EQ(t->cwd, "/w");
  EXPECT_EQ(t->model, "m");
  EXPECT_EQ(t->git_branch, "b");
  EXPECT_EQ(t->created_at, 1700000000000);
  EXPECT_EQ(t->updated_at, 1700000001000);
  // generatedName is preferred to the first prompt, which still supplies the preview. Without a
  // name the prompt's first line with text is the title, as "Third" below shows.
  EXPECT_EQ(t->title, "Gen");
  EXPECT_EQ(t->title_source, TitleSource::agent);
  EXPECT_EQ(t->preview, "Third line\nfourth");
  EXPECT_EQ(t->source_ref, (SourceRef{true, "session/list", 0, 0, 0, 0}));
  EXPECT_EQ(t->resume, (ResumeHandle{ResumeKind::muse_resume, "s"}));
  EXPECT_EQ(muse(R"({"sessionId":"s","firstUserPrompt":"\n\nThird"})")->title, "Third");
  EXPECT_EQ(muse(R"({"sessionId":"s","firstUserPrompt":"p"})", false)->preview, std::nullopt);

  // A name beats generatedName whoever gave it. nameOrigin decides the title's source: "by-user"
  // makes it custom, "model" leaves it the agent's.
  auto named = muse(R"({"sessionId":"s","generatedName":"Gen","name":"Mine","nameOrigin":"by-user"})");
  EXPECT_EQ(named->title, "Mine");
  EXPECT_EQ(named->title_source, TitleSource::custom);
  auto agent_named = muse(R"({"sessionId":"s","generatedName":"Gen","name":"Theirs","nameOrigin":"model"})");
  EXPECT_EQ(agent_named->title, "Theirs");
  EXPECT_EQ(agent_named->title_source, TitleSource::agent);
  EXPECT_EQ(muse(R"({"sessionId":"s","title":"T"})")->title, "T");

  // A subagent's session cannot be continued by itself, so its handle carries a reason and its
  // parent id leads to the thread to continue. lastActivityAt stands in for the missing updatedAt.
  auto sub = muse(R"({"sessionId":"c","kind":"subagent-task","parentSessionId":"p","lastActivityAt":"2026-01-02T10:00:00Z"})");
  EXPECT_EQ(sub->parent_id, "imp:dev:muse:" + key + ":p");
  EXPECT_EQ(sub->resume, (ResumeHandle{ResumeKind::none, "subagent session: continue the parent"}));
  EXPECT_EQ(sub->updated_at, 1767348000000);
  // A fork's origin serves as the parent when no parentSessionId is given.
  EXPECT_EQ(muse(R"({"sessionId":"c","forkedFrom":"f"})")->parent_id, "imp:dev:muse:" + key + ":f");
}


TEST(ClaudeCliThread, FromTheSummary) {
  // The last number is the file's time in nanoseconds. The thread holds it cut to milliseconds:
  // 1767000000123456789 becomes 1767000000123.
  records::FileIdentity id{1, 2, 300, 1767000000123456789};
  // The summary is passed by value and a new thread is built on each call, so the test can go on
  // changing one summary and look again.
  auto thread = [&](ClaudeAccum a, std::string session = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee") {
    return claude_cli_thread("dev", "claude:home:/h/.claude", "/h/.claude/projects/p/x.jsonl", id, a, session, true);
  };
  // Entry points are matched with case, so "CLI" is unknown. "sdk-ts" counts as the SDK, but the
  // shorter "sd" does not.
  struct Origin {
    std::optional<std::string> entrypoint;
    ThreadOrigin origin;
  } origins[] = {{std::nullopt, ThreadOrigin::unknown}, {"cli", ThreadOrigin::terminal},
                 {"CLI", ThreadOrigin::unknown},        {"claude-desktop", ThreadOrigin::desktop_app},
                 {"sdk-ts", ThreadOrigin::sdk},         {"sd", ThreadOrigin::unknown},
                 {"claude-vscode", ThreadOrigin::ide},  {"jetbrains", ThreadOrigin::ide}};
  for (const auto& o : origins) {
    ClaudeAccum a;
    a.entrypoint = o.entrypoint;
    EXPECT_EQ(thread(a).origin, o.origin) << o.entrypoint.value_or("(none)");
  }
  ClaudeAccum a;
  a.user_messages = 2;
  a.assistant_messages = 3;
  a.first_ts = 5;
  a.cwd = "/w";
  // Two newlines and 150 letters make 152 characters. The title skips the blank lines and is cut
  // at 100, while the preview keeps all 152, leading newlines included, unlike the Codex and Muse
  // previews.
  a.first_prompt = "\n\n" + std::string(150, 'x');
  auto t = thread(a);
  EXPECT_EQ(t.message_count, 5u);
  EXPECT_EQ(t.created_at, 5);
  EXPECT_EQ(t.updated_at, 1767000000123);  // no last time: the file's
  EXPECT_EQ(t.title, std::string(100, 'x'));
  EXPECT_EQ(t.title_source, TitleSource::first_prompt);
  EXPECT_EQ(t.preview->size(), 152u);
  EXPECT_EQ(t.source_ref, (SourceRef{false, "/h/.claude/projects/p/x.jsonl", 300, 1767000000123, 1, 2}));
  EXPECT_EQ(t.resume, (ResumeHandle{ResumeKind::claude_resume, "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"}));
  // Both titles are set to show that the AI title wins over the summary. The custom title set
  // later wins over both.
  a.summary_title = "Summary";
  a.ai_title = "AI";
  EXPECT_EQ(thread(a).title, "AI");
  EXPECT_EQ(thread(a).title_source, TitleSource::agent);
  a.custom_title = "Mine";
  EXPECT_EQ(thread(a).title, "Mine");
  EXPECT_EQ(thread(a).title_source, TitleSource::custom);
  // The first id has 11 digits in its last group instead of 12, and the second starts with "g",
  // which is not a hexadecimal digit.
  for (std::string bad : {"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeee", "gaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"}) {
    EXPECT_EQ(thread(a, bad).resume,
              (ResumeHandle{ResumeKind::none, "session id is not a UUID, so `claude --resume` cannot open it"}));
  }
  // A last time from the transcript takes the place of the file's time.
  a.last_ts = 9;
  EXPECT_EQ(thread(a).updated_at, 9);
}

}  // namespace
}  // namespace j8::agentkit
