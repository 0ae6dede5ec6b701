#include "j8/daemon/connect/direct/roster_cache.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/fs/private_path.hpp"
#include "base/fs/state_file.hpp"
#include "base/json/read_error.hpp"
#include "base/log/log.hpp"

namespace j8::daemon::connect::direct {

namespace {

constexpr std::string_view kLog = "j8::daemon::connect::direct";
// A device list of a few hundred devices is far below this.
constexpr std::uint64_t kMaxFileBytes = 4u << 20;

std::uint64_t now_unix_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

http::Response json_no_store(unsigned status, std::string body) {
  http::Response r;
  r.status = status;
  r.headers.set("content-type", "application/json");
  r.headers.set("cache-control", "no-store");
  r.body = std::move(body);
  return r;
}

}  // namespace

std::string held_json(const Held& h) {
  boost::json::object o;
  o["list"] = h.list;
  o["statement"] = device_records::roster_statement_value(h.statement);
  o["live_ms"] = h.live_ms;
  return boost::json::serialize(o);
}

Held read_held(std::string_view text) {
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) throw json::ReadError(json::ReadErrorKind::syntax, "not a JSON object");
  auto& o = v.as_object();
  auto* list = o.if_contains("list");
  auto* statement = o.if_contains("statement");
  auto* live = o.if_contains("live_ms");
  if (!list || !list->is_object() || !statement) throw json::ReadError(json::ReadErrorKind::data, "the list or the statement is missing");
  Held h;
  h.list = *list;
  h.statement = device_records::read_roster_statement(*statement);
  if (live && live->is_uint64()) h.live_ms = live->as_uint64();
  if (live && live->is_int64() && live->as_int64() >= 0) h.live_ms = static_cast<std::uint64_t>(live->as_int64());
  return h;
}

void OwnerDeviceListCache::load(const ListCheck& check) {
  auto path = data_dir_ / kRosterCacheFile;
  std::optional<std::string> text;
  try {
    if (auto why = fs::check_private_path_if_exists(path)) {
      log::warn(kLog, "Z8 Idadar: ignoring {}: {}", path.string(), *why);
      return;
    }
    text = fs::read_state_file(path, fs::Links::refuse, kMaxFileBytes);
  } catch (const std::exception& e) {
    log::warn(kLog, "Z8 Idadar: ignoring {}: {}", path.string(), e.what());
    return;
  }
  if (!text) return;
  Held h;
  try {
    h = read_held(*text);
  } catch (const std::exception& e) {
    log::warn(kLog, "Z8 Idadar: ignoring {}: {}", path.string(), e.what());
    return;
  }
  if (auto why = check ? check(h.list, h.statement) : std::optional<std::string>("no check of the owner's signature")) {
    log::warn(kLog, "Z8 Idadar: ignoring {}: its signature does not hold: {}", path.string(), *why);
    return;
  }
  std::lock_guard lock(held_m_);
  held_ = std::move(h);
}

std::optional<Held> OwnerDeviceListCache::held() const {
  std::lock_guard lock(held_m_);
  return held_;
}

void OwnerDeviceListCache::adopt(Held h) {
  {
    std::lock_guard lock(held_m_);
    held_ = h;
  }
  save(h);
}

void OwnerDeviceListCache::save(const Held& h) const {
  try {
    fs::write_state_file(data_dir_ / kRosterCacheFile, held_json(h));
  } catch (const std::exception& e) {
    log::warn(kLog, "Z8 Idadar: cannot save the device list: {}", e.what());
  }
}

bool OwnerDeviceListCache::store_owner_device_list(std::string_view body, const ListCheck& adopt_check) {
  std::optional<Held> copy;
  {
    std::lock_guard lock(held_m_);
    if (held_) {
      held_->live_ms = now_unix_ms();
      copy = held_;
    }
  }
  if (copy) save(*copy);
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return false;
  auto* st = v.as_object().if_contains("roster_statement");
  if (!st) return false;
  Held fresh;
  try {
    fresh.statement = device_records::read_roster_statement(*st);
  } catch (const std::exception&) {
    return false;
  }
  fresh.list = v;
  fresh.list.as_object().erase("roster_statement");
  fresh.list.as_object().erase("self");
  fresh.live_ms = now_unix_ms();
  if (auto why = adopt_check ? adopt_check(fresh.list, fresh.statement) : std::optional<std::string>("no check")) {
    log::debug(kLog, "Z8 Idadar: the owner's device list was not cached yet: {}", *why);
    return false;
  }
  adopt(std::move(fresh));
  return true;
}

http::Response OwnerDeviceListCache::answer_from_cached_device_list(std::string_view self_id) const {
  auto h = held();
  if (!h || !h->list.is_object()) {
    return json_no_store(503, R"({"error":"home_unreachable","message":"the owner's computer is not reachable and no device list is cached yet"})");
  }
  boost::json::object answer = h->list.as_object();
  answer["self"] = boost::json::string(self_id);
  answer["roster_statement"] = device_records::roster_statement_value(h->statement);
  auto r = json_no_store(200, boost::json::serialize(answer));
  r.headers.set("x-j8-roster-source", "cache");
  return r;
}

void OwnerDeviceListCache::owner_unreachable_for(std::chrono::steady_clock::duration d) {
  std::lock_guard lock(unreachable_m_);
  unreachable_until_ = std::chrono::steady_clock::now() + d;
}

void OwnerDeviceListCache::owner_answered() {
  {
    std::lock_guard lock(unreachable_m_);
    unreachable_until_.reset();
  }
  clear_join();
}

bool OwnerDeviceListCache::owner_recently_unreachable() const {
  std::lock_guard lock(unreachable_m_);
  return unreachable_until_ && *unreachable_until_ > std::chrono::steady_clock::now();
}

void OwnerDeviceListCache::remember_join(RememberedJoin j, std::vector<std::uint8_t> key,
                                         std::chrono::steady_clock::duration life) {
  std::lock_guard lock(join_m_);
  join_ = JoinEntry{std::move(j), std::move(key), std::chrono::steady_clock::now() + life};
}

std::optional<RememberedJoin> OwnerDeviceListCache::lookup_join(std::span<const std::uint8_t> key) const {
  std::lock_guard lock(join_m_);
  if (!join_) return std::nullopt;
  if (std::chrono::steady_clock::now() >= join_->expires) {
    join_.reset();
    return std::nullopt;
  }
  if (!std::equal(key.begin(), key.end(), join_->key.begin(), join_->key.end())) return std::nullopt;
  return join_->join;
}

void OwnerDeviceListCache::clear_join() {
  std::lock_guard lock(join_m_);
  join_.reset();
}

}  // namespace j8::daemon::connect::direct
