#include "j8/daemon/usage/limits.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/json/member.hpp"
#include "base/text/ascii.hpp"
#include "j8/daemon/usage/zones.hpp"
#include "remote/shared/j8-agentkit/src/util.hpp"

namespace j8::daemon::usage {

namespace bj = boost::json;

namespace {

struct KeyRow {
  std::string_view key, label;
  WindowKind kind;
  std::uint64_t minutes;
};
constexpr KeyRow kClaudeKeys[] = {
    {"five_hour", "Session", WindowKind::session, 300},
    {"seven_day", "Weekly", WindowKind::weekly, 10080},
    {"seven_day_opus", "Weekly \xc2\xb7 Opus", WindowKind::weekly, 10080},
    {"seven_day_sonnet", "Weekly \xc2\xb7 Sonnet", WindowKind::weekly, 10080},
    {"seven_day_oauth_apps", "Weekly \xc2\xb7 OAuth apps", WindowKind::weekly, 10080},
};
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

double normalise(double v) { return std::isfinite(v) ? std::clamp(v, 0.0, 100.0) : 0.0; }

std::optional<double> number(const bj::value* v) {
  if (!v) return std::nullopt;
  if (v->is_double()) return v->as_double();
  if (v->is_int64()) return static_cast<double>(v->as_int64());
  if (v->is_uint64()) return static_cast<double>(v->as_uint64());
  return std::nullopt;
}

using j8::json::member;
const bj::value* first_member(const bj::value& v, std::string_view a, std::string_view b) {
  const auto* x = member(v, a);
  return x ? x : member(v, b);
}
std::optional<std::string> text_of(const bj::value* v) {
  if (v && v->is_string()) return std::string(v->as_string());
  return std::nullopt;
}
std::optional<std::string> nonempty_text(const bj::value* v) {
  auto t = text_of(v);
  return t && !t->empty() ? t : std::nullopt;
}

// Unix seconds as a JSON number: a fraction cut, 0 or less none, ms saturate.
std::optional<std::int64_t> seconds_to_ms(const bj::value* v) {
  if (!v) return std::nullopt;
  std::int64_t s = 0;
  if (v->is_int64()) {
    s = v->as_int64();
  } else if (v->is_uint64()) {
    s = v->as_uint64() > static_cast<std::uint64_t>(kI64Max) ? kI64Max : static_cast<std::int64_t>(v->as_uint64());
  } else if (v->is_double()) {
    double d = v->as_double();
    if (std::isnan(d)) return std::nullopt;
    s = d >= 9.2e18 ? kI64Max : d <= -9.2e18 ? std::numeric_limits<std::int64_t>::min() : static_cast<std::int64_t>(d);
  } else {
    return std::nullopt;
  }
  if (s <= 0) return std::nullopt;
  if (s > kI64Max / 1000) return kI64Max;
  return s * 1000;
}

std::string reset_slot(std::optional<std::int64_t> t) {
  if (!t) return "none";
  return std::to_string((*t / 1000 + 300) / 600);
}

std::string window_label_text(const Window& w) {
  if (w.kind == WindowKind::session && w.duration_mins && *w.duration_mins % 60 == 0) {
    return fmt::format("{}-hour window", *w.duration_mins / 60);
  }
  return agentkit::lower_unicode(w.label) + " window";
}

std::string resets_text(const Window& w, std::int64_t now) {
  if (!w.resets_at_ms) return "reset time unknown";
  const std::int64_t d = *w.resets_at_ms - now;
  if (d <= 0) return "resets now";
  if (d >= 86'400'000) return fmt::format("resets in {}d {}h", d / 86'400'000, d % 86'400'000 / 3'600'000);
  if (d >= 3'600'000) return fmt::format("resets in {}h {}m", d / 3'600'000, d % 3'600'000 / 60'000);
  return fmt::format("resets in {}m", d / 60'000);
}

std::int64_t whole_percent(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r >= 9.2e18) return kI64Max;
  if (r <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

UsageAlert build_alert(const AlertInput& in, AlertKind kind, std::string_view kind_name, const std::string& slot,
                       std::optional<std::int64_t> empty_at, std::string text) {
  UsageAlert a;
  a.id = in.account_id + "|" + in.window.id + "|" + std::string(kind_name) + "|" + slot;
  a.account_id = in.account_id;
  a.window_id = in.window.id;
  a.kind = kind;
  a.at = format_rfc3339_ms(in.now_ms);
  a.used_pct = round1(in.window.used_pct);
  if (in.window.resets_at_ms) a.resets_at = format_rfc3339_ms(*in.window.resets_at_ms);
  if (empty_at) a.projected_empty_at = format_rfc3339_ms(*empty_at);
  a.text = std::move(text);
  return a;
}

int threshold_of(std::uint8_t t) { return t == 0 ? 1 : std::min<int>(t, 100); }

}  // namespace

double round1(double v) { return std::round(v * 10.0) / 10.0; }

std::string format_rfc3339_ms(std::int64_t ms) {
  if (ms < -377'705'023'201'000 || ms > 253'402'207'200'000) ms = 0;
  return format_local_time(ChosenZone{"UTC", std::monostate{}}, ms).substr(0, 19) + "Z";
}

std::string window_slug(std::string_view name) {
  std::string out;
  bool gap = false;
  for (unsigned char c : name) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!keep) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += '_';
    gap = false;
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return out;
}

std::optional<Window> window_for_key(std::string_view key, double used, std::optional<std::int64_t> resets) {
  for (const auto& k : kClaudeKeys) {
    if (k.key != key) continue;
    Window w;
    w.id = std::string(key);
    w.kind = k.kind;
    w.label = std::string(k.label);
    w.used_pct = normalise(used);
    w.resets_at_ms = resets;
    w.duration_mins = k.minutes;
    return w;
  }
  return std::nullopt;
}

std::optional<Window> model_window(std::string_view name, double used, std::optional<std::int64_t> resets) {
  std::string slug = window_slug(name);
  if (slug.empty()) return std::nullopt;
  Window w;
  w.id = "model:" + slug;
  w.kind = WindowKind::weekly;
  w.label = "Weekly \xc2\xb7 " + std::string(name);
  w.used_pct = normalise(used);
  w.resets_at_ms = resets;
  w.duration_mins = 10080;
  return w;
}

std::vector<Window> read_claude_rate_limit_event(const bj::value& info, const std::optional<std::string>& scoped) {
  std::vector<Window> out;
  auto put = [&](Window w) {
    for (auto& e : out) {
      if (e.id == w.id) {
        e = std::move(w);
        return;
      }
    }
    out.push_back(std::move(w));
  };
  if (const auto* unified = member(info, "unifiedWindows"); unified && unified->is_object()) {
    for (const auto& m : unified->as_object()) {
      auto u = number(member(m.value(), "utilization"));
      if (!u) continue;
      if (auto w = window_for_key(m.key(), *u * 100, seconds_to_ms(first_member(m.value(), "resetsAt", "resets_at")))) {
        out.push_back(std::move(*w));
      }
    }
  }
  const auto type = nonempty_text(member(info, "rateLimitType"));
  const auto top_reset = seconds_to_ms(member(info, "resetsAt"));
  if (type) {
    if (auto u = number(member(info, "utilization"))) {
      auto w = window_for_key(*type, *u * 100, top_reset);
      if (!w && *type == "seven_day_overage_included" && scoped) w = model_window(*scoped, *u * 100, top_reset);
      if (w) put(std::move(*w));
    }
  }
  const auto status = text_of(member(info, "status"));
  std::optional<WindowStatus> st;
  if (status == "allowed_warning") {
    st = WindowStatus::warning;
  } else if (status == "rejected") {
    const auto* over = member(info, "isUsingOverage");
    const auto* in_use = member(info, "overageInUse");
    const bool overage = (over && over->is_bool() && over->as_bool()) || (in_use && in_use->is_bool() && in_use->as_bool());
    st = overage ? WindowStatus::warning : WindowStatus::limited;
  } else if (status == "allowed" && type && !out.empty()) {
    st = WindowStatus::allowed;
  }
  if (!st) return out;
  if (!type) {
    if (out.empty()) return out;
    std::size_t best = 0;
    for (std::size_t i = 1; i < out.size(); ++i)
      if (out[i].used_pct >= out[best].used_pct) best = i;
    out[best].status = st;
    return out;
  }
  for (auto& w : out) {
    if (w.id == *type || (*type == "seven_day_overage_included" && w.id.rfind("model:", 0) == 0)) {
      w.status = st;
      return out;
    }
  }
  if (*st == WindowStatus::limited && status == "rejected") {
    if (auto w = window_for_key(*type, 100, top_reset)) {
      w->status = WindowStatus::limited;
      out.push_back(std::move(*w));
    }
  }
  return out;
}

ClaudeLimitReading read_claude_usage(const bj::value& answer) {
  ClaudeLimitReading out;
  out.plan_raw = nonempty_text(member(answer, "subscription_type"));
  const auto* available = member(answer, "rate_limits_available");
  const auto* limits = member(answer, "rate_limits");
  if ((available && available->is_bool() && !available->as_bool()) || !limits || !limits->is_object()) {
    out.available = false;
    return out;
  }
  auto rfc_reset = [](const bj::value& v) -> std::optional<std::int64_t> {
    const auto* r = member(v, "resets_at");
    if (!r || !r->is_string()) return std::nullopt;
    return agentkit::parse_rfc3339_ms(r->as_string());
  };
  auto has = [](const std::vector<Window>& list, const std::string& id) {
    return std::any_of(list.begin(), list.end(), [&](const Window& w) { return w.id == id; });
  };
  for (const auto& k : kClaudeKeys) {
    const auto* entry = member(*limits, k.key);
    if (!entry || !entry->is_object()) continue;
    auto u = number(member(*entry, "utilization"));
    if (!u) continue;
    if (auto w = window_for_key(k.key, *u, rfc_reset(*entry))) out.windows.push_back(std::move(*w));
  }
  if (const auto* scoped = member(*limits, "model_scoped"); scoped && scoped->is_array()) {
    for (const auto& e : scoped->as_array()) {
      auto name = nonempty_text(member(e, "display_name"));
      auto u = number(member(e, "utilization"));
      if (!name || !u) continue;
      auto w = model_window(*name, *u, rfc_reset(e));
      if (!w || has(out.windows, w->id)) continue;
      if (!out.scoped_model) out.scoped_model = *name;
      out.windows.push_back(std::move(*w));
    }
  }
  std::vector<Window> listed;
  if (const auto* list = member(*limits, "limits"); list && list->is_array()) {
    for (const auto& e : list->as_array()) {
      if (!e.is_object()) continue;
      auto kind = nonempty_text(member(e, "kind"));
      auto pct = number(member(e, "percent"));
      if (!kind || !pct) continue;
      const auto group = text_of(member(e, "group"));
      const auto reset = rfc_reset(e);
      std::optional<Window> w;
      if (*kind == "session" || group == "session") {
        w = window_for_key("five_hour", *pct, reset);
      } else if (*kind == "weekly" || *kind == "weekly_all") {
        w = window_for_key("seven_day", *pct, reset);
      } else if (*kind == "weekly_scoped" || group == "weekly") {
        std::optional<std::string> name;
        if (const auto* scope = member(e, "scope")) {
          name = nonempty_text(member(member(*scope, "model") ? *member(*scope, "model") : bj::value(), "display_name"));
          if (!name && member(*scope, "surface")) name = nonempty_text(member(*member(*scope, "surface"), "display_name"));
        }
        if (!name) continue;
        const std::string lower = text::ascii_lowercase(*name);
        if (lower == "sonnet") {
          w = window_for_key("seven_day_sonnet", *pct, reset);
        } else if (lower == "opus") {
          w = window_for_key("seven_day_opus", *pct, reset);
        } else {
          w = model_window(*name, *pct, reset);
        }
      }
      if (!w || has(listed, w->id)) continue;
      const auto severity = text_of(member(e, "severity"));
      if (severity == "warning") {
        w->status = WindowStatus::warning;
      } else if (severity == "critical") {
        w->status = *pct >= 100 ? WindowStatus::limited : WindowStatus::warning;
      }
      listed.push_back(std::move(*w));
    }
  }
  std::vector<Window> earlier = out.windows;
  for (auto& w : listed)
    if (!has(earlier, w.id)) out.windows.push_back(std::move(w));
  return out;
}

CodexLimitSnapshot read_codex_rate_limits_answer(const bj::value& answer) {
  const bj::value* snapshot = nullptr;
  if (const auto* by_id = member(answer, "rateLimitsByLimitId")) snapshot = member(*by_id, "codex");
  if (!snapshot) snapshot = member(answer, "rateLimits");
  CodexLimitSnapshot out = read_codex_snapshot(snapshot ? *snapshot : bj::value(nullptr));
  if (!out.credits) {
    if (const auto* rl = member(answer, "rateLimits"); rl && member(*rl, "credits") && member(*rl, "credits")->is_object()) {
      out.credits = read_codex_snapshot(*rl).credits;
    }
  }
  return out;
}

CodexLimitSnapshot read_codex_snapshot(const bj::value& s) {
  CodexLimitSnapshot out;
  const auto limit_id = text_of(first_member(s, "limitId", "limit_id"));
  if (const auto* p = first_member(s, "planType", "plan_type")) out.plan_raw = nonempty_text(p);
  out.limit_reached = nonempty_text(first_member(s, "rateLimitReachedType", "rate_limit_reached_type")).has_value();
  if (const auto* c = member(s, "credits"); c && c->is_object()) {
    Credits cr;
    const auto* has = first_member(*c, "hasCredits", "has_credits");
    if (has && has->is_bool() && has->as_bool()) {
      cr.has_credits = true;
    } else if (const auto* u = member(*c, "unlimited"); u && u->is_bool()) {
      cr.has_credits = u->as_bool();
    }
    cr.balance = nonempty_text(member(*c, "balance"));
    out.credits = cr;
  }
  if (limit_id && !limit_id->empty() && *limit_id != "codex") {
    out.credits.reset();
    return out;
  }
  const bool monthly_plan = out.plan_raw == "go" || out.plan_raw == "free";
  for (auto [name, fallback] : {std::pair<std::string_view, std::uint64_t>{"primary", monthly_plan ? 43200u : 300u},
                                {"secondary", 10080u}}) {
    const auto* w = member(s, name);
    if (!w || !w->is_object()) continue;
    auto used = number(first_member(*w, "usedPercent", "used_percent"));
    if (!used) continue;
    std::uint64_t minutes = fallback;
    const bj::value* dur = member(*w, "windowDurationMins");
    if (!dur) dur = member(*w, "window_duration_mins");
    if (!dur) dur = member(*w, "window_minutes");
    if (auto d = number(dur); d && *d > 0) minutes = *d >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(*d);
    Window out_w;
    out_w.id = std::string(name);
    out_w.kind = minutes >= 43200 ? WindowKind::monthly : minutes >= 10080 ? WindowKind::weekly : WindowKind::session;
    out_w.label = minutes >= 43200 ? "Monthly" : minutes >= 10080 ? "Weekly" : "Session";
    out_w.used_pct = normalise(*used);
    out_w.resets_at_ms = seconds_to_ms(first_member(*w, "resetsAt", "resets_at"));
    out_w.duration_mins = minutes;
    if (out_w.used_pct >= 100) out_w.status = WindowStatus::limited;
    out.windows.push_back(std::move(out_w));
  }
  return out;
}

bool merge_windows(std::map<std::string, Window>& remembered, const std::vector<Window>& fresh) {
  bool changed = false;
  for (Window w : fresh) {
    w.used_pct = normalise(w.used_pct);
    auto it = remembered.find(w.id);
    if (it != remembered.end()) {
      const Window& old = it->second;
      const bool same_reset = w.resets_at_ms == old.resets_at_ms || !w.resets_at_ms;
      if (!w.resets_at_ms) w.resets_at_ms = old.resets_at_ms;
      if (!w.duration_mins) w.duration_mins = old.duration_mins;
      if (!w.status && old.status == WindowStatus::warning && same_reset && w.used_pct >= old.used_pct) {
        w.status = WindowStatus::warning;
      }
      if (w.used_pct == old.used_pct && w.kind == old.kind && w.label == old.label &&
          w.resets_at_ms == old.resets_at_ms && w.duration_mins == old.duration_mins && w.status == old.status) {
        continue;
      }
    }
    remembered[w.id] = std::move(w);
    changed = true;
  }
  return changed;
}

std::optional<std::int64_t> project_exhaustion(const Samples& samples, std::optional<std::int64_t> resets,
                                               std::int64_t now) {
  std::vector<std::pair<std::int64_t, double>> s;
  for (const auto& p : samples)
    if (p.first >= now - 1'800'000 && p.first <= now + 60'000) s.push_back(p);
  if (s.size() >= 2) {
    std::stable_sort(s.begin(), s.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  std::size_t from = 0;
  for (std::size_t i = 1; i < s.size(); ++i)
    if (s[i].second < s[i - 1].second - 0.0001) from = i;
  std::vector<std::pair<std::int64_t, double>> c(s.begin() + static_cast<std::ptrdiff_t>(from), s.end());
  if (c.size() < 3 || c.back().first - c.front().first <= 119'999) return std::nullopt;
  const double x0 = static_cast<double>(c.front().first);
  double mx = 0, my = 0;
  for (const auto& [t, u] : c) {
    mx += static_cast<double>(t) - x0;
    my += u;
  }
  mx /= static_cast<double>(c.size());
  my /= static_cast<double>(c.size());
  double sxx = 0, sxy = 0;
  for (const auto& [t, u] : c) {
    const double dx = static_cast<double>(t) - x0 - mx;
    sxx += dx * dx;
    sxy += dx * (u - my);
  }
  const double last = c.back().second;
  if (sxx <= 0 || last >= 100) return std::nullopt;
  const double slope = sxy / sxx;
  if (!(slope > 0)) return std::nullopt;
  const double to_full = (100 - last) / slope;
  const std::int64_t ms = std::isnan(to_full) ? 0 : to_full >= 9.2e18 ? kI64Max : static_cast<std::int64_t>(to_full);
  const std::int64_t at = c.back().first > kI64Max - ms ? kI64Max : c.back().first + ms;
  if (resets && at >= *resets) return std::nullopt;
  return at;
}

bj::value window_view(const Window& w, std::int64_t now, const Samples& samples) {
  bj::object o;
  o["id"] = w.id;
  o["kind"] = json::to_value(w.kind);
  o["label"] = w.label;
  o["used_pct"] = round1(w.used_pct);
  o["resets_at"] = w.resets_at_ms ? bj::value(format_rfc3339_ms(*w.resets_at_ms)) : bj::value(nullptr);
  o["duration_mins"] = w.duration_mins ? bj::value(*w.duration_mins) : bj::value(nullptr);
  o["status"] = w.status ? json::to_value(*w.status) : bj::value(nullptr);
  bj::value pace = nullptr;
  if (w.resets_at_ms && w.duration_mins) {
    const double len = static_cast<double>(*w.duration_mins) * 60'000.0;
    if (len > 0) {
      const double elapsed = std::clamp((static_cast<double>(now) + len - static_cast<double>(*w.resets_at_ms)) / len, 0.0, 1.0);
      const double expected = elapsed * 100;
      const double diff = w.used_pct - expected;
      bj::object p;
      p["expected_pct"] = round1(expected);
      p["delta_pts"] = round1(diff);
      p["verdict"] = diff > 5 ? "ahead" : diff < -5 ? "under" : "on_pace";
      pace = std::move(p);
    }
  }
  o["pace"] = std::move(pace);
  auto empty = project_exhaustion(samples, w.resets_at_ms, now);
  o["projected_empty_at"] = empty ? bj::value(format_rfc3339_ms(*empty)) : bj::value(nullptr);
  return o;
}

std::vector<UsageAlert> window_alerts(const AlertInput& in) {
  std::vector<UsageAlert> out;
  const int t = threshold_of(in.threshold_pct);
  const Window& w = in.window;
  const std::string slot = reset_slot(w.resets_at_ms);
  const std::string l = window_label_text(w), r = resets_text(w, in.now_ms);
  const std::int64_t p = whole_percent(w.used_pct);
  if (in.previous && (in.previous->used_pct >= t || in.previous->status == WindowStatus::limited) &&
      reset_slot(in.previous->resets_at_ms) != slot && in.previous->used_pct > w.used_pct) {
    out.push_back(build_alert(in, AlertKind::reset, "reset", reset_slot(in.previous->resets_at_ms), std::nullopt,
                              fmt::format("{}: the {} was reset, it is available again.", in.account_name, l)));
  }
  if (w.status == WindowStatus::limited || w.used_pct >= 100) {
    out.push_back(build_alert(in, AlertKind::limited, "limited", slot, std::nullopt,
                              fmt::format("{}: {} limit reached, {}.", in.account_name, l, r)));
    return out;
  }
  if (w.status == WindowStatus::warning) {
    out.push_back(build_alert(
        in, AlertKind::provider_warning, "provider_warning", slot, std::nullopt,
        fmt::format("{}: the provider warns the {} is nearly used up ({}%), {}.", in.account_name, l, p, r)));
  }
  if (w.used_pct >= t) {
    out.push_back(build_alert(in, AlertKind::approaching, "approaching", slot, std::nullopt,
                              fmt::format("{}: {} at {}%, {}.", in.account_name, l, p, r)));
  }
  if (in.pace_alerts) {
    if (auto e = project_exhaustion(in.samples, w.resets_at_ms, in.now_ms); e && *e - in.now_ms <= 1'800'000) {
      const std::int64_t m = (std::max<std::int64_t>(*e - in.now_ms, 0) + 30'000) / 60'000;
      out.push_back(build_alert(in, AlertKind::will_run_out, "will_run_out", slot, e,
                                fmt::format("{}: {} at {}%, at this pace empty in ~{} min ({}).", in.account_name, l,
                                            p, m, r)));
    }
  }
  return out;
}

std::optional<UsageAlert> window_reset_alert(const AlertInput& in) {
  const int t = threshold_of(in.threshold_pct);
  const auto& prev = in.previous;
  if (!prev || !prev->resets_at_ms || *prev->resets_at_ms > in.now_ms) return std::nullopt;
  if (!(prev->used_pct >= t || prev->status == WindowStatus::limited)) return std::nullopt;
  return build_alert(in, AlertKind::reset, "reset", reset_slot(prev->resets_at_ms), std::nullopt,
                     fmt::format("{}: the {} was reset, it is available again.", in.account_name,
                                 window_label_text(in.window)));
}

PlanClass plan_class(bool codex, std::string_view plan) {
  const std::string p = text::ascii_lowercase(plan);
  auto any = [&](std::initializer_list<std::string_view> l) { return std::find(l.begin(), l.end(), p) != l.end(); };
  if (codex) {
    if (any({"go", "free", "plus", "pro", "prolite", "promax"})) return PlanClass::personal;
    if (p == "team") return PlanClass::team;
    if (any({"business", "self_serve_business_prolite", "self_serve_business_usage_based"})) return PlanClass::business;
    if (p == "edu") return PlanClass::edu;
    if (p == "ent26" || (p.size() >= 10 && p.rfind("enterprise", 0) == 0)) return PlanClass::enterprise;
    return PlanClass::unknown;
  }
  if (any({"free", "pro", "max"})) return PlanClass::personal;
  if (p == "team") return PlanClass::team;
  if (p == "enterprise") return PlanClass::enterprise;
  return PlanClass::unknown;
}

std::string plan_label(bool codex, std::string_view plan) {
  std::string p = text::ascii_lowercase(plan);
  auto capital = [](std::string s) {
    if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
    return s;
  };
  if (codex) {
    for (std::string_view simple : {"go", "pro", "edu", "free", "plus", "team"})
      if (p == simple) return capital(p);
    if (p == "promax") return "Pro Max";
    if (p == "prolite") return "Pro Lite";
    if (p == "business" || p == "self_serve_business_prolite" || p == "self_serve_business_usage_based") return "Business";
    if (p == "enterprise" || p == "ent26" || p == "enterprise_cbp_automation" || p == "enterprise_cbp_usage_based") {
      return "Enterprise";
    }
    std::replace(p.begin(), p.end(), '_', ' ');
    return capital(p);
  }
  return capital(p);
}

}  // namespace j8::daemon::usage
