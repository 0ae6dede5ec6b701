// The Claude desktop app's session files joined to the default home's
// threads, and the running sessions of a Claude Code home.
#include "remote/shared/j8-agentkit/src/readers/claude_desktop.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "remote/shared/j8-agentkit/src/readers/claude_cli.hpp"
#include "remote/shared/j8-agentkit/tests/helpers.hpp"

namespace j8::agentkit {
namespace {

using records::TitleSource;
using testing::TempDir;
using testing::write_file;

const std::string kKey = "claude:home:/h/.claude";

// Makes a thread as if read from a transcript, filed under kKey unless another home's key is
// passed. The title goes in through offer_title, so its source later decides whether a desktop
// title may replace it. The text is taken even with TitleSource::none, as the s-other-home check
// shows.
ImportedThread cli(std::string session, TitleSource ts, ThreadOrigin origin, std::string key = kKey) {
  auto t = new_imported_thread("dev", {SourceKind::claude_cli, {}}, std::move(key), std::move(session), {});
  offer_title(t, "from transcript", ts);
  t.origin = origin;
  return t;
}

TEST(DesktopSessions, ListedToThreeLevelsAndReadable) {
  TempDir t;
  AgentEnv env = build_agent_env_from({{"HOME", t.path().string()}, {"XDG_CONFIG_HOME", (t / "cfg").string()}}, "dev");
  auto dir = desktop_sessions_dir(env);
  EXPECT_EQ(dir, t / "cfg/Claude/claude-code-sessions");
  write_file(dir / "local_a.json", R"({"sessionId":"a"})");
  // x/y/z lies three folders down and is still listed; the file under x/y/z/w is one folder deeper
  // and is left out.
  write_file(dir / "x/y/z/local_deep.json", R"({"sessionId":"deep"})");
  write_file(dir / "x/y/z/w/local_deeper.json", R"({"sessionId":"deeper"})");
  // Three files that must be passed over: a sessionId that is a number instead of text, a name
  // without the local_ prefix, and an extension in capitals.
  write_file(dir / "local_bad.json", R"({"sessionId":3})");
  write_file(dir / "other.json", R"({"sessionId":"o"})");
  write_file(dir / "local_b.JSON", R"({"sessionId":"b"})");
  std::vector<DesktopSessionFile> found;
  list_desktop_sessions(env, dir, kDesktopSessionsDepth, found);
  std::vector<std::string> ids;
  for (const auto& f : found) ids.push_back(*f.session.session_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "deep"}));
}

TEST(DesktopSessions, JoinedToTheHomesThreads) {
  // Sessions share one file path here, so the source_ref of a made thread can be checked against a
  // constant.
  auto session = [](std::string json) {
    return DesktopSessionFile{read_desktop_session(json), "/cfg/Claude/claude-code-sessions/local_x.json"};
  };
  std::vector<ImportedThread> threads = {
      cli("s-user", TitleSource::custom, ThreadOrigin::terminal),
      cli("s-auto", TitleSource::first_prompt, ThreadOrigin::sdk),
      cli("s-custom", TitleSource::custom, ThreadOrigin::unknown),
      cli("s-other-home", TitleSource::none, ThreadOrigin::unknown, "claude:home:/elsewhere"),
  };
  // A parent_id is what makes this a subagent thread. Its session id equals that of a desktop
  // session below, yet the two must stay apart.
  auto sub = cli("s-sub", TitleSource::none, ThreadOrigin::unknown);
  sub.parent_id = "p";
  threads.push_back(sub);
  // The first three match threads[0] to threads[2]. The s-other-home and s-sub sessions find no
  // thread to join and become new ones, and the last has no cliSessionId and gives nothing, hence
  // two made threads.
  std::vector<DesktopSessionFile> sessions = {
      session(R"({"sessionId":"d1","cliSessionId":"s-user","title":"Desk user","titleSource":"user","isArchived":true})"),
      session(R"({"cliSessionId":"s-auto","title":"Desk auto","titleSource":"auto"})"),
      session(R"({"cliSessionId":"s-custom","title":"Desk agent"})"),
      session(R"({"cliSessionId":"s-other-home","title":"New one","originCwd":"/o","createdAt":1700000000,"lastActivityAt":"2026-01-02T10:00:00Z","model":"m"})"),
      session(R"({"cliSessionId":"s-sub","cwd":""})"),
      session(R"({"title":"no key"})"),
  };
  // Matching threads are changed in place; the return value holds just the threads made for
  // sessions without a match.
  auto made = desktop_session_threads("dev", sessions, threads, kKey);
  EXPECT_EQ(threads[0].title, "Desk user");
  // titleSource "user" counts as custom and replaces even the transcript's own custom title.
  // "auto" counts as agent, which still beats first_prompt.
  EXPECT_EQ(threads[0].title_source, TitleSource::custom);
  EXPECT_TRUE(threads[0].archived);
  // A terminal origin survives the join, while sdk and unknown below turn into desktop_app.
  EXPECT_EQ(threads[0].origin, ThreadOrigin::terminal);
  EXPECT_EQ(threads[1].title, "Desk auto");
  EXPECT_EQ(threads[1].title_source, TitleSource::agent);
  EXPECT_EQ(threads[1].origin, ThreadOrigin::desktop_app);
  EXPECT_EQ(threads[2].title, "from transcript");  // a custom title beats the desktop's agent title
  EXPECT_EQ(threads[2].origin, ThreadOrigin::desktop_app);
  EXPECT_EQ(threads[3].title, "from transcript");  // another home is never joined
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0].id, "imp:dev:claude_desktop:" + kKey + ":s-other-home");
  EXPECT_EQ(made[0].cwd, "/o");
  EXPECT_EQ(made[0].model, "m");
  // createdAt came as seconds and is scaled to milliseconds: 1700000000 * 1000. The text date
  // 2026-01-02T10:00:00Z is 1767348000 seconds, so it ends up in the same unit.
  EXPECT_EQ(made[0].created_at, 1700000000000);
  EXPECT_EQ(made[0].updated_at, 1767348000000);
  EXPECT_EQ(made[0].title, "New one");
  EXPECT_EQ(made[0].message_count, 0u);
  EXPECT_EQ(made[0].source_ref, (SourceRef{false, "/cfg/Claude/claude-code-sessions/local_x.json", 0, 0, 0, 0}));
  EXPECT_EQ(made[0].resume,
            (ResumeHandle{ResumeKind::none,
                          "the Claude Code transcript for this desktop session was not found on this device"}));
  EXPECT_EQ(made[1].native_session_id, "s-sub");  // subagent threads are not joined
  EXPECT_EQ(made[1].cwd, "");
}

