// The usage settings, prices, alerts and history routes on the real daemon,
// read with curl; usage.sqlite checked and planted with the sqlite3 program,
// usage.json read back after a restart.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <ctime>
#include <fstream>
#include <map>
#include <thread>

#include "base/process/process.hpp"
#include "tests/e2e/support/daemon.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// Gives each test a daemon of its own on a fresh folder. root_ and port_ are set once in SetUp, so
// a restart swaps the process while configuration, database and session files stay, and curl() and
// j8() go on reaching it at the same address. A test that plants files or environment values does
// so through root_ and extra_env_, and restarts where the daemon must see them from its start.
class UsageRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run side by side apart. Tests within one program
    // share the path one after another, which is why a leftover folder is removed first.
    root_ = stdfs::temp_directory_path() / ("j8-e2e-usage-" + std::to_string(::getpid()));
    stdfs::remove_all(root_);
    stdfs::create_directories(root_);
    port_ = std::to_string(j8::e2e::free_port());
    start();
    // Changes need the agents scope; allowed, they wait for nobody.
    auto set = j8({"policy", "set", "agents", "allow"});
    // A fatal failure here makes gtest skip the test body, so no test runs without the permission
    // its changes need. TearDown still runs.
    ASSERT_TRUE(set.status.success()) << set.out << set.err;
  }
  void TearDown() override {
    // The daemon goes before its folder, so it is not left working on files that are being
    // deleted.
    daemon_.reset();
    stdfs::remove_all(root_);
  }
  // Builds a new Daemon over the same configuration folder and port. The assignment destroys the
  // previous object only after the new one is constructed, so callers stop the old process first.
  // An ASSERT in here leaves only this function: the calling test goes on after a failed start.
  void start() {
    daemon_ = std::make_unique<j8::e2e::Daemon>(root_ / "cfg", port_);
    // Copied at each start, so a test fills extra_env_ and then calls restart() for it to take
    // effect. HOME and PATH are set further down and win over entries of the same name.
    for (const auto& [k, v] : extra_env_) daemon_->env[k] = v;
    // The agents' login homes live in this home.
    stdfs::create_directories(root_ / "user");
    daemon_->env["HOME"] = (root_ / "user").string();
    // polkit's check, as if the person confirmed at the screen.
    j8::e2e::write_script(root_ / "bin", "pkcheck", "exit 0");
    // The test's own folder comes first so that its pkcheck is found before the system's.
    daemon_->env["PATH"] = (root_ / "bin").string() + ":/usr/bin:/bin";
    daemon_->start();
    ASSERT_TRUE(daemon_->wait_for("computer use: helper")) << daemon_->log();
  }
  // Ends the daemon with SIGTERM and starts another on the same files. What a test reads
  // afterwards was therefore kept on disk and not just in memory.
  void restart() {
    daemon_->stop(SIGTERM);
    start();
  }
  // Runs the j8 program against this test's daemon: it gets the same configuration folder, runtime
  // folder and port. daemon_ must exist already, because the runtime folder is asked of it. The
  // arguments come by value, so putting the program in front changes only the copy.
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
  // curl writes the status code on a line of its own after the body, so a success arrives as
  // {"ok":true}, a newline and 200, and curl_answer takes the two apart. Without -f, curl hands
  // over the body of a refusal too, which the message checks rely on. The path goes into the URL
  // as it stands, so callers percent-encode it themselves.
  j8::e2e::CurlAnswer curl(const std::string& method, const std::string& path, const std::string& body = "") {
    std::vector<std::string> a = {"curl", "-s", "-w", "\n%{http_code}", "-X", method};
    if (!body.empty()) a.insert(a.end(), {"-H", "Content-Type: application/json", "-d", body});
    a.push_back("http://127.0.0.1:" + port_ + path);
    return j8::e2e::curl_answer(j8::e2e::run(a).out);
  }
  // Opens the database from a second process, also while the daemon runs. Columns come back joined
  // by | and each row ends in a newline, which is why expected values end in \n. Only the standard
  // output is returned, so a failed statement shows up as missing text and not as an error.
  std::string sqlite(const std::string& sql) {
    return j8::e2e::run({"sqlite3", (daemon_->data() / "usage.sqlite").string(), sql}).out;
  }
  // Values for the daemon's environment, empty unless a test fills them. gtest builds a new
  // fixture object for each test, so nothing carries over to the next.
  std::map<std::string, std::string> extra_env_;
  stdfs::path root_;
  std::string port_;
  std::unique_ptr<j8::e2e::Daemon> daemon_;
};

