// Limit checks: which accounts a limits reply or the tick checks, the check
// of one account on its own thread `j8-usage-probe`, and what its outcome
// means for the account's state.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <boost/json/parse.hpp>

#include <fmt/format.h>

#include "base/crypto/encoding.hpp"
#include "base/crypto/sha256.hpp"
#include "base/json/record.hpp"
#include "base/log/log.hpp"
#include "base/sqlite/sqlite.hpp"
#include "base/text/ascii.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "j8/daemon/usage/log_channel.hpp"
#include "j8/daemon/usage/store.hpp"
#include "remote/shared/j8-agentkit/src/safe_read.hpp"
#include "remote/shared/j8-agentkit/src/util.hpp"

namespace j8::daemon::usage {

namespace bj = boost::json;

namespace {

constexpr std::int64_t kStaleMs = 300'000;
constexpr std::int64_t kForcedEveryMs = 60'000;
constexpr std::int64_t kScheduledEveryMs = 900'000;
constexpr auto kForcedWait = std::chrono::seconds(40);
constexpr auto kClaudeLimit = std::chrono::seconds(25);
constexpr auto kCodexLimit = std::chrono::seconds(20);

std::string_view tool_name(const UsageAccount& a) { return a.codex ? "Codex" : "Claude Code"; }

bool is_system(const std::string& id) { return id.size() >= 7 && id.compare(id.size() - 7, 7, "-system") == 0; }

// White space collapsed, at most 200 characters, ending in a full stop.
std::string status_sentence(std::string_view raw) {
  std::string collapsed;
  bool space = false;
  for (char c : text::trim_white_space(raw)) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      space = true;
      continue;
    }
    if (space && !collapsed.empty()) collapsed += ' ';
    space = false;
    collapsed += c;
  }
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 200 && pos < collapsed.size(); ++i) text::decode_utf8_at(collapsed, pos);
  collapsed.resize(pos);
  if (collapsed.empty() || collapsed.back() != '.') collapsed += '.';
  return collapsed;
}

// The Claude Code sessions of a configuration folder whose process runs.
bool has_live_session(const agentkit::AgentEnv& env, const std::filesystem::path& config) {
  std::vector<agentkit::ListedEntry> entries;
  try {
    entries = agentkit::safe_read_dir(env.read, config / "sessions");
  } catch (const std::exception&) {
    return false;
  }
  for (const auto& e : entries) {
    if (e.is_dir || e.name.size() < 6 || e.name.compare(e.name.size() - 5, 5, ".json") != 0) continue;
    try {
      const std::string text = agentkit::safe_read_text(env.read, config / "sessions" / e.name);
      boost::system::error_code ec;
      bj::value v = bj::parse(text, ec);
      const auto* pid = !ec && v.is_object() ? v.as_object().if_contains("pid") : nullptr;
      if (!pid || !pid->is_number()) continue;
      const auto n = pid->is_int64() ? pid->as_int64() : pid->is_uint64() ? static_cast<std::int64_t>(pid->as_uint64()) : 0;
      if (n > 0 && n <= INT32_MAX && (::kill(static_cast<pid_t>(n), 0) == 0 || errno == EPERM)) return true;
    } catch (const std::exception&) {
    }
  }
  return false;
}

}  // namespace

bool usage_account_order(const UsageAccount& a, const UsageAccount& b) {
  if (a.codex != b.codex) return !a.codex;  // "claude" sorts before "codex"
  if (is_system(a.id) != is_system(b.id)) return is_system(a.id);
  return a.id < b.id;
}

