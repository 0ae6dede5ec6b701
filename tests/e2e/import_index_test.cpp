// The conversation import on the real daemon with a fake home: Claude Code
// transcripts (a custom title, a subagent with its meta file, a sidechain
// line, a half-written last line) and Codex rollouts (named in the session
// index, archived, a forked child) read into import/index.sqlite and served
// under /v1/import/*, read with curl; the index checked with sqlite3; an
// appended line seen through the watcher (inotifywait watching alongside);
// the settings' hidden folders and two updates; a kill -9 and a restart.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/process/process.hpp"
#include "tests/e2e/support/daemon.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

void put(const stdfs::path& p, std::string_view text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
// Every byte but letters and digits as %XX, "/" included: an id is one path segment.
std::string segment(std::string_view p) {
  std::string out;
  for (unsigned char c : p) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%%%02X", c);
    out += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(buf);
  }
  return out;
}
void append(const stdfs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary | std::ios::app) << text; }

const std::string kMain = "11111111-2222-4333-8444-555555555555";
const std::string kOther = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
const std::string kCodex = "019b0000-0000-7000-8000-000000000001";
const std::string kChild = "019b0000-0000-7000-8000-000000000002";
const std::string kArchived = "019b0000-0000-7000-8000-000000000003";

std::string user_line(const std::string& session, const std::string& cwd, const std::string& ts, const std::string& text,
                      bool sidechain = false) {
  return R"({"type":"user","sessionId":")" + session + R"(","cwd":")" + cwd + R"(","timestamp":")" + ts +
         R"(","entrypoint":"cli","version":"2.1.0","gitBranch":"main","isSidechain":)" +
         (sidechain ? "true" : "false") + R"(,"message":{"role":"user","content":")" + text + "\"}}\n";
}
std::string assistant_line(const std::string& session, const std::string& ts) {
  return R"({"type":"assistant","sessionId":")" + session + R"(","timestamp":")" + ts +
         R"(","message":{"model":"claude-sonnet-4-5","content":[{"type":"text","text":"Done."}]}})" "\n";
}
std::string rollout(const std::string& id, const std::string& cwd, const std::string& prompt, const std::string& extra = "") {
  return R"({"timestamp":"2026-01-02T10:00:00.000Z","type":"session_meta","payload":{"id":")" + id + R"(","cwd":")" +
         cwd + R"(","originator":"codex_cli_rs","cli_version":"0.169.0","source":"cli")" + extra + "}}\n" +
         R"({"timestamp":"2026-01-02T10:00:01.000Z","type":"turn_context","payload":{"model":"gpt-5-codex"}})" "\n" +
         R"({"timestamp":"2026-01-02T10:00:02.000Z","type":"event_msg","payload":{"type":"user_message","message":")" +
         prompt + "\"}}\n" +
         R"({"timestamp":"2026-01-02T10:00:03.000Z","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"ok"}]}})" "\n";
}

class ImportIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = stdfs::temp_directory_path() / ("j8-e2e-import-index-" + std::to_string(::getpid()));
    stdfs::remove_all(root_);
    user_ = root_ / "user";
    app_ = (root_ / "work" / "my_app").string();
    other_ = (root_ / "work" / "myXapp").string();
    stdfs::create_directories(app_);
    stdfs::create_directories(other_);
    const stdfs::path projects = user_ / ".claude" / "projects";
    transcript_ = projects / "-work-my-app" / (kMain + ".jsonl");
    put(transcript_, user_line(kMain, app_, "2026-01-03T09:00:00.000Z", "Fix the login bug\\nplease") +
                         user_line(kMain, app_, "2026-01-03T09:00:01.000Z", "side question", true) +
                         assistant_line(kMain, "2026-01-03T09:00:05.000Z"));
    put(projects / "-work-my-app" / kMain / "custom-title.json", R"({"customTitle":"Login bug hunt"})");
    put(projects / "-work-my-app" / kMain / "subagents" / "agent-a1.jsonl",
        user_line(kMain, app_, "2026-01-03T09:00:02.000Z", "Search the code", true) +
            assistant_line(kMain, "2026-01-03T09:00:03.000Z"));
    put(projects / "-work-my-app" / kMain / "subagents" / "agent-a1.meta.json",
        R"({"agentType":"Explore","description":"Find the login code"})");
    // A half-written last line is left for a later read.
    put(projects / "-work-myXapp" / (kOther + ".jsonl"),
        user_line(kOther, other_, "2026-01-04T09:00:00.000Z", "Tidy the readme") +
            assistant_line(kOther, "2026-01-04T09:00:01.000Z") + R"({"type":"user","sessionId":")");
    const stdfs::path sessions = user_ / ".codex" / "sessions" / "2026" / "01" / "02";
    put(sessions / ("rollout-2026-01-02T10-00-00-" + kCodex + ".jsonl"), rollout(kCodex, app_, "Add a dark mode"));
    put(sessions / ("rollout-2026-01-02T11-00-00-" + kChild + ".jsonl"),
        rollout(kChild, app_, "Child work", R"(,"forked":{"parent_thread_id":")" + kCodex + "\"}"));
    put(user_ / ".codex" / "archived_sessions" / ("rollout-2025-12-01T10-00-00-" + kArchived + ".jsonl"),
        rollout(kArchived, app_, "Old work"));
    put(user_ / ".codex" / "session_index.jsonl", R"({"id":")" + kCodex + R"(","thread_name":"Dark mode"})" "\n");
    port_ = std::to_string(j8::e2e::free_port());
    start();
  }
  void TearDown() override {
    daemon_.reset();
    stdfs::remove_all(root_);
  }
  void start() {
    daemon_ = std::make_unique<j8::e2e::Daemon>(root_ / "cfg", port_);
    daemon_->env["HOME"] = user_.string();
    // The real agents a pass starts take seconds of CPU each: at the
    // worker's niceness they starve on a busy test machine.
    daemon_->env["J8_TEST_IMPORT_NICE"] = "0";
    j8::e2e::write_script(root_ / "bin", "pkcheck", "exit 0");
    daemon_->env["PATH"] = (root_ / "bin").string() + extra_path_ + ":/usr/bin:/bin";
    daemon_->start();
    ASSERT_TRUE(daemon_->wait_for("computer use: helper")) << daemon_->log();
    auto set = j8({"policy", "set", "agents", "allow"});
    ASSERT_TRUE(set.status.success()) << set.out << set.err;
    ASSERT_TRUE(wait_passes(1)) << daemon_->drain();
  }
  j8::process::CaptureResult j8(std::vector<std::string> args) {
    args.insert(args.begin(), J8_PROGRAM);
    j8::process::CaptureOptions o;
    o.timeout = 60s;
    o.env_changes = {{"XDG_CONFIG_HOME", (root_ / "cfg").string()},
                     {"XDG_RUNTIME_DIR", daemon_->runtime_dir().string()},
                     {"J8_DAEMON_PORT", port_},
                     {"J8_LOG", std::nullopt}};
    return j8::process::run_capture(args, o);
  }
  j8::e2e::CurlAnswer curl(const std::string& method, const std::string& path, const std::string& body = "") {
    std::vector<std::string> a = {"curl", "-s", "-m", "50", "-w", "\n%{http_code}", "-X", method};
    if (!body.empty()) a.insert(a.end(), {"-H", "Content-Type: application/json", "-d", body});
    a.push_back("http://127.0.0.1:" + port_ + path);
    return j8::e2e::curl_answer(j8::e2e::run(a).out);
  }
  json::value get(const std::string& path) {
    auto a = curl("GET", path);
    EXPECT_EQ(a.status, 200) << path << " " << a.body;
    return a.status == 200 ? json::parse(a.body) : json::value();
  }
  std::uint64_t passes() {
    auto a = curl("GET", "/v1/import/summary");
    if (a.status != 200) return 0;
    return json::parse(a.body).at("passes").to_number<std::uint64_t>();
  }
  bool wait_passes(std::uint64_t n) {
    for (int i = 0; i < 600; ++i) {
      if (passes() >= n) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  std::string sqlite(const std::string& sql) {
    return j8::e2e::run({"sqlite3", (daemon_->data() / "import" / "index.sqlite").string(), sql}).out;
  }
  // Restarts with `folder` searched for agents, until the provider registry
  // has found every one named.
  void restart_finding(const stdfs::path& folder, const std::set<std::string>& ids) {
    daemon_->stop(SIGTERM);
    extra_path_ = ":" + folder.string();
    start();
    ASSERT_TRUE(wait_installed(ids)) << daemon_->drain();
  }
  // A rescan asked for (the first of this daemon's minute) and its pass done.
  void rescan(const std::string& body = "{}") {
    auto before = passes();
    auto a = curl("POST", "/v1/import/rescan", body);
    ASSERT_EQ(a.status, 202) << a.body;
    ASSERT_EQ(a.body, R"({"started":true})");
    ASSERT_TRUE(wait_passes(before + 1)) << daemon_->drain();
  }
  // Until the provider registry has found every agent named.
  bool wait_installed(const std::set<std::string>& ids) {
    for (int i = 0; i < 900; ++i) {
      auto p = curl("GET", "/v1/agents/providers");
      if (p.status == 200) {
        auto doc = json::parse(p.body);
        std::size_t n = 0;
        for (const auto& e : doc.at("providers").as_array()) {
          if (ids.count(std::string(e.at("id").as_string())) && e.at("installed") == true) ++n;
        }
        if (n == ids.size()) return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  std::map<std::string, json::object> by_session(const json::value& list) {
    std::map<std::string, json::object> out;
    for (const auto& t : list.at("threads").as_array()) {
      out[std::string(t.at("nativeSessionId").as_string())] = t.as_object();
    }
    return out;
  }

  stdfs::path root_, user_, transcript_;
  std::string app_, other_, port_;
  std::string extra_path_;  // ":"-led folders searched after the fakes
  std::unique_ptr<j8::e2e::Daemon> daemon_;
};

TEST_F(ImportIndex, TheAgentsHistoriesAreListedOnceUnderTheirBestTitles) {
  auto list = get("/v1/import/threads");
  auto threads = by_session(list);
  ASSERT_EQ(threads.size(), 3u) << json::serialize(list);  // no subagent, child or archived thread by default
  EXPECT_EQ(list.at("total").as_int64(), 3);
  EXPECT_TRUE(list.at("nextCursor").is_null());

  const auto& main = threads.at(kMain);
  std::vector<std::string> keys;
  for (const auto& kv : main) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "deviceId", "source", "origin", "instanceKey", "nativeSessionId",
                                            "cwd", "projectId", "title", "titleSource", "model", "createdAt",
                                            "updatedAt", "messageCount", "gitBranch", "archived", "parentId",
                                            "agentLabel", "livePid", "resume", "sourceRef", "preview", "duplicateOf",
                                            "cliVersion", "accountId", "providerId", "canContinue", "canFork",
                                            "continueNote", "hasTranscript"}));
  EXPECT_EQ(main.at("title"), "Login bug hunt");
  EXPECT_EQ(main.at("titleSource"), "custom");
  EXPECT_EQ(main.at("messageCount"), 2);  // the sidechain line does not count
  EXPECT_EQ(main.at("origin"), "terminal");
  EXPECT_EQ(main.at("model"), "claude-sonnet-4-5");
  EXPECT_EQ(main.at("cwd"), json::value(app_));
  EXPECT_EQ(main.at("source"), (json::object{{"kind", "claude_cli"}}));
  EXPECT_EQ(main.at("resume"), (json::object{{"kind", "claude_resume"}, {"session_id", kMain}}));
  EXPECT_EQ(main.at("preview"), "Fix the login bug\nplease");
  std::string id(main.at("id").as_string());
  EXPECT_EQ(id, std::string("imp:") + std::string(main.at("deviceId").as_string()) + ":claude_cli:claude:home:" +
                    (user_ / ".claude").string() + ":" + kMain);
  EXPECT_EQ(main.at("hasTranscript"), true);

  const auto& other = threads.at(kOther);
  EXPECT_EQ(other.at("title"), "Tidy the readme");
  EXPECT_EQ(other.at("titleSource"), "first_prompt");
  EXPECT_EQ(other.at("messageCount"), 2);  // the half-written line waits

  const auto& codex = threads.at(kCodex);
  EXPECT_EQ(codex.at("title"), "Dark mode");
  EXPECT_EQ(codex.at("titleSource"), "agent");
  EXPECT_EQ(codex.at("messageCount"), 2);
  EXPECT_EQ(codex.at("origin"), "terminal");
  EXPECT_EQ(codex.at("createdAt"), 1767348000000);
  EXPECT_EQ(codex.at("resume"), (json::object{{"kind", "codex_thread"}, {"thread_id", kCodex}}));

  // The subagent, the forked child and the archived rollout on request.
  auto all = by_session(get("/v1/import/threads?include=subagents,archived&limit=200"));
  ASSERT_EQ(all.size(), 6u);
  const auto& sub = all.at(kMain + "/agent-a1");
  EXPECT_EQ(sub.at("parentId"), json::value(id));
  EXPECT_EQ(sub.at("agentLabel"), "Explore");
  EXPECT_EQ(sub.at("title"), "Find the login code");
  EXPECT_EQ(sub.at("canContinue"), false);
  EXPECT_EQ(sub.at("continueNote"), "Subagent transcript: continue the parent conversation.");
  EXPECT_EQ(all.at(kChild).at("parentId"), codex.at("id"));
  EXPECT_EQ(all.at(kArchived).at("archived"), true);

  auto detail = get("/v1/import/threads/" + segment(id));
  ASSERT_EQ(detail.at("children").as_array().size(), 1u);
  EXPECT_EQ(detail.at("children").as_array()[0].at("nativeSessionId"), json::value(kMain + "/agent-a1"));
  auto missing = curl("GET", "/v1/import/threads/imp%3Anope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find("no such conversation on this machine"), std::string::npos);

  // Pages of one give each thread once.
  std::set<std::string> seen;
  std::string cursor;
  for (int i = 0; i < 10; ++i) {
    auto page = get("/v1/import/threads?include=subagents,archived&limit=1" + (cursor.empty() ? "" : "&cursor=" + cursor));
    for (const auto& t : page.at("threads").as_array()) EXPECT_TRUE(seen.insert(std::string(t.at("id").as_string())).second);
    if (page.at("nextCursor").is_null()) break;
    cursor = std::string(page.at("nextCursor").as_string());
  }
  EXPECT_EQ(seen.size(), 6u);

  // Search: "%" and "_" are characters, not wildcards.
  EXPECT_EQ(get("/v1/import/threads?q=LOGIN").at("total"), 1);
  EXPECT_EQ(get("/v1/import/threads?q=D_rk").at("total"), 0);
  EXPECT_EQ(get("/v1/import/threads?source=codex").at("total"), 1);

  struct Refusal {
    std::string query, message;
  };
  for (const auto& r : std::vector<Refusal>{{"source=a/b", "unknown source \\\"a/b\\\""},
                                            {"include=everything", "unknown include \\\"everything\\\""},
                                            {"since=", "not an RFC 3339 time: \\\"\\\""},
                                            {"cursor=7a", "invalid cursor"},
                                            {"cursor=3031", "invalid cursor"}}) {
    auto a = curl("GET", "/v1/import/threads?" + r.query);
    EXPECT_EQ(a.status, 400) << r.query;
    EXPECT_NE(a.body.find(r.message), std::string::npos) << r.query << " " << a.body;
  }

  auto summary = get("/v1/import/summary");
  EXPECT_EQ(summary.at("counts"), (json::object{{"conversations", 4}, {"threads", 6}, {"subagents", 2},
                                                {"duplicates", 0}, {"sdk", 0},
                                                {"projects", summary.at("counts").at("projects")}, {"live", 0}}));

  // The index is sound, and sqlite3 reads it with the list's own query.
  EXPECT_EQ(sqlite("PRAGMA integrity_check;"), "ok\n");
  EXPECT_EQ(sqlite("SELECT count(*) FROM threads WHERE parent_id IS NULL AND duplicate_of IS NULL AND origin <> 'sdk' "
                   "AND archived = 0;"),
            "3\n");
  EXPECT_EQ(sqlite("SELECT v FROM kv WHERE k = 'schema';"), "1\n");
}

TEST_F(ImportIndex, HiddenFoldersAndTwoSettingsUpdates) {
  // Hiding .../my_app hides neither .../myXapp nor anything that only looks alike.
  auto a = curl("PUT", "/v1/import/settings", R"({"hiddenProjects":[")" + app_ + R"("]})");
  ASSERT_EQ(a.status, 200) << a.body << daemon_->drain();
  auto left = by_session(get("/v1/import/threads"));
  EXPECT_EQ(left.size(), 1u);
  EXPECT_TRUE(left.count(kOther));
  EXPECT_EQ(get("/v1/import/threads?include=hidden").at("total"), 3);

  // A second update keeps the first's change.
  a = curl("PUT", "/v1/import/settings", R"({"sources":{"codex":false}})");
  ASSERT_EQ(a.status, 200) << a.body;
  auto s = json::parse(a.body);
  EXPECT_EQ(s.at("hiddenProjects").as_array().size(), 1u);
  EXPECT_EQ(s.at("sources").at("codex"), false);
  EXPECT_EQ(s.at("sources").at("claudeCli"), true);
  EXPECT_EQ(get("/v1/import/settings"), s);
  // The switched-off source's rows are gone at once.
  EXPECT_EQ(get("/v1/import/threads?include=hidden,subagents,archived").at("total"), 3);
  EXPECT_EQ(curl("PUT", "/v1/import/settings", R"({"keepPreviews":"no"})").status, 400);

  // Settings survive a restart.
  daemon_->stop(SIGTERM);
  start();
  EXPECT_EQ(get("/v1/import/settings"), s);
  EXPECT_EQ(get("/v1/import/threads?include=hidden").at("total"), 2);
}

TEST_F(ImportIndex, AnAppendedLineShowsAfterAWatcherBatchAndAKillLeavesASoundIndex) {
  // inotifywait sees the same change the daemon's watcher does.
  j8::process::CaptureOptions o;
  o.timeout = 60s;
  auto before = by_session(get("/v1/import/threads")).at(kOther).at("messageCount").as_int64();
  const auto passes_before = passes();
  ASSERT_TRUE(daemon_->wait_for("import: watching")) << daemon_->log();
  std::thread watcher([&] {
    auto r = j8::process::run_capture({"inotifywait", "-q", "-t", "30", "-e", "modify", (transcript_.parent_path().parent_path() / "-work-myXapp").string()}, o);
    EXPECT_TRUE(r.status.success()) << r.err;
  });
  std::this_thread::sleep_for(500ms);  // inotifywait is watching
  const stdfs::path other = user_ / ".claude" / "projects" / "-work-myXapp" / (kOther + ".jsonl");
  // Completes the half-written line and adds one more.
  append(other, kOther + R"(","timestamp":"2026-01-04T09:01:00.000Z","message":{"content":"And the licence"}})" "\n" +
                    assistant_line(kOther, "2026-01-04T09:01:05.000Z"));
  watcher.join();
  std::int64_t count = before;
  for (int i = 0; i < 300 && count == before; ++i) {
    std::this_thread::sleep_for(100ms);
    count = by_session(get("/v1/import/threads")).at(kOther).at("messageCount").as_int64();
  }
  EXPECT_EQ(count, before + 2);
  auto t = by_session(get("/v1/import/threads")).at(kOther);
  EXPECT_EQ(t.at("updatedAt"), 1767517265000);
  // The batch re-read that file alone: no pass ran for it.
  EXPECT_EQ(passes(), passes_before);

  // A new project folder made while the daemon runs, its transcript written
  // at once, and a running session of the main conversation: one batch
  // brings both, still without a pass.
  const std::string fresh = "99999999-2222-4333-8444-555555555555";
  put(user_ / ".claude" / "projects" / "-work-new" / (fresh + ".jsonl"),
      user_line(fresh, app_, "2026-01-05T09:00:00.000Z", "Brand new work") + assistant_line(fresh, "2026-01-05T09:00:01.000Z"));
  j8::process::SpawnOptions so;
  so.argv = {"sleep", "300"};
  auto sleeper = j8::process::spawn(so);
  put(user_ / ".claude" / "sessions" / "run.json", R"({"pid":)" + std::to_string(sleeper.pid()) + R"(,"sessionId":")" + kMain + "\"}");
  std::map<std::string, json::object> now;
  for (int i = 0; i < 300; ++i) {
    now = by_session(get("/v1/import/threads"));
    if (now.count(fresh) && !now.at(kMain).at("livePid").is_null()) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(now.count(fresh)) << json::serialize(get("/v1/import/threads"));
  EXPECT_EQ(now.at(fresh).at("title"), "Brand new work");
  EXPECT_EQ(now.at(kMain).at("livePid"), sleeper.pid());
  EXPECT_EQ(passes(), passes_before);
  // The session ends: the next batch of its folder clears the mark.
  sleeper.kill_group(SIGKILL);
  sleeper.wait();
  stdfs::remove(user_ / ".claude" / "sessions" / "run.json");
  for (int i = 0; i < 300 && !by_session(get("/v1/import/threads")).at(kMain).at("livePid").is_null(); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(by_session(get("/v1/import/threads")).at(kMain).at("livePid").is_null());

  // A rescan request is taken.
  auto r = curl("POST", "/v1/import/rescan", "{}");
  EXPECT_EQ(r.status, 202) << r.body;

  // A kill -9 (a pass may be running) leaves a sound index, whole after the next pass.
  daemon_->stop(SIGKILL);
  EXPECT_EQ(sqlite("PRAGMA integrity_check;"), "ok\n");
  start();
  EXPECT_EQ(sqlite("PRAGMA integrity_check;"), "ok\n");
  EXPECT_EQ(get("/v1/import/threads").at("total"), 4);
}

}  // namespace