// Bodies are compared as whole strings, so the order of the members and the form of the numbers
// are part of what is checked. The settings are read through the route before and after a restart
// to show that they were stored.
TEST_F(UsageRoutes, SettingsChangeOnlyAsAWholeAndSurviveARestart) {
  EXPECT_EQ(curl("GET", "/v1/usage/settings").body,
            R"({"threshold_pct":80,"will_run_out":true,"notify":true,"retention_days":92})");
  struct Case {
    const char* body;
    int status;
    const char* message;
  };
  // The second body pairs a valid notify with an unknown name. The later answers still show notify
  // as true, which proves that a refused request applies none of its members.
  const Case refused[] = {
      {R"({"threshold_pct":85})", 400, "threshold_pct must be 70, 80 or 90"},
      {R"({"notify":false,"bogus":1})", 400, "unknown setting bogus"},
      {R"({"retention_days":30})", 400, "retention_days is fixed at 92"},
      {"[1]", 400, "the body must be a JSON object"},
  };
  for (const auto& c : refused) {
    auto a = curl("PUT", "/v1/usage/settings", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(json::parse(a.body).at("message").as_string(), c.message) << c.body;
  }
  auto changed = curl("PUT", "/v1/usage/settings", R"({"will_run_out":false,"threshold_pct":90})");
  EXPECT_EQ(changed.status, 200) << changed.body;
  // The request named two settings, and the two it left out keep their values. The answer has its
  // own fixed order, whatever the order of the request.
  EXPECT_EQ(changed.body, R"({"threshold_pct":90,"will_run_out":false,"notify":true,"retention_days":92})");
  restart();
  EXPECT_EQ(curl("GET", "/v1/usage/settings").body,
            R"({"threshold_pct":90,"will_run_out":false,"notify":true,"retention_days":92})");
  // The change is in the audit log with the members it named.
  std::ifstream audit(daemon_->audit_path());
  std::string all((std::istreambuf_iterator<char>(audit)), {});
  // The audit line lists the names in the order of the request, will_run_out first, unlike the
  // answer, which starts with threshold_pct.
  EXPECT_NE(all.find("usage settings changed: will_run_out,threshold_pct"), std::string::npos);
}

// An override is stored under a reduced model name, so different spellings reach the same entry.
// The test sets one, has several refused, and then checks after a restart that exactly one was
// kept.
TEST_F(UsageRoutes, PriceOverridesAreKeyedByModelAndListed) {
  auto before = json::parse(curl("GET", "/v1/usage/prices").body).as_object();
  EXPECT_EQ(before.at("table_date").as_string(), "2026-10-14");
  EXPECT_EQ(before.at("overrides").as_int64(), 0);
  EXPECT_EQ(before.at("models").as_array().size(), 42u);

  // The path decodes to " Acme/Model-A[1m] " with a space at both ends. The spaces, the part up to
  // the slash, the [1m] ending and the capitals all go, which leaves model-a. A null cache_read
  // and an absent cache_write both take the input price, 3.0.
  auto set = curl("PUT", "/v1/usage/prices/%20Acme%2FModel-A%5B1m%5D%20", R"({"input":3,"output":15,"cache_read":null})");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.body, R"({"model":"model-a","input":3.0,"output":15.0,"cache_read":3.0,"cache_write":3.0,"source":"override"})");
  struct Case {
    const char* path;
    const char* body;
    int status;
    const char* message;
  };
  // The second path decodes to [1m] alone, so nothing is left once the ending is dropped. The
  // third holds the control character 1 between a and b. In the first, the input price is
  // acceptable and the output price alone is to blame.
  const Case refused[] = {
      {"/v1/usage/prices/gpt-5", R"({"input":3,"output":-1})", 400,
       "output must be between 0 and 10000 USD per million tokens"},
      {"/v1/usage/prices/%5B1m%5D", R"({"input":3,"output":1})", 400, "that is not a model name"},
      {"/v1/usage/prices/a%01b", R"({"input":3,"output":1})", 400,
       "the model name must be 1 to 200 characters without control characters"},
  };
  for (const auto& c : refused) {
    auto a = curl("PUT", c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(json::parse(a.body).at("message").as_string(), c.message) << c.path;
  }
  // A missing output fails while the body is being read, before any price is checked. Only a part
  // of the message is compared here, unlike in the table above.
  auto bad_body = curl("PUT", "/v1/usage/prices/gpt-5", R"({"input":3})");
  EXPECT_EQ(bad_body.status, 400);
  EXPECT_NE(bad_body.body.find("invalid JSON body"), std::string::npos) << bad_body.body;

  restart();
  auto after = json::parse(curl("GET", "/v1/usage/prices").body).as_object();
  EXPECT_EQ(after.at("overrides").as_int64(), 1);
  const auto& models = after.at("models").as_array();
  // The 42 models of the table and the one override make 43, so none of the refused requests left
  // an entry behind.
  ASSERT_EQ(models.size(), 43u);
  // Boost.JSON writes floating-point numbers with an exponent, so the 15.0 of the daemon's own
  // text reads 1.5E1 once it is parsed and serialized again. The values are the same as in the
  // answer to the PUT.
  EXPECT_EQ(json::serialize(models.back()),
            R"({"model":"model-a","input":3E0,"output":1.5E1,"cache_read":3E0,"cache_write":3E0,"source":"override"})");

  // Model-A finds the entry stored as model-a, so deleting reduces the name in the same way as
  // setting does.
  auto gone = curl("DELETE", "/v1/usage/prices/Model-A");
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body, R"({"ok":true})");
  auto again = curl("DELETE", "/v1/usage/prices/Model-A");
  EXPECT_EQ(again.status, 404);
  // The message repeats the name as the request spelled it, not the reduced form.
  EXPECT_EQ(json::parse(again.body).at("message").as_string(), "no price override for Model-A on this machine");
}

