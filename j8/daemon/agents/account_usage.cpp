#include "j8/daemon/agents/account_usage.hpp"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "base/error/error.hpp"
#include "base/fs/state_file.hpp"
#include "base/json/record.hpp"
#include "base/records/change_notes.hpp"
#include "base/text/utf8.hpp"
#include "j8/daemon/audit/record.hpp"

namespace j8::daemon::agents {

namespace bj = boost::json;
namespace stdfs = std::filesystem;

namespace {

// Folders only: a link in the tree is not followed.
std::optional<stdfs::path> greatest_entry(const stdfs::path& dir, bool folders, std::string_view prefix) {
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::optional<stdfs::path> best;
  for (const auto& e : it) {
    auto st = e.symlink_status(ec);
    if (ec) continue;
    if (folders ? st.type() != stdfs::file_type::directory : st.type() == stdfs::file_type::directory) continue;
    const auto name = e.path().filename();
    if (!name.string().starts_with(prefix)) continue;
    if (!best || best->filename() < name) best = e.path();
  }
  return best;
}

std::optional<double> number(const bj::value* v) {
  if (!v) return std::nullopt;
  if (v->is_double()) return v->as_double();
  if (v->is_int64()) return double(v->as_int64());
  if (v->is_uint64()) return double(v->as_uint64());
  return std::nullopt;
}

std::optional<std::int64_t> integer(const bj::value* v) {
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64() && v->as_uint64() <= std::uint64_t(INT64_MAX)) return std::int64_t(v->as_uint64());
  return std::nullopt;
}

std::optional<UsageWindow> of(const std::optional<device_records::WindowReading>& r) {
  if (!r) return std::nullopt;
  return UsageWindow{r->first, r->second};
}

std::string_view source_text(AcctTool t) {
  switch (t) {
    case AcctTool::claude: return "reported by Claude Code during the last agent run started through j8d";
    case AcctTool::codex: return "read from the newest Codex session file; reflects the last time Codex ran on this machine";
    default: return "not reported for this tool";
  }
}

}  // namespace

std::optional<stdfs::path> codex_home_for_account(const AgentAccounts& store, std::string_view id) {
  auto a = store.get(id);
  if (!a) return std::nullopt;
  if (a->config_dir) return stdfs::path(*a->config_dir);
  if (const char* env = std::getenv("CODEX_HOME"); env && *env) return stdfs::path(env);
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return stdfs::path(home) / ".codex";
}

std::optional<stdfs::path> newest_codex_session_file(const stdfs::path& codex_home) {
  stdfs::path dir = codex_home / "sessions";
  for (int level = 0; level < 3; ++level) {
    auto next = greatest_entry(dir, true, "");
    if (!next) return std::nullopt;
    dir = *next;
  }
  return greatest_entry(dir, false, "rollout-");
}

std::optional<CodexRateLimits> read_codex_rate_limits(const stdfs::path& file) {
  std::string text;
  try {
    auto reader = fs::open_state_file(file, fs::Links::follow);
    if (!reader) return std::nullopt;
    const std::uint64_t size = reader->size();
    const std::uint64_t from = size > kCodexTailBytes ? size - kCodexTailBytes : 0;
    text = reader->read_at(from, size - from);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!text::is_valid_utf8(text)) return std::nullopt;
  std::string_view rest = text;
  while (!rest.empty()) {
    if (rest.back() == '\n') rest.remove_suffix(1);
    auto nl = rest.rfind('\n');
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(0, nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find("\"rate_limits\"") == std::string_view::npos) continue;
    bj::value v;
    try {
      v = json::from_json<bj::value>(line);
    } catch (const std::exception&) {
      continue;
    }
    const auto* o = v.if_object();
    const auto* payload = o ? o->if_contains("payload") : nullptr;
    const auto* limits = payload && payload->is_object() ? payload->as_object().if_contains("rate_limits") : nullptr;
    if (!limits) continue;
    CodexRateLimits out{*limits, {}};
    if (const auto* ts = o->if_contains("timestamp"); ts && ts->is_string()) out.timestamp = std::string(ts->as_string());
    return out;
  }
  return std::nullopt;
}

