/*
 * Answers the HTTP routes for usage settings, prices, alerts, summaries, threads, limits and
 * history. A handler checks its input, calls the shared UsageTracker, mostly through
 * async::run_blocking, and wraps the result with reply, which adds the audit note. Refusals leave
 * as a thrown ApiError, so they carry no note from here. The coroutine handlers take their
 * arguments by value, because a reference could dangle once they are suspended.
 */
#include "j8/daemon/usage/routes.hpp"

#include <cmath>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/error/error.hpp"
#include "base/json/record.hpp"
#include "base/records/route_queries.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "j8/daemon/audit/record.hpp"
#include "j8/daemon/http/adapter.hpp"
#include "j8/daemon/http/extract.hpp"
#include "j8/daemon/http/router.hpp"
#include "j8/daemon/usage/store.hpp"

namespace j8::daemon::usage {

namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using j8::http::Response;
using Tracker = std::shared_ptr<UsageTracker>;

// Limits the name in the audit note only; replies and errors carry it in full.
constexpr std::size_t kNoteModelBytes = 80;

Response reply(const bj::value& v, std::string note) {
  auto r = Response::json(200, v);
  r.extensions.insert(j8::http::AuditNote{std::move(note)});
  return r;
}

// JSON has no form for NaN or infinity, so such a price is sent as null.
bj::value price_number(double v) { return std::isfinite(v) ? bj::value(v) : bj::value(nullptr); }

std::string cut(std::string_view name) { return audit::truncate_with_ellipsis(name, kNoteModelBytes); }

// Returns the trimmed name, so the same spelling reaches the tracker whether a price is set or
// removed.
std::string valid_model_name(std::string_view raw) {
  auto name = validate_model_name(raw);
  if (!name) throw ApiError::bad_request("the model name must be 1 to 200 characters without control characters");
  return *name;
}

// The note lists the names of the members sent, not their values. They are gathered first because
// body is moved into the update afterwards. A body that is no object leaves the list empty and is
// left to update_settings to judge.
asio::awaitable<Response> settings_put(Tracker t, bj::value body) {
  std::string members;
  if (const auto* o = body.if_object()) {
    for (const auto& m : *o) {
      if (!members.empty()) members += ',';
      members += std::string_view(m.key());
    }
  }
  auto update = [t, body = std::move(body)] { return t->update_settings(body); };
  UsageSettings s = co_await async::run_blocking(std::move(update));
  co_return reply(s.view(), "usage settings changed: " + members);
}

// Both checks come before the tracker is called, so a refused request changes nothing.
asio::awaitable<Response> price_put(Tracker t, std::string raw, records::PriceBody body) {
  std::string name = valid_model_name(raw);
  if (auto refusal = validate_price_override(body)) throw ApiError::bad_request(*refusal);
  auto set = [t, name, body] { t->set_price_override(name, body); };
  co_await async::run_blocking(std::move(set));
  bj::object o;
  o["model"] = normalise_model_name(name);
  // The price is looked up again after it was set, so the reply shows what the table now resolves
  // to for this name.
  auto found = t->prices()->resolve(name);
  if (found) {
    o["input"] = price_number(found->price.input);
    o["output"] = price_number(found->price.output);
    o["cache_read"] = price_number(found->price.cache_read);
    o["cache_write"] = price_number(found->price.cache_write);
  } else {
    // Without a match the request is echoed, and a missing cache price takes the input price: with
    // input 3 and no cache_read, cache_read is 3.
    o["input"] = price_number(body.input);
    o["output"] = price_number(body.output);
    o["cache_read"] = price_number(body.cache_read.value_or(body.input));
    o["cache_write"] = price_number(body.cache_write.value_or(body.input));
  }
  o["source"] = "override";
  co_return reply(o, "usage price set: " + cut(name));
}

// Setting an override to nullopt removes it. The tracker answers false when there was none, which
// becomes a not-found error.
asio::awaitable<Response> price_delete(Tracker t, std::string raw) {
  std::string name = valid_model_name(raw);
  auto remove = [t, name] { return t->set_price_override(name, std::nullopt); };
  bool removed = co_await async::run_blocking(std::move(remove));
  if (!removed) throw ApiError::not_found("no price override for " + name + " on this machine");
  co_return reply(bj::object{{"ok", true}}, "usage price removed: " + cut(name));
}

// The table is fetched once, so the date, the rows and the override count in a reply all come from
// the same table.
Response prices_get(const Tracker& t) {
  auto table = t->prices();
  auto rows = table->rows();
  bj::array models;
  for (const auto& r : rows) models.push_back(json::to_value(r));
  bj::object o;
  o["table_date"] = table->as_of;
  o["source"] = table->source;
  o["models"] = std::move(models);
  o["overrides"] = table->overrides.size();
  return reply(o, fmt::format("usage prices: {} model(s)", rows.size()));
}

asio::awaitable<Response> alerts_get(Tracker t, records::UsageAlertsQuery q) {
  std::optional<std::int64_t> since;
  // A since of blanks alone counts as absent, so the alerts are not limited by time.
  if (q.since && !text::trim_white_space(*q.since).empty()) {
    // Read as sent: a blank around the time is no RFC 3339 time.
    auto parsed = audit::parse_rfc3339(*q.since);
    if (!parsed.time) throw ApiError::bad_request("since must be an RFC 3339 time");
    // The tracker takes milliseconds since the epoch; finer digits of the time are cut off, not
    // rounded.
    since = std::chrono::duration_cast<std::chrono::milliseconds>(parsed.time->time_since_epoch()).count();
  }
  auto read = [t, since] { return t->recent_alerts(since); };
  std::vector<UsageAlert> alerts = co_await async::run_blocking(std::move(read));
  bj::array list;
  for (const auto& a : alerts) list.push_back(json::to_value(a));
  // Counted before the list is moved into the reply, which leaves it empty.
  std::size_t n = list.size();
  co_return reply(bj::object{{"alerts", std::move(list)}}, fmt::format("usage alerts: {}", n));
}

asio::awaitable<Response> history_delete(Tracker t) {
  auto wipe = [t] { return t->clear_history(); };
  bool wiped = co_await async::run_blocking(std::move(wipe));
  if (!wiped) throw ApiError::unavailable("the usage cache could not be opened");
  co_return reply(bj::object{{"ok", true}}, "usage history deleted");
}

asio::awaitable<Response> summary_get(Tracker t, UsageTracker::AccountForHome accounts,
                                      records::UsageSummaryQuery q) {
  auto raw = [](const std::optional<std::string>& v) { return v ? *v : std::string("-"); };
  // Built while q still holds its values, as the next statement moves it away. Absent fields show
  // as "-" and an absent resolution as "day", so a bare request reads "usage summary -..- day -".
  std::string note = fmt::format("usage summary {}..{} {} {}", raw(q.since), raw(q.until),
                                 q.resolution ? *q.resolution : std::string("day"), raw(q.tz));
  auto build = [t, accounts = std::move(accounts), q = std::move(q)] { return t->summary(q, accounts); };
  bj::value body = co_await async::run_blocking(std::move(build));
  co_return reply(body, std::move(note));
}

asio::awaitable<Response> threads_get(Tracker t, UsageTracker::AccountForHome accounts, records::UsageThreadsQuery q) {
  auto build = [t, accounts = std::move(accounts), q = std::move(q)] { return t->thread_usage(q, accounts); };
  bj::value body = co_await async::run_blocking(std::move(build));
  const auto* list = body.as_object().if_contains("threads");
  // A missing or differently shaped "threads" member only makes the note say 0; the body is sent
  // as it is.
  std::size_t n = list && list->is_array() ? list->as_array().size() : 0;
  co_return reply(body, fmt::format("usage threads: {}", n));
}

asio::awaitable<Response> limits_get(Tracker t, records::RefreshQuery q) {
  const bool refresh = records::usage_refresh(q.refresh);
  auto build = [t, refresh] { return t->limits_reply(refresh); };
  bj::value body = co_await async::run_blocking(std::move(build));
  // Stricter than the thread count: "accounts" must be present and an array, or at() or as_array()
  // fails and no reply is sent.
  std::size_t n = body.as_object().at("accounts").as_array().size();
  co_return reply(body, fmt::format("usage limits: {} account(s){}", n, refresh ? ", refresh" : ""));
}

}  // namespace