// Alerts are planted straight into the database while the daemon runs, so the listing can be
// tested without waiting for real ones. The wipe at the end must clear the history and leave the
// device row, the schema row and the price overrides.
TEST_F(UsageRoutes, AlertsAndHistoryOverTheDatabase) {
  // The store belongs to this machine, by the name the daemon goes by.
  std::string host = json::value_to<std::string>(json::parse(curl("GET", "/v1/info").body).at("hostname"));
  // The store keeps the host name in lower case, so the expected value is lowered too. The cast to
  // unsigned char is needed because std::tolower is undefined for negative values.
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(sqlite("SELECT k, CAST(v AS TEXT) FROM kv ORDER BY k"), "device|" + host + "\nschema|1\n");
  // Alerts as the tracker stores them, one of them too old to list.
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The time is given twice: in the column, which differs from row to row, and inside the JSON,
  // where it is the same for all. The stale row can therefore only be left out because of its
  // column.
  auto row = [](const std::string& id, long long at) {
    return "INSERT INTO alerts VALUES ('" + id + "', " + std::to_string(at) + ", 'claude-system', '{\"id\":\"" + id +
           "\",\"account_id\":\"claude-system\",\"window_id\":\"five_hour\",\"kind\":\"approaching\","
           "\"at\":\"2026-12-19T00:00:00Z\",\"used_pct\":81,\"text\":\"81% used\"}');";
  };
  // The rows are 1 second, 5 seconds and 8 days old. The first two are listed, the newest first,
  // and the third falls outside the default period.
  sqlite(row("new", now - 1000) + row("older", now - 5000) + row("stale", now - 8LL * 86'400'000));
  auto alerts = curl("GET", "/v1/usage/alerts");
  ASSERT_EQ(alerts.status, 200) << alerts.body;
  const auto answer = json::parse(alerts.body);
  const auto& list = answer.at("alerts").as_array();
  ASSERT_EQ(list.size(), 2u) << alerts.body;
  EXPECT_EQ(list[0].at("id").as_string(), "new");
  // The 81 was planted as an integer but is answered as a floating-point number. An integer would
  // serialize as 81, not as 8.1E1.
  EXPECT_EQ(json::serialize(list[0].at("used_pct")), "8.1E1");
  // A space in front of a time makes it invalid, while a value of nothing but spaces counts as
  // none given and is accepted.
  EXPECT_EQ(curl("GET", "/v1/usage/alerts?since=%202026-01-01T00:00:00Z").status, 400);
  EXPECT_EQ(curl("GET", "/v1/usage/alerts?since=%20%20").status, 200);
  auto twice = curl("GET", "/v1/usage/alerts?since=a&since=b");
  EXPECT_EQ(twice.status, 400);
  // rfind with position 0 tests whether the text starts with this phrase. The query is refused for
  // repeating a name, and the complaint is about the query as a whole, not about the value a or b.
  EXPECT_EQ(twice.body.rfind("Failed to deserialize query string", 0), 0u) << twice.body;

  // Set just before the wipe, so that there is an override whose survival can be checked
  // afterwards.
  ASSERT_EQ(curl("PUT", "/v1/usage/prices/gpt-5", R"({"input":1,"output":2})").status, 200);
  auto wiped = curl("DELETE", "/v1/usage/history");
  EXPECT_EQ(wiped.status, 200);
  EXPECT_EQ(wiped.body, R"({"ok":true})");
  // The alerts are gone, the stale one included. The two rows left in kv are as many as the device
  // and schema rows read at the start.
  EXPECT_EQ(sqlite("SELECT count(*) FROM alerts; SELECT count(*) FROM kv;"), "0\n2\n");
  EXPECT_EQ(json::parse(curl("GET", "/v1/usage/prices").body).at("overrides").as_int64(), 1);
}

// Plants finished records in the database, so the totals, the price and the removal of duplicates
// are checked apart from the reading of session files. It depends on order: a scan must have ended
// before the rows go in.
TEST_F(UsageRoutes, SummaryOfPlantedRecords) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::string t = std::to_string(now - 3'600'000);
  // A summary starts a scan of the real homes, which drops the homes it does
  // not find, the planted one among them: let the first scan end before
  // planting (the next summary within 20 s starts none).
  ASSERT_EQ(curl("GET", "/v1/usage/summary?tz=UTC").status, 200);
  ASSERT_TRUE(daemon_->wait_for("usage scan pass")) << daemon_->log();
  // The default Claude home, and one request written twice (main and side transcript).
  sqlite("INSERT INTO homes VALUES (1, 'claude:home:/h', 'claude', '/h', '~/.claude', 1);"
         "INSERT INTO rec VALUES (1, 1, " + t + ", 'claude-sonnet-4-5-20250929', 's1', '/w/app', 1000000, 0, 0, 0, 0, NULL, 0, 5, 50, 0);"
         "INSERT INTO rec VALUES (2, 1, " + t + ", 'claude-sonnet-4-5-20250929', 's1', '/w/app', 1000000, 0, 0, 0, 0, NULL, 0, 6, 50, 1);");
  auto a = curl("GET", "/v1/usage/summary?tz=UTC");
  ASSERT_EQ(a.status, 200) << a.body;
  auto s = json::parse(a.body).as_object();
  EXPECT_EQ(s.at("contract").as_int64(), 1);
  EXPECT_EQ(s.at("resolution").as_string(), "day");
  // Both rows were written into the table directly, so the second copy is dropped when the summary
  // is made, not when it is stored. Counted twice, the request would cost 12 USD; counted once,
  // its million input tokens cost 6.
  EXPECT_EQ(s.at("totals").at("records").as_int64(), 1);
  // A million-token prompt is priced at the long-context rate.
  EXPECT_EQ(json::serialize(s.at("totals").at("cost_usd")), "6E0");
  const auto& buckets = s.at("buckets").as_array();
  ASSERT_EQ(buckets.size(), 1u);
  EXPECT_EQ(buckets[0].at("account_id").as_string(), "claude-system");
  EXPECT_EQ(buckets[0].at("model").as_string(), "claude-sonnet-4-5-20250929");
  // This test writes no session files at all, so the source is reported as missing, yet the
  // records already in the database still count.
  EXPECT_EQ(s.at("sources").as_array()[0].at("status").as_string(), "missing");
  EXPECT_EQ(s.at("pricing").at("known_models").as_int64(), 42);
  auto refused = curl("GET", "/v1/usage/summary?resolution=week");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(json::parse(refused.body).at("message").as_string(), "resolution must be day or hour, not \"week\"");
  std::ifstream audit(daemon_->audit_path());
  std::string all((std::istreambuf_iterator<char>(audit)), {});
  // The request named no resolution, so the word day in the audit line is the default that was
  // applied.
  EXPECT_NE(all.find("usage summary -..- day UTC"), std::string::npos);
}

