// The daemon's usage tracker and its store, usage.sqlite beside usage.json.
// The store can be rebuilt from the agents' files, so a database of another
// schema or machine is wiped rather than migrated, and a database that does
// not open leaves the tracker without a store for the run: every operation
// then answers from what it has. All operations block (run them on the
// blocking pool) and are thread-safe. Locks: the account lock before the
// store lock; the settings lock before the prices lock; no other pairs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/records/route_queries.hpp"
#include "j8/daemon/usage/forms.hpp"
#include "j8/daemon/usage/history.hpp"
#include "j8/daemon/usage/limits.hpp"
#include "j8/daemon/usage/prices.hpp"
#include "j8/daemon/usage/probe.hpp"
#include "j8/daemon/usage/settings.hpp"
#include "remote/shared/j8-agentkit/src/env.hpp"
#include "remote/shared/j8-agentkit/src/runner.hpp"

namespace j8::sql {
class Db;
}

namespace j8::daemon::usage {

inline constexpr std::string_view kUsageDbFile = "usage.sqlite";

struct HomeRow {
  std::int64_t id = 0;
  std::string key;
  std::string provider;
  std::string real;
  std::string display;
  bool is_default = false;
};

// The open connection; every use holds the tracker's store lock.
class UsageStore {
 public:
  explicit UsageStore(std::unique_ptr<sql::Db> db);
  ~UsageStore();
  sql::Db& db() { return *db_; }

  std::optional<std::string> kv_get(std::string_view key);
  void kv_set(std::string_view key, std::string_view bytes);
  // Empties every table but keeps the schema and device entries.
  void wipe();
  std::vector<HomeRow> list_homes();

 private:
  std::unique_ptr<sql::Db> db_;
};

// Whether the path names a folder (following links).
bool is_folder(const std::string& path);

// One login home a scan pass reads.
struct ScanHome {
  std::string provider;  // "claude" or "codex"
  std::string key;       // provider ":home:" path
  std::string real;
  std::string display;
  bool is_default = false;
};

// How one home's files went in the last pass.
struct HomeReport {
  std::uint64_t files = 0, too_old = 0, unreadable = 0;
  bool capped = false, missing = false;
};

// One account's tracked limits: the saved part (usage.sqlite's `limits`),
// each window's remembered state and its last two hours of use.
struct LimitState {
  Saved saved;
  bool has_saved = false;
  std::string label;
  std::map<std::string, Memory> memory;
  std::map<std::string, Samples> history;
  std::optional<std::int64_t> last_file_read_ms;
  // Limit checks: one at a time per account; the claim times live in
  // memory only, so after a restart every account is due again.
  bool probing = false;
  std::optional<std::int64_t> last_attempt_ms, last_forced_ms, last_scheduled_ms;
};

// An agent account as the tracker follows it.
struct UsageAccount {
  std::string id;
  std::string label;
  std::optional<std::string> config_dir;
  bool codex = false;
  bool plan_limited = true;
};

// The tracker's accounts in order: claude before codex, then the built-in
// "-system" account, then by id in byte order.
bool usage_account_order(const UsageAccount& a, const UsageAccount& b);

// What an agent program run under an account gets: pairs to set, in
// order, and names to remove (a pair of the same name wins).
struct AccountEnvChanges {
  std::vector<std::pair<std::string, std::string>> set;
  std::vector<std::string> remove;
};

// The account's agent folder: its own, else the agent's variable
// (CODEX_HOME, CLAUDE_CONFIG_DIR), else ~/.codex or ~/.claude.
std::filesystem::path agent_config_folder(const UsageAccount& account, const agentkit::AgentEnv& env);

// The digest that names a login: none without an e-mail.
std::optional<std::string> login_identity_key(bool codex, const std::optional<std::string>& email,
                                              const std::optional<std::string>& organization);
// Where the person sees the account's usage themselves.
Link provider_usage_page(const UsageAccount& account, bool api_key);

// How a limits reply waits for the checks it starts.
struct RefreshMode {
  bool forced = false;
  std::chrono::nanoseconds wait{0};  // wait mode only
};

// One reading with windows.
struct LimitReading {
  std::vector<Window> windows;
  std::optional<std::string> plan_raw, identity_key;
  std::optional<Credits> credits;
  std::optional<std::string> scoped;  // none: not reported
  std::optional<TokenUsageSaved> token_usage;
  LimitSource source = LimitSource::claude_rate_limit_event;
};

class UsageTracker {
 public:
  using Notifier = std::function<void(std::string_view title, std::string_view body)>;

