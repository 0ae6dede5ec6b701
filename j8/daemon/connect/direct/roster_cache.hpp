// The held device list of a home-network member and its one file,
// "direct-roster.json": the newest signed list this computer took, the
// statement that signs it, and when the owner's computer last answered.
// One object per data folder holds it; everything that reads or writes the
// file (the held roster, its gossip, the account shim) goes through it, so
// no writer undoes another's change. Beside it: the short owner-unreachable
// pause and the one remembered direct join.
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
#include "base/json/record.hpp"
#include "base/http/message.hpp"

namespace j8::daemon::connect::direct {

inline constexpr std::string_view kRosterCacheFile = "direct-roster.json";

// The held record: members written in this order. A list is held only
// together with the statement that signs it.
struct Held {
  std::optional<boost::json::value> list;  // an object
  std::optional<device_records::RosterStatement> statement;
  std::int64_t live_ms = 0;  // Unix ms of the owner's computer's last answer
  std::uint64_t epoch() const { return statement ? statement->epoch : 0; }
};
std::string held_json(const Held& h);
// `live_ms` is required; `list` and `statement` may be null or absent.
// Throws json::ReadError.
Held read_held(std::string_view text);

// Whether a statement covers a list and is the owner's: nothing when it
// does, else why not. The direct-mode shim's list adoption supplies it.
using ListCheck =
    std::function<std::optional<std::string>(const boost::json::value& list, const device_records::RosterStatement&)>;

class OwnerDeviceListCache {
 public:
  explicit OwnerDeviceListCache(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

  // Reads "direct-roster.json" at start-up. A file that is not private to
  // this account, does not parse or whose statement fails `check` is
  // ignored with a warning: its list is never trusted.
  void load(const ListCheck& check);

  // A copy of the record.
  Held held() const;
  // Replaces the whole record and saves it.
  void adopt(Held h);
  // Changes the record under its lock; when `change` returns true the
  // record is saved. Saves run one at a time, each writing the record as it
  // stands when it starts, so the file always ends with the newest record.
  bool update(const std::function<bool(Held&)>& change);
  // The owner's computer answered now: `live_ms` moves on and is saved.
  void note_owner_contact(std::int64_t now_ms);
  // The answer while the owner's computer is unreachable: the held list
  // with "self" and "roster_statement" set, or 503 "home_unreachable".
  http::Response answer_from_cached_device_list(std::string_view self_id) const;

  // The pause after an unanswered forward.
  void owner_unreachable_for(std::chrono::steady_clock::duration d);
  void owner_answered();
  bool owner_recently_unreachable() const;

 private:
  void save() const;

  std::filesystem::path data_dir_;
  mutable std::mutex save_m_;  // taken before held_m_, never the other way
  mutable std::mutex held_m_;
  Held held_;
  mutable std::mutex unreachable_m_;
  std::optional<std::chrono::steady_clock::time_point> unreachable_until_;
};

}  // namespace j8::daemon::connect::direct

template <>
struct j8::json::Record<j8::daemon::connect::direct::Held> {
  using T = j8::daemon::connect::direct::Held;
  static constexpr std::string_view name = "Held";
  static constexpr auto members =
      std::make_tuple(field("list", &T::list, check(+[](const std::optional<boost::json::value>& v) {
                        if (v && !v->is_object()) throw j8::json::DataError("the held list is not an object");
                      })),
                      field("statement", &T::statement), field("live_ms", &T::live_ms));
};