// The agents' own session files, read by the daemon's scan: a Claude Code
// transcript whose answer is also in a subagent's transcript, and a Codex
// rollout; read again only where they grew.
TEST_F(UsageRoutes, SummaryReadsTheAgentsSessionFiles) {
  const auto now = std::chrono::system_clock::now();
  // Makes a UTC time from the one now captured above. Two calls with the same number of minutes
  // therefore give identical text, which the two copies of msg_b need.
  auto stamp = [&](int minutes_ago) {
    auto t = std::chrono::system_clock::to_time_t(now - std::chrono::minutes(minutes_ago));
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
    return std::string(buf);
  };
  // Builds one transcript line. The message id and the request id both come from id, so calling it
  // twice with the same id describes the same request, and side changes nothing but the
  // isSidechain mark.
  auto answer = [&](const std::string& id, const std::string& session, int minutes_ago, bool side) {
    return R"({"timestamp":")" + stamp(minutes_ago) + R"(","sessionId":")" + session + R"(","requestId":"req_)" + id +
           R"(","version":"2.1.3","cwd":"/w/app","isSidechain":)" + (side ? "true" : "false") +
           R"(,"message":{"id":")" + id + R"(","model":"claude-sonnet-4-5-20250929","usage":{"input_tokens":1000,"output_tokens":100}}})" + "\n";
  };
  const auto projects = root_ / "user/.claude/projects/-w-app";
  stdfs::create_directories(projects / "s1/subagents");
  // The unnamed streams are destroyed at the end of their statements, which flushes and closes the
  // files before the daemon reads them.
  std::ofstream(projects / "s1.jsonl") << answer("msg_a", "s1", 30, false) << answer("msg_b", "s1", 20, false);
  std::ofstream(projects / "s1/subagents/agent-1.jsonl") << answer("msg_b", "s1", 20, true);
  const auto rollouts = root_ / "user/.codex/sessions/2026/07/01";
  stdfs::create_directories(rollouts);
  // The token_count line names neither model nor folder. They stand in the two lines before it, so
  // the reader has to carry them forward.
  std::ofstream(rollouts / "rollout-2026-07-01T10-00-00-abc.jsonl")
      << R"({"type":"session_meta","timestamp":")" << stamp(40) << R"(","payload":{"id":"th1","cwd":"/w/api"}})" << "\n"
      << R"({"type":"turn_context","timestamp":")" << stamp(40) << R"(","payload":{"model":"gpt-5"}})" << "\n"
      << R"({"type":"event_msg","timestamp":")" << stamp(39)
      << R"(","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":500,"output_tokens":50}}}})" << "\n";
  // Does not start with rollout- and must be passed over; the file count checked below would
  // otherwise be higher.
  std::ofstream(rollouts / "notes.jsonl") << "{}\n";
  // Five folder levels below sessions are walked, a sixth is not.
  stdfs::create_directories(rollouts / "a/b/c");
  std::ofstream(rollouts / "a/b/rollout-2026-07-01T11-00-00-deep.jsonl") << "{}\n";
  std::ofstream(rollouts / "a/b/c/rollout-2026-07-01T12-00-00-deeper.jsonl") << "{}\n";
  restart();

  // With await_refresh=1 the answer comes after the scan, so the checks need no sleep. The lambda
  // returns a value, and gtest's ASSERT macros work only in functions that return void, hence
  // EXPECT.
  auto summary = [&] {
    auto a = curl("GET", "/v1/usage/summary?tz=UTC&group=provider&await_refresh=1");
    EXPECT_EQ(a.status, 200) << a.body;
    return json::parse(a.body).as_object();
  };
  auto s = summary();
  EXPECT_FALSE(s.at("refreshing").as_bool());
  // The three are msg_a, msg_b counted once, and the Codex request. Their input is 1000 + 1000 +
  // 500 = 2500 tokens.
  EXPECT_EQ(s.at("totals").at("records").as_int64(), 3) << json::serialize(s);
  EXPECT_EQ(s.at("totals").at("tokens").at("input").as_int64(), 2500);
  // A reference into s. It must not be used after s is assigned again further down.
  const auto& sources = s.at("sources").as_array();
  ASSERT_EQ(sources.size(), 2u) << json::serialize(sources);
  for (const auto& src : sources) {
    EXPECT_EQ(src.at("status").as_string(), "ok") << json::serialize(src);
    // For Claude these are the main and the subagent transcript. For Codex they are the rollout in
    // the day folder and the one in a/b, five levels below sessions; notes.jsonl and the one in
    // a/b/c are left out.
    EXPECT_EQ(src.at("scanned_files").as_int64(), 2) << json::serialize(src);
  }
  // One more than the records in the summary: both copies of msg_b are stored, and the duplicate
  // is dropped only in the answer.
  EXPECT_EQ(sqlite("SELECT count(*) FROM rec"), "4\n");
  // %2B decodes to a plus sign, so +1 is accepted as 1. The Claude conversation comes first, its
  // last answer being 20 minutes old against 39 for Codex.
  auto threads = curl("GET", "/v1/usage/threads?limit=%2B1");
  ASSERT_EQ(threads.status, 200) << threads.body;
  const auto list = json::parse(threads.body).at("threads").as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("provider").as_string(), "claude");
  EXPECT_EQ(list[0].at("account_id").as_string(), "claude-system");
  EXPECT_EQ(curl("GET", "/v1/usage/threads?limit=0").status, 400);

  // One more answer: after a restart the next pass reads just it.
  std::ofstream(projects / "s1.jsonl", std::ios::app) << answer("msg_c", "s1", 5, false);
  restart();
  s = summary();
  // The three requests from before and msg_c. The table grows from 4 rows to 5, so nothing was
  // read in a second time.
  EXPECT_EQ(s.at("totals").at("records").as_int64(), 4);
  EXPECT_EQ(sqlite("SELECT count(*) FROM rec"), "5\n");
  EXPECT_EQ(sqlite("PRAGMA integrity_check"), "ok\n");
  // A deleted transcript takes its rows along.
  stdfs::remove(projects / "s1/subagents/agent-1.jsonl");
  restart();
  s = summary();
  // The row of the subagent's copy is gone, but the summary keeps its 4 records, because msg_b is
  // still in the main transcript.
  EXPECT_EQ(sqlite("SELECT count(*) FROM rec"), "4\n");
  EXPECT_EQ(s.at("totals").at("records").as_int64(), 4);
}

