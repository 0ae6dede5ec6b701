/*
 * Holds the account's devices by id and decides which of them count. A verified list passes
 * through `roster_entries`, which drops devices with unfit keys, and `replace` then swaps it in
 * whole. Questions from the connect side come in through `RosterKeys` and pass
 * `approved_peer_name`, which refuses this computer and everything on an outdated list. Methods
 * that read the map take the lock shared and return copies, so no caller holds a reference into
 * it.
 */
#include "j8/daemon/connect/roster.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/crypto/x25519.hpp"
#include "base/log/log.hpp"
#include "base/text/ascii.hpp"
#include "base/text/quote.hpp"
#include "remote/net/z8uze/device_keys.hpp"
#include "j8/daemon/connect/log_target.hpp"

namespace j8::daemon::connect {

namespace {

// A key with which the exchange gives the all-zero secret is refused.
bool usable_x25519(const crypto::Key32& key) {
  // A throwaway key is enough for the test: a low-order public key gives the zero secret with
  // whatever private key it meets.
  auto probe = crypto::x25519_generate();
  return crypto::x25519_shared_secret(probe.secret_key, key).has_value();
}

}  // namespace

void AccountRoster::set_max_age(std::chrono::seconds age) {
  std::unique_lock lock(mu_);
  max_age_ = age;
}

std::chrono::seconds AccountRoster::max_age() const {
  std::shared_lock lock(mu_);
  return max_age_;
}

void AccountRoster::set_self_id(std::string id) {
  std::unique_lock lock(mu_);
  self_id_ = std::move(id);
}

std::string AccountRoster::self_id() const {
  std::shared_lock lock(mu_);
  return self_id_;
}

bool AccountRoster::replace(std::vector<RosterPeer> peers, Clock::time_point at) {
  auto now = Clock::now();
  // Small clock differences are evened out: 120 s ahead becomes now. A time 900 s ahead is kept,
  // and `is_stale` then refuses the list while it is more than 300 s in the future.
  if (at > now && at - now <= std::chrono::seconds(300)) at = now;
  std::map<std::string, RosterPeer> next;
  // If an id occurs twice, the later entry wins.
  for (auto& p : peers) next[p.id] = std::move(p);
  std::unique_lock lock(mu_);
  // With equal sizes, finding each new id in the old map proves that the sets of ids are the same.
  // A different `os` alone is stored but not reported as a change.
  bool changed = next.size() != peers_.size();
  if (!changed) {
    for (const auto& [id, p] : next) {
      auto it = peers_.find(id);
      if (it == peers_.end() || it->second.name != p.name || it->second.key != p.key) {
        changed = true;
        break;
      }
    }
  }
  peers_ = std::move(next);
  has_list_ = true;
  refreshed_at_ = at;
  return changed;
}

// The refresh time stays as it was, so taking a device out does not make the rest of the list look
// newer.
bool AccountRoster::forget(const std::string& id) {
  std::unique_lock lock(mu_);
  return peers_.erase(id) > 0;
}

bool AccountRoster::has_list() const {
  std::shared_lock lock(mu_);
  return has_list_;
}

bool AccountRoster::is_stale(Clock::time_point now) const {
  std::chrono::seconds max_age;
  {
    std::shared_lock lock(mu_);
    // Before the first list nothing is stale, but the map is empty too, so no device resolves.
    if (!has_list_) {
      stale_logged_ = false;
      return false;
    }
    max_age = max_age_;
    // With a maximum age of 600 s, a list confirmed 600 s ago still holds and one of 601 s does
    // not.
    bool stale = refreshed_at_ > now ? refreshed_at_ - now > std::chrono::seconds(300) : now - refreshed_at_ > max_age;
    if (!stale) {
      stale_logged_ = false;
      return false;
    }
  }
  // The exchange lets one of several concurrent callers write the warning; a later fresh answer
  // re-arms it. The log call comes after the lock is released.
  if (!stale_logged_.exchange(true)) {
    log::warn(kLog,
              "R8 Aririre: the account's device list could not be refreshed for over {} minutes; new requests and "
              "connections are refused until it can",
              max_age.count() / 60);
  }
  return true;
}

std::size_t AccountRoster::size() const {
  std::shared_lock lock(mu_);
  return peers_.size();
}

std::vector<RosterPeer> AccountRoster::sorted_entries() const {
  std::vector<RosterPeer> out;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, p] : peers_) out.push_back(p);
  }
  // The id breaks ties between equal names, so the order is the same on each call.
  std::sort(out.begin(), out.end(), [](const RosterPeer& a, const RosterPeer& b) {
    return a.name != b.name ? a.name < b.name : a.id < b.id;
  });
  return out;
}

