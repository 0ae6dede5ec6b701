// UsageTracker::history_rows and UsageTracker::summary.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/crypto/encoding.hpp"
#include "base/crypto/sha256.hpp"
#include "base/error/error.hpp"
#include "base/log/log.hpp"
#include "base/sqlite/sqlite.hpp"
#include "base/text/quote.hpp"
#include "base/text/unicode.hpp"
#include "j8/daemon/audit/record.hpp"
#include "j8/daemon/usage/log_channel.hpp"
#include "j8/daemon/usage/store.hpp"

namespace j8::daemon::usage {

namespace bj = boost::json;

namespace {

// Without a since, the summary starts at the local midnight of the day 30 days back, so its first
// day is whole. The conversations list subtracts the same span but starts at that exact moment.
constexpr std::int64_t kDefaultRangeMs = 2'592'000'000;  // 30 days
// The extra day leaves room for a date that means its midnight. Asked at 18:00, the date 92 days
// back starts 92.75 days ago, and a limit of exactly 92 days would refuse it.
constexpr std::int64_t kOldestMs = 8'035'200'000;        // 93 days: the text says 92
constexpr std::int64_t kHourRangeMs = 172'800'000;       // 48 hours

// Two rounds remove duplicates, both inside the asked range. The first keeps one row per key: side
// 0 before side 1, then the larger token sum, then a nonzero speed, then the lower file_id and
// earlier ts. So copies with side 1 and 500 tokens and side 0 and 300 tokens leave the 300. The
// second round looks at each rkey: where both sides occur under it, all its rows collapse to one,
// again side 0 first; otherwise every key keeps its own row. The column order of the last SELECT
// is what history_rows reads by number.
constexpr const char* kHistoryQuery =
    "WITH a AS (SELECT r.*, h.provider AS prov, ROW_NUMBER() OVER (PARTITION BY r.key ORDER BY r.side ASC, "
    "(r.input + r.cached + r.cwrite + r.output) DESC, (r.speed <> 0) DESC, r.file_id ASC, r.ts ASC) AS rn "
    "FROM rec r JOIN homes h ON h.id = r.home_id WHERE r.ts >= ?1 AND r.ts < ?2), "
    "b AS (SELECT *, MAX(side) OVER (PARTITION BY rkey) AS mx, MIN(side) OVER (PARTITION BY rkey) AS mn "
    "FROM a WHERE rn = 1), "
    "c AS (SELECT *, ROW_NUMBER() OVER (PARTITION BY CASE WHEN mx = 1 AND mn = 0 THEN rkey ELSE key END "
    "ORDER BY side ASC, (input + cached + cwrite + output) DESC, (speed <> 0) DESC, ts ASC) AS rn2 FROM b) "
    "SELECT ts, home_id, prov, model, session, cwd, input, cached, cwrite, output, reasoning, cost, speed "
    "FROM c WHERE rn2 = 1";

// A negative stored count reads as 0, because a plain cast would turn -1 into the largest unsigned
// value and swamp every sum it enters.
std::uint64_t counter(const sql::Query& q, int col) {
  const std::int64_t v = q.int64(col);
  return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}

// An absent or blank text keeps GroupBy's own defaults, while any other text starts with all three
// flags off and turns on just what it names. "model, project" sets those two. Empty items are
// skipped, so "model," equals "model", and "," alone leaves all three off.
GroupBy parse_group(const std::optional<std::string>& text) {
  if (!text || text::trim_white_space(*text).empty()) return GroupBy{};
  GroupBy g{false, false, false};
  std::string_view rest = *text;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view item = text::trim_white_space(rest.substr(0, comma));
    if (item == "account") {
      g.account = true;
    } else if (item == "model") {
      g.model = true;
    } else if (item == "project") {
      // "provider" is accepted but sets no flag, since GroupBy is given none for it here.
      g.project = true;
    } else if (!item.empty() && item != "provider") {
      throw ApiError::bad_request(fmt::format("unknown group dimension {}; use provider, account, model, project",
                                              text::debug_quoted(item)));
    }
    // With no comma left, the substr above has already taken the whole rest, so this item was the
    // last.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return g;
}

// A date is the local midnight that starts it; the end of a range takes
// the next day's, so the date itself is inside.
std::int64_t parse_when(const ChosenZone& zone, const std::string& raw, bool end) {
  const std::string_view t = text::trim_white_space(raw);
  // A T in either case marks a full time, which is taken as the exact instant: `end` moves dates
  // only.
  if (t.find_first_of("Tt") != std::string_view::npos) {
    auto parsed = audit::parse_rfc3339(t);
    if (!parsed.time) throw ApiError::bad_request(text::debug_quoted(t) + " is not an RFC 3339 time");
    return std::chrono::duration_cast<std::chrono::milliseconds>(parsed.time->time_since_epoch()).count();
  }
  // Reads n decimal digits from a fixed position and refuses signs and spaces. The caller must
  // have checked the length first; with at most four digits the int cannot overflow.
  auto digits = [&](std::size_t from, std::size_t n, int& out) {
    out = 0;
    for (std::size_t i = from; i < from + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      out = out * 10 + (t[i] - '0');
    }
    return true;
  };
  int y = 0, m = 0, d = 0;
  // The length test has to come first, as the tests after it index up to t[9].
  if (t.size() != 10 || t[4] != '-' || t[7] != '-' || !digits(0, 4, y) || !digits(5, 2, m) || !digits(8, 2, d)) {
    throw ApiError::bad_request(text::debug_quoted(t) + " is neither an RFC 3339 time nor a YYYY-MM-DD date");
  }
  auto midnight = local_midnight(zone, y, static_cast<unsigned>(m), static_cast<unsigned>(d));
  if (!midnight) throw ApiError::bad_request("date out of range");
  // The next midnight is asked of the zone rather than found by adding 24 hours, because a local
  // day can last 23 or 25 hours when clocks change. An until of 2025-03-10 becomes the start of
  // 2025-03-11, which the half-open range leaves out.
  return end ? day_start_after(zone, *midnight, 1) : *midnight;
}

std::string hex_sha256(const std::string& text) {
  auto digest = crypto::sha256(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return crypto::hex_encode(digest);
}

}  // namespace

void UsageTracker::history_rows(std::int64_t since_ms, std::int64_t until_ms, ProjectMatcher& matcher,
                                const std::map<std::int64_t, std::optional<std::string>>& accounts_by_home,
                                const std::function<void(const HistoryRow&)>& visit) const {
  // The lock is held for the whole walk, since the query uses the shared connection. A slow
  // visitor therefore holds up every other use of the store.
  std::lock_guard lock(store_mu_);
  if (!store_) return;
  try {
    auto q = store_->db().query(kHistoryQuery);
    q.bind(1, since_ms).bind(2, until_ms);
    while (q.step()) {
      HistoryRow r;
      r.ts = q.int64(0);
      r.home_id = q.int64(1);
      // Any provider text other than "codex" counts as claude.
      r.provider = q.text(2) == "codex" ? Provider::codex : Provider::claude;
      r.model = q.text(3);
      r.session = q.text(4);
      r.cwd = q.opt_text(5);
      r.input = counter(q, 6);
      r.cached = counter(q, 7);
      r.cache_write = counter(q, 8);
      r.output = counter(q, 9);
      r.reasoning = counter(q, 10);
      // A null cost stays unset, which differs from a cost of 0: thread_usage prices the first
      // from the table and takes the second as it is.
      if (!q.is_null(11)) r.cost = q.real(11);
      const std::int64_t speed = q.int64(12);
      // The range is checked before the cast, so a stored number outside 0 to 3 becomes standard
      // instead of an enum value without a name.
      r.speed = speed >= 0 && speed <= 3 ? static_cast<Speed>(speed) : Speed::standard;
      // A home missing from the map leaves the row without an account. thread_usage passes an
      // empty map on purpose and assigns accounts after grouping.
      if (auto it = accounts_by_home.find(r.home_id); it != accounts_by_home.end()) r.account_id = it->second;
      // Besides giving the id, the matcher gathers the folders it has met; summary lists them from
      // found_projects after the walk.
      if (r.cwd) r.project_id = matcher.project_for(*r.cwd);
      visit(r);
    }
  } catch (const sql::SqlError& e) {
    // Rows visited before the failure stay counted, so the caller answers with a partial result
    // and is not told. Only database errors stop here; another exception from the visitor goes on
    // to the caller.
    log::warn(kLog, "usage cache: {}", e.what());
  }
}

// All of the query is checked before a scan is requested, so a refused query starts no work. The
// rows are then read once into buckets, and the sources, projects and pricing are added around
// them.
bj::value UsageTracker::summary(const records::UsageSummaryQuery& query, const AccountForHome& account_for_home) const {
  ChosenZone zone;
  if (!query.tz || text::trim_white_space(*query.tz).empty()) {
    zone = local_time_zone();
  } else {
    auto parsed = parse_time_zone(*query.tz);
    if (auto* message = std::get_if<std::string>(&parsed)) throw ApiError::bad_request(*message);
    zone = std::get<ChosenZone>(std::move(parsed));
  }
  // The clock is read once, so the default bounds, the age check and read_at agree.
  const std::int64_t now = now_ms();
  Resolution resolution = Resolution::day;
  if (query.resolution) {
    if (*query.resolution == "hour") {
      resolution = Resolution::hour;
    } else if (*query.resolution != "day") {
      throw ApiError::bad_request("resolution must be day or hour, not " + text::debug_quoted(*query.resolution));
    }
  }
  const GroupBy group = parse_group(query.group);
  const bool has_since = query.since && !text::trim_white_space(*query.since).empty();
  const bool has_until = query.until && !text::trim_white_space(*query.until).empty();
  // Both default bounds suit a half-open range: now + 1 keeps a request stamped exactly now
  // inside.
  const std::int64_t since = has_since ? parse_when(zone, *query.since, false) : day_start_ms(zone, now - kDefaultRangeMs);
  const std::int64_t until = has_until ? parse_when(zone, *query.until, true) : now + 1;
  if (since < now - kOldestMs) {
    throw ApiError::bad_request("since is more than 92 days back: usage history is kept for 92 days");
  }
  // The same date for since and until passes, because until has already moved to the following
  // midnight.
  if (until <= since) throw ApiError::bad_request("until must be after since");
  // Without a since the range starts about 30 days back, so an hourly query normally has to name
  // one.
  if (resolution == Resolution::hour && until - since > kHourRangeMs) {
    throw ApiError::bad_request("resolution=hour is for ranges up to 48 hours");
  }
  bool refreshing = const_cast<UsageTracker*>(this)->request_scan();
  // Waiting is bounded to a minute, after which the flag is read again: false if the pass ended,
  // true if one is still running or queued. Homes and rows are read after this point so that they
  // include what the pass stored.
  if (refreshing && records::usage_refresh(query.await_refresh)) {
    wait_for_scan(std::chrono::seconds(60));
    refreshing = scan_busy();
  }

  auto table = prices();
  const std::vector<HomeRow> home_list = homes().value_or(std::vector<HomeRow>{});
  std::map<std::int64_t, std::optional<std::string>> accounts_by_home;
  for (const auto& h : home_list) {
    // The account is worked out once per home and used twice, for the rows and for the source
    // entries. An empty function gives every home no account.
    accounts_by_home[h.id] = account_for_home ? account_for_home(h.provider, h.real, h.is_default) : std::nullopt;
  }
  ProjectMatcher matcher = project_matcher();
  HistoryBuckets buckets(zone, resolution, group, table);
  // history_rows has released the store lock when it returns, which lets the loop below take it
  // again; the mutex is not recursive.
  history_rows(since, until, matcher, accounts_by_home, [&](const HistoryRow& r) { buckets.add_row(r); });
  auto finished = std::move(buckets).finish();

  const auto reports = scan_reports();
  bj::array sources;
  for (const auto& h : home_list) {
    std::int64_t files = 0, malformed = 0, sessions = 0;
    {
      // Taken anew for each home and dropped before is_folder touches the disk, so a slow folder
      // does not block the store.
      std::lock_guard lock(store_mu_);
      // Runs under the lock taken above. No store, no row, a negative number or a database error
      // all give 0, so one failing count does not cost the whole reply.
      auto count = [&](const char* sql) -> std::int64_t {
        if (!store_) return 0;
        try {
          auto q = store_->db().query(sql);
          q.bind(1, h.id);
          if (!q.step()) return 0;
          const std::int64_t n = q.int64(0);
          return n < 0 ? 0 : n;
        } catch (const sql::SqlError&) {
          return 0;
        }
      };
      // These counts cover all that is stored for the home and ignore the asked range.
      files = count("SELECT count(*) FROM files WHERE home_id = ?1");
      malformed = count("SELECT coalesce(sum(malformed), 0) FROM files WHERE home_id = ?1");
      sessions = count("SELECT count(DISTINCT session) FROM rec WHERE home_id = ?1");
    }
    const std::string provider = h.provider == "codex" ? "codex" : "claude";
    const auto report = reports.find(h.key);
    const HomeReport* r = report == reports.end() ? nullptr : &report->second;
    std::string_view status = "ok";
    std::optional<std::string> message;
    // Missing is tested first and wins over partial. It holds if the folder is gone now or was
    // gone in the last pass, so a folder removed since that pass shows at once.
    if (!is_folder(h.real) || (r && r->missing)) {
      status = "missing";
      message = "This folder no longer exists.";
    } else if (r && (r->unreadable > 0 || r->capped)) {
      status = "partial";
      message = fmt::format("{} file(s) could not be read{}.", r->unreadable,
                            r->capped ? " and the folder has more files than J8 reads" : "");
    } else if (!r && refreshing) {
      status = "partial";
      message = "Still scanning.";
    }
    const auto& account = accounts_by_home[h.id];
    bj::object o;
    o["provider"] = provider;
    o["account_id"] = account ? bj::value(*account) : bj::value(nullptr);
    o["home"] = h.display;
    o["status"] = status;
    // The last pass's number is preferred; the stored file count stands in until this home has a
    // report.
    o["scanned_files"] = r ? static_cast<std::int64_t>(r->files) : files;
    o["skipped_files"] = r ? r->too_old + r->unreadable : 0;
    o["malformed_records"] = malformed;
    o["distinct_sessions"] = sessions;
    // The digest depends only on device, provider and real path, so it stays the same between
    // replies, while the same path on another device gives another value.
    o["fingerprint"] = hex_sha256(device_ + "|" + provider + "|" + h.real + "|");
    o["message"] = message ? bj::value(*message) : bj::value(nullptr);
    sources.push_back(std::move(o));
  }

  bj::object projects;
  for (const auto& [id, p] : matcher.found_projects()) {
    bj::object o;
    o["title"] = p.title;
    o["path"] = p.path;
    o["remote_key"] = p.remote_key ? bj::value(*p.remote_key) : bj::value(nullptr);
    projects[id] = std::move(o);
  }
  // JSON has no number for infinity or NaN, so such a cost is sent as null.
  auto rounded = [](double v) { return std::isfinite(v) ? bj::value(round6(v)) : bj::value(nullptr); };
  bj::object cost_by_type;
  cost_by_type["input"] = rounded(finished.cost_by_type.input);
  cost_by_type["cache_read"] = rounded(finished.cost_by_type.cache_read);
  cost_by_type["cache_write"] = rounded(finished.cost_by_type.cache_write);
  cost_by_type["output"] = rounded(finished.cost_by_type.output);
  bj::object pricing;
  pricing["table_date"] = table->as_of;
  pricing["source"] = table->source;
  pricing["known_models"] = table->builtin.size();
  pricing["overrides"] = table->overrides.size();

  bj::object reply;
  reply["contract"] = 1;
  reply["device"] = device_;
  reply["read_at"] = audit::rfc3339_seconds(std::chrono::system_clock::time_point(std::chrono::milliseconds(now)));
  reply["tz"] = zone.name;
  // These are the bounds really used, after defaults and the shift of an end date:
  // until=2025-03-10 comes back as the start of 2025-03-11.
  reply["since"] = format_local_time(zone, since);
  reply["until"] = format_local_time(zone, until);
  reply["resolution"] = resolution == Resolution::hour ? "hour" : "day";
  reply["buckets"] = std::move(finished.buckets);
  reply["totals"] = std::move(finished.totals);
  reply["cost_by_type"] = std::move(cost_by_type);
  reply["sources"] = std::move(sources);
  reply["projects"] = std::move(projects);
  reply["pricing"] = std::move(pricing);
  reply["refreshing"] = refreshing;
  return reply;
}

// Rows are grouped by home and session, then filtered, sorted by tokens and cut to the limit, and
// titles are fetched only for what remains. The scan is requested but not awaited, so the list
// shows what is stored now.
bj::value UsageTracker::thread_usage(const records::UsageThreadsQuery& query,
                                     const AccountForHome& account_for_home) const {
  // The query's dates are read as UTC days here, unlike in summary, where a zone can be chosen.
  const ChosenZone zone{"UTC", std::monostate{}};
  const std::int64_t now = now_ms();
  auto blank = [](const std::optional<std::string>& v) { return !v || text::trim_white_space(*v).empty(); };
  const std::int64_t since = blank(query.since) ? now - kDefaultRangeMs : parse_when(zone, *query.since, false);
  const std::int64_t until = blank(query.until) ? now + 1 : parse_when(zone, *query.until, true);
  if (until <= since) throw ApiError::bad_request("until must be after since");
  std::size_t limit = 20;
  if (!blank(query.limit)) {
    std::string_view t = *query.limit;
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    std::size_t n = 0;
    bool ok = !t.empty();
    // Digits stop being added once n passes 100, so a long number cannot overflow: "100000" stops
    // at 1000 and is refused. A leading plus is allowed, but spaces around the number are not.
    for (char c : t) {
      if (c < '0' || c > '9') ok = false;
      if (ok && n <= 100) n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    if (!ok || n < 1 || n > 100) throw ApiError::bad_request("limit must be between 1 and 100");
    limit = n;
  }
  const_cast<UsageTracker*>(this)->request_scan();

  auto table = prices();
  const std::vector<HomeRow> home_list = homes().value_or(std::vector<HomeRow>{});
  std::map<std::int64_t, const HomeRow*> by_id;
  std::map<std::int64_t, std::optional<std::string>> accounts_by_home;
  for (const auto& h : home_list) {
    // The pointers lead into home_list, which must stay alive and unchanged while by_id is used.
    by_id[h.id] = &h;
    accounts_by_home[h.id] = account_for_home ? account_for_home(h.provider, h.real, h.is_default) : std::nullopt;
  }
  struct Thread {
    HistoryTokens tokens;
    double cost = 0;
    bool cost_known = false;
    std::int64_t last_ts = std::numeric_limits<std::int64_t>::min();
    std::optional<std::string> cwd;
    std::map<std::string, std::uint64_t> per_model;
  };
  // The home is part of the key, so the same session id in two homes stays two conversations.
  // `collected` keeps the order in which they were first met, which the map would lose.
  std::map<std::pair<std::int64_t, std::string>, Thread> threads;
  std::vector<std::pair<std::int64_t, std::string>> collected;
  ProjectMatcher matcher = project_matcher();
  // A conversation's project is its first folder's, found below; the rows'
  // own are not used.
  ProjectMatcher row_projects(device_);
  history_rows(since, until, row_projects, {}, [&](const HistoryRow& r) {
    auto key = std::make_pair(r.home_id, r.session);
    auto [it, fresh] = threads.try_emplace(key);
    if (fresh) collected.push_back(key);
    Thread& t = it->second;
    t.tokens.add(r);
    t.last_ts = std::max(t.last_ts, r.ts);
    // The first row with a folder decides; later folders of the same conversation are ignored.
    if (!t.cwd && r.cwd) t.cwd = r.cwd;
    std::uint64_t sum = 0;
    for (auto v : {r.input, r.cached, r.cache_write, r.output}) {
      // The test is made before adding, since an unsigned sum would wrap to a small number. A sum
      // that would pass the maximum stays at the maximum.
      sum = sum > std::numeric_limits<std::uint64_t>::max() - v ? std::numeric_limits<std::uint64_t>::max() : sum + v;
    }
    auto& m = t.per_model[r.model];
    m = m > std::numeric_limits<std::uint64_t>::max() - sum ? std::numeric_limits<std::uint64_t>::max() : m + sum;
    // A stored cost counts only when it is a real amount, as in the summary.
    if (r.cost && std::isfinite(*r.cost) && *r.cost >= 0) {
      t.cost += *r.cost;
      t.cost_known = true;
    } else if (auto c = price_usage(*table, r.model, {r.input, r.cached, r.cache_write, r.output}, r.speed)) {
      t.cost += c->total();
      t.cost_known = true;
    }
  });

  std::vector<std::pair<double, bj::object>> kept;
  for (const auto& key : collected) {
    const Thread& t = threads.at(key);
    auto home = by_id.find(key.first);
    // The homes were read before the rows, so a row can belong to a home that is not in the list;
    // its conversation is left out.
    if (home == by_id.end()) continue;
    const auto& account = accounts_by_home[key.first];
    // A conversation without an account compares unequal to any named one, so an account filter
    // drops it. The project filter below works the same way.
    if (query.account && account != query.account) continue;
    std::optional<std::string> project;
    if (t.cwd) project = matcher.project_for(*t.cwd);
    if (query.project && project != query.project) continue;
    std::optional<std::string> model;
    std::uint64_t best = 0;
    for (const auto& [name, n] : t.per_model) {
      // The model with the most tokens wins, and a tie goes to the first name in byte order,
      // because the map is sorted and the comparison is strict. The !model test lets a
      // conversation with zero tokens still name one.
      if (!model || n > best) {
        model = name;
        best = n;
      }
    }
    const bool codex = home->second->provider == "codex";
    bj::object o;
    // The title lookup is asked by exactly this id, so its format must match the import's or every
    // conversation stays untitled.
    o["thread_id"] = "imp:" + device_ + ":" + (codex ? "codex" : "claude_cli") + ":" + home->second->key + ":" + key.second;
    o["title"] = "Untitled conversation";
    o["provider"] = codex ? "codex" : "claude";
    o["account_id"] = account ? bj::value(*account) : bj::value(nullptr);
    o["model"] = model ? bj::value(*model) : bj::value(nullptr);
    o["project_id"] = project ? bj::value(*project) : bj::value(nullptr);
    o["tokens"] = t.tokens.to_json();
    const double cost = round6(t.cost);
    o["cost_usd"] = t.cost_known && std::isfinite(cost) ? bj::value(cost) : bj::value(nullptr);
    o["last_at"] = audit::rfc3339_seconds(std::chrono::system_clock::time_point(std::chrono::milliseconds(t.last_ts)));
    // Summed as doubles, the four counts cannot wrap; the small loss of precision matters only for
    // the order.
    double sort = static_cast<double>(t.tokens.input) + static_cast<double>(t.tokens.cached_input) +
                  static_cast<double>(t.tokens.cache_write) + static_cast<double>(t.tokens.output);
    kept.emplace_back(sort, std::move(o));
  }
  // A stable sort leaves conversations with equal sums in the order they were first met.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  bj::array list;
  // The limit comes after the account and project filters, so a filtered query can still fill its
  // list.
  for (std::size_t i = 0; i < kept.size() && i < limit; ++i) list.push_back(std::move(kept[i].second));
  TitleLookup lookup;
  {
    std::lock_guard lock(title_mu_);
    // The function is copied and then called without the lock, so a slow lookup does not hold up
    // the setters or project_matcher.
    lookup = titles_;
  }
  if (lookup && !list.empty()) {
    std::vector<std::string> ids;
    for (const auto& o : list) ids.emplace_back(o.at("thread_id").as_string());
    try {
      auto titles = lookup(ids);
      for (auto& o : list) {
        auto found = titles.find(std::string(o.at("thread_id").as_string()));
        // A blank title is treated like a missing one and keeps the default text.
        if (found != titles.end() && !text::trim_white_space(found->second).empty()) {
          o.as_object()["title"] = found->second;
        }
      }
    } catch (const std::exception&) {
      // Without the index the titles stay untitled.
    }
  }
  return bj::object{{"threads", std::move(list)}};
}

void UsageTracker::set_project_lookup(ProjectLookup lookup) {
  std::lock_guard lock(title_mu_);
  projects_ = std::move(lookup);
}

// Each call builds a new matcher from the projects known at that moment, so matchers share no
// state between replies.
ProjectMatcher UsageTracker::project_matcher() const {
  ProjectLookup lookup;
  {
    std::lock_guard lock(title_mu_);
    lookup = projects_;
  }
  std::vector<KnownProject> projects;
  if (lookup) {
    try {
      projects = lookup();
    } catch (const std::exception&) {
      // The index is closed: every folder keeps an id of its own.
      projects.clear();
    }
  }
  return ProjectMatcher(device_, std::move(projects));
}

// An empty function turns the lookup off. A reply that has already copied the old one finishes
// with it.
void UsageTracker::set_title_lookup(TitleLookup lookup) {
  std::lock_guard lock(title_mu_);
  titles_ = std::move(lookup);
}

}  // namespace j8::daemon::usage