std::optional<std::string> login_identity_key(bool codex, const std::optional<std::string>& email,
                                              const std::optional<std::string>& organization) {
  if (!email || text::trim_white_space(*email).empty()) return std::nullopt;
  std::string text = codex ? "codex" : "claude";
  text += '|';
  // Unicode lower case: "ÄNN@x" and "änn@x" are one login.
  text += agentkit::lower_unicode(text::trim_white_space(*email));
  text += '|';
  if (organization) text += agentkit::lower_unicode(text::trim_white_space(*organization));
  const auto digest = crypto::sha256(
      crypto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return crypto::hex_encode(digest);
}

std::filesystem::path agent_config_folder(const UsageAccount& account, const agentkit::AgentEnv& env) {
  if (account.config_dir) return agentkit::expand_home(*account.config_dir, env.home);
  if (auto v = env.var(account.codex ? "CODEX_HOME" : "CLAUDE_CONFIG_DIR")) return agentkit::expand_home(*v, env.home);
  return env.home / (account.codex ? ".codex" : ".claude");
}

Link provider_usage_page(const UsageAccount& account, bool api_key) {
  if (!account.codex) return {"Open Claude usage", "https://console.anthropic.com/settings/usage"};
  if (api_key) return {"Open OpenAI usage", "https://platform.openai.com/usage"};
  return {"Open ChatGPT usage", "https://chatgpt.com/#settings/Usage"};
}

UsageTracker::ScanSources UsageTracker::sources() const {
  std::lock_guard lock(scan_mu_);
  return sources_;
}

void UsageTracker::save_limits(const std::string& account_id, const Saved& saved) {
  std::lock_guard store_lock(store_mu_);
  if (!store_) return;
  try {
    auto q = store_->db().query(
        "INSERT INTO limits(account_id, json, updated) VALUES (?1, ?2, ?3) "
        "ON CONFLICT(account_id) DO UPDATE SET json = excluded.json, updated = excluded.updated");
    q.bind(1, account_id).bind(2, json::to_json(saved)).bind(3, now_ms());
    q.run();
  } catch (const sql::SqlError& e) {
    log::warn(kLog, "usage cache: {}", e.what());
  }
}

void UsageTracker::set_account_status(const UsageAccount& account, LimitCheckState state, std::string message,
                                      std::optional<Link> link) {
  std::lock_guard lock(account_mu_);
  LimitState& st = accounts_[account.id];
  if (st.label.empty()) st.label = account.label;
  st.saved.state = state;
  st.saved.message = std::move(message);
  st.saved.link = std::move(link);
  st.has_saved = true;
  save_limits(account.id, st.saved);
}

void UsageTracker::mark_no_plan_limits(const UsageAccount& account, std::string message, bool api_key_page,
                                       std::optional<std::string> plan, std::optional<std::string> identity_key) {
  const std::int64_t now = now_ms();
  std::lock_guard lock(account_mu_);
  LimitState& st = accounts_[account.id];
  if (st.label.empty()) st.label = account.label;
  st.saved.windows.clear();
  st.saved.state = LimitCheckState::unsupported;
  st.saved.message = std::move(message);
  st.saved.link = provider_usage_page(account, api_key_page);
  if (plan) st.saved.plan_raw = std::move(plan);
  if (identity_key) st.saved.identity_key = std::move(identity_key);
  st.saved.observed_at_ms = now;
  st.has_saved = true;
  save_limits(account.id, st.saved);
}

void UsageTracker::mark_probe_unsupported(const UsageAccount& account, std::string message) {
  bool had_windows = false;
  {
    std::lock_guard lock(account_mu_);
    if (auto it = accounts_.find(account.id); it != accounts_.end()) had_windows = !it->second.saved.windows.empty();
  }
  set_account_status(account, had_windows ? LimitCheckState::probe_failed : LimitCheckState::unsupported,
                     std::move(message), std::nullopt);
}

void UsageTracker::record_probe_failure(const UsageAccount& account, const ProbeFailure& failure) {
  if (failure.kind == LimitCheckState::unsupported) {
    mark_probe_unsupported(account, failure.message);
  } else {
    set_account_status(account, failure.kind, failure.message, std::nullopt);
  }
}

void UsageTracker::finish_limit_check(const std::string& account_id) {
  std::lock_guard lock(account_mu_);
  if (auto it = accounts_.find(account_id); it != accounts_.end()) it->second.probing = false;
}

bool UsageTracker::probing(const std::string& account_id) const {
  std::lock_guard lock(account_mu_);
  auto it = accounts_.find(account_id);
  return it != accounts_.end() && it->second.probing;
}

void UsageTracker::spawn_limit_check(const UsageAccount& account, AccountEnvChanges env) {
  auto self = self_.lock();
  if (self) {
    try {
      std::thread check([self, account, env = std::move(env)] {
        try {
          self->run_limit_check(account, env);
        } catch (const std::exception& e) {
          log::warn(kLog, "usage limit check of {} failed: {}", account.id, e.what());
        }
        self->finish_limit_check(account.id);
      });
      ::pthread_setname_np(check.native_handle(), "j8-usage-probe");
      check.detach();
      return;
    } catch (const std::exception& e) {
      log::error(kLog, "the usage limit check of {} could not start: {}", account.id, e.what());
    }
  }
  finish_limit_check(account.id);
}

void UsageTracker::run_limit_check(const UsageAccount& account, const AccountEnvChanges& changes) {
  const ScanSources src = sources();
  std::optional<std::filesystem::path> program;
  try {
    if (src.program) program = src.program(account.codex);
  } catch (const std::exception& e) {
    set_account_status(account, LimitCheckState::probe_failed, status_sentence(e.what()), std::nullopt);
    return;
  }
  if (!program) {
    set_account_status(account, LimitCheckState::unsupported,
                       fmt::format("{} is not installed on this machine.", tool_name(account)), std::nullopt);
    return;
  }
  const agentkit::AgentEnv env = src.env ? src.env() : agentkit::build_agent_env(device_);
  agentkit::EnvPairs pairs = changes.set;
  if (!account.config_dir) {
    const char* name = account.codex ? "CODEX_HOME" : "CLAUDE_CONFIG_DIR";
    if (auto v = env.var(name)) pairs.emplace_back(name, *v);
  }
  const std::optional<std::string> path = env.var("PATH");

  if (!account.codex) {
    const std::optional<std::string> version = src.claude_version ? src.claude_version() : std::nullopt;
    auto result = probe_claude_usage(*program, version, pairs, changes.remove, path, kClaudeLimit);
    if (auto* f = std::get_if<ProbeFailure>(&result)) return record_probe_failure(account, *f);
    auto& r = std::get<ClaudeUsageReading>(result);
    auto identity = login_identity_key(false, r.email, r.organization);
    const bool plan_login = !r.limits.windows.empty() || (r.limits.available && r.limits.plan_raw && r.signed_in);
    if (plan_login) {
      LimitReading reading;
      reading.windows = std::move(r.limits.windows);
      reading.plan_raw = r.limits.plan_raw;
      reading.identity_key = identity;
      reading.scoped = r.limits.scoped_model.value_or("");
      reading.source = LimitSource::claude_get_usage;
      record_limits(account, reading, now_ms());
    } else if (r.signed_in) {
      mark_no_plan_limits(account,
                          "This login has no plan limits to report (an API key or a third-party provider, billed per "
                          "token).",
                          false, std::nullopt, identity);
    } else {
      set_account_status(account, LimitCheckState::signed_out,
                         "Claude Code is not signed in with this account. Run `claude` in a terminal once to sign in.",
                         std::nullopt);
    }
    return;
  }

  if (!src.codex_server) {
    // Without the app-server client the session files are all there is.
    read_codex_session_limits(account, env);
    return;
  }
  auto result = probe_codex_usage(src.codex_server, *program, std::nullopt, pairs, path, kCodexLimit);
  if (auto* f = std::get_if<ProbeFailure>(&result)) return record_probe_failure(account, *f);
  auto& r = std::get<CodexUsageReading>(result);
  auto identity = login_identity_key(true, r.email, std::nullopt);
  switch (r.account_kind) {
    case CodexAccountKind::api_key:
    case CodexAccountKind::other:
      mark_no_plan_limits(account,
                          "This Codex login uses an API key or another provider, which is billed per token and has no "
                          "plan limits.",
                          true, std::nullopt, identity);
      return;
    case CodexAccountKind::none:
      set_account_status(account, LimitCheckState::signed_out,
                         "Codex is not signed in with this account. Run `codex login` in a terminal once to sign in.",
                         std::nullopt);
      return;
    case CodexAccountKind::chatgpt:
      break;
  }
  if (!r.limits || r.limits->windows.empty()) {
    mark_no_plan_limits(account,
                        "This ChatGPT account reports no usage limits to Codex (it may be managed by a workspace).",
                        false, r.limits ? r.limits->plan_raw : r.plan_type, identity);
    return;
  }
  LimitReading reading;
  reading.windows = std::move(r.limits->windows);
  reading.plan_raw = r.limits->plan_raw;
  reading.identity_key = identity;
  reading.credits = r.limits->credits;
  if (r.usage) reading.token_usage = TokenUsageSaved{r.usage->lifetime_tokens, r.usage->daily};
  reading.source = LimitSource::codex_rate_limits_read;
  record_limits(account, reading, now_ms());
}

std::vector<bj::value> UsageTracker::account_limits(const std::optional<std::string>& account_id, RefreshMode mode) {
  const ScanSources src = sources();
  std::int64_t now = now_ms();
  std::vector<UsageAccount> accounts = src.accounts ? src.accounts() : std::vector<UsageAccount>{};
  if (account_id) {
    std::erase_if(accounts, [&](const UsageAccount& a) { return a.id != *account_id; });
  }
  std::vector<std::string> waiting;
  std::vector<std::string> plan_limited;
  std::optional<agentkit::AgentEnv> env;
  for (const auto& a : accounts) {
    if (!a.plan_limited) continue;
    plan_limited.push_back(a.id);
    if (a.codex && src.env) {
      if (!env) env = src.env();
      read_codex_session_limits(a, *env);
    }
    if (!src.env_for) continue;
    bool claimed = false;
    {
      std::lock_guard lock(account_mu_);
      LimitState& st = accounts_[a.id];
      if (st.label.empty()) st.label = a.label;
      if (st.probing) continue;
      if (mode.forced) {
        if (!(st.last_forced_ms && now - *st.last_forced_ms < kForcedEveryMs)) {
          st.probing = true;
          st.last_attempt_ms = st.last_forced_ms = now;
          claimed = true;
        }
      } else {
        const bool fresh = st.saved.observed_at_ms && now - *st.saved.observed_at_ms <= kStaleMs;
        const bool tried = st.last_attempt_ms && now - *st.last_attempt_ms < kStaleMs;
        if (!fresh && !tried) {
          st.probing = true;
          st.last_attempt_ms = now;
          claimed = true;
        }
      }
    }
    if (!claimed) continue;
    AccountEnvChanges changes;
    try {
      changes = src.env_for(a.id);
    } catch (const std::exception& e) {
      finish_limit_check(a.id);
      set_account_status(a, LimitCheckState::probe_failed,
                         fmt::format("The account's environment could not be prepared ({}).", e.what()), std::nullopt);
      continue;
    }
    spawn_limit_check(a, std::move(changes));
    if (!mode.forced) waiting.push_back(a.id);
  }
  if (mode.forced) waiting = plan_limited;
  const auto limit = mode.forced ? std::chrono::nanoseconds(kForcedWait) : mode.wait;
  const auto start = std::chrono::steady_clock::now();
  while (!waiting.empty() && std::chrono::steady_clock::now() - start < limit) {
    if (std::none_of(waiting.begin(), waiting.end(), [&](const std::string& id) { return probing(id); })) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  std::stable_sort(accounts.begin(), accounts.end(), usage_account_order);
  std::vector<bj::value> out;
  for (const auto& a : accounts) out.push_back(limits_entry(a));
  return out;
}

bj::value UsageTracker::limits_reply(bool refresh) {
  RefreshMode mode;
  mode.forced = refresh;
  mode.wait = std::chrono::seconds(3);
  bj::array list;
  for (auto& e : account_limits(std::nullopt, mode)) list.push_back(std::move(e));
  bj::object o;
  o["device"] = device_;
  o["read_at"] = format_rfc3339_ms(now_ms());
  o["accounts"] = std::move(list);
  return o;
}

void UsageTracker::scheduled_checks(std::int64_t now) {
  const ScanSources src = sources();
  if (!src.env_for || !src.accounts || !src.env) return;
  if (!settings().notify) return;
  const agentkit::AgentEnv env = src.env();
  for (const auto& a : src.accounts()) {
    if (!a.plan_limited) continue;
    {
      std::lock_guard lock(account_mu_);
      LimitState& st = accounts_[a.id];
      if (st.probing) continue;
      if (st.last_scheduled_ms && now - *st.last_scheduled_ms <= kScheduledEveryMs - 1) continue;
    }
    if (a.codex) {
      read_codex_session_limits(a, env);
      continue;
    }
    if (!has_live_session(env, agent_config_folder(a, env))) continue;
    {
      std::lock_guard lock(account_mu_);
      LimitState& st = accounts_[a.id];
      if (st.probing) continue;
      st.last_scheduled_ms = st.last_attempt_ms = now;
      st.probing = true;
    }
    AccountEnvChanges changes;
    try {
      changes = src.env_for(a.id);
    } catch (const std::exception&) {
      finish_limit_check(a.id);
      continue;
    }
    spawn_limit_check(a, std::move(changes));
  }
}

}  // namespace j8::daemon::usage