// Limits read from the newest Codex session file, for this machine's own
// Codex login; Claude Code has reported nothing yet.
TEST_F(UsageRoutes, LimitsFromTheCodexSessionFiles) {
  const auto now = std::chrono::system_clock::now();
  // The reset times in the session file are whole seconds since 1970, so they are computed from
  // this instead of the formatted stamp.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  auto t = std::chrono::system_clock::to_time_t(now - std::chrono::minutes(2));
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  const auto rollouts = root_ / "user/.codex/sessions/2026/07/01";
  stdfs::create_directories(rollouts);
  // The first window lasts 300 minutes and resets in an hour, so 240 of its minutes have passed.
  // The second lasts 10080 minutes, which is seven days, and resets in one day.
  std::ofstream(rollouts / "rollout-2026-07-01T10-00-00-abc.jsonl")
      << R"({"type":"event_msg","timestamp":")" << stamp
      << R"(","payload":{"type":"token_count","rate_limits":{"planType":"plus","primary":{"usedPercent":35,"windowDurationMins":300,"resetsAt":)"
      << secs + 3600 << R"(},"secondary":{"usedPercent":12,"windowDurationMins":10080,"resetsAt":)" << secs + 86400
      << "}}}}\n";
  // The daemon was already running when the file was written and is not restarted, so it has to
  // find the file while it is up.
  auto a = curl("GET", "/v1/usage/limits");
  ASSERT_EQ(a.status, 200) << a.body;
  auto body = json::parse(a.body).as_object();
  const auto& accounts = body.at("accounts").as_array();
  ASSERT_EQ(accounts.size(), 2u) << a.body;
  EXPECT_EQ(accounts[0].at("account_id").as_string(), "claude-system");
  // Its check found no Claude Code to ask.
  EXPECT_EQ(accounts[0].at("state").as_string(), "unsupported");
  EXPECT_EQ(accounts[0].at("message").as_string(), "Claude Code is not installed on this machine.");
  const auto& codex = accounts[1].as_object();
  EXPECT_EQ(codex.at("account_id").as_string(), "codex-system");
  EXPECT_EQ(codex.at("label").as_string(), "Codex (this machine)");
  EXPECT_EQ(codex.at("source").as_string(), "codex.session_file");
  EXPECT_EQ(codex.at("plan").at("label").as_string(), "Plus");
  EXPECT_EQ(codex.at("plan_class").as_string(), "personal");
  const auto& windows = codex.at("windows").as_array();
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0].at("label").as_string(), "Session");
  EXPECT_EQ(json::serialize(windows[0].at("used_pct")), "3.5E1");
  EXPECT_TRUE(windows[0].at("pace").is_object());
  // One row holds the account's whole record, though it has two windows.
  EXPECT_EQ(sqlite("SELECT count(*) FROM limits WHERE account_id = 'codex-system'"), "1\n");
}

// An account kept in a folder of its own is a login home of the scan, and
// its requests carry the account's id.
TEST_F(UsageRoutes, AnAccountsOwnFolderIsScanned) {
  auto created = curl("POST", "/v1/accounts", R"({"tool":"claude","provider":"anthropic","label":"Work"})");
  ASSERT_EQ(created.status, 200) << created.body;
  // The id claude-work was not given in the request; it matches the tool and the label in lower
  // case. The folder is then taken from the answer and not assumed.
  auto account = json::parse(curl("GET", "/v1/accounts/claude-work").body).as_object();
  const std::string folder(account.at("config_dir").as_string());
  ASSERT_TRUE(stdfs::is_directory(folder)) << folder;
  const auto now = std::chrono::system_clock::now();
  auto t = std::chrono::system_clock::to_time_t(now - std::chrono::minutes(30));
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  // The projects folder lies directly in the account's folder, with no .claude level between as in
  // the home folder.
  stdfs::create_directories(stdfs::path(folder) / "projects/-w-x");
  std::ofstream(stdfs::path(folder) / "projects/-w-x/s7.jsonl")
      << R"({"timestamp":")" << stamp
      << R"(","sessionId":"s7","requestId":"req_7","cwd":"/w/x","message":{"id":"msg_7","model":"claude-opus-4-6","usage":{"input_tokens":70,"output_tokens":7}}})"
      << "\n";
  // The account was created while this daemon was running, and no restart follows, so the scan
  // must take up new accounts as they appear.
  auto a = curl("GET", "/v1/usage/summary?tz=UTC&group=account&await_refresh=1");
  ASSERT_EQ(a.status, 200) << a.body;
  const auto s = json::parse(a.body).as_object();
  EXPECT_EQ(s.at("totals").at("records").as_int64(), 1) << a.body;
  ASSERT_EQ(s.at("buckets").as_array().size(), 1u) << a.body;
  EXPECT_EQ(s.at("buckets").at(0).at("account_id").as_string(), "claude-work");
  // Other sources may be listed beside this one, so it is looked up by account id. The flag stays
  // false when the account is absent as well as when its status is not ok.
  bool listed = false;
  for (const auto& src : s.at("sources").as_array()) {
    if (src.at("account_id") == "claude-work") listed = src.at("status") == "ok";
  }
  EXPECT_TRUE(listed) << json::serialize(s.at("sources"));
}

