#include "j8/daemon/usage/history.hpp"

#include <algorithm>

#include <cmath>
#include <limits>

#include "base/text/unicode.hpp"
#include "j8/daemon/usage/saturating.hpp"
#include "remote/shared/j8-agentkit/src/util.hpp"

namespace j8::daemon::usage {

namespace bj = boost::json;

namespace {

void add_sat(std::uint64_t& into, std::uint64_t v) { into = add_saturating(into, v); }

}  // namespace

std::string_view provider_name(Provider p) { return p == Provider::codex ? "codex" : "claude"; }

double round6(double x) { return std::round(x * 1'000'000.0) / 1'000'000.0; }

void HistoryTokens::add(const HistoryRow& r) {
  add_sat(input, r.input);
  add_sat(cached_input, r.cached);
  add_sat(cache_write, r.cache_write);
  add_sat(output, r.output);
  add_sat(reasoning, r.reasoning);
}

bj::value HistoryTokens::to_json() const {
  bj::object o;
  o["input"] = input;
  o["cached_input"] = cached_input;
  o["cache_write"] = cache_write;
  o["output"] = output;
  o["reasoning"] = reasoning;
  return o;
}

ProjectMatcher::ProjectMatcher(std::string device, std::vector<KnownProject> projects, bool lowercase)
    : device_(std::move(device)), projects_(std::move(projects)), lowercase_(lowercase) {
  std::stable_sort(projects_.begin(), projects_.end(),
                   [](const KnownProject& a, const KnownProject& b) { return a.path.size() > b.path.size(); });
}

std::string ProjectMatcher::project_for(const std::string& cwd) {
  for (const auto& p : projects_) {
    if (!agentkit::path_within_folder(cwd, p.path, lowercase_)) continue;
    if (!found_.contains(p.id)) found_.emplace(p.id, FoundProject{p.title, p.path, p.remote_key});
    return p.id;
  }
  std::string folder = cwd;
  while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
  std::string id = "proj:" + device_ + ":" + agentkit::normalize_path_key(folder, lowercase_);
  if (!found_.contains(id)) {
    auto slash = folder.find_last_of("/\\");
    std::string title = slash == std::string::npos || slash + 1 == folder.size() ? folder : folder.substr(slash + 1);
    found_.emplace(id, FoundProject{std::move(title), folder, std::nullopt});
  }
  return id;
}

HistoryBuckets::HistoryBuckets(ChosenZone zone, Resolution resolution, GroupBy group,
                               std::shared_ptr<const PriceTable> prices)
    : zone_(std::move(zone)), resolution_(resolution), group_(group), prices_(std::move(prices)) {}

void HistoryBuckets::add_row(const HistoryRow& r) {
  const std::int64_t start = resolution_ == Resolution::hour ? hour_start_ms(zone_, r.ts) : day_start_ms(zone_, r.ts);
  const std::string model = text::trim_white_space(r.model).empty() ? std::string("unknown") : r.model;
  Key key{start, r.provider, group_.account ? r.account_id : std::nullopt,
          group_.model ? std::optional(model) : std::nullopt, group_.project ? r.project_id : std::nullopt};
  Bucket& b = buckets_[key];
  b.tokens.add(r);
  ++b.records;
  b.sessions.insert(r.session);
  pairs_.emplace(r.provider, r.session);
  total_tokens_.add(r);
  ++total_records_;

  auto cost = price_usage(*prices_, model, {r.input, r.cached, r.cache_write, r.output}, r.speed);
  if (r.cost && std::isfinite(*r.cost) && *r.cost >= 0) {
    b.cost += *r.cost;
    total_cost_ += *r.cost;
    ++b.reported;
    if (cost) {
      b.savings += cost->cache_savings;
      total_savings_ += cost->cache_savings;
    }
  } else if (cost) {
    b.cost += cost->total();
    total_cost_ += cost->total();
    b.savings += cost->cache_savings;
    total_savings_ += cost->cache_savings;
    by_type_.input += cost->input;
    by_type_.cache_read += cost->cache_read;
    by_type_.cache_write += cost->cache_write;
    by_type_.output += cost->output;
    ++b.priced;
  } else {
    ++b.unpriced;
    std::uint64_t n = 0;
    add_sat(n, r.input);
    add_sat(n, r.cached);
    add_sat(n, r.cache_write);
    add_sat(n, r.output);
    add_sat(unpriced_tokens_, n);
  }
}

HistoryBuckets::Finished HistoryBuckets::finish() && {
  Finished f;
  auto text_or_null = [](const std::optional<std::string>& s) { return s ? bj::value(*s) : bj::value(nullptr); };
  for (const auto& [key, b] : buckets_) {
    const auto& [start, provider, account, model, project] = key;
    std::string_view source;
    if (b.reported == 0 && b.priced == 0) {
      source = "unpriced";
    } else if (b.unpriced > 0 || (b.reported > 0 && b.priced > 0)) {
      source = "mixed";
    } else {
      source = b.reported > 0 ? "reported" : "priced";
    }
    bj::object o;
    o["start"] = format_local_time(zone_, start);
    o["provider"] = provider_name(provider);
    o["account_id"] = text_or_null(account);
    o["model"] = text_or_null(model);
    o["project_id"] = text_or_null(project);
    o["tokens"] = b.tokens.to_json();
    o["cost_usd"] = source == "unpriced" ? bj::value(nullptr) : bj::value(round6(b.cost));
    o["cost_source"] = source;
    o["cache_savings_usd"] = round6(b.savings);
    o["records"] = b.records;
    o["sessions"] = b.sessions.size();
    f.buckets.push_back(std::move(o));
  }
  f.totals["tokens"] = total_tokens_.to_json();
  f.totals["cost_usd"] = round6(total_cost_);
  f.totals["cache_savings_usd"] = round6(total_savings_);
  f.totals["sessions"] = pairs_.size();
  f.totals["records"] = total_records_;
  f.totals["unpriced_tokens"] = unpriced_tokens_;
  f.cost_by_type = by_type_;
  return f;
}

}  // namespace j8::daemon::usage