// The limit counts code points after trimming, not bytes: 200 letters of two bytes each pass, 201
// do not. There is no step in the loop header because decode_utf8_at moves pos forward.
std::optional<std::string> validate_model_name(std::string_view raw) {
  const std::string_view name = text::trim_white_space(raw);
  std::size_t chars = 0;
  for (std::size_t pos = 0; pos < name.size();) {
    const char32_t cp = text::decode_utf8_at(name, pos);
    // Refuses the control ranges on both sides of printable ASCII: up to U+001F, and U+007F to
    // U+009F.
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return std::nullopt;
    ++chars;
  }
  if (chars == 0 || chars > 200) return std::nullopt;
  return std::string(name);
}

// Each handler captures its own copy of the tracker pointer, which keeps the tracker alive for as
// long as the router holds the handlers.
void bind_usage_routes(http::Router& router, Tracker t, UsageTracker::AccountForHome accounts) {
  using namespace http;
  // This lambda is itself a coroutine and reads t from its closure, so the closure must outlive
  // the coroutine. Lambdas that call a named handler pass t as an argument, which is then kept in
  // the coroutine's own frame.
  router.bind<RouteId::usage_settings_get>(adapt<State>([t](StatePtr) -> asio::awaitable<Response> {
    co_return reply(t->settings().view(), "usage settings");
  }));
  router.bind<RouteId::usage_settings_put>(
      adapt<State, JsonValue>([t](StatePtr, bj::value body) { return settings_put(t, std::move(body)); }));
  router.bind<RouteId::usage_prices>(
      adapt<State>([t](StatePtr) -> asio::awaitable<Response> { co_return prices_get(t); }));
  router.bind<RouteId::usage_price_put>(adapt<State, PathParam, Json<records::PriceBody>>(
      [t](StatePtr, std::string model, records::PriceBody body) { return price_put(t, std::move(model), body); }));
  router.bind<RouteId::usage_price_delete>(
      adapt<State, PathParam>([t](StatePtr, std::string model) { return price_delete(t, std::move(model)); }));
  router.bind<RouteId::usage_alerts>(adapt<State, FQuery<records::UsageAlertsQuery>>(
      [t](StatePtr, records::UsageAlertsQuery q) { return alerts_get(t, std::move(q)); }));
  // The account lookup is copied for each request, since summary_get moves its argument into the
  // blocking call.
  router.bind<RouteId::usage_summary>(adapt<State, FQuery<records::UsageSummaryQuery>>(
      [t, accounts](StatePtr, records::UsageSummaryQuery q) { return summary_get(t, accounts, std::move(q)); }));
  router.bind<RouteId::usage_threads>(adapt<State, FQuery<records::UsageThreadsQuery>>(
      [t, accounts](StatePtr, records::UsageThreadsQuery q) { return threads_get(t, accounts, std::move(q)); }));
  router.bind<RouteId::usage_limits>(adapt<State, FQuery<records::RefreshQuery>>(
      [t](StatePtr, records::RefreshQuery q) { return limits_get(t, std::move(q)); }));
  router.bind<RouteId::usage_history_delete>(
      adapt<State>([t](StatePtr) { return history_delete(t); }));
}

}  // namespace j8::daemon::usage