// A daemon killed during a pass leaves a whole database, and the next pass
// counts every request once.
TEST_F(UsageRoutes, AKillDuringAPassLosesAndDoublesNothing) {
  const auto now = std::chrono::system_clock::now();
  auto t = std::chrono::system_clock::to_time_t(now - std::chrono::hours(2));
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  // 400 files with 40 answers each make 16,000 requests, which gives the scan enough work for a
  // kill to have a chance of landing inside it.
  constexpr int kFiles = 400, kAnswers = 40;
  for (int f = 0; f < kFiles; ++f) {
    // Spreads the files over 20 project folders, 20 in each.
    const auto folder = root_ / "user/.claude/projects" / ("-w-p" + std::to_string(f % 20));
    stdfs::create_directories(folder);
    std::ofstream out(folder / ("s" + std::to_string(f) + ".jsonl"));
    for (int a = 0; a < kAnswers; ++a) {
      // File and answer number together make each id unique, such as 3_7, so no two lines count as
      // duplicates and the expected totals are plain products.
      const std::string id = std::to_string(f) + "_" + std::to_string(a);
      out << R"({"timestamp":")" << stamp << R"(","sessionId":"s)" << f << R"(","requestId":"req_)" << id
          << R"(","cwd":"/w/p","message":{"id":"msg_)" << id
          << R"(","model":"claude-sonnet-4-5-20250929","usage":{"input_tokens":10,"output_tokens":1}}})" << "\n";
    }
  }
  restart();
  // Asked without await_refresh on purpose: waiting for the scan would put the kill after its end.
  EXPECT_EQ(curl("GET", "/v1/usage/summary?tz=UTC").status, 200);
  // A pause, not a signal, so the kill may land at any point of the pass. The checks that follow
  // hold wherever it does.
  std::this_thread::sleep_for(300ms);
  daemon_->stop(SIGKILL);
  // Read while no daemon is running. The Daemon object still exists after the stop and supplies
  // the path of the database.
  EXPECT_EQ(sqlite("PRAGMA integrity_check"), "ok\n");
  // start() and not restart(), because the process is already gone.
  start();
  auto a = curl("GET", "/v1/usage/summary?tz=UTC&await_refresh=1");
  ASSERT_EQ(a.status, 200) << a.body;
  const auto s = json::parse(a.body).as_object();
  EXPECT_FALSE(s.at("refreshing").as_bool());
  // 16,000 requests with 10 input tokens each, 160,000 in all. A file read twice would raise the
  // sums, and one wrongly marked as finished would lower them.
  EXPECT_EQ(s.at("totals").at("records").as_int64(), kFiles * kAnswers);
  EXPECT_EQ(s.at("totals").at("tokens").at("input").as_int64(), kFiles * kAnswers * 10);
  EXPECT_EQ(sqlite("SELECT count(*) FROM rec"), std::to_string(kFiles * kAnswers) + "\n");
  EXPECT_EQ(sqlite("SELECT count(*) FROM files"), std::to_string(kFiles) + "\n");
  EXPECT_EQ(sqlite("PRAGMA integrity_check"), "ok\n");
}

// The history names projects and conversations as the conversation
// import's index does.
TEST_F(UsageRoutes, HistoryTakesTheImportsProjectsAndTitles) {
  const auto work = root_ / "user/work/api";
  stdfs::create_directories(work / "src");
  // A git repository: the import's project is the repository, not the folder.
  ASSERT_TRUE(j8::e2e::run({"git", "init", "-q", work.string()}).status.success());
  ASSERT_TRUE(
      j8::e2e::run({"git", "-C", work.string(), "remote", "add", "origin", "https://git.example.com/acme/api.git"})
          .status.success());
  const auto now = std::chrono::system_clock::now();
  auto t = std::chrono::system_clock::to_time_t(now - std::chrono::minutes(5));
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  // The conversation ran in src, below the root of the repository, so the project can only match
  // if the repository around the folder is looked up.
  const std::string cwd = (work / "src").string();
  const auto folder = root_ / "user/.claude/projects/-work-api";
  stdfs::create_directories(folder);
  // The user's line supplies the title and the assistant's line the usage, so the history needs
  // both to show a titled conversation with tokens.
  std::ofstream(folder / "s9.jsonl")
      << R"({"type":"user","timestamp":")" << stamp << R"(","sessionId":"s9","uuid":"u1","cwd":")" << cwd
      << R"(","message":{"role":"user","content":"Fix the login page"}})" << "\n"
      << R"({"type":"assistant","timestamp":")" << stamp << R"(","sessionId":"s9","uuid":"u2","requestId":"req_1","cwd":")"
      << cwd << R"(","message":{"id":"msg_1","role":"assistant","model":"claude-sonnet-4-5-20250929","content":[{"type":"text","text":"Done."}],"usage":{"input_tokens":1000,"output_tokens":100}}})"
      << "\n";
  restart();
  // The import's first pass has indexed the conversation and its project.
  std::string project_id;
  // The import works in the background, so its list is polled up to 300 times at 100 ms, about 30
  // seconds. The id is not known beforehand and is found by the path of the repository.
  for (int i = 0; i < 300 && project_id.empty(); ++i) {
    auto p = json::parse(curl("GET", "/v1/import/projects").body);
    for (const auto& e : p.at("projects").as_array()) {
      if (e.at("path").as_string() == work.string()) project_id = e.at("id").as_string();
    }
    if (project_id.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(project_id.empty()) << curl("GET", "/v1/import/projects").body;
  auto summary = curl("GET", "/v1/usage/summary?group=project&await_refresh=1");
  ASSERT_EQ(summary.status, 200) << summary.body;
  const auto s = json::parse(summary.body).as_object();
  ASSERT_TRUE(s.at("projects").as_object().contains(project_id)) << summary.body;
  // The repository holding the working folder, with its remote's key; the
  // folder itself is no project of its own.
  EXPECT_EQ(s.at("projects").as_object().size(), 1u) << summary.body;
  EXPECT_EQ(s.at("projects").at(project_id).at("path").as_string(), work.string());
  EXPECT_TRUE(s.at("projects").at(project_id).at("remote_key").is_string()) << summary.body;
  // The bucket carries the id that the import route gave out, so both routes name the project
  // alike.
  EXPECT_EQ(s.at("buckets").at(0).at("project_id").as_string(), project_id);
  auto threads = json::parse(curl("GET", "/v1/usage/threads").body).at("threads").as_array();
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads[0].at("project_id").as_string(), project_id);
  EXPECT_EQ(threads[0].at("title").as_string(), "Fix the login page");
}