UsageSummary read_codex_limit_windows(const bj::value& rate_limits) {
  UsageSummary s;
  const auto* o = rate_limits.if_object();
  if (!o) return s;
  for (auto name : {"primary", "secondary"}) {
    const auto* w = o->if_contains(name);
    const auto* wo = w ? w->if_object() : nullptr;
    if (!wo) continue;
    auto used = number(wo->if_contains("used_percent"));
    auto minutes = integer(wo->if_contains("window_minutes"));
    auto resets = integer(wo->if_contains("resets_at"));
    if (!used || !minutes || !resets) continue;
    if (*minutes == 300) s.five_hour = UsageWindow{*used, *resets};
    if (*minutes == 10080) s.seven_day = UsageWindow{*used, *resets};
  }
  return s;
}

namespace {

// The latest rate limits of the account's newest Codex session file.
std::optional<CodexRateLimits> latest_codex_limits(const AgentAccounts& store, std::string_view id) {
  auto home = codex_home_for_account(store, id);
  if (!home) return std::nullopt;
  auto file = newest_codex_session_file(*home);
  if (!file) return std::nullopt;
  return read_codex_rate_limits(*file);
}

}  // namespace

std::optional<UsageSummary> account_usage_summary(const AgentAccounts& store, std::string_view id) {
  auto limits = latest_codex_limits(store, id);
  if (!limits) return std::nullopt;
  UsageSummary s = read_codex_limit_windows(limits->rate_limits);
  if (s.empty()) return std::nullopt;
  s.observed_at = limits->timestamp;
  return s;
}

std::optional<CodexLimitsRecord> codex_limits_record(const AgentAccounts& store, std::string_view id) {
  auto limits = latest_codex_limits(store, id);
  if (!limits) return std::nullopt;
  CodexLimitsRecord r{std::move(limits->rate_limits), 0};
  if (auto t = audit::parse_rfc3339(limits->timestamp).time) {
    r.observed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
  }
  return r;
}

std::optional<UsageSummary> claude_usage(const AgentAccounts& store, std::string_view id) {
  auto obs = store.usage_of(id);
  if (!obs) return std::nullopt;
  UsageSummary s{of(obs->five_hour), of(obs->seven_day), obs->observed_at};
  if (s.empty()) return std::nullopt;
  return s;
}

bj::value usage_window_json(const UsageWindow& w) {
  bj::object o;
  o["used_pct"] = std::round(w.used_pct * 10.0) / 10.0;
  o["resets_at"] = records::rfc3339_seconds(std::chrono::system_clock::time_point(std::chrono::seconds(w.resets_at)));
  return o;
}

bj::value account_usage_answer(const AgentAccounts& store, std::string_view id,
                               const std::optional<bj::value>& record) {
  auto a = store.get(id);
  if (!a) throw ApiError::not_found(fmt::format("no account {}", id));
  std::optional<UsageSummary> s;
  if (a->tool == AcctTool::claude) s = claude_usage(store, id);
  if (a->tool == AcctTool::codex) s = account_usage_summary(store, id);
  const bj::object* rec = record ? record->if_object() : nullptr;
  const bj::value* rec_windows = rec ? rec->if_contains("windows") : nullptr;
  const bool rec_has_window = rec_windows && rec_windows->is_array() && !rec_windows->as_array().empty();
  if ((!s || s->empty()) && !rec_has_window) {
    throw ApiError::unsupported(fmt::format(
        "no usage data for {} yet: {} reports limits only after it has run on this machine", id, json::to_string(a->tool)));
  }
  bj::object o;
  o["five_hour"] = s && s->five_hour ? usage_window_json(*s->five_hour) : bj::value(nullptr);
  o["seven_day"] = s && s->seven_day ? usage_window_json(*s->seven_day) : bj::value(nullptr);
  o["source"] = source_text(a->tool);
  const bj::value* rec_observed = rec ? rec->if_contains("observed_at") : nullptr;
  if (s && !s->observed_at.empty()) {
    o["observed_at"] = s->observed_at;
  } else {
    o["observed_at"] = rec_observed ? *rec_observed : bj::value(nullptr);
  }
  if (rec) {
    for (const auto& m : *rec) {
      if (m.key() == "observed_at") continue;
      o[m.key() == "source" ? bj::string_view("limits_source") : m.key()] = m.value();
    }
  }
  return o;
}

}  // namespace j8::daemon::agents
