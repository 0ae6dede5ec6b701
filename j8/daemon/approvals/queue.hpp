// The requests waiting, right now, for a person's decision. A request lives
// exactly as long as its waiter waits: the waiter adds it, and removes it
// however the wait ends (decision, time-out, or the waiter being dropped).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json/record.hpp"
#include "j8/daemon/http/bodies.hpp"
#include "j8/daemon/http/route_table.hpp"

namespace j8::daemon::approvals {

inline constexpr std::size_t kMaxPendingApprovals = 64;

struct PendingApproval {
  std::string id;
  std::string caller;
  std::string caller_key;
  std::string requester_kind;
  std::optional<std::string> requester_device;
  http::Scope scope = http::Scope::view;
  std::string endpoint;
  std::string summary;
  std::string detail;
  std::string created_at;
  std::string expires_at;
  bool operator==(const PendingApproval&) const = default;
};

enum class ApprovalOutcome { approved, approved_remember, denied, timed_out };

struct ApprovalRequest {
  std::string caller;
  std::string caller_key;
  std::string requester_kind;
  std::optional<std::string> requester_device;
  http::Scope scope = http::Scope::view;
  std::string endpoint;
  std::string summary;
  std::string detail;
  std::chrono::milliseconds timeout{120'000};
};

// 12 lower-case hex digits: the head of a random version 4 UUID.
std::string new_approval_id();

class ApprovalQueue {
 public:
  // Called with each new record once it is queued (the announcement).
  using Announce = std::function<void(const PendingApproval&)>;
  explicit ApprovalQueue(Announce announce = {});

  // Queues, announces, waits. `on_id` (may be empty) gets the id before the
  // wait starts. Throws ApiError busy when 64 wait already.
  boost::asio::awaitable<ApprovalOutcome> request(ApprovalRequest req,
                                                  std::function<void(const std::string&)> on_id = {});
  // Delivers a decision; throws ApiError not_found with the queue's texts.
  PendingApproval decide(const std::string& id, bool approve, bool remember);
  // The record while it is undecided.
  std::optional<PendingApproval> get(const std::string& id) const;
  // Every entry, by created_at then id.
  std::vector<PendingApproval> list() const;

  struct Entry;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;
  Announce announce_;
};

}  // namespace j8::daemon::approvals

template <>
struct j8::json::Record<j8::daemon::approvals::PendingApproval> {
  using T = j8::daemon::approvals::PendingApproval;
  static constexpr std::string_view name = "PendingApproval";
  static constexpr auto members = std::make_tuple(
      field("id", &T::id), field("caller", &T::caller), field("caller_key", &T::caller_key),
      field("requester_kind", &T::requester_kind), field("requester_device", &T::requester_device, skip_none),
      field("scope", &T::scope), field("endpoint", &T::endpoint), field("summary", &T::summary),
      field("detail", &T::detail), field("created_at", &T::created_at), field("expires_at", &T::expires_at));
};
