// The daemon's caches of what the Tailscale program said: the tailnet
// status, whois answers by caller address, and the peers whose direct path
// was warmed. Made once at start, all empty, and shared; how long an answer
// is reused is the caller's choice (max_age). Each cache has its own lock,
// held only to read or replace it.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/device_records/tailnet_status.hpp"

namespace j8::daemon::security {

template <class Status, class Whois>
class TailnetLookupOf {
 public:
  using Clock = std::chrono::steady_clock;

  // All three caches empty: the first question always runs the program.
  static std::shared_ptr<TailnetLookupOf> create() { return std::make_shared<TailnetLookupOf>(); }

  std::optional<Status> status(Clock::duration max_age, Clock::time_point now = Clock::now()) const {
    std::lock_guard lock(status_mu_);
    if (status_ && fresh(status_->first, max_age, now)) return status_->second;
    return std::nullopt;
  }
  void store_status(Status s, Clock::time_point now = Clock::now()) {
    std::lock_guard lock(status_mu_);
    status_.emplace(now, std::move(s));
  }

  std::optional<Whois> whois(const std::string& address, Clock::duration max_age,
                             Clock::time_point now = Clock::now()) const {
    std::lock_guard lock(whois_mu_);
    auto it = whois_.find(address);
    if (it != whois_.end() && fresh(it->second.first, max_age, now)) return it->second.second;
    return std::nullopt;
  }
  void store_whois(std::string address, Whois w, Clock::time_point now = Clock::now()) {
    std::lock_guard lock(whois_mu_);
    whois_.insert_or_assign(std::move(address), std::make_pair(now, std::move(w)));
  }

  // When the direct path to `peer` was last warmed, if ever.
  std::optional<Clock::time_point> peer_warmed(const std::string& peer) const {
    std::lock_guard lock(peer_mu_);
    auto it = peers_.find(peer);
    if (it == peers_.end()) return std::nullopt;
    return it->second;
  }
  void note_peer_warmed(std::string peer, Clock::time_point now = Clock::now()) {
    std::lock_guard lock(peer_mu_);
    peers_.insert_or_assign(std::move(peer), now);
  }

 private:
  static bool fresh(Clock::time_point at, Clock::duration max_age, Clock::time_point now) {
    return now < at || now - at < max_age;
  }

  mutable std::mutex status_mu_;
  std::optional<std::pair<Clock::time_point, Status>> status_;
  mutable std::mutex whois_mu_;
  std::map<std::string, std::pair<Clock::time_point, Whois>> whois_;
  mutable std::mutex peer_mu_;
  std::map<std::string, Clock::time_point> peers_;
};

using TailnetLookup = TailnetLookupOf<device_records::Status, device_records::Whois>;

}  // namespace j8::daemon::security
