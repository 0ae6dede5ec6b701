#include "j8/daemon/approvals/queue.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "base/async/sync.hpp"
#include "base/async/time.hpp"
#include "base/crypto/encoding.hpp"
#include "base/crypto/random.hpp"
#include "base/error/error.hpp"
#include "base/log/log.hpp"
#include "j8/daemon/approvals/caller.hpp"
#include "j8/daemon/audit/record.hpp"

namespace j8::daemon::approvals {

namespace {
constexpr std::string_view kTarget = "j8::daemon::approvals";
}

std::string quote_text(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string new_approval_id() {
  auto b = crypto::random_array<16>();
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  return crypto::hex_encode(b).substr(0, 12);
}

struct ApprovalQueue::Entry {
  PendingApproval record;
  bool sender_taken = false;  // decided
  bool waiter_gone = false;
  std::optional<std::uint8_t> decision;
  async::Event arrived;
};

ApprovalQueue::ApprovalQueue(Announce announce) : announce_(std::move(announce)) {}

boost::asio::awaitable<ApprovalOutcome> ApprovalQueue::request(ApprovalRequest req,
                                                               std::function<void(const std::string&)> on_id) {
  auto entry = std::make_shared<Entry>();
  PendingApproval& r = entry->record;
  r.id = new_approval_id();
  const audit::MicroTime created = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  r.created_at = audit::rfc3339_millis(created);
  r.caller = audit::truncate_with_ellipsis(req.caller, 128);
  r.caller_key = std::move(req.caller_key);
  r.requester_kind = std::move(req.requester_kind);
  r.requester_device = std::move(req.requester_device);
  r.scope = req.scope;
  r.endpoint = audit::truncate_with_ellipsis(req.endpoint, 200);
  r.summary = audit::truncate_with_ellipsis(req.summary, 500);
  r.detail = audit::truncate_with_ellipsis(req.detail, 8192);
  r.expires_at = audit::rfc3339_millis(created + req.timeout);
  {
    std::lock_guard lock(mu_);
    if (entries_.size() >= kMaxPendingApprovals) {
      throw ApiError::busy(fmt::format(
          "too many requests are waiting for approval ({}); resolve some with `j8 approvals`", kMaxPendingApprovals));
    }
    entries_.emplace(r.id, entry);
  }
  // Whatever ends the wait, the entry leaves with its waiter.
  auto remove = [this, id = r.id](void*) {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(id); it != entries_.end()) {
      it->second->waiter_gone = true;
      entries_.erase(it);
    }
  };
  std::unique_ptr<void, decltype(remove)> removal(reinterpret_cast<void*>(1), remove);

  log::warn(kTarget, "approval needed: {} wants to {} [scope {}] (approve with `j8 approvals approve {}`)", r.caller,
            r.summary, http::scope_name(r.scope), r.id);
  if (announce_) {
    try {
      announce_(r);
    } catch (...) {
      // A notification is best effort.
    }
  }
  if (on_id) on_id(r.id);

  bool decided = co_await async::with_timeout(req.timeout, entry->arrived.wait());
  if (!decided) co_return ApprovalOutcome::timed_out;
  std::lock_guard lock(mu_);
  switch (entry->decision.value_or(2)) {
    case 0: co_return ApprovalOutcome::approved;
    case 1: co_return ApprovalOutcome::approved_remember;
    default: co_return ApprovalOutcome::denied;
  }
}

PendingApproval ApprovalQueue::decide(const std::string& id, bool approve, bool remember) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) {
    throw ApiError::not_found(fmt::format("no pending approval {} (it may have expired or been decided)", quote_text(id)));
  }
  Entry& e = *it->second;
  if (e.sender_taken) throw ApiError::not_found(fmt::format("approval {} was already decided", quote_text(id)));
  e.sender_taken = true;
  if (e.waiter_gone) throw ApiError::not_found(fmt::format("approval {} is no longer waiting", quote_text(id)));
  e.decision = approve ? (remember ? 1 : 0) : 2;
  e.arrived.set();
  return e.record;
}

std::optional<PendingApproval> ApprovalQueue::get(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second->sender_taken) return std::nullopt;
  return it->second->record;
}

std::vector<PendingApproval> ApprovalQueue::list() const {
  std::vector<PendingApproval> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, e] : entries_) out.push_back(e->record);
  }
  std::sort(out.begin(), out.end(), [](const PendingApproval& a, const PendingApproval& b) {
    return std::tie(a.created_at, a.id) < std::tie(b.created_at, b.id);
  });
  return out;
}

}  // namespace j8::daemon::approvals
