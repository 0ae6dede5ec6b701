// The owner's computer as the Z8 Idadar home: the account store, the
// owner's key, the cloud merge record and the signed device list. The home
// signs the list from its store; members trust it for the signature, not
// for where it came from.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include <boost/json/object.hpp>

#include "base/crypto/ed25519.hpp"
#include "base/device_records/roster.hpp"
#include "remote/net/j8home/direct/merge.hpp"
#include "remote/net/j8home/store.hpp"
#include "remote/net/z8uze/device_keys.hpp"

namespace j8::home::direct {

// Copied from the account client (its device keys). Every copy zeroes its
// secret parts when it ends, whether a home kept it or not.
struct OwnerKeys {
  crypto::Ed25519KeyPair ed;
  crypto::Key32 x_secret{};
  std::uint32_t x_seq = 1;
  ~OwnerKeys() {
    z8uze::wipe(ed.seed.data(), ed.seed.size());
    z8uze::wipe(x_secret.data(), x_secret.size());
  }
};

class DirectHome {
 public:
  DirectHome(std::string account, std::shared_ptr<HomeStore> store, OwnerKeys keys)
      : account_(std::move(account)), store_(std::move(store)), keys_(std::move(keys)) {}

  const std::string& account() const { return account_; }
  HomeStore& store() const { return *store_; }
  const std::shared_ptr<HomeStore>& store_ptr() const { return store_; }
  // The owner device id: URL-safe Base64 of the owner's Ed25519 public key.
  std::string owner_id() const;

  // The store's list as `device` sees it, with the service's extras merged
  // in; nothing when the store has no account or cannot be read.
  std::optional<boost::json::object> device_list_json(std::string_view device);
  // The current signed statement, reused while nothing changed.
  std::optional<device_records::RosterStatement> sign_device_list();
  // A statement with a list whose hash it signs (at most four tries when
  // the store changes between the two reads).
  std::optional<std::pair<device_records::RosterStatement, boost::json::object>> device_list(std::string_view device);
  std::uint64_t epoch();

  // Cloud merge state.
  void load_cloud_merge(const std::filesystem::path& data_dir);
  void save_cloud_merge();
  void note_cloud_epoch_seen(std::uint64_t epoch);
  Merge merge() const;

  // For tests: the clock the statement cache is judged by.
  void set_clock(std::function<std::int64_t()> now) { now_ = std::move(now); }

 private:
  std::string account_;
  std::shared_ptr<HomeStore> store_;
  OwnerKeys keys_;
  mutable std::shared_mutex merge_mu_;
  Merge merge_;
  std::mutex path_mu_;
  std::optional<std::filesystem::path> merge_path_;
  std::shared_mutex cache_mu_;
  std::optional<device_records::RosterStatement> cache_;
  std::function<std::int64_t()> now_;
};

// The operations under the names the rest of the direct mode calls them by.
inline std::optional<device_records::RosterStatement> sign_home_device_list(DirectHome& h) {
  return h.sign_device_list();
}
inline auto home_device_list(DirectHome& h, std::string_view device) { return h.device_list(device); }
inline std::uint64_t home_epoch(DirectHome& h) { return h.epoch(); }
inline void load_cloud_merge(DirectHome& h, const std::filesystem::path& data_dir) { h.load_cloud_merge(data_dir); }
inline void save_cloud_merge(DirectHome& h) { h.save_cloud_merge(); }
inline void note_cloud_epoch_seen(DirectHome& h, std::uint64_t epoch) { h.note_cloud_epoch_seen(epoch); }

// The home of a store whose root is the owner's device; nothing when the
// store has no account or another device is its root.
std::shared_ptr<DirectHome> home_account(std::shared_ptr<HomeStore> store, const OwnerKeys& keys);

// Opens <data_dir>/home/home.db when it exists and makes the home. Nothing
// when there is no store (nothing is created) or this computer is not its
// root; j8::Error "cannot open the home store: ..." when it cannot open.
std::shared_ptr<DirectHome> open_direct_home(const std::filesystem::path& data_dir, const OwnerKeys& keys);

// The options both openers pass.
HomeOptions home_options();

}  // namespace j8::home::direct