  // Never fails; see the file comment.
  static std::shared_ptr<UsageTracker> open(const std::filesystem::path& data_dir, std::string device,
                                            Notifier notifier);

  const std::string& device() const { return device_; }
  bool has_store() const;
  std::int64_t now_ms() const;
  void set_fixed_clock(std::int64_t ms) { fixed_clock_ = ms; }

  std::shared_ptr<const PriceTable> prices() const;
  UsageSettings settings() const;
  // The settings route: merge, save, take. Throws ApiError (bad_request,
  // unavailable); a refusal changes nothing.
  UsageSettings update_settings(const boost::json::value& body);
  // Sets (or, with none, removes) the override of `name`'s model key.
  // False when there was nothing to remove. Throws ApiError.
  bool set_price_override(std::string_view name, const std::optional<Override>& price);

  // Stored once per id; the person is told only of a new one.
  void record_alert(const UsageAlert& alert, std::int64_t at_ms, bool notify);
  // Newest first, at most 500, none older than seven days.
  std::vector<UsageAlert> recent_alerts(std::optional<std::int64_t> earliest_ms) const;
  // Wipes the database, then forgets what was read from it. False (and
  // nothing forgotten) without a store or when the wipe failed.
  bool clear_history();
  std::optional<std::vector<HomeRow>> homes() const;
  // Where passes find the login homes and the file-reading rules; without
  // them a pass reads nothing.
  struct ScanSources {
    std::function<std::vector<ScanHome>()> homes;
    std::function<agentkit::AgentEnv()> env;
    // The agent accounts the tracker follows, built-in ones first.
    std::function<std::vector<UsageAccount>()> accounts;
    // Limit checks. Without `env_for` (no agent runtime linked yet) none
    // starts. `env_for` throws when the account's environment cannot be
    // built; `program` gives none when the agent is not installed and
    // throws a text for any other failure.
    std::function<AccountEnvChanges(const std::string& account_id)> env_for;
    std::function<std::optional<std::filesystem::path>(bool codex)> program;
    std::function<std::optional<std::string>()> claude_version;
    // Starts Codex's app server; without it a Codex check reads nothing.
    AppServerStarter codex_server;
  };
  void set_scan_sources(ScanSources sources);
  ScanSources sources() const;
  // The titles the conversation import holds, by imported thread id; the
  // conversations list shows them in place of "Untitled conversation".
  using TitleLookup = std::function<std::map<std::string, std::string>(const std::vector<std::string>&)>;
  void set_title_lookup(TitleLookup lookup);
  // The conversation import's projects, for the history's project ids;
  // called with no usage lock held. A failure leaves the folders' own ids.
  using ProjectLookup = std::function<std::vector<KnownProject>()>;
  void set_project_lookup(ProjectLookup lookup);
  // One pass over the homes' session files: the failure's text, or none.
  std::optional<std::string> ingest();
  // Asks the scan worker for a pass (at most one every 20 s); true when one
  // is running or queued now.
  bool request_scan();
  void wait_for_scan(std::chrono::milliseconds limit) const;
  bool scan_busy() const;
  std::map<std::string, HomeReport> scan_reports() const;
  ~UsageTracker();