TEST(LiveSessions, RunningSessionsOfAHome) {
  TempDir t;
  AgentEnv env = build_agent_env_from({{"HOME", t.path().string()}}, "dev");
  // The home has no sessions folder yet, which gives an empty map and no error.
  EXPECT_TRUE(live_agent_sessions(env, t / ".claude").empty());
  // Two children that sleep in pause() supply pids that are surely running. They leave through
  // _exit, so a child can't run on into the rest of the test.
  pid_t a = ::fork();
  if (a == 0) {
    ::pause();
    ::_exit(0);
  }
  pid_t b = ::fork();
  if (b == 0) {
    ::pause();
    ::_exit(0);
  }
  // This child is reaped at once, because an unreaped zombie would still hold its pid.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  auto s = t / ".claude/sessions";
  auto rec = [](pid_t pid, std::string id) {
    return "{\"pid\":" + std::to_string(pid) + ",\"sessionId\":\"" + id + "\"}";
  };
  write_file(s / "1.json", rec(a, "first"));
  write_file(s / "2.json", rec(b, "first"));  // the later file wins
  write_file(s / "3.json", rec(b, "second"));
  write_file(s / "4.json", rec(gone, "gone"));
  // To kill(), pid 0 means the caller's process group, and 4294967295 cut to 32 signed bits would
  // be -1, meaning every process it may signal. Neither may count as a running session.
  write_file(s / "5.json", R"({"pid":0,"sessionId":"zero"})");
  write_file(s / "6.json", R"({"pid":4294967295,"sessionId":"wrapped"})");
  write_file(s / "7.JSON", rec(a, "upper"));
  write_file(s / "8.json", R"({"pid":1})");
  write_file(s / "notes.txt", rec(a, "notes"));
  std::filesystem::create_directories(s / "x.json");
  auto live = live_agent_sessions(env, t / ".claude");
  // "first" moves from a to b because 2.json is read after 1.json, and one pid may stand for two
  // sessions.
  EXPECT_EQ(live, (std::map<std::string, std::int32_t>{{"first", b}, {"second", b}}));

  std::vector<ImportedThread> threads = {cli("first", TitleSource::none, ThreadOrigin::unknown),
                                         cli("other", TitleSource::none, ThreadOrigin::unknown),
                                         cli("second", TitleSource::none, ThreadOrigin::unknown, "claude:home:/x")};
  auto codex = new_imported_thread("dev", {SourceKind::codex, {}}, kKey, "second", {});
  threads.push_back(codex);
  // A mark needs the home key, the session id and the Claude source to agree. "second" under
  // another home and the Codex thread "second" under kKey both fail one of these, so the count is
  // 1.
  EXPECT_EQ(mark_live_threads(threads, kKey, live), 1u);
  EXPECT_EQ(threads[0].live_pid, static_cast<std::uint32_t>(b));
  EXPECT_EQ(threads[1].live_pid, std::nullopt);
  EXPECT_EQ(threads[3].live_pid, std::nullopt);
  for (pid_t p : {a, b}) {
    ::kill(p, SIGKILL);
    ::waitpid(p, nullptr, 0);
  }
}

}  // namespace
}  // namespace j8::agentkit
