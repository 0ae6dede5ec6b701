/*
 * Opens the usage database and keeps the tracker's settings, prices, alerts and account limits.
 * Opening loads the settings, builds the price table from them, and then reads the saved limits if
 * the database could be opened; without it the tracker still serves settings and prices. Settings,
 * prices, store, scan state and accounts have a mutex each. Changes to the settings reach the file
 * first and memory after, so a failed save leaves both as they were.
 */
#include "j8/daemon/usage/store.hpp"

#include <chrono>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "base/error/error.hpp"
#include "base/fs/private_path.hpp"
#include "base/log/log.hpp"
#include "base/sqlite/sqlite.hpp"
#include "base/text/utf8.hpp"
#include "j8/daemon/usage/log_channel.hpp"

namespace j8::daemon::usage {

namespace {

// Seven days in milliseconds.
constexpr std::int64_t kAlertWindowMs = 604'800'000;
constexpr int kAlertLimit = 500;

// Run at each opening; tables that exist are left as they are. The schema declares no references
// between tables, so whoever deletes a home or a file has to delete its rec rows as well.
constexpr const char* kSetUp =
    "PRAGMA journal_mode=DELETE; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=OFF;"
    "CREATE TABLE IF NOT EXISTS kv (k TEXT PRIMARY KEY, v BLOB);"
    "CREATE TABLE IF NOT EXISTS homes (id INTEGER PRIMARY KEY, key TEXT UNIQUE NOT NULL, provider TEXT NOT NULL,"
    " real TEXT NOT NULL, display TEXT NOT NULL, is_default INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS files (id INTEGER PRIMARY KEY, home_id INTEGER NOT NULL, path TEXT NOT NULL,"
    " cursor TEXT NOT NULL, mtime INTEGER NOT NULL, malformed INTEGER NOT NULL, UNIQUE(home_id, path));"
    "CREATE TABLE IF NOT EXISTS rec (file_id INTEGER NOT NULL, home_id INTEGER NOT NULL, ts INTEGER NOT NULL,"
    " model TEXT NOT NULL, session TEXT NOT NULL, cwd TEXT, input INTEGER NOT NULL, cached INTEGER NOT NULL,"
    " cwrite INTEGER NOT NULL, output INTEGER NOT NULL, reasoning INTEGER NOT NULL, cost REAL,"
    " speed INTEGER NOT NULL, key INTEGER NOT NULL, rkey INTEGER NOT NULL, side INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS rec_ts ON rec(ts);"
    "CREATE INDEX IF NOT EXISTS rec_file ON rec(file_id);"
    "CREATE TABLE IF NOT EXISTS limits (account_id TEXT PRIMARY KEY, json TEXT NOT NULL, updated INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS obs (account_id TEXT NOT NULL, window_id TEXT NOT NULL, at INTEGER NOT NULL,"
    " used REAL NOT NULL);"
    "CREATE INDEX IF NOT EXISTS obs_win ON obs(account_id, window_id, at);"
    "CREATE TABLE IF NOT EXISTS memory (account_id TEXT NOT NULL, window_id TEXT NOT NULL, json TEXT NOT NULL,"
    " PRIMARY KEY(account_id, window_id));"
    "CREATE TABLE IF NOT EXISTS alerts (id TEXT PRIMARY KEY, at INTEGER NOT NULL, account_id TEXT NOT NULL,"
    " json TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS alerts_at ON alerts(at);";

// "1", "+1" and "01" are version 1; "1.0", "" and "2" are not.
bool is_schema_one(const std::optional<std::string>& v) {
  if (!v || v->empty()) return false;
  std::string_view s = *v;
  if (s.front() == '+' || s.front() == '-') s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  std::int64_t n = 0;
  // from_chars takes a minus sign but no plus, so the plus is stepped over. "-1" is parsed and
  // fails the comparison, and a number too long for 64 bits fails through `ec`.
  auto [p, ec] = std::from_chars(v->data() + (v->front() == '+' ? 1 : 0), v->data() + v->size(), n);
  return ec == std::errc() && p == v->data() + v->size() && n == 1;
}

// Throws when the folder, the file or the set-up fails; UsageTracker::open catches that and goes
// on without a store.
std::unique_ptr<UsageStore> open_store(const std::filesystem::path& data_dir, const std::string& device) {
  const auto path = data_dir / kUsageDbFile;
  fs::ensure_private_dir(path.parent_path());
  // A NUL inside the path would end it early for ::open, which would then create some other file.
  if (path.native().find('\0') != std::string::npos || !text::is_valid_utf8(path.native())) {
    throw j8::Error("the usage database path is not valid text");
  }
  // Created 0600 without truncating what is there.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw j8::Error("cannot create " + path.string() + ": " + std::strerror(errno));
  ::close(fd);
  auto store = std::make_unique<UsageStore>(sql::Db::open(path));
  store->db().exec(kSetUp);
  auto schema = store->kv_get("schema");
  auto stored_device = store->kv_get("device");
  // A new database has neither key, so first use comes through here as well as another schema or
  // device. wipe() puts back the old two values, so the new ones have to be written after it.
  if (!is_schema_one(schema) || stored_device != device) {
    store->wipe();
    store->kv_set("schema", "1");
    store->kv_set("device", device);
  }
  return store;
}

}  // namespace

UsageStore::UsageStore(std::unique_ptr<sql::Db> db) : db_(std::move(db)) {}
UsageStore::~UsageStore() = default;

// A missing key, a NULL value and a failed query all give nothing.
std::optional<std::string> UsageStore::kv_get(std::string_view key) {
  try {
    auto q = db_->query("SELECT v FROM kv WHERE k = ?1");
    q.bind(1, key);
    if (!q.step() || q.is_null(0)) return std::nullopt;
    return q.bytes(0);
  } catch (const sql::SqlError&) {
    return std::nullopt;
  }
}

void UsageStore::kv_set(std::string_view key, std::string_view bytes) {
  auto q = db_->query("INSERT INTO kv(k, v) VALUES (?1, ?2) ON CONFLICT(k) DO UPDATE SET v = excluded.v");
  // Bound as a blob, so bytes of any kind are kept as they are.
  q.bind(1, key).bind_blob(2, bytes);
  q.run();
}

void UsageStore::wipe() {
  // Read before the deletion and put back after it: without them the next opening would take the
  // database for a foreign one and empty it again.
  auto device = kv_get("device");
  auto schema = kv_get("schema");
  db_->exec(
      "DELETE FROM kv; DELETE FROM homes; DELETE FROM files; DELETE FROM rec; DELETE FROM limits; "
      "DELETE FROM obs; DELETE FROM memory; DELETE FROM alerts;");
  if (device) kv_set("device", *device);
  if (schema) kv_set("schema", *schema);
  try {
    // VACUUM cannot run inside a transaction. It fails here when a scan has its batch open between
    // two files, and the freed pages then stay in the file for reuse.
    db_->exec("VACUUM;");
  } catch (const sql::SqlError&) {
    // Only space is lost.
  }
}

std::vector<HomeRow> UsageStore::list_homes() {
  std::vector<HomeRow> out;
  auto q = db_->query("SELECT id, key, provider, real, display, is_default FROM homes ORDER BY id");
  while (q.step()) {
    try {
      out.push_back({q.int64(0), q.text(1), q.text(2), q.text(3), q.text(4), q.int64(5) != 0});
    } catch (const sql::SqlError&) {
      // A row of other types is passed over.
    }
  }
  return out;
}

std::shared_ptr<UsageTracker> UsageTracker::open(const std::filesystem::path& data_dir, std::string device,
                                                 Notifier notifier) {
  std::shared_ptr<UsageTracker> t(new UsageTracker());
  // A weak reference to itself, so it does not keep itself alive. request_scan needs it to hand
  // the tracker to the worker.
  t->self_ = t;
  t->device_ = std::move(device);
  t->settings_file_ = data_dir / kUsageSettingsFile;
  t->notifier_ = std::move(notifier);
  t->settings_ = UsageSettings::load(t->settings_file_);
  t->prices_ = std::make_shared<const PriceTable>(PriceTable::with_overrides(t->settings_.price_overrides));
  try {
    t->store_ = open_store(data_dir, t->device_);
  } catch (const std::exception& e) {
    log::error(kLog, "usage cache unavailable: {}", error_chain(e));
  }
  if (!t->store_) return t;
  // Filled aside under the store lock and moved to accounts_ under the account lock, so the two
  // are not held together.
  std::map<std::string, LimitState> loaded;
  {
    std::lock_guard lock(t->store_mu_);
    auto& db = t->store_->db();
    try {
      auto q = db.query("SELECT account_id, json FROM limits");
      while (q.step()) {
        try {
          // Parsed before `loaded` is touched, so an unreadable row leaves no empty account
          // behind.
          Saved saved = json::from_json<Saved>(q.text(1));
          auto& st = loaded[q.text(0)];
          st.saved = std::move(saved);
          st.has_saved = true;
        } catch (const std::exception&) {
          // Skipped, not deleted: the next snapshot replaces it.
        }
      }
      try {
        auto m = db.query("SELECT account_id, window_id, json FROM memory");
        while (m.step()) {
          try {
            loaded[m.text(0)].memory[m.text(1)] = json::from_json<Memory>(m.text(2));
          } catch (const std::exception&) {
          }
        }
      } catch (const sql::SqlError&) {
        // The limits rows stand alone.
      }
    } catch (const sql::SqlError& e) {
      log::warn(kLog, "usage cache: {}", e.what());
      loaded.clear();
    }
  }
  std::lock_guard lock(t->account_mu_);
  t->accounts_ = std::move(loaded);
  return t;
}

bool UsageTracker::has_store() const {
  std::lock_guard lock(store_mu_);
  return store_ != nullptr;
}

std::int64_t UsageTracker::now_ms() const {
  // Any value but zero stands in for the system clock.
  if (fixed_clock_ != 0) return fixed_clock_;
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The table is immutable and shared: a caller goes on with the one it got while set_price_override
// puts a new one in place.
std::shared_ptr<const PriceTable> UsageTracker::prices() const {
  std::lock_guard lock(prices_mu_);
  return prices_;
}

UsageSettings UsageTracker::settings() const {
  std::lock_guard lock(settings_mu_);
  return settings_;
}

UsageSettings UsageTracker::update_settings(const boost::json::value& body) {
  // Held through the save, so two updates at once cannot both start from the same settings and
  // lose one of the changes.
  std::lock_guard lock(settings_mu_);
  auto merged = settings_.merge(body);
  if (auto* refusal = std::get_if<std::string>(&merged)) throw ApiError::bad_request(*refusal);
  auto& next = std::get<UsageSettings>(merged);
  try {
    next.save(settings_file_);
  } catch (const std::exception& e) {
    throw ApiError::unavailable("could not save the usage settings: " + error_chain(e));
  }
  settings_ = next;
  return settings_;
}

// No price means removal, which returns false without saving when there is nothing to remove. The
// name is normalised first, so an override is stored and removed under the same key.
bool UsageTracker::set_price_override(std::string_view name, const std::optional<Override>& price) {
  const std::string key = normalise_model_name(name);
  if (key.empty()) throw ApiError::bad_request("that is not a model name");
  // The file's reader drops longer keys: one accepted here would vanish at
  // the next start.
  if (key.size() > kMaxModelKeyBytes) throw ApiError::bad_request("the model name must be at most 200 bytes long");
  std::lock_guard lock(settings_mu_);
  UsageSettings next = settings_;
  if (!price) {
    if (next.price_overrides.erase(key) == 0) return false;
  } else {
    // The limit is for new names: with 500 stored, a 501st is refused but any of the 500 can still
    // be changed.
    if (next.price_overrides.size() >= kMaxPriceOverrides && !next.price_overrides.contains(key)) {
      throw ApiError::bad_request("at most 500 price overrides");
    }
    next.price_overrides[key] = *price;
  }
  try {
    next.save(settings_file_);
  } catch (const std::exception& e) {
    throw ApiError::unavailable("could not save the usage settings: " + error_chain(e));
  }
  // Built before the prices lock is taken, so readers wait for the swap alone. That lock is taken
  // inside the settings lock; code that needs both has to keep this order.
  auto table = std::make_shared<const PriceTable>(PriceTable::with_overrides(next.price_overrides));
  {
    std::lock_guard prices_lock(prices_mu_);
    prices_ = std::move(table);
  }
  settings_ = std::move(next);
  return true;
}

// An alert is stored and announced once per id. The insert ignores an id that is already there and
// then changes no row, so `added` stays false and no second notice goes out. The notifier is
// called after the store lock is released, so a slow one does not hold up the store.
void UsageTracker::record_alert(const UsageAlert& alert, std::int64_t at_ms, bool notify) {
  std::string text;
  try {
    text = json::to_json(alert);
  } catch (const std::exception&) {
    return;
  }
  bool added = false;
  {
    std::lock_guard lock(store_mu_);
    if (!store_) return;
    try {
      auto q = store_->db().query("INSERT OR IGNORE INTO alerts(id, at, account_id, json) VALUES (?1, ?2, ?3, ?4)");
      q.bind(1, alert.id).bind(2, at_ms).bind(3, alert.account_id).bind(4, text);
      added = q.run() > 0;
    } catch (const sql::SqlError& e) {
      log::warn(kLog, "usage cache: {}", e.what());
      return;
    }
  }
  if (added && notify && notifier_) notifier_("J8 usage", alert.text);
}

std::vector<UsageAlert> UsageTracker::recent_alerts(std::optional<std::int64_t> earliest_ms) const {
  const std::int64_t lower = now_ms() - kAlertWindowMs;
  // The later of the two times: asked for ten days back it gives seven, asked for two it gives
  // two.
  const std::int64_t bound = earliest_ms && *earliest_ms >= lower ? *earliest_ms : lower;
  std::vector<std::string> rows;
  {
    std::lock_guard lock(store_mu_);
    if (!store_) return {};
    try {
      // Newest first; alerts of the same millisecond come in reverse order of their insertion.
      auto q = store_->db().query("SELECT json FROM alerts WHERE at >= ?1 ORDER BY at DESC, rowid DESC LIMIT ?2");
      q.bind(1, bound).bind(2, std::int64_t{kAlertLimit});
      while (q.step()) {
        try {
          rows.push_back(q.text(0));
        } catch (const sql::SqlError&) {
        }
      }
    } catch (const sql::SqlError&) {
      return {};
    }
  }
  // Parsed outside the store lock. Rows that do not parse are left out, so the answer may be
  // shorter than the rows read.
  std::vector<UsageAlert> out;
  for (const auto& r : rows) {
    try {
      out.push_back(json::from_json<UsageAlert>(r));
    } catch (const std::exception&) {
    }
  }
  return out;
}

// Empties the database first and then what memory holds, taking the three locks one after the
// other. If the store is missing or the wipe fails, memory is left alone and the answer is false.
// The settings and price overrides live in usage.json and stay.
bool UsageTracker::clear_history() {
  {
    std::lock_guard lock(store_mu_);
    if (!store_) return false;
    try {
      store_->wipe();
    } catch (const sql::SqlError& e) {
      log::warn(kLog, "usage cache: {}", e.what());
      return false;
    }
  }
  {
    std::lock_guard lock(scan_mu_);
    last_failure_.reset();
    // Lifts the throttle, so a new scan can refill the history straight away.
    last_end_.reset();
    reports_.clear();
  }
  std::lock_guard lock(account_mu_);
  accounts_.clear();
  return true;
}

// Nothing means that the store could not be read; an empty list means that it holds no homes.
std::optional<std::vector<HomeRow>> UsageTracker::homes() const {
  std::lock_guard lock(store_mu_);
  if (!store_) return std::nullopt;
  try {
    return store_->list_homes();
  } catch (const sql::SqlError& e) {
    log::warn(kLog, "usage cache: {}", e.what());
    return std::nullopt;
  }
}

std::map<std::string, LimitState> UsageTracker::saved_limits() const {
  std::lock_guard lock(account_mu_);
  return accounts_;
}

}  // namespace j8::daemon::usage
