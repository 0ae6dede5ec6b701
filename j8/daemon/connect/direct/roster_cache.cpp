/*
 * Keeps the signed device list in memory and in one private file, and answers from it while the
 * owner's computer is away. load fills the record once from disk after checking the file and the
 * signature; later changes pass through update, which edits under held_m_ and then saves. save_m_
 * orders the writers and is taken before held_m_. The unreachable pause has its own mutex and is
 * not written to disk.
 */
#include "j8/daemon/connect/direct/roster_cache.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "base/fs/private_path.hpp"
#include "base/fs/state_file.hpp"
#include "base/json/read_error.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/log/log.hpp"

namespace j8::daemon::connect::direct {

namespace {

constexpr std::string_view kLog = "j8::daemon::connect::direct";
// A device list of a few hundred devices is far below this.
constexpr std::uint64_t kMaxFileBytes = 4u << 20;

http::Response json_no_store(unsigned status, std::string body) {
  http::Response r;
  r.status = status;
  r.headers.set("content-type", "application/json");
  r.headers.set("cache-control", "no-store");
  r.body = std::move(body);
  return r;
}

}  // namespace

std::string held_json(const Held& h) { return j8::json::to_json(h); }

Held read_held(std::string_view text) { return j8::json::from_json<Held>(text); }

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
  // No file is no error: the record stays as it was, without a warning.
  if (!text) return;
  Held h;
  try {
    h = read_held(*text);
  } catch (const std::exception& e) {
    log::warn(kLog, "Z8 Idadar: the cached device list is not readable ({}); it will be fetched again", e.what());
    return;
  }
  // A list without its statement (or the reverse) is not a held list.
  if (!h.list || !h.statement) {
    // The rest of the record survives: {"list":{"devices":[]},"live_ms":7} leaves no list but
    // still gives live_ms 7.
    h.list.reset();
    h.statement.reset();
  } else if (auto why = check ? check(*h.list, *h.statement)
                              : std::optional<std::string>("no check of the owner's signature")) {
    // An empty `check` ends here as well, so a list cannot be loaded unverified. The whole record
    // is dropped, live_ms included.
    log::warn(kLog, "Z8 Idadar: ignoring {}: its signature does not hold: {}", path.string(), *why);
    return;
  }
  std::lock_guard lock(held_m_);
  held_ = std::move(h);
}

Held OwnerDeviceListCache::held() const {
  std::lock_guard lock(held_m_);
  return held_;
}

void OwnerDeviceListCache::adopt(Held h) {
  update([&h](Held& record) {
    record = std::move(h);
    return true;
  });
}

bool OwnerDeviceListCache::update(const std::function<bool(Held&)>& change) {
  {
    // `change` runs with held_m_ held, so it must not call held() or update(). Nothing is rolled
    // back when it returns false, so it should decline before touching the record.
    std::lock_guard lock(held_m_);
    if (!change(held_)) return false;
  }
  // Called after held_m_ is released, because save takes save_m_ first and then held_m_ through
  // held(). The true returned below tells of the change, not of a successful write.
  save();
  return true;
}

void OwnerDeviceListCache::note_owner_contact(std::int64_t now_ms) {
  update([now_ms](Held& record) {
    // A time before 1970 is stored as 0.
    record.live_ms = std::max<std::int64_t>(now_ms, 0);
    return true;
  });
}

void OwnerDeviceListCache::save() const {
  // The copy is taken once this save may write: a save that waited writes
  // what the changes before it made, never an older record.
  std::lock_guard saving(save_m_);
  std::string text = held_json(held());
  try {
    fs::write_state_file(data_dir_ / kRosterCacheFile, text);
  } catch (const std::exception& e) {
    // A failed write is only logged; memory keeps the record, and the next save writes it whole.
    log::warn(kLog, "Z8 Idadar: cannot save the device list: {}", e.what());
  }
}

http::Response OwnerDeviceListCache::answer_from_cached_device_list(std::string_view self_id) const {
  auto h = held();
  // adopt and update do not check the list's type, so it is tested here before as_object.
  if (!h.list || !h.list->is_object() || !h.statement) {
    return json_no_store(503, R"({"error":"home_unreachable","message":"the owner's computer is not reachable and no device list is cached yet"})");
  }
  boost::json::object answer = h.list->as_object();
  answer["self"] = boost::json::string(self_id);
  answer["roster_statement"] = device_records::roster_statement_value(*h.statement);
  auto r = json_no_store(200, j8::json::write_compact(answer));
  r.headers.set("x-j8-roster-source", "cache");
  return r;
}

void OwnerDeviceListCache::owner_unreachable_for(std::chrono::steady_clock::duration d) {
  std::lock_guard lock(unreachable_m_);
  // A new pause replaces the old one rather than adding to it. The steady clock keeps it
  // unaffected by changes to the wall clock.
  unreachable_until_ = std::chrono::steady_clock::now() + d;
}

void OwnerDeviceListCache::owner_answered() {
  std::lock_guard lock(unreachable_m_);
  unreachable_until_.reset();
}

bool OwnerDeviceListCache::owner_recently_unreachable() const {
  std::lock_guard lock(unreachable_m_);
  // A pause of 15 s set at second 100 holds until just before second 115; at 115 it is over.
  return unreachable_until_ && *unreachable_until_ > std::chrono::steady_clock::now();
}

}  // namespace j8::daemon::connect::direct