  // A reading with windows: merged into the account's windows, its use
  // history, alerts and memory updated, the state saved.
  void record_limits(const UsageAccount& account, const LimitReading& reading, std::int64_t at_ms);
  // A running agent's rate-limit report: Claude Code's `rate_limit_info`
  // (at 0: now), or Codex's `rate_limits` snapshot with its own time.
  void on_rate_limits(const UsageAccount& account, const boost::json::value& report, std::int64_t at_ms);
  // The newest Codex session files' rate limits, at most once per 30 s.
  void read_codex_session_limits(const UsageAccount& account, const agentkit::AgentEnv& env);
  // GET /v1/usage/limits' entry of one account.
  boost::json::value limits_entry(const UsageAccount& account) const;
  // The limits entries of the followed accounts (or of the one named),
  // Claude Code accounts first, this machine's own logins first among
  // them. Starts limit checks of stale accounts (of all on a forced
  // refresh) and waits for them within the mode's bound.
  std::vector<boost::json::value> account_limits(const std::optional<std::string>& account_id, RefreshMode mode);
  // GET /v1/usage/limits: {device, read_at, accounts}.
  boost::json::value limits_reply(bool refresh);
  // A check's outcome without windows.
  void set_account_status(const UsageAccount& account, LimitCheckState state, std::string message,
                          std::optional<Link> link);
  void mark_no_plan_limits(const UsageAccount& account, std::string message, bool api_key_page,
                           std::optional<std::string> plan, std::optional<std::string> identity_key);
  void mark_probe_unsupported(const UsageAccount& account, std::string message);
  // Runs the account's limit check on a thread `j8-usage-probe`; the
  // caller has claimed the account (set `probing`).
  void spawn_limit_check(const UsageAccount& account, AccountEnvChanges env);
  void finish_limit_check(const std::string& account_id);
  bool probing(const std::string& account_id) const;
  // The tick's pass: reset alerts of windows that have reset, then checks
  // of accounts with a live session when notifications are on.
  void tick_pass();
  void start_tick_thread();

  // The saved limit states read at open (and kept since).
  std::map<std::string, LimitState> saved_limits() const;

  // The account of a login home (provider, real path, default flag).
  using AccountForHome =
      std::function<std::optional<std::string>(std::string_view provider, const std::string& real, bool is_default)>;
  // Each request of [since, until) once, to the visitor, under the store
  // lock (the visitor must not take it). A failure ends the walk, logged.
  void history_rows(std::int64_t since_ms, std::int64_t until_ms, ProjectMatcher& matcher,
                    const std::map<std::int64_t, std::optional<std::string>>& accounts_by_home,
                    const std::function<void(const HistoryRow&)>& visit) const;
  // The summary reply of GET /v1/usage/summary; ApiError bad_request for a
  // query it refuses.
  boost::json::value summary(const records::UsageSummaryQuery& query, const AccountForHome& account_for_home) const;
  // GET /v1/usage/threads: the conversations that used the most.
  boost::json::value thread_usage(const records::UsageThreadsQuery& query,
                                  const AccountForHome& account_for_home) const;

 private:
  UsageTracker() = default;

  std::string device_;
  std::filesystem::path settings_file_;
  std::int64_t fixed_clock_ = 0;
  Notifier notifier_;

  mutable std::mutex account_mu_;
  std::map<std::string, LimitState> accounts_;

  mutable std::mutex store_mu_;
  std::unique_ptr<UsageStore> store_;

  mutable std::mutex settings_mu_;
  UsageSettings settings_;

  mutable std::mutex prices_mu_;
  std::shared_ptr<const PriceTable> prices_;

  // Upserts a window's memory; takes the store lock (callers hold the
  // account lock).
  void save_memory(const std::string& account_id, const std::string& window_id, const Memory& m);
  // Writes the account's saved state; takes the store lock (callers hold
  // the account lock).
  void save_limits(const std::string& account_id, const Saved& saved);

  std::weak_ptr<UsageTracker> self_;
  void run_limit_check(const UsageAccount& account, const AccountEnvChanges& env);
  void record_probe_failure(const UsageAccount& account, const ProbeFailure& failure);
  void reset_alerts(std::int64_t now);
  void scheduled_checks(std::int64_t now);
  struct ScanChannel;
  static void run_scan_worker(std::weak_ptr<UsageTracker> tracker, std::shared_ptr<ScanChannel> channel);
  mutable std::mutex title_mu_;
  TitleLookup titles_;
  ProjectLookup projects_;
  ProjectMatcher project_matcher() const;
  mutable std::mutex scan_mu_;
  mutable std::condition_variable scan_cv_;
  ScanSources sources_;
  bool running_ = false, queued_ = false, worker_started_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_end_;
  std::uint64_t passes_ = 0;
  std::optional<std::string> last_failure_;
  std::map<std::string, HomeReport> reports_;
  std::shared_ptr<ScanChannel> channel_;
  std::atomic<bool> tick_started_{false};
};

}  // namespace j8::daemon::usage