namespace {

TEST_F(ImportIndex, TranscriptsPageAndOnlyAgentFoldersAreRead) {
  auto threads = by_session(get("/v1/import/threads"));
  std::string main_id(threads.at(kMain).at("id").as_string());
  std::string codex_id(threads.at(kCodex).at("id").as_string());

  auto page = get("/v1/import/threads/" + segment(main_id) + "/transcript");
  EXPECT_EQ(page.at("threadId"), json::value(main_id));
  const auto& entries = page.at("entries").as_array();
  ASSERT_EQ(entries.size(), 3u) << json::serialize(page);
  EXPECT_EQ(entries[0].at("event"), (json::object{{"t", "user"}, {"id", "u0"}, {"text", "Fix the login bug\nplease"}}));
  EXPECT_EQ(entries[0].at("at"), 1767430800000);
  EXPECT_EQ(entries[2].at("event"), (json::object{{"t", "text"}, {"id", "a2"}, {"text", "Done."}}));
  EXPECT_TRUE(page.at("nextCursor").is_null());
  // Pages of one entry, continued from the byte offset.
  auto first = get("/v1/import/threads/" + segment(main_id) + "/transcript?limit=1");
  ASSERT_EQ(first.at("entries").as_array().size(), 1u);
  std::string next(first.at("nextCursor").as_string());
  auto second = get("/v1/import/threads/" + segment(main_id) + "/transcript?limit=1&cursor=" + next);
  EXPECT_EQ(second.at("entries").as_array()[0].at("event").at("text"), "side question");
  EXPECT_EQ(curl("GET", "/v1/import/threads/" + segment(main_id) + "/transcript?cursor=-1").status, 400);

  auto codex = get("/v1/import/threads/" + segment(codex_id) + "/transcript");
  ASSERT_EQ(codex.at("entries").as_array().size(), 2u) << json::serialize(codex);
  EXPECT_EQ(codex.at("entries").as_array()[0].at("event").at("text"), "Add a dark mode");
  EXPECT_EQ(codex.at("entries").as_array()[1].at("event").at("t"), "text");

  // Rows planted with paths that must not be read.
  const stdfs::path outside = root_ / "secret.jsonl";
  put(outside, user_line(kMain, app_, "2026-01-03T09:00:00.000Z", "not for you"));
  const stdfs::path projects = user_ / ".claude" / "projects";
  stdfs::create_symlink(outside, projects / "-work-my-app" / "link.jsonl");
  auto settled = passes();
  // The watcher's pass over the new link lands before the rows are planted.
  for (int i = 0; i < 100 && passes() == settled; ++i) std::this_thread::sleep_for(100ms);
  struct Planted {
    std::string id, set, status, message;
  };
  const std::string dotdot = (projects / "-work-my-app" / ".." / ".." / ".." / "secret.jsonl").string();
  for (const auto& p : std::vector<Planted>{
           {"p1", "'$.sourceRef.path', '" + dotdot + "'", "404", "not in an agent folder on this machine"},
           {"p2", "'$.sourceRef.path', '" + (projects / "-work-my-app" / "link.jsonl").string() + "'", "404",
            "not in an agent folder on this machine"},
           {"p3", "'$.sourceRef.path', '" + (projects / "-work-my-app" / "gone.jsonl").string() + "'", "404",
            "not in an agent folder on this machine"},
           {"p4", "'$.sourceRef', json('{\"kind\":\"rpc\",\"method\":\"thread/list\"}')", "501",
            "J8 cannot show this agent's stored conversation; continue it to see it in the agent"}}) {
    sqlite("INSERT INTO threads SELECT '" + p.id + "', source, instance_key, updated_at, parent_id, duplicate_of, origin, "
           "archived, project_id, cwd, title, preview, live, json_set(json, '$.id', '" + p.id + "', " + p.set +
           ") FROM threads WHERE id = '" + main_id + "';");
    auto a = curl("GET", "/v1/import/threads/" + p.id + "/transcript");
    EXPECT_EQ(std::to_string(a.status), p.status) << p.id << " " << a.body;
    EXPECT_NE(a.body.find(p.message), std::string::npos) << p.id << " " << a.body;
    EXPECT_EQ(a.body.find("not for you"), std::string::npos);
  }
}

}  // namespace

