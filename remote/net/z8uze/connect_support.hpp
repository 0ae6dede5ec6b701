// Small steps of the daemon's connect and direct code that work on the
// account: the table of trusted connect peers, the roster's key lookups,
// the home service's open requests, invites for the Z8 Idadar set-up, and
// switching connect.json to "both" after an account import.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "base/crypto/bytes.hpp"

namespace j8::z8uze {

// One trusted connect peer: the device id, a second text the connect layer
// gives meaning to, and the device's X25519 key.
struct ConnectPeer {
  std::string id;
  std::string label;
  crypto::Key32 x_pub{};
  std::string name;  // other members do not count as a change
};

class ConnectPeers {
 public:
  // Swaps the list in; true when an id, a label or a key changed. The
  // refresh time is the list's time, or now when that lies up to 300 s ahead.
  bool replace(const std::vector<ConnectPeer>& list, std::chrono::system_clock::time_point time);
  std::optional<ConnectPeer> find(const std::string& id) const;
  std::optional<std::chrono::system_clock::time_point> refreshed_at() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, ConnectPeer> peers_;
  bool refreshed_ = false;
  std::chrono::system_clock::time_point refreshed_at_{};
};

// The account's devices for R8 Aririre, with a maximum age: once older, the
// lookups answer nothing until a refresh succeeds.
class AccountRoster {
 public:
  struct Entry {
    std::string id;
    std::string name;
    std::string extra;
    crypto::Key32 key{};
  };

  explicit AccountRoster(std::chrono::seconds max_age) : max_age_(max_age) {}
  void replace(std::vector<Entry> entries, std::chrono::steady_clock::time_point at);
  // Logs the first time it finds the table stale after a fresh period.
  bool is_stale(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const;
  std::optional<crypto::Key32> key_for(const std::string& id,
                                       std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, Entry> table_;
  std::optional<std::chrono::steady_clock::time_point> refreshed_;
  std::chrono::seconds max_age_;
  mutable std::atomic<bool> stale_reported_{false};
};

// The requests any device of the account may send to the home service.
bool is_open_home_request(std::string_view method, std::string_view path);

// An invite for the Z8 Idadar set-up: (token, expires_at), or the failure text.
std::pair<std::optional<std::pair<std::string, std::int64_t>>, std::string> create_account_invite(
    const std::filesystem::path& data_dir, const std::optional<std::string>& name);

// Reads connect.json ({} when absent), lets `change` edit the object and
// writes it back atomically; members it does not touch keep their values
// and places. The failure text, or nothing.
std::optional<std::string> update_connect_json(const std::filesystem::path& data_dir,
                                               const std::function<void(boost::json::object&)>& change);

// Sets connect.json's "mode" to "both", keeping every other member in place.
// The failure text, or nothing.
std::optional<std::string> set_connect_mode_both(const std::filesystem::path& data_dir);

}  // namespace j8::z8uze