// A check asks the agent's own program, here a stand-in for Claude Code
// that answers as the scenario file says.
TEST_F(UsageRoutes, LimitChecksAskTheAgentsOwnProgram) {
  const auto scenario = root_ / "scenario";
  std::ofstream(scenario) << "ok";
  extra_env_["J8_CLAUDE_BIN"] = std::string(J8_SOURCE_DIR) + "/j8/daemon/usage/tests/data/fake_claude.py";
  extra_env_["FAKE_CLAUDE_SCENARIO_FILE"] = scenario.string();
  restart();
  // Fetches the limits and returns a copy of the first account's entry, so the result outlives the
  // parsed answer. The query chooses between a plain read and a forced refresh.
  auto claude = [&](const std::string& query) {
    auto a = curl("GET", "/v1/usage/limits" + query);
    EXPECT_EQ(a.status, 200) << a.body;
    auto accounts = json::parse(a.body).at("accounts").as_array();
    EXPECT_EQ(accounts.at(0).at("account_id").as_string(), "claude-system");
    return accounts.at(0).as_object();
  };
  // Even a plain read after the start brings a checked result; no refresh is needed for the first
  // one.
  auto c = claude("");
  EXPECT_EQ(c.at("state").as_string(), "ok") << json::serialize(c);
  EXPECT_EQ(c.at("source").as_string(), "claude.get_usage(experimental)");
  EXPECT_EQ(c.at("plan").at("label").as_string(), "Max");
  EXPECT_EQ(c.at("plan_class").as_string(), "personal");
  ASSERT_EQ(c.at("windows").as_array().size(), 2u);
  EXPECT_EQ(c.at("windows").at(0).at("label").as_string(), "Session");
  // The key is the SHA-256 of tool, address and organization joined by |. It is computed
  // independently in Python, whose print adds the newline that the comparison appends to the key.
  const auto digest = j8::e2e::run({"/usr/bin/python3", "-c",
                                    "import hashlib;print(hashlib.sha256(b'claude|person@example.com|acme').hexdigest())"});
  EXPECT_EQ(std::string(c.at("identity_key").as_string()) + "\n", digest.out);
  EXPECT_EQ(sqlite("SELECT json_extract(json, '$.source') FROM limits WHERE account_id = 'claude-system'"),
            "claude.get_usage(experimental)\n");

  // The account's own usage route joins the agent's last report (none here:
  // no run) with the tracker's record.
  auto own = curl("GET", "/v1/accounts/claude-system/usage");
  ASSERT_EQ(own.status, 200) << own.body;
  const auto o = json::parse(own.body).as_object();
  // Boost.JSON objects keep the order in which members were read, so this checks the order of the
  // members as well as their names.
  std::vector<std::string> keys;
  for (const auto& m : o) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"five_hour", "seven_day", "source", "observed_at", "account_id", "tool",
                                             "label", "plan", "plan_class", "identity_key", "windows", "credits",
                                             "state", "limits_source", "message", "link"}));
  EXPECT_TRUE(o.at("five_hour").is_null());
  // source speaks of the last agent run and limits_source of the check, so the two origins stay
  // apart in one answer.
  EXPECT_EQ(o.at("source").as_string(), "reported by Claude Code during the last agent run started through j8d");
  EXPECT_EQ(o.at("observed_at"), c.at("observed_at"));
  EXPECT_EQ(o.at("limits_source").as_string(), "claude.get_usage(experimental)");
  EXPECT_EQ(o.at("windows").as_array().size(), 2u);
  EXPECT_EQ(curl("GET", "/v1/accounts/nobody/usage").status, 404);
  // Codex has reported nothing anywhere.
  EXPECT_EQ(curl("GET", "/v1/accounts/codex-system/usage").status, 501);

  // A Claude Code without the report: the windows it had stay, the check failed.
  std::ofstream(scenario) << "error_unknown";
  c = claude("?refresh=1");
  EXPECT_EQ(c.at("state").as_string(), "probe_failed") << json::serialize(c);
  EXPECT_EQ(c.at("message").as_string(),
            "This Claude Code does not support the usage report yet. Limits will show once a run of this account "
            "reports them.");
  EXPECT_EQ(c.at("windows").as_array().size(), 2u);
  // A second forced refresh within the minute starts no check.
  std::ofstream(scenario) << "signed_out";
  c = claude("?refresh=yes");
  // The scenario file already says signed_out. Had the program been asked again, the state would
  // show it.
  EXPECT_EQ(c.at("state").as_string(), "probe_failed");
  // After a restart every account is due again.
  restart();
  c = claude("?refresh=true");
  // The same scenario as before the restart, now reported because the check really ran.
  EXPECT_EQ(c.at("state").as_string(), "signed_out");
  EXPECT_EQ(c.at("message").as_string(),
            "Claude Code is not signed in with this account. Run `claude` in a terminal once to sign in.");
  std::ifstream audit(daemon_->audit_path());
  std::string all((std::istreambuf_iterator<char>(audit)), {});
  EXPECT_NE(all.find("usage limits: 2 account(s), refresh"), std::string::npos);

  // A reading past the threshold raises its alert once.
  std::ofstream(scenario) << "high";
  // The last check was less than a minute ago, so without a restart this refresh would not ask the
  // program and the high reading would never arrive.
  restart();
  c = claude("?refresh=1");
  EXPECT_EQ(c.at("state").as_string(), "ok") << json::serialize(c);
  const auto alerts = json::parse(curl("GET", "/v1/usage/alerts").body).at("alerts").as_array();
  // The list covers the whole test, so this also shows that the earlier ok reading raised no
  // alert.
  ASSERT_EQ(alerts.size(), 1u) << json::serialize(alerts);
  EXPECT_EQ(alerts[0].at("kind").as_string(), "approaching");
  EXPECT_EQ(alerts[0].at("window_id").as_string(), "five_hour");
  EXPECT_EQ(alerts[0].at("account_id").as_string(), "claude-system");
}