namespace {

TEST_F(ImportIndex, TheUsageListShowsTheImportsTitles) {
  auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - std::chrono::minutes(5));
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  append(transcript_, R"({"type":"assistant","timestamp":")" + std::string(stamp) + R"(","sessionId":")" + kMain +
                          R"(","requestId":"req_1","cwd":")" + app_ +
                          R"(","message":{"id":"msg_1","model":"claude-sonnet-4-5-20250929","content":[{"type":"text","text":"More."}],"usage":{"input_tokens":1000,"output_tokens":100}}})" "\n");
  auto s = curl("GET", "/v1/usage/summary?tz=UTC&await_refresh=1");
  ASSERT_EQ(s.status, 200) << s.body;
  std::string main_id(by_session(get("/v1/import/threads")).at(kMain).at("id").as_string());
  auto list = get("/v1/usage/threads");
  bool found = false;
  for (const auto& e : list.at("threads").as_array()) {
    if (e.at("thread_id") == json::value(main_id)) {
      found = true;
      EXPECT_EQ(e.at("title"), "Login bug hunt");
    }
  }
  EXPECT_TRUE(found) << json::serialize(list) << " " << main_id;
}

}  // namespace

namespace {

// The real Codex app server (0.177.3, offline) lists the Codex home's
// threads once the daemon has found Codex: the pass reads no rollout then,
// and the threads carry what Codex itself says of them.
TEST_F(ImportIndex, CodexHomesAreListedThroughTheRealAppServer) {
  const char* peers = std::getenv("J8_AGENT_PEERS");
  stdfs::path prefix = peers ? stdfs::path(peers) : stdfs::path(J8_SOURCE_DIR) / "build/agent-peers";
  const stdfs::path codex_bin = prefix / "codex-0.177.3" / "bin";
  ASSERT_TRUE(stdfs::exists(codex_bin / "codex")) << "run scripts/install-deps --test";
  // A rollout in the form Codex writes and lists (the fixture's short ones
  // it passes over), and a record that Codex imported a Claude transcript
  // as another of its threads.
  const std::string listed = "019b0000-0000-7000-8000-0000000000a1";
  const std::string copied = "019b0000-0000-7000-8000-0000000000a2";
  auto full_rollout = [&](const std::string& id, const std::string& prompt) {
    return R"({"timestamp":"2026-01-05T10:00:00.000Z","type":"session_meta","payload":{"id":")" + id +
           R"(","timestamp":"2026-01-05T10:00:00.000Z","cwd":")" + app_ +
           R"(","originator":"codex_cli_rs","cli_version":"0.177.3","source":"cli"}})" "\n" +
           R"({"timestamp":"2026-01-05T10:00:01.000Z","type":"turn_context","payload":{"cwd":")" + app_ +
           R"(","model":"gpt-5-codex"}})" "\n" +
           R"({"timestamp":"2026-01-05T10:00:02.000Z","type":"event_msg","payload":{"type":"user_message","message":")" +
           prompt + R"(","kind":"plain"}})" "\n";
  };
  const stdfs::path sessions = user_ / ".codex" / "sessions" / "2026" / "01" / "05";
  put(sessions / ("rollout-2026-01-05T10-00-00-" + listed + ".jsonl"), full_rollout(listed, "Speed up the build\\nplease"));
  put(sessions / ("rollout-2026-01-05T11-00-00-" + copied + ".jsonl"), full_rollout(copied, "Fix the login bug"));
  put(user_ / ".codex" / "external_agent_session_imports.json",
      R"({"records":[{"imported_thread_id":")" + copied + R"(","source_path":")" + transcript_.string() + R"("}]})");
  // Discovery runs beside the first pass: once Codex is found, a rescan
  // lists through its app server.
  restart_finding(codex_bin, {"codex"});
  rescan();

  auto summary = get("/v1/import/summary");
  std::map<std::string, json::object> sources;
  for (const auto& s : summary.at("sources").as_array()) {
    sources[std::string(s.at("source").as_string())] = s.as_object();
  }
  ASSERT_TRUE(sources.count("codex/app-server")) << json::serialize(summary) << daemon_->drain();
  EXPECT_FALSE(sources.count("codex/rollouts")) << json::serialize(summary);
  const auto& app = sources.at("codex/app-server");
  EXPECT_TRUE(app.at("error").is_null()) << json::serialize(app);
  EXPECT_EQ(app.at("threads"), 2);
  EXPECT_EQ(app.at("duplicates"), 1);
  EXPECT_EQ(app.at("stats").at("filesRead"), 0);

  auto all = by_session(get("/v1/import/threads?source=codex&include=duplicates,archived,subagents"));
  ASSERT_EQ(all.size(), 2u) << json::serialize(get("/v1/import/threads?source=codex&include=duplicates"));
  const auto& t = all.at(listed);
  EXPECT_EQ(t.at("title"), "Speed up the build");
  EXPECT_EQ(t.at("titleSource"), "first_prompt");
  EXPECT_EQ(t.at("cwd"), json::value(app_));
  EXPECT_EQ(t.at("cliVersion"), "0.177.3");
  EXPECT_EQ(t.at("origin"), "terminal");
  EXPECT_EQ(t.at("createdAt"), 1767607200000);  // Codex says seconds; kept as milliseconds
  EXPECT_EQ(t.at("resume"), (json::object{{"kind", "codex_thread"}, {"thread_id", listed}}));
  EXPECT_TRUE(t.at("sourceRef").at("path").as_string().ends_with(listed + ".jsonl")) << json::serialize(t);
  EXPECT_TRUE(t.at("duplicateOf").is_null());
  // The copy of the Claude transcript points at the Claude thread, which stays primary.
  std::string claude_id(by_session(get("/v1/import/threads")).at(kMain).at("id").as_string());
  EXPECT_EQ(all.at(copied).at("duplicateOf"), json::value(claude_id));
  EXPECT_EQ(get("/v1/import/threads?source=codex").at("total"), 1);
  // The transcript route reads the file Codex named.
  auto page = get("/v1/import/threads/" + segment(std::string(t.at("id").as_string())) + "/transcript");
  ASSERT_FALSE(page.at("entries").as_array().empty()) << json::serialize(page);
  EXPECT_EQ(page.at("entries").as_array()[0].at("event").at("text"), "Speed up the build\nplease");
  // What the app server writes in the Codex home while it lists (its own
  // databases) starts no further listing: they stay as they are.
  std::map<std::string, stdfs::file_time_type> written;
  for (const auto& e : stdfs::directory_iterator(user_ / ".codex")) {
    if (e.is_regular_file()) written[e.path().filename().string()] = e.last_write_time();
  }
  EXPECT_FALSE(written.empty());
  std::this_thread::sleep_for(6s);
  for (const auto& [name, time] : written) {
    EXPECT_EQ(stdfs::last_write_time(user_ / ".codex" / name), time) << name;
  }
  // No app server of this daemon is left running once the pass is over.
  auto ps = j8::e2e::run({"pgrep", "-P", std::to_string(daemon_->pid()), "-f", "app-server"});
  EXPECT_EQ(ps.out, "") << ps.out;
}

}  // namespace

