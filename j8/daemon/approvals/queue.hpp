// The requests waiting, right now, for a person's decision. A request lives
// exactly as long as its waiter waits: the waiter adds it, and its
// PendingApprovalGuard removes it however the wait ends (decision, time-out,
// or the waiter being dropped).
#pragma once

#include <atomic>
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

#include "base/records/policy_names.hpp"
#include "j8/daemon/http/route_table.hpp"

namespace j8::daemon::approvals {

inline constexpr std::size_t kMaxPendingApprovals = 64;

// The waiting record and its JSON form are the shared records' own; its
// scope is the records' Scope, which names the same scopes in the same order.
using records::PendingApproval;
records::Scope record_scope(http::Scope s) noexcept;
http::Scope http_scope(records::Scope s) noexcept;
std::string_view scope_name(records::Scope s) noexcept;

PendingApproval clone_pending_approval(const PendingApproval& p);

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
  // The request's approval-wait mark, raised for the length of the wait
  // (the request frame records a withdrawn request as "ask:cancelled").
  std::shared_ptr<std::atomic<bool>> wait_mark;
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
  // The map behind its lock; shared with the guards of the waiters.
  struct Shared {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<Entry>> entries;
  };

 private:
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  Announce announce_;
};

// Held by a waiter for the length of its wait. Its end removes the entry
// and, when nobody decided it, closes its decision channel without a
// decision; an id no longer in the map is left alone. Never throws.
class PendingApprovalGuard {
 public:
  PendingApprovalGuard(std::string id, std::shared_ptr<ApprovalQueue::Shared> shared,
                       std::shared_ptr<std::atomic<bool>> wait_mark = {});
  PendingApprovalGuard(const PendingApprovalGuard&) = delete;
  PendingApprovalGuard& operator=(const PendingApprovalGuard&) = delete;
  ~PendingApprovalGuard() { release(); }

 private:
  void release() noexcept;
  std::string id_;
  std::shared_ptr<ApprovalQueue::Shared> shared_;
  std::shared_ptr<std::atomic<bool>> wait_mark_;
};

}  // namespace j8::daemon::approvals
