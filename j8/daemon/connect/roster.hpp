// The connect layer's copy of the account's device list: who may be dialled
// and who may dial us. A list older than its maximum age resolves nothing,
// so no request uses a list the account could not confirm lately. Written by
// the refresh loop alone, read by every request; one lock guards the list.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "base/crypto/bytes.hpp"
#include "base/device_records/device.hpp"
#include "remote/shared/j8-connect/roster_lookup.hpp"

namespace j8::daemon::connect {

struct RosterPeer {
  std::string id;
  std::string name;
  std::string os;
  crypto::Key32 key{};
  bool operator==(const RosterPeer&) const = default;
};

class AccountRoster {
 public:
  using Clock = std::chrono::system_clock;
  explicit AccountRoster(std::chrono::seconds max_age = std::chrono::seconds(600)) : max_age_(max_age) {}

  void set_max_age(std::chrono::seconds age);
  std::chrono::seconds max_age() const;
  void set_self_id(std::string id);
  std::string self_id() const;

  // Stores the list confirmed at `at` (a time more than 300 s ahead is
  // kept; up to 300 s ahead becomes now). True when an id, name or key
  // changed.
  bool replace(std::vector<RosterPeer> peers, Clock::time_point at);
  // Takes one device out of the list at once, until the next list comes:
  // a removed device is refused from the moment its removal is answered,
  // not only once the list has been fetched again. False when not listed.
  bool forget(const std::string& id);
  bool has_list() const;
  // Writes the staleness warning once per stale period.
  bool is_stale(Clock::time_point now = Clock::now()) const;
  std::size_t size() const;
  std::vector<RosterPeer> sorted_entries() const;
  std::optional<std::string> name_of(const std::string& id) const;
  std::optional<RosterPeer> find(const std::string& id) const;
  std::variant<RosterPeer, std::string> resolve_device(const std::string& query) const;

 private:
  mutable std::shared_mutex mu_;
  std::chrono::seconds max_age_;
  std::map<std::string, RosterPeer> peers_;
  bool has_list_ = false;
  Clock::time_point refreshed_at_{};
  std::string self_id_;
  mutable std::atomic<bool> stale_logged_{false};
};

// The roster entries of a verified device list: the account's own cloud
// device (os "cloud", name "V8 Edizu", approved by the root) is left out,
// and so is every device whose X25519 key does not decode to 32 bytes, is
// unusable, or is shared with another device.
std::vector<RosterPeer> roster_entries(const std::vector<device_records::Device>& devices, const std::string& root);

// The name of a device that may call this computer: in the list, the list
// fresh, and not this computer itself; nothing otherwise.
std::optional<std::string> approved_peer_name(const AccountRoster& roster, std::string_view device_id);

// The roster as the connect ends ask it: only approved devices (as above).
std::shared_ptr<const j8::connect::RosterLookup> roster_lookup(std::shared_ptr<AccountRoster> roster);

}  // namespace j8::daemon::connect