namespace {

// A full pass starts Muse (a scripted server here) and the ACP agents the
// registry can launch (the real OpenCode, offline), lists their sessions
// and keeps them; a pass that is not full writes the stored rows back.
TEST_F(ImportIndex, FullPassesListMuseAndAcpSessions) {
  const char* peers = std::getenv("J8_AGENT_PEERS");
  stdfs::path prefix = peers ? stdfs::path(peers) : stdfs::path(J8_SOURCE_DIR) / "build/agent-peers";
  ASSERT_TRUE(stdfs::exists(prefix / "bin" / "opencode")) << "run scripts/install-deps --test";
  const stdfs::path agents = root_ / "agents";
  stdfs::create_directories(agents);
  stdfs::create_symlink(prefix / "bin" / "opencode", agents / "opencode");
  put(agents / "muse.py", R"(import json, sys
for line in sys.stdin:
    m = json.loads(line)
    if "id" not in m:
        continue
    if m["method"] == "initialize":
        r = {"museHome": "/srv/muse"}
    elif m["method"] == "session/list":
        r = {"sessions": [
            {"sessionId": "m1", "workspaceRoot": ")" + app_ + R"(", "turnCount": 3, "lastActivityAt": 1767600000,
             "firstUserPrompt": "Write the release notes", "name": "Release notes", "nameOrigin": "user"},
            {"sessionId": "m2", "kind": "subagent", "parentSessionId": "m1", "turnCount": 1}]}
    else:
        r = None
    print(json.dumps({"jsonrpc": "2.0", "id": m["id"], "result": r}), flush=True)
)");
  j8::e2e::write_script(agents, "muse",
                        "[ \"$1\" = --version ] && { echo 'muse 1.2.0'; exit 0; }\n"
                        "[ \"$1\" = serve ] && exec /usr/bin/python3 " + (agents / "muse.py").string() + "\nexit 2");
  restart_finding(agents, {"muse", "opencode"});
  auto sources_of = [&] {
    std::map<std::string, json::object> out;
    auto summary = get("/v1/import/summary");
    for (const auto& s : summary.at("sources").as_array()) {
      out[std::string(s.at("source").as_string())] = s.as_object();
    }
    return out;
  };
  rescan(R"({"acp":true})");
  auto sources = sources_of();
  ASSERT_TRUE(sources.count("muse")) << daemon_->drain();
  EXPECT_TRUE(sources.at("muse").at("error").is_null()) << json::serialize(sources.at("muse"));
  EXPECT_EQ(sources.at("muse").at("instanceKey"), "muse:home:/srv/muse");
  EXPECT_EQ(sources.at("muse").at("threads"), 1);
  EXPECT_EQ(sources.at("muse").at("subagentThreads"), 1);
  ASSERT_TRUE(sources.count("acp:opencode")) << daemon_->drain();
  EXPECT_TRUE(sources.at("acp:opencode").at("error").is_null()) << json::serialize(sources.at("acp:opencode"));
  EXPECT_EQ(sources.at("acp:opencode").at("instanceKey"), "acp:opencode:default");
  EXPECT_EQ(sources.at("acp:opencode").at("threads"), 0);

  auto muse = by_session(get("/v1/import/threads?source=muse&include=subagents"));
  ASSERT_EQ(muse.size(), 2u);
  EXPECT_EQ(muse.at("m1").at("title"), "Release notes");
  EXPECT_EQ(muse.at("m1").at("titleSource"), "custom");
  EXPECT_EQ(muse.at("m1").at("messageCount"), 6);
  EXPECT_EQ(muse.at("m1").at("updatedAt"), 1767600000000);
  EXPECT_EQ(muse.at("m1").at("resume"), (json::object{{"kind", "muse_resume"}, {"session_id", "m1"}}));
  EXPECT_EQ(muse.at("m2").at("parentId"), muse.at("m1").at("id"));

  // Not full (the editors' switch asks for a light pass; a second rescan
  // within the minute would be refused): Muse is not started again, and its
  // rows stay.
  auto before = passes();
  ASSERT_EQ(curl("PUT", "/v1/import/settings", R"({"editors":false})").status, 200);
  ASSERT_TRUE(wait_passes(before + 1)) << daemon_->drain();
  EXPECT_FALSE(sources_of().count("muse"));
  EXPECT_EQ(by_session(get("/v1/import/threads?source=muse&include=subagents")).size(), 2u);
  // An agent switched off loses its rows.
  ASSERT_EQ(curl("PUT", "/v1/import/settings", R"({"sources":{"muse":false}})").status, 200);
  EXPECT_EQ(get("/v1/import/threads?source=muse&include=subagents").at("total"), 0);
  auto ps = j8::e2e::run({"pgrep", "-f", agents.string()});
  EXPECT_EQ(ps.out, "") << ps.out;
}

}  // namespace

