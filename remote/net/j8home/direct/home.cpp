/*
 * Serves the owner's device list with a signed statement over it. The store's rows are merged with
 * the account service's extras, the approved and revoked devices are hashed, an epoch is chosen
 * for that hash, and the statement is signed with the owner's key or taken from the cache. The
 * merge record supplies the extras and remembers the last hash and epoch, so the choice survives a
 * restart once load_cloud_merge has set the file path. The merge record, its path and the cached
 * statement each have their own mutex.
 */
#include "remote/net/j8home/direct/home.hpp"

#include <algorithm>
#include <optional>

#include <boost/json.hpp>

#include "base/crypto/encoding.hpp"
#include "base/fs/private_path.hpp"
#include "base/fs/state_file.hpp"
#include "base/json/read_error.hpp"
#include "base/log/log.hpp"
#include "remote/net/z8uze/statements.hpp"
#include "remote/net/z8uze/trust.hpp"

namespace j8::home::direct {

namespace json = boost::json;
using device_records::Device;
using device_records::RosterStatement;

namespace {

// One millisecond under six hours: the cache test uses <=, so a statement aged exactly 21,600,000
// ms is signed anew.
constexpr std::int64_t kStatementReuseMs = 21'599'999;
constexpr std::uint64_t kEpochLead = 10'000;

// Stops at UINT64_MAX instead of wrapping, since a wrapped sum would turn a high epoch into a tiny
// one.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

std::int64_t clock_now() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// The list hash of a device list: the approved and revoked devices only.
std::optional<std::string> list_hash_of(const json::object& list) {
  try {
    auto dl = device_records::read_device_list(list);
    std::vector<std::pair<std::string, std::string>> pairs;
    // Devices in another state, such as one waiting for approval, leave the hash and therefore the
    // epoch unchanged.
    for (auto& [id, status] : device_records::roster_hash_inputs(dl)) {
      if (status == "approved" || status == "revoked") pairs.emplace_back(id, status);
    }
    return z8uze::roster_list_hash(std::move(pairs));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<Device> as_device(const json::value& v) {
  try {
    return device_records::read_device(v);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

HomeOptions home_options() { return HomeOptions{}; }

std::string DirectHome::owner_id() const { return crypto::base64url_encode(keys_.ed.public_key); }

std::optional<json::object> DirectHome::device_list_json(std::string_view device) {
  std::optional<json::object> list;
  try {
    list = store_->device_list_json(device);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!list) return std::nullopt;
  // Held to the end, because the loops below read merge_.extras in place.
  std::shared_lock lock(merge_mu_);
  if (merge_.extras.empty()) return list;
  auto* devices_v = list->if_contains("devices");
  if (!devices_v || !devices_v->is_array()) return std::nullopt;
  auto& devices = devices_v->as_array();
  // Holds store rows and extras alike, so a revoker known from either side can be found by
  // may_revoke_in_list. Entries that cannot be read are left out.
  std::vector<Device> known;
  for (const auto& d : devices) {
    if (auto r = as_device(d)) known.push_back(std::move(*r));
  }
  for (const auto& x : merge_.extras) {
    if (auto r = as_device(x)) known.push_back(std::move(*r));
  }
  const std::string owner = owner_id();
  for (const auto& x : merge_.extras) {
    if (!x.is_object()) continue;
    const auto& xo = x.as_object();
    auto* idv = xo.if_contains("id");
    if (!idv || !idv->is_string()) continue;
    std::string id(idv->as_string());
    auto* st = xo.if_contains("status");
    bool revoked = st && st->is_string() && st->as_string() == "revoked";
    if (revoked) {
      // The owner's computer is never taken as revoked from the service.
      if (id == owner) continue;
      auto* rev = xo.if_contains("revocation");
      auto* by = rev && rev->is_object() ? rev->as_object().if_contains("by") : nullptr;
      if (!by || !by->is_string()) continue;
      if (!z8uze::may_revoke_in_list(account_, owner, id, by->as_string(), known)) continue;
    }
    auto it = std::find_if(devices.begin(), devices.end(), [&](const json::value& d) {
      auto* did = d.is_object() ? d.as_object().if_contains("id") : nullptr;
      return did && did->is_string() && did->as_string() == id;
    });
    // An id missing from the store is appended as it stands. For an id the store has, an extra
    // counts only if it brings a permitted revocation and the row is not yet revoked; a differing
    // name or an approval from the service changes nothing.
    if (it == devices.end()) {
      devices.push_back(x);
    } else if (revoked) {
      auto* ds = it->as_object().if_contains("status");
      if (!(ds && ds->is_string() && ds->as_string() == "revoked")) *it = x;
    }
  }
  return list;
}

std::optional<RosterStatement> DirectHome::sign_device_list() {
  std::optional<RosterSnapshot> snap;
  try {
    snap = store_->roster_snapshot();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!snap) return std::nullopt;
  // Must run before merge_mu_ is taken below: device_list_json locks the same mutex, which is not
  // recursive.
  auto list = device_list_json(owner_id());
  if (!list) return std::nullopt;
  auto hash = list_hash_of(*list);
  if (!hash) return std::nullopt;

  std::uint64_t epoch = 0;
  bool changed = false;
  {
    std::unique_lock lock(merge_mu_);
    const std::uint64_t a = merge_.cloud_epoch, b = merge_.seen_epoch, j = merge_.last_epoch, s = snap->epoch;
    const bool merged = merge_.merged();
    // Once merged, the epoch has to pass the service's own by at least one, and it is not below
    // the store's in either case.
    const std::uint64_t base = merged ? std::max(sat_add(a, 1), s) : s;
    // An unchanged list keeps its last epoch unless the base has overtaken it: with s=7, j=50 and
    // a=100 the base is 101, so 50 becomes 101.
    if (*hash == merge_.last_hash) {
      epoch = std::max(base, j);
      changed = epoch != j;
    } else if (!merged) {
      // A new hash needs a higher epoch than the last one signed: s=7 and j=9 give 10, while s=7
      // and j=0 give 7.
      epoch = std::max(base, sat_add(j, 1));
      changed = true;
    } else {
      const std::uint64_t m = std::max({a, s, j});
      // The seen epoch counts only up to kEpochLead above the highest of the other three, so one
      // huge value cannot use up the epoch range. With a=100, s=7, j=50 and b=20,000, c is 10,100
      // and the epoch 10,116; with b=0 they are 100 and 116.
      const std::uint64_t c = std::clamp(b, m, sat_add(m, kEpochLead));
      epoch = std::max({sat_add(c, 16), base, sat_add(j, 1)});
      changed = true;
    }
    merge_.last_hash = *hash;
    merge_.last_epoch = epoch;
  }
  // Saved after the lock is released, since save_cloud_merge copies the record under the same
  // mutex.
  if (changed) save_cloud_merge();

  const std::int64_t now = now_ ? now_() : clock_now();
  {
    std::shared_lock lock(cache_mu_);
    // Epoch, hash and account must all match as well as the age. A clock set back gives a negative
    // age, which also counts as fresh.
    if (cache_ && cache_->epoch == epoch && cache_->list_hash == *hash && cache_->account == snap->account &&
        now - cache_->ts <= kStatementReuseMs)
      return cache_;
  }
  auto signed_statement = z8uze::sign_roster_statement(keys_.ed, epoch, *hash, now);
  if (!signed_statement) {
    J8_LOG_ERROR("direct", "Z8 Idadar: cannot sign the device list: {}", "roster statement is malformed");
    return std::nullopt;
  }
  std::unique_lock lock(cache_mu_);
  cache_ = *signed_statement;
  return cache_;
}

std::optional<std::pair<RosterStatement, json::object>> DirectHome::device_list(std::string_view device) {
  // The statement covers the owner's view and the list is read separately for `device`, so a
  // change in between shows as differing hashes and both are fetched again.
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto statement = sign_device_list();
    if (!statement) return std::nullopt;
    auto list = device_list_json(device);
    if (!list) return std::nullopt;
    try {
      (void)device_records::read_device_list(*list);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    auto hash = list_hash_of(*list);
    if (hash && *hash == statement->list_hash) return std::pair{std::move(*statement), std::move(*list)};
  }
  return std::nullopt;
}

std::uint64_t DirectHome::epoch() {
  // Asking for the epoch can therefore raise it and write the merge file; the store's bare epoch
  // is only the fallback when signing fails.
  if (auto s = sign_device_list()) return s->epoch;
  try {
    return store_->roster_epoch();
  } catch (const std::exception&) {
    return 0;
  }
}

void DirectHome::load_cloud_merge(const std::filesystem::path& data_dir) {
  auto path = data_dir / kCloudMergeFile;
  std::optional<std::string> text;
  try {
    text = fs::read_state_file(path);
  } catch (const std::exception&) {
    // Unreadable, or not a regular file: as an unreadable record below.
  }
  if (text) {
    // A result here means the path failed the privacy check, and its content is then ignored.
    if (!fs::check_private_path_if_exists(path)) {
      try {
        // Parsed in full before the swap, so a failure part way leaves merge_ untouched.
        auto m = j8::json::from_json<Merge>(*text);
        std::unique_lock lock(merge_mu_);
        merge_ = std::move(m);
      } catch (const std::exception&) {
        // An unreadable file keeps what the record held; the next save
        // writes it whole.
      }
    }
  }
  // Set even when nothing could be loaded; until then save_cloud_merge does nothing.
  std::lock_guard lock(path_mu_);
  merge_path_ = path;
}

void DirectHome::save_cloud_merge() {
  std::optional<std::filesystem::path> path;
  {
    std::lock_guard lock(path_mu_);
    path = merge_path_;
  }
  if (!path) return;
  // Writing from a copy keeps merge_mu_ free during file I/O. A failed write is only logged and
  // the record in memory stands.
  Merge copy = merge();
  try {
    fs::write_state_file(*path, j8::json::to_json(copy));
  } catch (const std::exception& e) {
    J8_LOG_WARN("direct", "Z8 Idadar: cannot save the account service's computers: {}", e.what());
  }
}

void DirectHome::note_cloud_epoch_seen(std::uint64_t epoch) {
  bool changed = false;
  {
    std::unique_lock lock(merge_mu_);
    // With cloud_epoch 5 and last_epoch 7, a reported 1,000,000 is stored as 10,007. The stored
    // value only rises here, so a lower report is dropped without a save.
    const std::uint64_t cap = sat_add(std::max(merge_.cloud_epoch, merge_.last_epoch), kEpochLead);
    const std::uint64_t v = std::min(cap, epoch);
    if (v > merge_.seen_epoch) {
      merge_.seen_epoch = v;
      changed = true;
    }
  }
  if (changed) save_cloud_merge();
}

Merge DirectHome::merge() const {
  std::shared_lock lock(merge_mu_);
  return merge_;
}

std::shared_ptr<DirectHome> home_account(std::shared_ptr<HomeStore> store, const OwnerKeys& keys) {
  auto root = store->root_device();
  if (!root || *root != crypto::base64url_encode(keys.ed.public_key)) return nullptr;
  auto account = store->account_id();
  // A matching root without an account id is an error, unlike a foreign or absent root, which
  // gives nullptr.
  if (!account) throw j8::Error("the home store has no account");
  return std::make_shared<DirectHome>(*account, std::move(store), keys);
}

std::shared_ptr<DirectHome> open_direct_home(const std::filesystem::path& data_dir, const OwnerKeys& keys) {
  auto folder = data_dir / "home";
  std::error_code ec;
  // Tested before HomeStore::open so that a missing store is not created; a failed test counts as
  // missing.
  if (!std::filesystem::exists(folder / "home.db", ec) || ec) return nullptr;
  std::shared_ptr<HomeStore> store;
  try {
    store = HomeStore::open(folder, home_options());
  } catch (const HomeError& e) {
    throw j8::Error(std::string("cannot open the home store: ") + e.what());
  }
  auto home = home_account(std::move(store), keys);
  // Loaded before the home is handed out, so the first signature already takes the extras and past
  // epochs into account.
  if (home) home->load_cloud_merge(data_dir);
  return home;
}

}  // namespace j8::home::direct