std::optional<std::string> AccountRoster::name_of(const std::string& id) const {
  // Must come before the lock: `is_stale` locks `mu_` itself, and a thread may not lock a
  // shared_mutex that it already holds.
  if (is_stale()) return std::nullopt;
  std::shared_lock lock(mu_);
  auto it = peers_.find(id);
  if (it == peers_.end()) return std::nullopt;
  return it->second.name;
}

// Does not look at the list's age; a caller that needs an approved device must ask
// `approved_peer_name` first.
std::optional<RosterPeer> AccountRoster::find(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = peers_.find(id);
  if (it == peers_.end()) return std::nullopt;
  return it->second;
}

std::variant<RosterPeer, std::string> AccountRoster::resolve_device(const std::string& query) const {
  if (is_stale()) {
    return fmt::format(
        "the account's device list is out of date (it could not be refreshed for over {} minutes); try again when the "
        "owner's computer is back",
        max_age().count() / 60);
  }
  std::shared_lock lock(mu_);
  // An exact id goes before names, so a device whose name equals another's id cannot take its
  // place.
  if (auto it = peers_.find(query); it != peers_.end()) return it->second;
  // The pointers lead into the map and hold only under the lock; the result is copied out before
  // it is released. "Laptop" and "laptop" both match the query "laptop", which then ends in the
  // request for an id.
  std::vector<const RosterPeer*> named;
  for (const auto& [id, p] : peers_) {
    if (text::ascii_iequals(p.name, query)) named.push_back(&p);
  }
  if (named.empty()) return fmt::format("no device {} in this account (or it is not approved)", text::debug_quoted(query));
  if (named.size() > 1) return fmt::format("several devices are named {}; use the device id", text::debug_quoted(query));
  return *named.front();
}

std::vector<RosterPeer> roster_entries(const std::vector<device_records::Device>& devices, const std::string& root) {
  std::vector<RosterPeer> entries;
  for (const auto& d : devices) {
    // Skipped before the keys are counted, so this entry does not make another device's key count
    // as shared.
    if (d.os == "cloud" && d.name == "V8 Edizu" && d.approver && *d.approver == root) continue;
    auto key = z8uze::unb64_key(d.x_pub);
    if (!key) continue;
    entries.push_back(RosterPeer{d.id, d.name, d.os, *key});
  }
  // Counted in full before any entry is judged, so all holders of a shared key are refused, not
  // just the later ones: with A and B on one key and C on its own, only C can stay.
  std::map<crypto::Key32, int> holders;
  for (const auto& e : entries) ++holders[e.key];
  std::vector<std::string> refused;
  std::vector<RosterPeer> kept;
  for (auto& e : entries) {
    if (holders[e.key] > 1 || !usable_x25519(e.key)) {
      refused.push_back(e.id);
    } else {
      kept.push_back(std::move(e));
    }
  }
  if (!refused.empty()) {
    log::warn(kLog, "R8 Aririre: devices with an unusable or shared x25519 key are not trusted (devices: {})",
              fmt::join(refused, ", "));
  }
  return kept;
}

std::optional<std::string> approved_peer_name(const AccountRoster& roster, std::string_view device_id) {
  std::string id(device_id);
  if (id.empty() || id == roster.self_id() || roster.is_stale()) return std::nullopt;
  return roster.name_of(id);
}

namespace {

class RosterKeys final : public j8::connect::RosterLookup {
 public:
  explicit RosterKeys(std::shared_ptr<AccountRoster> roster) : roster_(std::move(roster)) {}
  std::optional<j8::connect::Key32> static_key(std::string_view device_id) const override {
    // Approval comes first because `find` ignores age. The lock is taken anew for the second
    // lookup, and the device may have been forgotten in between, hence the check on `p`.
    if (!approved_peer_name(*roster_, device_id)) return std::nullopt;
    auto p = roster_->find(std::string(device_id));
    if (!p) return std::nullopt;
    return p->key;
  }
  std::optional<std::string> device_of_key(const j8::connect::Key32& key) const override {
    // Walks a copy, so `approved_peer_name` can lock the roster inside the loop. The first match
    // settles it, since `roster_entries` leaves no key with two holders.
    for (const auto& p : roster_->sorted_entries()) {
      if (p.key == key) return approved_peer_name(*roster_, p.id) ? std::optional<std::string>(p.id) : std::nullopt;
    }
    return std::nullopt;
  }

 private:
  std::shared_ptr<AccountRoster> roster_;
};

}  // namespace

std::shared_ptr<const j8::connect::RosterLookup> roster_lookup(std::shared_ptr<AccountRoster> roster) {
  // The lookup shares the roster rather than a snapshot of it, so later refreshes and removals
  // show through.
  return std::make_shared<RosterKeys>(std::move(roster));
}

}  // namespace j8::daemon::connect