namespace {

// The Claude desktop app's session files join the default home's threads
// (a title, an origin) or stand as threads of their own; a running Claude
// Code session (its sessions/*.json with a live process) marks its thread.
TEST_F(ImportIndex, DesktopSessionsAndLiveSessions) {
  const stdfs::path desktop = root_ / "cfg" / "Claude" / "claude-code-sessions";
  put(desktop / ("local_" + kOther + ".json"),
      R"({"sessionId":"local_1","cliSessionId":")" + kOther + R"(","title":"Readme pass","titleSource":"auto"})");
  put(desktop / "2026" / "local_2.json",
      R"({"sessionId":"local_2","cliSessionId":"cccccccc-0000-4000-8000-000000000000","title":"Only on the desktop","cwd":")" +
          app_ + R"(","lastActivityAt":1767700000000})");
  j8::process::SpawnOptions o;
  o.argv = {"sleep", "300"};
  auto sleeper = j8::process::spawn(o);
  put(user_ / ".claude" / "sessions" / "live.json",
      R"({"pid":)" + std::to_string(sleeper.pid()) + R"(,"sessionId":")" + kMain + R"(","cwd":"/x"})");
  rescan();

  auto threads = by_session(get("/v1/import/threads"));
  ASSERT_EQ(threads.size(), 4u) << json::serialize(get("/v1/import/threads"));
  EXPECT_EQ(threads.at(kOther).at("title"), "Readme pass");
  EXPECT_EQ(threads.at(kOther).at("titleSource"), "agent");
  EXPECT_EQ(threads.at(kOther).at("origin"), "terminal");
  const auto& own = threads.at("cccccccc-0000-4000-8000-000000000000");
  EXPECT_EQ(own.at("source"), (json::object{{"kind", "claude_desktop"}}));
  EXPECT_EQ(own.at("title"), "Only on the desktop");
  EXPECT_EQ(own.at("updatedAt"), 1767700000000);
  EXPECT_EQ(own.at("canContinue"), false);
  EXPECT_EQ(threads.at(kMain).at("livePid"), sleeper.pid());
  EXPECT_TRUE(threads.at(kOther).at("livePid").is_null());
  EXPECT_EQ(get("/v1/import/summary").at("counts").at("live"), 1);

  // Once the process has ended, the next pass clears the mark; switching the
  // desktop source off drops its thread.
  sleeper.kill_group(SIGKILL);
  sleeper.wait();
  // (The history's switch asks for the light pass: a second rescan within
  // the minute would be refused.)
  auto before = passes();
  ASSERT_EQ(curl("PUT", "/v1/import/settings", R"({"sources":{"claudeDesktop":false},"claudeHistory":false})").status, 200);
  ASSERT_TRUE(wait_passes(before + 1));
  threads = by_session(get("/v1/import/threads"));
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_TRUE(threads.at(kMain).at("livePid").is_null());
  EXPECT_EQ(threads.at(kOther).at("title"), "Tidy the readme");
}

}  // namespace

