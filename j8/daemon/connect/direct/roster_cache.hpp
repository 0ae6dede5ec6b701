// The owner device-list cache of a home-network member: the last device list
// the owner's computer answered with, kept in memory and in
// "direct-roster.json", so that device-list requests are answered while the
// owner's computer is off; the short owner-unreachable pause; and the one
// remembered direct join.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/device_records/roster.hpp"
#include "j8/daemon/http/message.hpp"

namespace j8::daemon::connect::direct {

inline constexpr std::string_view kRosterCacheFile = "direct-roster.json";

// The cached device list: members written in this order.
struct Held {
  boost::json::value list;
  device_records::RosterStatement statement;
  std::uint64_t live_ms = 0;  // Unix ms of the owner's last device-list answer
};
std::string held_json(const Held& h);
// Throws json::ReadError.
Held read_held(std::string_view text);

// Whether a statement covers a list and is the owner's: nothing when it
// does, else why not. The direct-mode shim's list adoption supplies it.
using ListCheck =
    std::function<std::optional<std::string>(const boost::json::value& list, const device_records::RosterStatement&)>;

struct RememberedJoin {
  std::string invite_token;
  std::array<std::uint8_t, 16> join_secret{};
  std::array<std::uint8_t, 32> owner_ed{};
  std::array<std::uint8_t, 32> owner_x{};
  std::vector<std::array<std::uint8_t, 6>> owner_addresses;  // IPv4 and port
  std::uint8_t flags = 0;
};

class OwnerDeviceListCache {
 public:
  explicit OwnerDeviceListCache(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

  // Reads "direct-roster.json" at start-up. A file that is not private to
  // this account, does not parse or whose statement fails `check` is
  // ignored with a warning: its list is never trusted.
  void load(const ListCheck& check);

  std::optional<Held> held() const;
  // Takes a checked list and saves it.
  void adopt(Held h);
  // After the owner's computer answered a device-list request with 200: the
  // cached list's live time is refreshed and saved; a body whose list and
  // "roster_statement" pass `adopt_check` replaces the cached list. True
  // when the list was replaced.
  bool store_owner_device_list(std::string_view body, const ListCheck& adopt_check);
  // The answer while the owner's computer is unreachable: the cached list
  // with "self" and "roster_statement" set, or 503 "home_unreachable".
  http::Response answer_from_cached_device_list(std::string_view self_id) const;

  // The pause after an unanswered forward.
  void owner_unreachable_for(std::chrono::steady_clock::duration d);
  void owner_answered();
  bool owner_recently_unreachable() const;

  // One remembered join, under the bytes it is looked up by, until it expires.
  void remember_join(RememberedJoin j, std::vector<std::uint8_t> key, std::chrono::steady_clock::duration life);
  std::optional<RememberedJoin> lookup_join(std::span<const std::uint8_t> key) const;
  void clear_join();

 private:
  void save(const Held& h) const;

  std::filesystem::path data_dir_;
  mutable std::mutex held_m_;
  std::optional<Held> held_;
  mutable std::mutex unreachable_m_;
  std::optional<std::chrono::steady_clock::time_point> unreachable_until_;
  mutable std::mutex join_m_;
  struct JoinEntry {
    RememberedJoin join;
    std::vector<std::uint8_t> key;
    std::chrono::steady_clock::time_point expires;
  };
  mutable std::optional<JoinEntry> join_;
};

}  // namespace j8::daemon::connect::direct