// Claude Code itself, offline and signed out in a fresh home: it answers
// both requests (its limits "not available"), and its token source "none"
// is no login.
TEST_F(UsageRoutes, TheRealClaudeCodeSignedOut) {
  // J8_AGENT_PEERS names another install folder; without it the one in the build tree is used. A
  // missing program fails the test instead of skipping it.
  const char* peers = std::getenv("J8_AGENT_PEERS");
  stdfs::path prefix = peers ? stdfs::path(peers) : stdfs::path(J8_SOURCE_DIR) / "build/agent-peers";
  ASSERT_TRUE(stdfs::exists(prefix / "bin/claude")) << "run scripts/install-deps --test (" << prefix << ")";
  extra_env_["J8_CLAUDE_BIN"] = (prefix / "bin/claude").string();
  restart();
  auto a = curl("GET", "/v1/usage/limits?refresh=1");
  ASSERT_EQ(a.status, 200) << a.body;
  const auto c = json::parse(a.body).at("accounts").at(0).as_object();
  EXPECT_EQ(c.at("account_id").as_string(), "claude-system");
  EXPECT_EQ(c.at("state").as_string(), "signed_out") << json::serialize(c);
  EXPECT_EQ(c.at("message").as_string(),
            "Claude Code is not signed in with this account. Run `claude` in a terminal once to sign in.");
  EXPECT_TRUE(c.at("windows").as_array().empty());
}

// The real Codex app server, offline and signed out, asked by a refresh.
TEST_F(UsageRoutes, TheRealCodexAppServerSignedOut) {
  const char* peers = std::getenv("J8_AGENT_PEERS");
  stdfs::path prefix = peers ? stdfs::path(peers) : stdfs::path(J8_SOURCE_DIR) / "build/agent-peers";
  // The version is part of the path, so installing another one means changing this line.
  const stdfs::path codex = prefix / "codex-0.177.3/bin/codex";
  ASSERT_TRUE(stdfs::exists(codex)) << "run scripts/install-deps --test (" << prefix << ")";
  extra_env_["J8_CODEX_BIN"] = codex.string();
  restart();
  auto a = curl("GET", "/v1/usage/limits?refresh=1");
  ASSERT_EQ(a.status, 200) << a.body;
  std::optional<json::object> found;
  // Kept in a named value because the loop walks a reference into it; parsing within the loop
  // header could leave that reference to a destroyed temporary.
  const json::value answer = json::parse(a.body);
  for (const auto& c : answer.at("accounts").as_array()) {
    // Looked up by id, so the test does not depend on the position of the Codex account in the
    // list.
    if (c.at("account_id") == "codex-system") found = c.as_object();
  }
  ASSERT_TRUE(found) << a.body;
  EXPECT_EQ(found->at("state").as_string(), "signed_out") << json::serialize(*found);
  EXPECT_EQ(found->at("message").as_string(),
            "Codex is not signed in with this account. Run `codex login` in a terminal once to sign in.");
  EXPECT_TRUE(found->at("windows").as_array().empty());
}

// The cache is optional for running: the daemon must come up without it, answer reads with empty
// lists and refuse the wipe, which it could not carry out.
TEST_F(UsageRoutes, ADatabaseThatDoesNotOpenLeavesEmptyAnswers) {
  // The daemon is stopped first, since it works on this file and the path has to be replaced
  // before the next start.
  daemon_->stop(SIGTERM);
  stdfs::remove(root_ / "cfg/J8/usage.sqlite");
  // A folder in the place of the file makes opening fail for every user, root included, which
  // taking away permissions would not.
  stdfs::create_directory(root_ / "cfg/J8/usage.sqlite");
  start();
  EXPECT_NE(daemon_->log().find("usage cache unavailable: "), std::string::npos);
  auto alerts = curl("GET", "/v1/usage/alerts");
  EXPECT_EQ(alerts.status, 200);
  EXPECT_EQ(alerts.body, R"({"alerts":[]})");
  auto wipe = curl("DELETE", "/v1/usage/history");
  // Reading gives an empty list, but wiping answers 503, so the caller is not told that a history
  // was deleted when nothing was.
  EXPECT_EQ(wipe.status, 503);
  EXPECT_EQ(json::parse(wipe.body).at("message").as_string(), "the usage cache could not be opened");
}

}  // namespace