namespace {

// The configuration reply is the summary the pass took, over the projects
// it found, those known only from a conversation's folder included.
TEST_F(ImportIndex, TheConfigurationSummaryCoversTheConversationsProjects) {
  put(stdfs::path(app_) / "AGENTS.md", "be brief\n");
  put(stdfs::path(app_) / ".mcp.json", R"({"mcpServers":{"tickets":{"command":"tickets-mcp","env":{"TICKETS_KEY":"s3cr3t"}}}})");
  rescan();
  auto a = curl("GET", "/v1/import/config");
  ASSERT_EQ(a.status, 200) << a.body;
  auto v = json::parse(a.body);
  ASSERT_EQ(v.at("mcpServers").as_array().size(), 1u) << a.body;
  const auto& s = v.at("mcpServers").as_array()[0];
  EXPECT_EQ(s.at("name"), "tickets");
  EXPECT_EQ(s.at("envNames"), json::parse(R"(["TICKETS_KEY"])"));
  EXPECT_EQ(s.at("sources").as_array()[0].at("project"), json::value(app_));
  ASSERT_EQ(v.at("instructions").as_array().size(), 1u) << a.body;
  EXPECT_EQ(v.at("instructions").as_array()[0].at("path"), json::value(app_ + "/AGENTS.md"));
  EXPECT_EQ(a.body.find("s3cr3t"), std::string::npos);
}

}  // namespace

namespace {

// The summary in one answer: state, times, counts, the last pass's sources
// with `enabled` as the settings now stand, the login homes, the
// configuration's counts and the settings.
TEST_F(ImportIndex, TheSummaryShowsTheWholeImport) {
  put(stdfs::path(app_) / ".mcp.json", R"({"mcpServers":{"a":{"command":"x","env":{"A_TOKEN":"1"}},"b":{"command":"y"}}})");
  put(user_ / ".claude" / "skills" / "review" / "SKILL.md", "x");
  rescan();
  std::map<std::string, bool> enabled;
  auto first = get("/v1/import/summary");
  for (const auto& src : first.at("sources").as_array()) {
    enabled[std::string(src.at("source").as_string())] = src.at("enabled").as_bool();
  }
  EXPECT_EQ(enabled, (std::map<std::string, bool>{{"claude_cli", true}, {"codex/rollouts", true}}));
  ASSERT_EQ(curl("PUT", "/v1/import/settings", R"({"sources":{"codex":false}})").status, 200);
  auto s = get("/v1/import/summary");
  std::vector<std::string> keys;
  for (const auto& kv : s.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"device", "state", "firstIndexDone", "progress", "lastScanAt", "nextScanAt",
                                            "scanMs", "counts", "sources", "homes", "config", "settings", "error",
                                            "passes"}));
  EXPECT_EQ(s.at("firstIndexDone"), true);
  EXPECT_TRUE(s.at("lastScanAt").as_string().ends_with("Z"));
  EXPECT_TRUE(s.at("scanMs").is_number());
  EXPECT_TRUE(s.at("error").is_null());
  // Whether or not the pass that the update asked for has run yet, each
  // source shows the settings as they now stand.
  for (const auto& src : s.at("sources").as_array()) {
    EXPECT_EQ(src.at("enabled"), src.at("source") == "claude_cli") << json::serialize(src);
  }
  std::map<std::string, json::object> homes;
  for (const auto& h : s.at("homes").as_array()) homes[std::string(h.at("family").as_string())] = h.as_object();
  ASSERT_EQ(homes.size(), 2u) << json::serialize(s.at("homes"));
  EXPECT_EQ(homes.at("claude").at("path"), "~/.claude");
  EXPECT_EQ(homes.at("claude").at("origin"), "default");
  EXPECT_EQ(homes.at("claude").at("instanceKey"), json::value("claude:home:" + (user_ / ".claude").string()));
  EXPECT_EQ(homes.at("claude").at("accountId"), "claude-system");
  EXPECT_EQ(homes.at("claude").at("suggestion"), false);
  EXPECT_EQ(s.at("config"), (json::object{{"mcpServers", 2}, {"mcpServersWithSecrets", 1}, {"skills", 1}, {"commands", 0},
                                          {"subagents", 0}, {"hooks", 0}, {"plugins", 0}, {"extensions", 0},
                                          {"instructionFiles", 0}}));
  EXPECT_EQ(s.at("settings").at("sources").at("codex"), false);
  // The device is the one every thread carries.
  EXPECT_EQ(s.at("device"), by_session(get("/v1/import/threads")).at(kMain).at("deviceId"));
}

}  // namespace

namespace {

// A Codex whose app server ends at once: the home gets an app-server record
// with the failure and its rollouts are read instead.
TEST_F(ImportIndex, AFailingCodexAppServerFallsBackToTheRollouts) {
  const stdfs::path agents = root_ / "agents";
  j8::e2e::write_script(agents, "codex",
                        "[ \"$1\" = --version ] && { echo 'codex-cli 0.170.0'; exit 0; }\n"
                        "[ \"$1\" = login ] && { echo 'Not logged in' >&2; exit 1; }\n"
                        "exit 3");
  restart_finding(agents, {"codex"});
  rescan();
  auto summary = get("/v1/import/summary");
  std::vector<std::string> order;
  std::map<std::string, json::object> sources;
  for (const auto& s : summary.at("sources").as_array()) {
    order.emplace_back(s.at("source").as_string());
    sources[order.back()] = s.as_object();
  }
  EXPECT_EQ(order, (std::vector<std::string>{"claude_cli", "codex/app-server", "codex/rollouts"}));
  ASSERT_TRUE(sources.count("codex/app-server"));
  EXPECT_EQ(sources.at("codex/app-server").at("error"), "the agent exited");
  EXPECT_EQ(sources.at("codex/app-server").at("threads"), 0);
  EXPECT_TRUE(sources.at("codex/rollouts").at("error").is_null());
  EXPECT_EQ(sources.at("codex/rollouts").at("threads"), 2);
  EXPECT_EQ(by_session(get("/v1/import/threads")).at(kCodex).at("title"), "Dark mode");
}

}  // namespace

