// The tracker's limit readings: record_limits and what feeds it, the
// limits entry of an account, and the tick's reset alerts.
#include <pthread.h>

#include <thread>

#include "base/json/record.hpp"
#include "base/log/log.hpp"
#include "base/sqlite/sqlite.hpp"
#include "j8/daemon/usage/log_channel.hpp"
#include "j8/daemon/usage/store.hpp"
#include "remote/shared/j8-agentkit/src/safe_read.hpp"
#include "remote/shared/j8-agentkit/src/util.hpp"

namespace j8::daemon::usage {

namespace bj = boost::json;

namespace {

// Two hours. It bounds both the samples held in memory and the rows of the obs table, counted back
// from the time of the reading rather than from the clock.
constexpr std::int64_t kHistoryMs = 7'200'000;

// Readings from these two sources replace the remembered set: record_limits drops windows they
// don't list, and clears credits they don't carry. Readings from other sources only add or update.
bool full_snapshot(LimitSource s) {
  return s == LimitSource::claude_get_usage || s == LimitSource::codex_rate_limits_read;
}

// Up to `count` rollout files below sessions/, newest dated folders first.
void recent_rollouts(const agentkit::AgentEnv& env, const std::filesystem::path& dir, int depth, std::size_t count,
                     std::vector<std::filesystem::path>& out) {
  // `out` is shared by the whole recursion, so the count limits all folders together, not each
  // one.
  if (out.size() >= count) return;
  std::vector<agentkit::ListedEntry> entries;
  try {
    entries = agentkit::safe_read_dir(env.read, dir);
  } catch (const std::exception&) {
    // A folder that can't be read counts as empty, and the walk goes on with its siblings.
    return;
  }
  // Walking backwards yields the newest first only while entries come in ascending name order and
  // the folders are named by date.
  for (auto it = entries.rbegin(); it != entries.rend() && out.size() < count; ++it) {
    if (!it->is_dir && agentkit::is_codex_rollout_name(it->name)) {
      out.push_back(dir / it->name);
    } else if (it->is_dir && depth > 0) {
      recent_rollouts(env, dir / it->name, depth - 1, count, out);
    }
  }
}

// The newest `rate_limits` record in the last 512 KiB of a rollout file.
std::optional<std::pair<bj::value, std::int64_t>> latest_codex_rate_limits(const agentkit::AgentEnv& env,
                                                                          const std::filesystem::path& path) {
  try {
    agentkit::OpenedFile f = agentkit::safe_open_lines(env.read, path);
    // A 600,000-byte file is read from byte 75,712. A line cut in two there is no whole JSON
    // object, so the checks below pass over it.
    const std::uint64_t start = f.identity.size > 524'288 ? f.identity.size - 524'288 : 0;
    agentkit::LineReader reader(f, start);
    std::optional<std::pair<bj::value, std::int64_t>> best;
    while (auto line = reader.next_line()) {
      // A cheap text test that spares parsing most lines. The text may also stand elsewhere in a
      // record, so the shape is still checked after parsing.
      if (line->first.find("\"rate_limits\"") == std::string::npos) continue;
      boost::system::error_code ec;
      bj::value v = bj::parse(line->first, ec);
      if (ec) continue;
      const auto* payload = v.is_object() ? v.as_object().if_contains("payload") : nullptr;
      const auto* limits = payload && payload->is_object() ? payload->as_object().if_contains("rate_limits") : nullptr;
      if (!limits || !limits->is_object()) continue;
      std::int64_t at = 0;
      if (const auto* ts = v.as_object().if_contains("timestamp"); ts && ts->is_string()) {
        // A record without a readable timestamp counts as time 0 and loses to any record dated
        // after 1970.
        at = agentkit::parse_rfc3339_ms(ts->as_string()).value_or(0);
      }
      // On equal times the later line wins, as lines are appended in order.
      if (!best || at >= best->second) best = std::make_pair(*limits, at);
    }
    return best;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// Takes store_mu_ itself, so callers must not hold it. Both callers here hold account_mu_, which
// makes the lock order account first, then store. A failed write is only logged, and the copy in
// st.memory still serves until a restart.
void UsageTracker::save_memory(const std::string& account_id, const std::string& window_id, const Memory& m) {
  std::lock_guard store_lock(store_mu_);
  if (!store_) return;
  try {
    auto q = store_->db().query(
        "INSERT INTO memory(account_id, window_id, json) VALUES (?1, ?2, ?3) "
        "ON CONFLICT(account_id, window_id) DO UPDATE SET json = excluded.json");
    q.bind(1, account_id).bind(2, window_id).bind(3, json::to_json(m));
    q.run();
  } catch (const sql::SqlError& e) {
    log::warn(kLog, "usage cache: {}", e.what());
  }
}

// Folds one reading into the account in a fixed order: merge the windows, extend their sample
// history, raise alerts against the previous memory, and only then overwrite that memory and save.
// It holds account_mu_ throughout, so callers must have released it.
void UsageTracker::record_limits(const UsageAccount& account, const LimitReading& reading, std::int64_t at_ms) {
  const UsageSettings settings = this->settings();
  std::lock_guard lock(account_mu_);
  LimitState& st = accounts_[account.id];
  st.label = account.label;
  Saved& saved = st.saved;
  std::map<std::string, Window> base;
  // After a full snapshot a remembered window survives only if the reading has the same id with
  // the same reset time. If the reset moved from 1000 to 2000, the old entry is left out and the
  // merge starts from the fresh one alone.
  if (full_snapshot(reading.source)) {
    for (const auto& w : saved.windows) {
      for (const auto& r : reading.windows) {
        if (r.id == w.id && r.resets_at_ms == w.resets_at_ms) base[w.id] = w;
      }
    }
  } else {
    for (const auto& w : saved.windows) base[w.id] = w;
  }
  merge_windows(base, reading.windows);
  saved.windows.clear();
  for (auto& [id, w] : base) saved.windows.push_back(w);
  st.has_saved = true;
  saved.observed_at_ms = at_ms;
  saved.state = LimitCheckState::ok;
  saved.message.reset();
  saved.link.reset();
  saved.source = reading.source;
  // A source may lack these fields, so an absent value keeps the remembered one instead of erasing
  // it.
  if (reading.token_usage) saved.token_usage = reading.token_usage;
  if (reading.plan_raw) saved.plan_raw = reading.plan_raw;
  if (reading.identity_key) saved.identity_key = reading.identity_key;
  if (reading.credits) {
    // Absent credits mean "none" only in a full snapshot; a partial reading leaves the old ones
    // standing.
    saved.credits = reading.credits;
  } else if (full_snapshot(reading.source)) {
    saved.credits.reset();
  }
  if (reading.scoped) saved.scoped = reading.scoped;

  // These pointers lead into `base`, whose entries must not be erased while the loops below run.
  // Windows that were merely remembered are not in the list, so they get no new sample or alert.
  std::vector<const Window*> touched;
  for (const auto& r : reading.windows) {
    if (auto it = base.find(r.id); it != base.end()) touched.push_back(&it->second);
  }
  for (const Window* w : touched) {
    Samples& h = st.history[w->id];
    std::lock_guard store_lock(store_mu_);
    // An empty history, as after a restart, is refilled from the store first, so pace can be
    // judged from earlier samples.
    if (h.empty() && store_) {
      try {
        auto q = store_->db().query(
            "SELECT at, used FROM obs WHERE account_id = ?1 AND window_id = ?2 AND at >= ?3 ORDER BY at");
        q.bind(1, account.id).bind(2, w->id).bind(3, at_ms - kHistoryMs);
        while (q.step()) h.emplace_back(q.int64(0), q.real(1));
      } catch (const sql::SqlError& e) {
        log::warn(kLog, "usage cache: {}", e.what());
        // Rows read before the failure are dropped too, so a partial history is not taken for a
        // whole one.
        h.clear();
      }
    }
    const double u = w->used_pct;
    // Thins out repeats: after 40.00, a reading of 40.03 thirty seconds later is skipped, while
    // 40.10 at that moment, or 40.03 after a full minute, is kept.
    if (!h.empty() && !(std::abs(u - h.back().second) >= 0.05) && at_ms - h.back().first < 60'000) continue;
    h.emplace_back(at_ms, u);
    while (!h.empty() && h.front().first < at_ms - kHistoryMs) h.pop_front();
    if (!store_) continue;
    try {
      auto ins = store_->db().query("INSERT INTO obs(account_id, window_id, at, used) VALUES (?1, ?2, ?3, ?4)");
      ins.bind(1, account.id).bind(2, w->id).bind(3, at_ms).bind(4, u);
      ins.run();
      // Uses the same strict bound as the in-memory trim, so a sample exactly two hours old stays
      // in both.
      auto del = store_->db().query("DELETE FROM obs WHERE account_id = ?1 AND window_id = ?2 AND at < ?3");
      del.bind(1, account.id).bind(2, w->id).bind(3, at_ms - kHistoryMs);
      del.run();
    } catch (const sql::SqlError& e) {
      log::warn(kLog, "usage cache: {}", e.what());
    }
  }
  // Runs after the sampling loop, so the samples already hold this reading, and before the memory
  // loop, so `previous` is still the reading before it.
  for (const Window* w : touched) {
    AlertInput in;
    in.account_id = account.id;
    in.account_name = account.label.empty() ? account.id : account.label;
    in.window = *w;
    in.samples = st.history[w->id];
    if (auto m = st.memory.find(w->id); m != st.memory.end()) in.previous = m->second;
    in.now_ms = at_ms;
    in.pace_alerts = settings.will_run_out;
    in.threshold_pct = settings.threshold_pct;
    for (const auto& a : window_alerts(in)) record_alert(a, at_ms, settings.notify);
  }
  for (const Window* w : touched) {
    Memory m{w->used_pct, w->status, w->resets_at_ms};
    st.memory[w->id] = m;
    save_memory(account.id, w->id, m);
  }
  save_limits(account.id, saved);
}

void UsageTracker::on_rate_limits(const UsageAccount& account, const bj::value& report, std::int64_t at_ms) {
  const std::int64_t now = now_ms();
  LimitReading r;
  if (account.codex) {
    const bj::value* snapshot = &report;
    // Accepts the snapshot either bare or wrapped in a `rateLimits` member.
    if (const auto* o = report.if_object(); o && o->if_contains("rateLimits")) snapshot = o->if_contains("rateLimits");
    auto s = read_codex_snapshot(*snapshot);
    r.windows = std::move(s.windows);
    r.plan_raw = s.plan_raw;
    r.credits = s.credits;
    r.source = LimitSource::codex_session_file;
    // A Codex report keeps the time it came with, and a time below 1 counts as unknown. Claude
    // events below are always stamped with the current time.
    if (at_ms < 1) at_ms = now;
  } else {
    std::optional<std::string> scoped;
    {
      // Held only for this lookup, because record_limits locks account_mu_ again.
      std::lock_guard lock(account_mu_);
      if (auto it = accounts_.find(account.id); it != accounts_.end()) scoped = it->second.saved.scoped;
    }
    r.windows = read_claude_rate_limit_event(report, scoped);
    r.source = LimitSource::claude_rate_limit_event;
    at_ms = now;
  }
  // Recording nothing would still mark the account as checked and ok at this time.
  if (r.windows.empty()) return;
  record_limits(account, r, at_ms);
}

void UsageTracker::read_codex_session_limits(const UsageAccount& account, const agentkit::AgentEnv& env) {
  const std::int64_t now = now_ms();
  {
    std::lock_guard lock(account_mu_);
    LimitState& st = accounts_[account.id];
    if (st.last_file_read_ms && now - *st.last_file_read_ms < 30'000) return;
    // Stamped before the files are read, so a read that finds nothing also counts towards the
    // 30-second pause.
    st.last_file_read_ms = now;
  }
  const std::filesystem::path home = agent_config_folder(account, env);
  std::vector<std::filesystem::path> files;
  // Looks at no more than four files, in folders up to four levels below sessions/.
  recent_rollouts(env, home / "sessions", 4, 4, files);
  for (const auto& f : files) {
    auto latest = latest_codex_rate_limits(env, f);
    if (!latest) continue;
    {
      std::lock_guard lock(account_mu_);
      const auto& saved = accounts_[account.id].saved;
      // What is already known is as new as this file, so the remaining, older files are not tried.
      if (saved.observed_at_ms && *saved.observed_at_ms >= latest->second) return;
    }
    auto s = read_codex_snapshot(latest->first);
    LimitReading r;
    // Windows whose reset has passed describe a period that is over; those without a reset time
    // are kept.
    for (auto& w : s.windows)
      if (!w.resets_at_ms || *w.resets_at_ms > now) r.windows.push_back(std::move(w));
    if (r.windows.empty()) return;
    r.plan_raw = s.plan_raw;
    r.source = LimitSource::codex_session_file;
    record_limits(account, r, latest->second);
    return;
  }
}

bj::value UsageTracker::limits_entry(const UsageAccount& account) const {
  const std::int64_t now = now_ms();
  std::lock_guard lock(account_mu_);
  // Stands in for an unknown account, so that a query doesn't add an entry to accounts_. `st` may
  // refer to it or into the map, hence the lock for the whole function.
  LimitState empty;
  auto it = accounts_.find(account.id);
  const LimitState& st = it == accounts_.end() ? empty : it->second;
  const Saved& s = st.saved;
  auto text_or_null = [](const std::optional<std::string>& v) { return v ? bj::value(*v) : bj::value(nullptr); };
  bj::object o;
  o["account_id"] = account.id;
  o["tool"] = account.codex ? "codex" : "claude";
  o["label"] = account.label;
  bj::array windows;
  std::string_view state;
  std::optional<std::string> message;
  if (!account.plan_limited) {
    o["plan"] = nullptr;
    o["plan_class"] = "api";
    o["identity_key"] = text_or_null(s.identity_key);
    state = "unsupported";
    message = "This account uses an API key or a cloud profile, which is billed per token and has no plan limits.";
  } else {
    if (s.plan_raw) {
      o["plan"] = bj::object{{"label", plan_label(account.codex, *s.plan_raw)}, {"raw", *s.plan_raw}};
    } else {
      o["plan"] = nullptr;
    }
    constexpr std::string_view kClasses[] = {"personal", "team", "business", "enterprise", "edu", "api", "unknown"};
    // Indexed by the enum's value, so kClasses must keep the order of PlanClass: business is 2 in
    // both.
    o["plan_class"] = s.plan_raw ? kClasses[static_cast<int>(plan_class(account.codex, *s.plan_raw))] : "unknown";
    o["identity_key"] = text_or_null(s.identity_key);
    for (const auto& w : s.windows) {
      // A window stays visible for under a minute after its reset: with now at 1,000,000, a reset
      // at 940,001 is shown and one at 940,000 is not.
      if (w.resets_at_ms && *w.resets_at_ms <= now - 60'000) continue;
      auto h = st.history.find(w.id);
      windows.push_back(window_view(w, now, h == st.history.end() ? Samples{} : h->second));
    }
    state = json::to_string(s.state);
    message = s.message;
    if (!s.windows.empty() && windows.empty() && s.state == LimitCheckState::ok) {
      message = "The windows from the last check have reset. Check again for the current values.";
    }
  }
  o["windows"] = std::move(windows);
  o["credits"] = s.credits ? json::to_value(*s.credits) : bj::value(nullptr);
  o["state"] = state;
  o["source"] = account.plan_limited && s.source ? json::to_value(*s.source) : bj::value(nullptr);
  o["observed_at"] = account.plan_limited && s.observed_at_ms ? bj::value(format_rfc3339_ms(*s.observed_at_ms))
                                                              : bj::value(nullptr);
  o["message"] = text_or_null(message);
  if (!account.plan_limited) {
    o["link"] = json::to_value(provider_usage_page(account, true));
  } else {
    o["link"] = s.link ? json::to_value(*s.link) : bj::value(nullptr);
  }
  return o;
}

void UsageTracker::reset_alerts(std::int64_t now) {
  const UsageSettings settings = this->settings();
  std::lock_guard lock(account_mu_);
  for (auto& [id, st] : accounts_) {
    for (const auto& w : st.saved.windows) {
      auto m = st.memory.find(w.id);
      // Without a remembered reading there is nothing to compare the reset with.
      if (m == st.memory.end()) continue;
      AlertInput in;
      in.account_id = id;
      in.account_name = st.label.empty() ? id : st.label;
      in.window = w;
      in.previous = m->second;
      in.now_ms = now;
      in.pace_alerts = settings.will_run_out;
      in.threshold_pct = settings.threshold_pct;
      auto alert = window_reset_alert(in);
      if (!alert) continue;
      record_alert(*alert, now, settings.notify);
      // Remembers the window as unused but keeps its old reset time, so later ticks and readings
      // compare against zero use instead of the level before the reset.
      m->second = Memory{0, std::nullopt, m->second.resets_at_ms};
      save_memory(id, w.id, m->second);
    }
  }
}

void UsageTracker::tick_pass() {
  const std::int64_t now = now_ms();
  reset_alerts(now);
  scheduled_checks(now);
}

void UsageTracker::start_tick_thread() {
  // The exchange lets one caller through, even when several start at once.
  if (tick_started_.exchange(true)) return;
  try {
    // Once the tracker is gone the thread sleeps on rather than ending: a
    // detached thread that ends while the process exits can meet the leak
    // checker of a sanitizer build in its exit and hang it.
    std::thread tick([weak = self_] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(60));
        // The strong reference lasts for one pass only, so the thread doesn't keep the tracker
        // alive between ticks. The first pass comes a minute after the start.
        if (auto t = weak.lock()) t->tick_pass();
      }
    });
    ::pthread_setname_np(tick.native_handle(), "j8-usage-tick");
    tick.detach();
  } catch (const std::exception& e) {
    // Logged and let go, so that a later start can try again.
    log::error(kLog, "the usage tick could not start: {}", e.what());
    tick_started_ = false;
  }
}

}  // namespace j8::daemon::usage