namespace {

// The rescan route: bodies it cannot read are refused before anything is
// asked; a request while a pass runs starts nothing and still counts for
// the minute between accepted requests; after the minute one is taken.
// The pass is held running by a Muse whose session/list waits for a gate.
TEST_F(ImportIndex, RescansWaitAMinuteAndAreNotQueuedWhileAPassRuns) {
  const stdfs::path agents = root_ / "agents";
  const stdfs::path gate = root_ / "gate", listing = root_ / "listing";
  put(gate, "");
  put(agents / "muse.py", R"(import json, os, sys, time
for line in sys.stdin:
    m = json.loads(line)
    if "id" not in m:
        continue
    r = None
    if m["method"] == "initialize":
        r = {"museHome": "/srv/muse"}
    elif m["method"] == "session/list":
        open(")" + listing.string() + R"(", "w").close()
        for _ in range(1200):
            if os.path.exists(")" + gate.string() + R"("):
                break
            time.sleep(0.05)
        r = {"sessions": [{"sessionId": "m1", "workspaceRoot": "/w", "turnCount": 1, "firstUserPrompt": "Hello"}]}
    print(json.dumps({"jsonrpc": "2.0", "id": m["id"], "result": r}), flush=True)
)");
  j8::e2e::write_script(agents, "muse",
                        "[ \"$1\" = --version ] && { echo 'muse 1.2.0'; exit 0; }\n"
                        "[ \"$1\" = serve ] && exec /usr/bin/python3 " + (agents / "muse.py").string() + "\nexit 2");
  restart_finding(agents, {"muse"});

  // Bodies that do not read: nothing is asked, so the minute has not begun.
  struct Refusal {
    std::string body, message;
  };
  for (const auto& r : std::vector<Refusal>{{"[", "invalid JSON body: "},
                                            {R"({"acp":true,"acp":false})", "duplicate field `acp`"},
                                            {R"("yes")", "invalid JSON body: "},
                                            {R"({"acp":1})", "invalid JSON body: "},
                                            {"{} x", "invalid JSON body: "}}) {
    auto a = curl("POST", "/v1/import/rescan", r.body);
    EXPECT_EQ(a.status, 400) << r.body << " " << a.body;
    EXPECT_NE(a.body.find(r.message), std::string::npos) << r.body << " " << a.body;
  }

  // Switching Muse back on asks for a full pass, which waits in Muse's listing.
  stdfs::remove(gate);
  auto before = passes();
  ASSERT_EQ(curl("PUT", "/v1/import/settings", R"({"sources":{"muse":false}})").status, 200);
  ASSERT_EQ(curl("PUT", "/v1/import/settings", R"({"sources":{"muse":true}})").status, 200);
  for (int i = 0; i < 600 && !stdfs::exists(listing); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(stdfs::exists(listing)) << daemon_->drain();
  EXPECT_EQ(get("/v1/import/summary").at("state"), "indexing");
  auto a = curl("POST", "/v1/import/rescan", "");
  EXPECT_EQ(a.status, 202) << a.body;
  EXPECT_EQ(a.body, R"({"started":false,"reason":"a pass is already running"})");
  // The refused minute counts from that request; bodies that read (an
  // array, white space) get as far as the minute.
  for (const std::string body : {"{}", "[false]", " \n"}) {
    a = curl("POST", "/v1/import/rescan", body);
    EXPECT_EQ(a.status, 429) << body << " " << a.body;
    EXPECT_EQ(json::parse(a.body), (json::object{{"error", "busy"},
                                                 {"message", "a rescan was started less than a minute ago; try again shortly"}}))
        << body;
  }
  const auto asked = std::chrono::steady_clock::now();
  put(gate, "");
  ASSERT_TRUE(wait_passes(before + 1)) << daemon_->drain();
  EXPECT_EQ(by_session(get("/v1/import/threads?source=muse")).size(), 1u);
  EXPECT_EQ(get("/v1/import/summary").at("state"), "ready");

  // A minute after the last request that got past the check, one is taken:
  // `acp` false from the array form, so Muse is not listed again.
  std::this_thread::sleep_until(asked + 61s);
  stdfs::remove(listing);
  before = passes();
  a = curl("POST", "/v1/import/rescan", "[false]");
  EXPECT_EQ(a.status, 202) << a.body;
  EXPECT_EQ(a.body, R"({"started":true})");
  ASSERT_TRUE(wait_passes(before + 1)) << daemon_->drain();
  EXPECT_FALSE(stdfs::exists(listing));
  EXPECT_EQ(by_session(get("/v1/import/threads?source=muse")).size(), 1u);
}

// The real codex-acp (behind the name of an ACP agent the registry can
// launch): it answers initialize, refuses session/list ("Authentication
// required"), does not leave when its input closes, and its native program
// outlives a kill of its npm launcher alone. The pass records the refusal
// and ends the whole group: nothing of it is left running. The agent sees
// the fixed child environment and the daemon's PATH.
TEST_F(ImportIndex, ARefusedAcpListingLeavesNoProcessBehind) {
  const char* peers = std::getenv("J8_AGENT_PEERS");
  stdfs::path prefix = peers ? stdfs::path(peers) : stdfs::path(J8_SOURCE_DIR) / "build/agent-peers";
  ASSERT_TRUE(stdfs::exists(prefix / "bin" / "codex-acp")) << "run scripts/install-deps --test";
  const stdfs::path agents = root_ / "agents";
  const stdfs::path seen = root_ / "kimi-env", pid = root_ / "kimi-pid";
  j8::e2e::write_script(agents, "kimi",
                        "[ \"$1\" = --version ] && { echo 'kimi 1.0.0'; exit 0; }\n"
                        "env > " + seen.string() + "\necho $$ > " + pid.string() + "\nexec " +
                            (prefix / "bin" / "codex-acp").string());
  restart_finding(agents, {"kimi"});
  rescan(R"({"acp":true})");
  std::map<std::string, json::object> sources;
  const auto summary = get("/v1/import/summary");
  for (const auto& s : summary.at("sources").as_array()) {
    sources[std::string(s.at("source").as_string())] = s.as_object();
  }
  ASSERT_TRUE(sources.count("acp:kimi")) << json::serialize(summary) << daemon_->drain();
  EXPECT_EQ(sources.at("acp:kimi").at("error"), "error -32000: Authentication required");
  EXPECT_EQ(sources.at("acp:kimi").at("threads"), 0);
  EXPECT_EQ(get("/v1/import/threads?source=acp:kimi").at("total"), 0);

  // The launcher led its own group: no process of that group survives (a
  // killed one may take a moment to be reaped; a survivor never goes).
  std::string leader;
  std::ifstream(pid) >> leader;
  ASSERT_FALSE(leader.empty());
  std::string left = "?";
  for (int i = 0; i < 100 && !left.empty(); ++i) {
    left = j8::e2e::run({"pgrep", "-g", leader}).out;
    if (!left.empty()) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(left, "") << "left running in group " << leader << ": "
                      << j8::e2e::run({"ps", "-o", "pid,ppid,stat,args", "-g", leader}).out;

  std::ifstream in(seen);
  std::set<std::string> env;
  for (std::string line; std::getline(in, line);) env.insert(line);
  for (const std::string pair : {"BROWSER=/nonexistent/j8-no-browser", "CI=1", "NO_COLOR=1", "TERM=dumb",
                                 "GIT_TERMINAL_PROMPT=0", "DO_NOT_TRACK=1", "OTEL_SDK_DISABLED=true"}) {
    EXPECT_TRUE(env.count(pair)) << pair;
  }
  EXPECT_TRUE(env.count("PATH=" + (root_ / "bin").string() + ":" + agents.string() + ":/usr/bin:/bin"));
  for (const auto& line : env) EXPECT_FALSE(line.starts_with("DISPLAY=")) << line;
}

}  // namespace
